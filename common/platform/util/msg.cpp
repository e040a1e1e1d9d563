#include "common/platform/util/msg.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "common/platform/util/log.h"
#include "common/platform/util/thread_wrapper.h"

namespace wdn {

// ---- message memory ----
//
// A producer allocates and a consumer frees, so a per-thread cache alone would only fill on one
// side and run dry on the other. Freed blocks collect in a thread's magazine; full magazines go
// to a shared stack that allocating threads take whole magazines from.

namespace {

constexpr size_t pool_classes = 4;  // 64, 128, 192, 256 bytes
constexpr size_t pool_step = 64;
constexpr size_t magazine_size = 64;
constexpr size_t shared_limit = 256;  // magazines per class kept for reuse

struct shared_pool_t {
  std::mutex m;
  std::vector<std::vector<void*>> full[pool_classes];
};

shared_pool_t& shared_pool() {
  static shared_pool_t* p = new shared_pool_t;  // blocks in it are reused until exit
  return *p;
}

struct local_pool_t {
  std::vector<void*> free[pool_classes];
  ~local_pool_t() {
    shared_pool_t& sp = shared_pool();
    for (size_t k = 0; k < pool_classes; ++k) {
      std::vector<void*>& f = free[k];
      std::lock_guard<std::mutex> g(sp.m);
      if (!f.empty() && sp.full[k].size() < shared_limit)
        sp.full[k].push_back(std::move(f));
      else
        for (void* b : f) ::operator delete(b);
    }
  }
};

thread_local local_pool_t t_pool;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool pool_on = false;  // let the sanitizers see every block
#else
constexpr bool pool_on = true;
#endif

}  // namespace

void* msg_it::operator new(size_t n) {
  size_t k = (n + pool_step - 1) / pool_step - 1;
  if (!pool_on || k >= pool_classes) return ::operator new(n);
  std::vector<void*>& f = t_pool.free[k];
  if (f.empty()) {
    shared_pool_t& sp = shared_pool();
    std::lock_guard<std::mutex> g(sp.m);
    if (!sp.full[k].empty()) {
      f.swap(sp.full[k].back());
      sp.full[k].pop_back();
    }
  }
  if (f.empty()) return ::operator new((k + 1) * pool_step);
  void* p = f.back();
  f.pop_back();
  return p;
}

void* msg_it::operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}

void msg_it::operator delete(void* p, size_t n) {
  size_t k = (n + pool_step - 1) / pool_step - 1;
  if (!pool_on || k >= pool_classes) {
    ::operator delete(p);
    return;
  }
  std::vector<void*>& f = t_pool.free[k];
  f.push_back(p);
  if (f.size() < 2 * magazine_size) return;
  std::vector<void*> mag(f.end() - magazine_size, f.end());
  f.resize(f.size() - magazine_size);
  shared_pool_t& sp = shared_pool();
  std::unique_lock<std::mutex> g(sp.m);
  if (sp.full[k].size() < shared_limit) {
    sp.full[k].push_back(std::move(mag));
    return;
  }
  g.unlock();
  for (void* b : mag) ::operator delete(b);
}

void msg_it::release() {
  uint32_t now = get_ticks();
  uint32_t used = tick_diff(now, m_ticks);
  if (used > 5000) {
    WDN_WARNING("msg_it::release the message stay in message queue over 5s, used = "
                << used << " m_ticks =" << m_ticks << ", now = " << now << ", type = " << type
                << ", this = " << static_cast<const void*>(this));
  }
  delete this;
}

void sync_msg_t::release() {
  if (msg_) msg_->release();
  msg_ = nullptr;
  ev_.set();
  drop_holder();
}

// ---- queue base ----

result_t msg_queue_base_t::add_sink_base(msg_queue_sink_it* sink) {
  if (!sink) return r_invalid_arg;
  scoped_lock_t g(obj_lock());
  if (std::find(sinks_.begin(), sinks_.end(), sink) != sinks_.end()) return r_already;
  sinks_.push_back(sink);
  return r_ok;
}

result_t msg_queue_base_t::has_sink_base(msg_queue_sink_it* sink) {
  if (!sink) return r_invalid_arg;
  scoped_lock_t g(obj_lock());
  return std::find(sinks_.begin(), sinks_.end(), sink) != sinks_.end() ? r_already : r_not_found;
}

void msg_queue_base_t::notify_sinks(msg_queue_it* q) {
  std::list<msg_queue_sink_it*> sinks;
  {
    scoped_lock_t g(obj_lock());
    sinks.swap(sinks_);
  }
  for (msg_queue_sink_it* s : sinks) s->on_message_push(q);
}

namespace {
// Runs notify_sinks on the writer's thread; holds the queue so it outlives the message.
class on_sink_msg_t : public msg_it {
 public:
  explicit on_sink_msg_t(o2o_msg_queue_t* q) : msg_it(msg_type_deferred, 0), q_(q) {}
  void run() override { q_->notify_sinks(nullptr); }

 private:
  ref_ptr_t<o2o_msg_queue_t> q_;
};
}  // namespace

result_t msg_queue_base_t::unblock(thread_wrapper_t*) { return r_wrong_thread; }

// ---- own queue ----

result_t msg_queue_t::post(msg_it* m, msg_queue_sink_it*) {
  result_t r = ring_.push(m);
  wake_reader();
  if (r == r_full) state.store(state_blocked, std::memory_order_relaxed);
  return r;
}

result_t msg_queue_t::pop(msg_it*& out) {
  result_t r = ring_.pop(out);
  if (state.load(std::memory_order_relaxed) == state_blocked)
    state.store(state_open, std::memory_order_relaxed);
  return r;
}

// ---- channel queue ----

result_t o2o_msg_queue_t::post(msg_it* m, msg_queue_sink_it* sink) {
  // The notifier costs a system call only for a sleeping reader, once per batch, which is what
  // notify-when-empty asks for; testing emptiness here would read the reader's line.
  result_t r = ring_.push(m);
  if (r == r_full) {
    if (sink) add_sink(sink);
    state.store(state_blocked, std::memory_order_release);
  }
  wake_reader();
  return r;
}

result_t o2o_msg_queue_t::pop(msg_it*& out) {
  result_t r = ring_.pop(out);
  int32_t expected = state_blocked;
  if (state.load(std::memory_order_acquire) == state_blocked &&
      state.compare_exchange_strong(expected, state_open, std::memory_order_acq_rel)) {
    // Tell the writer's sinks on the writer's own thread.
    if (writer_ && has_sinks()) {
      if (writer_->is_running()) {
        auto* n = new on_sink_msg_t(this);
        if (writer_->post_to_queue(n) != r_ok) n->release();
      }
    }
  }
  return r;
}

result_t post_deferred(msg_it* m, thread_wrapper_t* target) {
  if (!target) target = thread_wrapper_t::current();
  if (!target) return r_not_ready;
  if (target->post_to_queue(m) != r_ok) {
    m->release();
    return r_full;
  }
  return r_ok;
}

}  // namespace wdn
