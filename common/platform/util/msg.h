#pragma once
// Messages, the queues that carry them between threads, and their rings.
#include <sched.h>

#include <atomic>
#include <type_traits>
#include <cstdint>
#include <list>
#include <new>
#include <vector>

#include "common/platform/util/clock.h"
#include "common/platform/util/events.h"
#include "common/platform/util/result.h"
#include "common/platform/util/locks.h"
#include "common/platform/util/ref_count.h"

namespace wdn {

class thread_wrapper_t;

enum : int32_t {
  msg_type_none = 0,
  msg_type_sync = 3,
  msg_type_create_ch = 4,
  msg_type_release_ch = 5,
  msg_type_timer_driver = 6,
  msg_type_stop_thread = 7,
  msg_type_deferred = 8,
};

// A unit of work run on the receiving thread and then released there.
class msg_it {
 public:
  explicit msg_it(int32_t type = msg_type_none, uint8_t flag = 0) : type(type), flag(flag) {}
  virtual void run() = 0;
  // Warns about a message that waited more than 5 s, then deletes it.
  virtual void release();
  virtual bool is_timed_out() const { return tick_diff(get_ticks(), m_ticks) > timeout; }
  virtual void on_timeout() {}
  virtual void* query_it(uint32_t, uint32_t) { return nullptr; }
  virtual ~msg_it() = default;

  uint32_t age() const { return tick_diff(get_ticks(), m_ticks); }

  // Messages are made on one thread and deleted on another: blocks travel back in batches.
  static void* operator new(size_t n);
  // Callers that check for null rather than catch: same pool, no exception.
  static void* operator new(size_t n, const std::nothrow_t&) noexcept;
  static void operator delete(void* p, size_t n);

  int32_t type;
  int32_t weight = 1;
  uint32_t timeout = 0xFFFFFFFFu;
  uint32_t m_ticks = get_ticks();
  uint8_t flag;
};

// Wraps a message for a waiting send: released by the receiver, it wakes the sender. Two
// holders (sender and queue) share it through a counter of its own.
class sync_msg_t : public msg_it {
 public:
  explicit sync_msg_t(msg_it* m) : msg_it(msg_type_sync, 0), msg_(m) {}
  void run() override {
    if (msg_) msg_->run();
  }
  void release() override;
  result_t wait(uint32_t ms) { return ev_.wait(ms); }
  void add_holder() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void drop_holder() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  // A push that failed: the message stays the caller's.
  void forget() { msg_ = nullptr; }

 private:
  std::atomic<int32_t> refs_{1};
  msg_it* msg_;
  event_t ev_;
};

// One reader, one writer: each side moves only its own index and keeps a cached copy of the
// other's, so the shared lines are read only when the ring looks full or empty.
class spsc_ring_t : public no_copy {
 public:
  explicit spsc_ring_t(uint32_t nodes) : v_(nodes < 2 ? 2 : nodes) {}
  result_t push(msg_it* m) {
    uint32_t w = w_.load(std::memory_order_relaxed);
    uint32_t next = w + 1 == v_.size() ? 0 : w + 1;
    if (next == r_cache_) {
      r_cache_ = r_.load(std::memory_order_acquire);
      if (next == r_cache_) return r_full;
    }
    v_[w] = m;
    w_.store(next, std::memory_order_release);
    return r_ok;
  }
  result_t pop(msg_it*& out) {
    uint32_t r = r_.load(std::memory_order_relaxed);
    if (r == w_cache_) {
      w_cache_ = w_.load(std::memory_order_acquire);
      if (r == w_cache_) return r_empty;
    }
    out = v_[r];
    r_.store(r + 1 == v_.size() ? 0 : r + 1, std::memory_order_release);
    return r_ok;
  }
  bool full() const {
    uint32_t w = w_.load(std::memory_order_acquire);
    return (w + 1 == v_.size() ? 0 : w + 1) == r_.load(std::memory_order_acquire);
  }
  bool empty() const {
    return r_.load(std::memory_order_acquire) == w_.load(std::memory_order_acquire);
  }

