#include "common/platform/util/thread_wrapper.h"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/platform/util/allocator.h"
#include "common/platform/util/log.h"
#include "common/platform/util/thread_hooks.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/tls_slots.h"

namespace wdn {

namespace {
thread_local thread_wrapper_t* t_current = nullptr;
}

// ---- OS thread ----

thread_base_t::~thread_base_t() {
  if (!has_thread_) return;
  if (pthread_equal(th_, pthread_self()))
    pthread_detach(th_);  // the last holder is the thread itself
  else
    pthread_join(th_, nullptr);
}

void* thread_base_t::trampoline(void* p) {
  auto* self = static_cast<thread_base_t*>(p);
  // Nothing of the object is touched after the starter learns the id: a detached thread may
  // outlive it.
  entry_fn fn = self->fn_;
  void* arg = self->arg_;
  self->tid_.store(current_thread_id(), std::memory_order_release);
  self->tid_.notify_all();
  run_thread_start_hook();
  fn(arg);
  return nullptr;
}

uint32_t thread_base_t::start(entry_fn f, void* arg, size_t stack_size, uint32_t) {
  if (has_thread_) return 0;
  fn_ = f;
  arg_ = arg;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size) pthread_attr_setstacksize(&attr, stack_size);
  int r = pthread_create(&th_, &attr, &trampoline, this);
  pthread_attr_destroy(&attr);
  if (r != 0) return 0;
  has_thread_ = true;
  tid_.wait(0, std::memory_order_acquire);
  return tid_.load(std::memory_order_acquire);
}

result_t thread_base_t::join() {
  if (!has_thread_) return r_not_ready;
  if (pthread_equal(th_, pthread_self())) return r_wrong_thread;
  pthread_join(th_, nullptr);
  has_thread_ = false;
  tid_.store(0);
  return r_ok;
}

result_t thread_base_t::wait(uint32_t ms) {
  if (!waitable_) return r_wrong_thread;
  if (!has_thread_) return r_ok;
  if (pthread_equal(th_, pthread_self())) return r_wrong_thread;
  timespec ts = realtime_deadline(ms);
  int r = pthread_timedjoin_np(th_, nullptr, &ts);
  if (r == 0) {
    has_thread_ = false;
    tid_.store(0);
    return r_ok;
  }
  if (r != ETIMEDOUT) return r_failure;
  WDN_WARNING("thread_base_t::wait thread did not end in time, detached"
              << ", "
              << "tid"
              << " = " << os_thread_id() << ", "
              << "ms"
              << " = " << ms << ", this = " << static_cast<const void*>(this));
  pthread_detach(th_);
  has_thread_ = false;
  tid_.store(0);
  return r_timeout;
}

result_t thread_base_t::disable_wait() {
  if (!waitable_) return r_wrong_thread;
  waitable_ = false;
  return r_ok;
}

// ---- messages of this file ----

// Messages that sit in a thread's own queue never hold that thread: a message stuck there after
// the last drain would otherwise keep the thread, and the queue, alive for ever.
class stop_thread_msg_t : public msg_it {
 public:
  stop_thread_msg_t(thread_wrapper_t* caller, thread_wrapper_t* target)
      : msg_it(msg_type_stop_thread, 0), caller_(caller), target_(target) {}
  void run() override { target_->on_exit(caller_); }

 private:
  thread_wrapper_t* caller_;  // only compared, never used
  thread_wrapper_t* target_;  // runs on it
};

class release_ch_msg_t : public msg_it {
 public:
  release_ch_msg_t(thread_wrapper_t* leaving, thread_wrapper_t* peer)
      : msg_it(msg_type_release_ch, 0), leaving_(leaving), peer_(peer) {}
  void run() override {
    // The peer's entry holds the leaving thread; without it the pointer may be stale.
    if (!peer_->has_channel(leaving_)) return;
    // What the leaving thread posted before it left is still delivered.
    if (r_msg_queue_it* rd = peer_->get_read_channel(leaving_)) {
      int32_t n = 0;
      msg_it* m;
      while (rd->pop(m) == r_ok) peer_->dispatch(m, n);
    }
    peer_->remove_entry(leaving_);
  }

