#pragma once
// Intrusive reference counting and interface query shared by every long-lived object.
#include <atomic>
#include <cstdint>

namespace wdn {

// Interface ids answered by query_it.
constexpr uint32_t iid_primary = 0xd2714ae1;    // with flag 0: the object's primary face
constexpr uint32_t iid_ref_count = 0x7034d58d;  // with flag 1: its ref_count_it face

class no_copy {
 public:
  no_copy() = default;
  no_copy(const no_copy&) = delete;
  no_copy& operator=(const no_copy&) = delete;
};

template <class T>
class no_copy_T : public no_copy {};

class queriable_it {
 public:
  virtual void* query_it(uint32_t id, uint32_t flag) = 0;

 protected:
  ~queriable_it() = default;
};

class ref_count_it : public queriable_it {
 public:
  virtual int32_t add_ref() = 0;
  virtual int32_t release() = 0;
  virtual int32_t ref_count() const = 0;
  virtual void destroy() { delete this; }
  virtual ~ref_count_it() = default;
};

// Interlocked counter: objects that several threads hold.
struct null_lock {
  static int32_t increment(std::atomic<int32_t>& v) {
    return v.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  static int32_t decrement(std::atomic<int32_t>& v) {
    return v.fetch_sub(1, std::memory_order_acq_rel) - 1;
  }
};

uint32_t current_thread_id();

// Aborts the process naming the call, the calling thread and the owner thread.
[[noreturn]] void wrong_thread_abort(const char* call, uint32_t owner);

// Records the thread that built a single-thread object.
class thread_checker {
 public:
  thread_checker() : owner_(current_thread_id()) {}
  virtual ~thread_checker() = default;
  uint32_t owner_thread() const { return owner_; }
  bool on_owner_thread() const { return owner_ == current_thread_id(); }
  void check_owner_thread(const char* call) const {
    if (!on_owner_thread()) wrong_thread_abort(call, owner_);
  }

 private:
  uint32_t owner_;
};

// Owner-thread checks. Debug and sanitizer builds define BD_THREAD_CHECKS (cmake/BeamDock.cmake):
// a call on another thread than the owner's aborts there; release builds compile the checks out.
//   WDN_CHECK_OWNER(checker, "call")   a thread_checker's owner (the thread that built it)
//   WDN_CHECK_THREAD(tid, "call")      the OS thread id tid (0: not bound yet, passes)
#ifdef BD_THREAD_CHECKS
#define WDN_CHECK_OWNER(checker, call) (checker).check_owner_thread(call)
#define WDN_CHECK_THREAD(tid, call)                                          \
  do {                                                                       \
    uint32_t wdn_owner_tid_ = (tid);                                         \
    if (wdn_owner_tid_ != 0 && wdn_owner_tid_ != ::wdn::current_thread_id()) \
      ::wdn::wrong_thread_abort(call, wdn_owner_tid_);                       \
  } while (0)
#else
#define WDN_CHECK_OWNER(checker, call) ((void)0)
#define WDN_CHECK_THREAD(tid, call) ((void)0)
#endif

class null_lock_checker : public thread_checker {};

template <class L>
class ref_count_t;

template <>
class ref_count_t<null_lock> : public ref_count_it {
 public:
  void* query_it(uint32_t id, uint32_t flag) override {
    if (id == iid_primary && flag == 0) return this;
    if (id == iid_ref_count && flag == 1) return static_cast<ref_count_it*>(this);
    return nullptr;
  }
  int32_t add_ref() override { return null_lock::increment(count_); }
  int32_t release() override {
    int32_t n = null_lock::decrement(count_);
    if (n == 0) destroy();
    return n;
  }
  int32_t ref_count() const override { return count_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int32_t> count_{0};
};

template <>
class ref_count_t<null_lock_checker> : public ref_count_it, public null_lock_checker {
 public:
  void* query_it(uint32_t id, uint32_t flag) override {
    if (id == iid_primary && flag == 0) return this;
    if (id == iid_ref_count && flag == 1) return static_cast<ref_count_it*>(this);
    return nullptr;
  }
  // The plain counter: holders add and release references on the owner thread only.
  int32_t add_ref() override {
    WDN_CHECK_OWNER(*this, "ref_count_t<null_lock_checker>::add_ref");
    return ++count_;
  }
  int32_t release() override {
    WDN_CHECK_OWNER(*this, "ref_count_t<null_lock_checker>::release");
    int32_t n = --count_;
    if (n == 0) destroy();
    return n;
  }
  int32_t ref_count() const override { return count_; }

 private:
  int32_t count_ = 0;
};

// Holds one reference on an object whose first face is ref_count_it.
template <class T>
class ref_ptr_t {
 public:
  ref_ptr_t() = default;
  ref_ptr_t(T* p) { assign(p); }  // NOLINT: implicit like a raw pointer
  ref_ptr_t(const ref_ptr_t& o) { assign(o.p_); }
  ref_ptr_t(ref_ptr_t&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~ref_ptr_t() {
    if (p_) p_->release();
  }
  ref_ptr_t& operator=(T* p) {
    assign(p);
    return *this;
  }
  ref_ptr_t& operator=(const ref_ptr_t& o) {
    assign(o.p_);
    return *this;
  }
  ref_ptr_t& operator=(ref_ptr_t&& o) noexcept {
    if (this != &o) {
      T* old = p_;
      p_ = o.p_;
      o.p_ = nullptr;
      if (old) old->release();
    }
    return *this;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference over to the caller.
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  void assign(T* p) {
    if (p) p->add_ref();
    T* old = p_;
    p_ = p;
    if (old) old->release();
  }
  T* p_ = nullptr;
};

// Holds an interface pointer and keeps its object alive through the object's counter face.
template <class I>
class ref_auto_ptr {
 public:
  ref_auto_ptr() = default;
  ref_auto_ptr(I* p) { *this = p; }  // NOLINT
  ref_auto_ptr(const ref_auto_ptr& o) { *this = o.p_; }
  ~ref_auto_ptr() { clear(); }
  ref_auto_ptr& operator=(const ref_auto_ptr& o) { return *this = o.p_; }
  ref_auto_ptr& operator=(I* p) {
    if (p == p_) return *this;
    ref_count_it* face = p ? static_cast<ref_count_it*>(p->query_it(iid_ref_count, 1)) : nullptr;
    if (face) face->add_ref();
    ref_count_it* old = face_;
    p_ = p;
    face_ = face;
    if (old) old->release();
    return *this;
  }
  I* get() const { return p_; }
  I* operator->() const { return p_; }
  ref_count_it* face() const { return face_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  void clear() {
    ref_count_it* old = face_;
    face_ = nullptr;
    p_ = nullptr;
    if (old) old->release();
  }
  I* p_ = nullptr;
  ref_count_it* face_ = nullptr;
};

class timer_it;

// Called on the owner thread when a timer falls due.
class timer_sink_it : public queriable_it {
 public:
  void* query_it(uint32_t, uint32_t) override { return nullptr; }
  virtual void on_timer(timer_it* timer) = 0;
  virtual ~timer_sink_it() = default;
};

class msg_queue_it;

// Told by a queue that had been full that it takes messages again.
class msg_queue_sink_it {
 public:
  virtual void on_message_push(msg_queue_it* queue) = 0;
  virtual ~msg_queue_sink_it() = default;
};

}  // namespace wdn