 private:
  std::vector<msg_it*> v_;
  alignas(64) std::atomic<uint32_t> r_{0};
  uint32_t w_cache_ = 0;  // the reader's view of w_
  alignas(64) std::atomic<uint32_t> w_{0};
  uint32_t r_cache_ = 0;  // the writer's view of r_
};

// Many writers (serialised by a lock), one reader without a lock.
class ring_queue_or_mw_t : public no_copy {
 public:
  explicit ring_queue_or_mw_t(uint32_t nodes) : ring_(nodes) {}
  result_t push(msg_it* m) {
    spin_guard g(lock_);
    return closed_ ? r_invalid_arg : ring_.push(m);
  }
  // No push succeeds after this returns, so a drain that follows it is the last.
  void close() {
    spin_guard g(lock_);
    closed_ = true;
  }
  result_t pop(msg_it*& out) { return ring_.pop(out); }
  bool full() const { return ring_.full(); }
  bool empty() const { return ring_.empty(); }

 private:
  // The section is a few stores long: spin, and yield only when the holder was preempted.
  struct spin_guard {
    explicit spin_guard(std::atomic_flag& f) : f_(f) {
      for (int spins = 0; f_.test_and_set(std::memory_order_acquire);)
        if (++spins > 64) sched_yield();
    }
    ~spin_guard() { f_.clear(std::memory_order_release); }
    std::atomic_flag& f_;
  };
  std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
  bool closed_ = false;  // under lock_
  spsc_ring_t ring_;
};

class msg_queue_it;

// Writing side of a queue; counted like every queue.
class w_msg_queue_it {
 public:
  virtual int32_t add_ref() = 0;
  virtual int32_t release() = 0;
  virtual result_t post(msg_it* m, msg_queue_sink_it* sink) = 0;
  virtual result_t send(msg_it* m, msg_queue_sink_it* sink, uint32_t timeout_ms) = 0;
  virtual bool reserved_check() { return false; }
  virtual result_t add_sink(msg_queue_sink_it* sink) = 0;
  virtual result_t has_sink(msg_queue_sink_it* sink) = 0;
};

// Reading side of a queue.
class r_msg_queue_it {
 public:
  virtual int32_t add_ref() = 0;
  virtual int32_t release() = 0;
  virtual result_t pop(msg_it*& out) = 0;
  virtual bool reserved_check() { return false; }
  virtual result_t add_sink(msg_queue_sink_it* sink) = 0;
  virtual result_t has_sink(msg_queue_sink_it* sink) = 0;

 protected:
  ~r_msg_queue_it() = default;
};

class rw_msg_queue_it : public w_msg_queue_it, public r_msg_queue_it {
 public:
  bool reserved_check() override { return false; }
  int32_t add_ref() override = 0;
  int32_t release() override = 0;
  virtual result_t add_sink(msg_queue_sink_it* sink) override = 0;
  virtual result_t has_sink(msg_queue_sink_it* sink) override = 0;

 protected:
  ~rw_msg_queue_it() = default;
};

// Common part of both queues: blocked state, the reader's notifier, the sinks.
// Threads: the writer pushes and the reader pops (msg_queue_t: any writer, the owning thread
// reads; o2o_msg_queue_t: one writer thread, one reader thread); the state is atomic; the
// object's lock guards the sink list only, and sinks are called outside it.
class msg_queue_base_t : public safe_obj<msg_queue_base_t, thread_mutex> {
 public:
  enum : int32_t { state_open = 1, state_blocked = 2 };
  explicit msg_queue_base_t(notifier_it* n) : notifier_(n) {}
  ~msg_queue_base_t() override = default;

  result_t add_sink_base(msg_queue_sink_it* sink);
  result_t has_sink_base(msg_queue_sink_it* sink);
  void notify_sinks(msg_queue_it* q);
  // The reader took (or tried to take): reopen and tell the writer's sinks on its thread.
  result_t unblock(thread_wrapper_t* writer);
  void set_notifier(notifier_it* n) { notifier_.store(n, std::memory_order_release); }
  notifier_it* notifier() const { return notifier_.load(std::memory_order_acquire); }
  void wake_reader() {
    if (notifier_it* n = notifier()) n->notify();
  }
  bool has_sinks() {
    scoped_lock_t g(obj_lock());
    return !sinks_.empty();
  }

  std::atomic<int32_t> state{state_open};