 private:
  thread_wrapper_t* leaving_;
  thread_wrapper_t* peer_;
};

// ---- wrapper ----

thread_wrapper_t::thread_wrapper_t(thread_mgr_t* mgr, int32_t kind, uint32_t flags, bool timers_on,
                                   const char* name)
    : channels_(std::make_shared<channel_list_t>()),
      kind_(kind),
      flags_(flags),
      mgr_(mgr),
      timers_on_(timers_on),
      name_(name ? name : ((flags & thread_flag_adopt) ? "" : "vexo.user")) {
  if (mgr_ && (flags_ & thread_flag_adopt)) {
    attach();
    start_timers();
  }
}

thread_wrapper_t::~thread_wrapper_t() {
  if (held_msg_) held_msg_->release();
  held_msg_ = nullptr;
  timers_ = nullptr;
  if (queue_) queue_->release_all();
  queue_ = nullptr;
  channels_.reset();
  owner_view_.reset();
  notifier_.reset();
}

void* thread_wrapper_t::query_it(uint32_t id, uint32_t flag) {
  if (id == iid_primary && flag == 0) return this;
  return ref_count_t<null_lock>::query_it(id, flag);
}

thread_wrapper_t* thread_wrapper_t::current() {
  if (t_current) return t_current;
  // A plain thread asks the registry only when it changed since it last found nothing there.
  static thread_local uint64_t t_missed_at = 0;
  thread_mgr_t* m = thread_mgr_t::instance_if_any();
  if (!m) return nullptr;
  uint64_t gen = m->generation();
  if (gen == t_missed_at) return nullptr;
  thread_wrapper_t* t = m->find_by_thread_id(current_thread_id());
  if (!t) t_missed_at = gen;
  return t;
}

void thread_wrapper_t::set_current(thread_wrapper_t* t) { t_current = t; }

void thread_wrapper_t::create_notifier(int32_t) {
  if (notifier_) return;
  notifier_ = std::make_unique<notifier_event_t>(false);
  if (!queue_) {
    msg_queue_t* q = new msg_queue_t(notifier_.get(), 1024, flags_ & thread_flag_notify_when_empty);
    queue_ = q;
  } else {
    queue_->set_notifier(notifier_.get());
  }
}

result_t thread_wrapper_t::notify() { return notifier_ ? notifier_->notify() : r_not_ready; }

void thread_wrapper_t::attach() {
  if (flags_ != thread_flag_adopt || wtid_.load() == 0)
    wtid_.store(current_thread_id(), std::memory_order_release);
  if (wtid_.load() == current_thread_id()) set_current(this);
}

result_t thread_wrapper_t::start_timers() {
  if (timers_on_ && !timers_) {
    timer_stamp_ = perf_clock_t::now_ms();  // the wheel starts now, not at the clock's origin
    timers_ = new timer_queue_t(this);
  }
  return r_ok;
}

void thread_wrapper_t::stop_timers() { timers_ = nullptr; }

void thread_wrapper_t::on_thread_exit() {
  if (thread_id() != current_thread_id() && wtid_.load() != current_thread_id()) return;
  if (t_current == this) set_current(nullptr);
  wdn_allocator_t::release_thread_cache();
  tls_slot_release_thread();
}

bool thread_wrapper_t::begin_stop() {
  int32_t expected = thread_running;
  return state_.compare_exchange_strong(expected, thread_stopping, std::memory_order_acq_rel);
}

