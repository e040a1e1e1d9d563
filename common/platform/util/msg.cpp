#include "msg.h"

#include <algorithm>

#include "h/log.h"
#include "thread_wrapper.h"

namespace wdn {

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

msg_queue_t::~msg_queue_t() { release_all(); }

void msg_queue_t::release_all() {
  msg_it* m;
  while (ring_.pop(m) == r_ok) m->release();
}

result_t msg_queue_t::post(msg_it* m, msg_queue_sink_it*) {
  bool wake = !(notify_when_empty_ && !ring_.empty());
  result_t r = ring_.push(m);
  if (wake) wake_reader();
  if (r == r_full) state.store(state_blocked, std::memory_order_relaxed);
  return r;
}

result_t msg_queue_t::send(msg_it* m, msg_queue_sink_it*, uint32_t timeout_ms) {
  if (ring_.full()) return r_full;
  auto* s = new sync_msg_t(m);
  s->add_holder();
  bool wake = !(notify_when_empty_ && !ring_.empty());
  result_t r = ring_.push(s);
  if (wake) wake_reader();
  if (r != r_ok) {
    state.store(state_blocked, std::memory_order_relaxed);
    s->forget();
    s->drop_holder();
    s->drop_holder();
    return r_full;
  }
  r = s->wait(timeout_ms);
  s->drop_holder();
  return r;
}

result_t msg_queue_t::pop(msg_it*& out) {
  result_t r = ring_.pop(out);
  if (state.load(std::memory_order_relaxed) == state_blocked) state.store(state_open, std::memory_order_relaxed);
  return r;
}

// ---- channel queue ----

o2o_msg_queue_t::o2o_msg_queue_t(uint32_t nodes, notifier_it* reader, thread_wrapper_t* writer, bool notify_when_empty)
    : msg_queue_base_t(reader), ring_(nodes), writer_(writer), notify_when_empty_(notify_when_empty) {}

o2o_msg_queue_t::~o2o_msg_queue_t() {
  // Whatever was never taken is released here rather than leaked.
  msg_it* m;
  while (ring_.pop(m) == r_ok) m->release();
}

result_t o2o_msg_queue_t::post(msg_it* m, msg_queue_sink_it* sink) {
  // The notifier itself costs a system call only for a sleeping reader, once per batch, which
  // is what notify-when-empty asks for; testing emptiness here would read the reader's line.
  bool wake = true;
  result_t r = ring_.push(m);
  if (r == r_full) {
    if (sink) add_sink(sink);
    state.store(state_blocked, std::memory_order_release);
  }
  if (wake) wake_reader();
  return r;
}

result_t o2o_msg_queue_t::send(msg_it* m, msg_queue_sink_it*, uint32_t timeout_ms) {
  if (ring_.full()) return r_full;
  auto* s = new sync_msg_t(m);
  s->add_holder();
  bool wake = !(notify_when_empty_ && !ring_.empty());
  result_t r = ring_.push(s);
  if (wake) wake_reader();
  if (r != r_ok) {
    state.store(state_blocked, std::memory_order_release);
    s->forget();
    s->drop_holder();
    s->drop_holder();
    return r_full;
  }
  r = s->wait(timeout_ms);
  s->drop_holder();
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