 private:
  std::atomic<notifier_it*> notifier_;
  std::list<msg_queue_sink_it*> sinks_;
};

// What both queue kinds share: the counter, the faces, the ring and a waiting send.
template <class Ring>
class queue_impl_t : public rw_msg_queue_it,
                     public ref_count_t<null_lock>,
                     public msg_queue_base_t {
 public:
  // Every post tells the notifier, which costs a system call only for a sleeping reader: a wake
  // skipped because the ring looked busy could strand a message behind a reader that had just
  // found it empty, and a blocked loop would never see it.
  queue_impl_t(notifier_it* n, uint32_t nodes, bool /*notify_when_empty*/)
      : msg_queue_base_t(n), ring_(nodes) {}
  void* query_it(uint32_t id, uint32_t flag) override {
    if (id == iid_primary && flag == 0) return static_cast<rw_msg_queue_it*>(this);
    return ref_count_t<null_lock>::query_it(id, flag);
  }
  int32_t add_ref() override { return ref_count_t<null_lock>::add_ref(); }
  int32_t release() override { return ref_count_t<null_lock>::release(); }
  result_t add_sink(msg_queue_sink_it* s) override { return add_sink_base(s); }
  result_t has_sink(msg_queue_sink_it* s) override { return has_sink_base(s); }
  bool is_full() const { return ring_.full(); }
  bool is_empty() const { return ring_.empty(); }

  // Wraps the message, queues the wrapper and waits until the reader ran and released it.
  result_t send(msg_it* m, msg_queue_sink_it*, uint32_t timeout_ms) override {
    if (ring_.full()) return r_full;
    auto* s = new sync_msg_t(m);
    s->add_holder();
    result_t r = ring_.push(s);
    wake_reader();
    if (r != r_ok) {
      if (r == r_full) state.store(state_blocked, std::memory_order_release);
      s->forget();
      s->drop_holder();
      s->drop_holder();
      return r;
    }
    r = s->wait(timeout_ms);
    s->drop_holder();
    return r;
  }
  // Releases, unrun, everything still queued.
  void release_all() {
    msg_it* m;
    while (ring_.pop(m) == r_ok) m->release();
  }

 protected:
  ~queue_impl_t() override { release_all(); }
  Ring ring_;
};

// A thread's own queue: any thread posts, the owner pops.
class msg_queue_t : public queue_impl_t<ring_queue_or_mw_t> {
 public:
  msg_queue_t(notifier_it* n, uint32_t nodes, bool notify_when_empty)
      : queue_impl_t(n, nodes, notify_when_empty) {}
  result_t post(msg_it* m, msg_queue_sink_it* sink) override;
  result_t pop(msg_it*& out) override;
  // The owner is done: later posts are refused (their senders keep their messages), and what
  // is queued now is released unrun. A message left here for good would keep whatever it holds,
  // the owner itself included, alive for ever.
  void close_and_release_all() {
    ring_.close();
    release_all();
  }
};

// One direction of a channel: exactly one writing and one reading thread, no lock.
class o2o_msg_queue_t : public queue_impl_t<spsc_ring_t> {
 public:
  o2o_msg_queue_t(uint32_t nodes, notifier_it* reader, thread_wrapper_t* writer,
                  bool notify_when_empty)
      : queue_impl_t(reader, nodes, notify_when_empty), writer_(writer) {}
  result_t post(msg_it* m, msg_queue_sink_it* sink) override;
  result_t pop(msg_it*& out) override;
  thread_wrapper_t* writer() const { return writer_; }

 private:
  thread_wrapper_t* writer_;  // the writer outlives the entries that hold this queue
};

// A message that applies one operation to an object when run.
template <class T, class H, void (*Op)(T*)>
class deferred_msg_op_t : public msg_it {
 public:
  explicit deferred_msg_op_t(T* obj) : msg_it(msg_type_deferred, 0), obj_(obj) {}
  void run() override {
    if (T* p = get()) Op(p);
  }

 private:
  T* get() {
    if constexpr (std::is_pointer_v<H>)
      return obj_;
    else
      return obj_.get();
  }
  H obj_;
};

// Posts a deferred operation to the given thread, or the calling wdn thread when none.
result_t post_deferred(msg_it* m, thread_wrapper_t* target);

}  // namespace wdn