result_t thread_wrapper_t::stop() {
  if (!begin_stop()) return r_not_ready;
  thread_wrapper_t* caller = current();
  if (thread_id() == current_thread_id()) {
    stop_timers();
    on_exit(this);
  } else {
    auto* m = new stop_thread_msg_t(caller, this);
    // An adopted thread may not be pumped by its owner: do not wait on it for ever.
    uint32_t limit = (flags_ & thread_flag_adopt) ? 5000 : wait_forever;
    result_t r = queue_ ? queue_->send(m, nullptr, limit) : r_invalid_arg;
    if (r == r_full || r == r_invalid_arg) {
      m->release();
      return r_ok;
    }
    if (r != r_ok) {
      WDN_WARNING("thread_wrapper_t::stop thread does not pump its queue, stopped from outside"
                  << ", "
                  << "name"
                  << " = " << name_.c_str() << ", this = " << static_cast<const void*>(this));
      on_exit(caller);
    }
  }
  if (caller) {
    // on_exit left the caller's channel to this thread alone; the caller is this very thread.
    remove_entry(caller);
    caller->remove_entry(this);
  }
  return r_ok;
}

namespace {
// Lets go of the reference a leaving thread handed over with the message.
void release_handed(thread_wrapper_t* t) { t->release(); }
}  // namespace

result_t thread_wrapper_t::on_exit(thread_wrapper_t* peer) {
  {
    scoped_lock_t g(obj_lock());
    if (state_.load() == thread_stopped && channels_->empty()) return r_ok;
    set_state(thread_stopped);
  }
  // Releasing the channels below may drop every other reference to this thread. The last one
  // must not go on this very thread (its loop is still running): the timer thread lets it go.
  ref_ptr_t<thread_wrapper_t> self(this);
  auto snap = channels_snapshot();
  for (const channel_t& c : *snap)
    if (c.peer.get() != peer) release_channel(c.peer.get());
  {
    scoped_lock_t g(obj_lock());
    channels_ = std::make_shared<channel_list_t>();
    channels_version_.fetch_add(1, std::memory_order_release);
    channels_changed_.store(true);
  }
  owner_view_.reset();  // the owner's cached views hold its peers too
  retired_views_.clear();
  if (flags_ & thread_flag_adopt) on_thread_exit();
  if (mgr_) mgr_->unregister(this);
  if (thread_id() != current_thread_id()) return r_ok;
  thread_wrapper_t* timer = mgr_ ? mgr_->find_by_kind(thread_kind_timer) : nullptr;
  if (timer && timer != this && timer->is_running()) {
    auto* m =
        new deferred_msg_op_t<thread_wrapper_t, ref_ptr_t<thread_wrapper_t>, release_handed>(this);
    if (timer->post_to_queue(m) != r_ok)
      m->release();
    else
      self.detach();  // handed over: released there
  }
  return r_ok;
}

result_t thread_wrapper_t::hold_pending(msg_it* m, thread_wrapper_t* target) {
  if (!target) return r_invalid_arg;
  scoped_lock_t g(obj_lock());
  if (held_msg_) return r_wrong_thread;
  held_msg_ = m;
  held_target_ = target;
  held_flag_.store(true, std::memory_order_release);
  return r_ok;
}

result_t thread_wrapper_t::repost_pending() {
  msg_it* m;
  thread_wrapper_t* target;
  {
    scoped_lock_t g(obj_lock());
    if (!held_msg_) return r_nothing_pending;
    m = held_msg_;
    target = held_target_;
    held_msg_ = nullptr;
    held_target_ = nullptr;
    held_flag_.store(false, std::memory_order_release);
  }
  if (!has_channel(target)) {
    m->release();
    return r_ok;
  }
  result_t r = target->post(m);
  if (r != r_ok) {
    scoped_lock_t g(obj_lock());
    held_msg_ = m;
    held_target_ = target;
    held_flag_.store(true, std::memory_order_release);
  }
  return r;
}

result_t thread_wrapper_t::replace_pending(msg_it* m, thread_wrapper_t* target) {
  msg_it* old;
  thread_wrapper_t* old_target;
  {
    scoped_lock_t g(obj_lock());
    old = held_msg_;
    old_target = held_target_;
    held_msg_ = nullptr;
    held_flag_.store(false);
  }
  if (old && (!has_channel(old_target) || old_target->post(old) != r_ok)) old->release();
  return hold_pending(m, target);
}

result_t thread_wrapper_t::post(msg_it* m, msg_queue_sink_it* sink) {
  if (!is_running()) return r_invalid_arg;
  thread_wrapper_t* caller = current();
  if (caller && caller != this) {
    for (const channel_t& c : caller->my_channels())
      if (c.peer.get() == this) return c.wr->post(m, sink);
    return r_not_found;
  }
  return queue_->post(m, sink);
}

result_t thread_wrapper_t::send(msg_it* m) {
  thread_wrapper_t* caller = current();
  if (!caller) return send_to_queue(m);
  if (caller == this) return r_wrong_thread;
  if (!is_running()) return r_invalid_arg;
  for (const channel_t& c : caller->my_channels())
    if (c.peer.get() == this) return c.wr->send(m, nullptr, wait_forever);
  return r_not_found;
}

result_t thread_wrapper_t::post_to_queue(msg_it* m) {
  if (is_stopped() || !queue_) return r_invalid_arg;
  return queue_->post(m, nullptr);
}

result_t thread_wrapper_t::send_to_queue(msg_it* m) {
  if (is_stopped() || !queue_) return r_invalid_arg;
  if (thread_id() == current_thread_id()) return r_wrong_thread;
  return queue_->send(m, nullptr, wait_forever);
}

std::shared_ptr<const channel_list_t> thread_wrapper_t::channels_snapshot() {
  scoped_lock_t g(obj_lock());
  return channels_;
}

const channel_list_t& thread_wrapper_t::my_channels() {
  uint32_t v = channels_version_.load(std::memory_order_acquire);
  if (v != owner_version_ || !owner_view_) {
    if (owner_view_) retired_views_.push_back(std::move(owner_view_));  // a walk may be on it
    owner_view_ = channels_snapshot();
    owner_version_ = v;
  }
  return *owner_view_;
}

result_t thread_wrapper_t::add_entry(const channel_t& c) {
  scoped_lock_t g(obj_lock());
  // A stopped thread has let go of its channels for good: an entry made now would never be
  // released, and it and the peer's entry would hold the two threads for ever.
  if (state_.load(std::memory_order_acquire) == thread_stopped) return r_not_ready;
  for (const channel_t& e : *channels_)
    if (e.peer.get() == c.peer.get()) return r_already;
  auto next = std::make_shared<channel_list_t>(*channels_);
  next->push_back(c);
  channels_ = std::move(next);
  channels_version_.fetch_add(1, std::memory_order_release);
  channels_changed_.store(true, std::memory_order_release);
  return r_ok;
}

result_t thread_wrapper_t::remove_entry(thread_wrapper_t* peer) {
  std::shared_ptr<const channel_list_t> old;  // dropped outside the lock
  scoped_lock_t g(obj_lock());
  for (size_t i = 0; i < channels_->size(); ++i) {
    if ((*channels_)[i].peer.get() != peer) continue;
    auto next = std::make_shared<channel_list_t>(*channels_);
    next->erase(next->begin() + long(i));
    old = std::move(channels_);
    channels_ = std::move(next);
    channels_version_.fetch_add(1, std::memory_order_release);
    channels_changed_.store(true, std::memory_order_release);
    g.unlock();
    return r_ok;
  }
  return r_not_found;
}

bool thread_wrapper_t::has_channel(thread_wrapper_t* peer) {
  auto snap = channels_snapshot();
  for (const channel_t& c : *snap)
    if (c.peer.get() == peer) return true;
  return false;
}

size_t thread_wrapper_t::channel_count() { return channels_snapshot()->size(); }

w_msg_queue_it* thread_wrapper_t::get_channel(thread_wrapper_t* peer) {
  if (!peer || !peer->is_running()) return nullptr;
  auto snap = channels_snapshot();
  for (const channel_t& c : *snap)
    if (c.peer.get() == peer) return c.wr.get();
  return peer->own_queue();
}

r_msg_queue_it* thread_wrapper_t::get_read_channel(thread_wrapper_t* peer) {
  if (!peer) return nullptr;
  auto snap = channels_snapshot();
  for (const channel_t& c : *snap)
    if (c.peer.get() == peer) return c.rd.get();
  return peer->is_running() ? peer->own_queue() : nullptr;
}

result_t thread_wrapper_t::pop_from(thread_wrapper_t* peer, msg_it*& out) {
  if (!is_running()) return r_invalid_arg;
  auto snap = channels_snapshot();
  for (const channel_t& c : *snap)
    if (c.peer.get() == peer) return c.rd->pop(out) == r_ok ? r_ok : r_not_found;
  return r_not_found;
}

result_t thread_wrapper_t::open_channel(thread_wrapper_t* peer, uint32_t to_peer,
                                        uint32_t from_peer) {
  if (!peer || peer == this) return r_invalid_arg;
  bool nwe = flags_ & thread_flag_notify_when_empty;
  ref_ptr_t<o2o_msg_queue_t> to(new o2o_msg_queue_t(to_peer, peer->notifier(), this, nwe));
  ref_ptr_t<o2o_msg_queue_t> from(new o2o_msg_queue_t(from_peer, notifier(), peer, nwe));
  // Both lists are copy-on-write under their owners' locks, so both entries are added here
  // directly: nothing waits on the peer.
  result_t r = peer->add_entry(channel_t{ref_ptr_t<thread_wrapper_t>(this), to, from});
  if (r != r_ok) return r;
  r = add_entry(channel_t{ref_ptr_t<thread_wrapper_t>(peer), from, to});
  if (r != r_ok) peer->remove_entry(this);
  return r;
}

result_t thread_wrapper_t::release_channel(thread_wrapper_t* peer) {
  if (!peer) return r_invalid_arg;
  msg_it* dropped = nullptr;
  {
    scoped_lock_t g(obj_lock());
    if (held_target_ == peer && held_msg_) {
      dropped = held_msg_;
      held_msg_ = nullptr;
      held_target_ = nullptr;
      held_flag_.store(false);
    }
  }
  if (dropped) dropped->release();  // outside the lock: the message's destructor runs user code
  // With nothing of ours left for the peer to read, its entry goes at once: a peer that never
  // pumps its queue (an adopted thread whose owner waits elsewhere, as a main thread does) would
  // otherwise keep the entry, and with it this thread, its queue, its wake-up event and its
  // poll set, for ever.
  bool pending = false;
  for (const channel_t& c : *channels_snapshot())
    if (c.peer.get() == peer && c.wr && !c.wr->is_empty()) pending = true;
  if (peer->thread_id() == current_thread_id() || !peer->is_running() || !pending) {
    peer->remove_entry(this);
  } else {
    auto* m = new release_ch_msg_t(this, peer);
    if (peer->post_to_queue(m) != r_ok) {
      m->release();
      peer->remove_entry(this);
    }
  }
  remove_entry(peer);
  return r_ok;
}

result_t thread_wrapper_t::set_wait_interval(uint32_t ms) {
  if (ms < 10 || ms > 1000) return r_invalid_arg;
  interval_.store(ms, std::memory_order_relaxed);
  return r_ok;
}

result_t thread_wrapper_t::wait_notifier(uint32_t ms) {
  if (!light_cycle_) return r_ok;
  if (notifier_)
    notifier_->wait(ms, false);
  else
    usleep(useconds_t(ms) * 1000);
  return r_ok;
}

int32_t thread_wrapper_t::run() {
  if (has_pending()) repost_pending();
  if (light_cycle_) {
    if (notifier_)
      notifier_->wait(0, false);
    else
      sched_yield();
  }
  int32_t n = process_msgs();
  light_cycle_ = n < 100;
  return n;
}

bool thread_wrapper_t::dispatch(msg_it* m, int32_t& count) {
  if (m->is_timed_out()) {
    m->on_timeout();
  } else {
    m->run();
    count += m->weight;
  }
  m->release();
  return true;
}

int32_t thread_wrapper_t::process_msgs() {
  WDN_CHECK_THREAD(thread_id(), "thread_wrapper_t::process_msgs");
  if (is_stopped() || !queue_) return 0;
  int32_t count = 0;
  if (timers_on_ && timers_) process_timer();
  retired_views_.clear();
  for (bool took = true; took && !is_stopped();) {
    took = false;
    const channel_list_t& list = my_channels();  // kept alive by retired_views_ if replaced
    for (const channel_t& c : list) {
      msg_it* m;
      if (c.rd->pop(m) != r_ok) continue;
      took = true;
      dispatch(m, count);
      // A channel came or went: walk the new list. Returning here instead would leave messages
      // queued after the loop's wake-up was consumed, and the loop would block on them.
      if (channels_changed_.load(std::memory_order_acquire) &&
          channels_changed_.exchange(false, std::memory_order_acq_rel))
        break;
    }
    if (count >= 100) break;
  }
  msg_it* m;
  while (!is_stopped() && queue_->pop(m) == r_ok) dispatch(m, count);
  if (!is_stopped()) return count;
  // Stopped: what is left is released unrun.
  for (bool took = true; took;) {
    took = false;
    auto snap = channels_snapshot();
    for (const channel_t& c : *snap)
      if (c.rd->pop(m) == r_ok) {
        took = true;
        m->release();
      }
  }
  queue_->close_and_release_all();
  return count;
}

// The stamp is kept current from the start (process_timer moves it while the wheel is empty),
// so the first timer counts the wheel's lag like every later one: restarting the stamp here
// would truncate the filing moment's millisecond and let that timer fire up to 1 ms early.
void thread_wrapper_t::on_timers_started() {}

// The wheel steps one tick at a time once a timer is filed and skips while it is empty, so a
// change of its step needs nothing from the thread.
void thread_wrapper_t::on_round_changed(uint32_t, uint32_t, uint32_t) {}

uint32_t thread_wrapper_t::wheel_lag_ms() {
  if (!timers_) return 0;
  uint32_t d = tick_diff(perf_clock_t::now_ms(), timer_stamp_);
  // +1: the clock's millisecond is truncated, the caller's moment may be late in it.
  return d > ticks_reset_threshold ? 0 : d + 1;
}

void thread_wrapper_t::on_timer(timer_it*) {}

result_t thread_wrapper_t::process_timer() {
  WDN_CHECK_THREAD(thread_id(), "thread_wrapper_t::process_timer");
  timer_queue_t* q = timers_.get();
  if (!q) return r_not_ready;
  if (is_stopped()) return r_stopping;
  // The wheel runs on the clock itself, so that a stale reading never makes it early. It moves
  // in bulk up to its next filled slot, which is the same as stepping tick by tick, so a thread
  // that slept until its next timer catches up in a few steps.
  uint32_t ticks = elapsed_rule(timer_stamp_, perf_clock_t::now_ms()) / 10;
  bool warned = false;
  while (ticks > 0) {
    uint32_t next = q->ticks_to_next();
    if (next == timer_queue_t::no_timer) {
      timer_stamp_ += ticks * 10;  // nothing filed: the position does not matter
      break;
    }
    if (!warned && ticks > next + 100) {
      warned = true;
      WDN_WARNING("thread_wrapper_t::process_timer should wake up from sleep, hurry up"
                  << ", "
                  << "elapsed_ms"
                  << " = " << ticks * 10 << ", this = " << static_cast<const void*>(this));
    }
    uint32_t n = std::min(ticks, std::max(next, 1u));
    q->advance(n);
    timer_stamp_ += n * 10;
    ticks -= n;
    if (!timers_ || is_stopped()) return r_ok;  // stopped from a callback
  }
  q->advance(0);
  return r_ok;
}

uint32_t thread_wrapper_t::next_wait_ms() {
  timer_queue_t* q = timers_.get();
  if (!timers_on_ || !q) return wait_forever;
  uint32_t next = q->ticks_to_next();
  if (next == timer_queue_t::no_timer) return wait_forever;
  // The slot is due when the clock is next ticks past the wheel's stamp; the clock's millisecond
  // is truncated, so a wait of the difference never wakes before it.
  uint64_t due = uint64_t(next) * 10;
  uint32_t since = tick_diff(perf_clock_t::now_ms(), timer_stamp_);
  if (since > ticks_reset_threshold || since >= due) return 0;
  return uint32_t(std::min<uint64_t>(due - since, wait_forever - 1));
}

// ---- started threads ----

thread_loop_t::thread_loop_t(thread_mgr_t* mgr, int32_t kind, uint32_t flags, bool timers_on,
                             const char* name)
    : thread_wrapper_t(mgr, kind, flags, timers_on, name) {}

thread_loop_t::~thread_loop_t() {
  if (started() && os_thread_id() != current_thread_id()) {
    if (loop_) loop_->stop();
    notify();
    thread_base_t::join();
  }
  handler_.reset();
  loop_.reset();
}

int32_t thread_loop_t::run() {
  if (loop_) return r_invalid_arg;
  loop_.reset(make_loop());
  if (!loop_) return r_invalid_arg;
  handler_ = std::make_unique<notifier_handler_t>(notifier(), loop_.get());
  loop_->start();
  return r_ok;
}

result_t thread_loop_t::start_thread(thread_base_t::entry_fn f, void* arg, size_t stack,
                                     uint32_t flags) {
  return thread_base_t::start(f, arg, stack, flags) ? r_ok : r_failure;
}

void thread_loop_t::attach() {
  wtid_.store(os_thread_id() ? os_thread_id() : current_thread_id(), std::memory_order_release);
  thread_wrapper_t::attach();
}

result_t thread_loop_t::on_exit(thread_wrapper_t* peer) {
  result_t r = thread_wrapper_t::on_exit(peer);
  if (loop_) loop_->stop();
  return r;
}

result_t thread_loop_t::stop() {
  if (!loop_) return r_not_ready;
  // A caller on another thread keeps this object until the join is done.
  ref_ptr_t<thread_wrapper_t> hold(os_thread_id() != current_thread_id() ? this : nullptr);
  result_t r = thread_wrapper_t::stop();
  if (r != r_ok) return r;
  thread_base_t::join();
  return r_ok;
}

result_t thread_loop_t::join() { return stop(); }

int32_t thread_io_t::run() {
  if (kind() == 2) return r_failure;
  if (!(flags() & thread_flag_io)) return r_invalid_arg;
  return thread_loop_t::run();
}

io_repo_t* thread_io_t::make_loop() { return new select_t(this); }

io_repo_t* thread_event_t::make_loop() {
  if (kind() == 2) return new timer_drv_t(this);
  return new events_t(this);
}

void timer_drv_t::run() {
  if (!owner_) return;
  ref_ptr_t<thread_wrapper_t> hold(owner_);
  owner_->attach();
  while (!stopped()) {
    int32_t n = owner_->process_msgs();
    if (owner_->is_stopped()) break;
    wait_and_dispatch(n >= 100 ? 0 : owner_->next_wait_ms());
  }
  owner_->on_thread_exit();
}

}  // namespace wdn
