/*
 * Delivers notifications to observers on the threads they were registered for. A holder keeps
 * registrations under its lock; notify_all() takes the whole list, wraps each entry it delivers in
 * a message and hands that to the target thread, where run() calls the observer. A registration is
 * used up by this, so an observer must be added again to hear of the next round.
 */
#include "common/platform/util/observer.h"

namespace wdn {

namespace {
class observer_msg_t : public msg_it {
 public:
  observer_msg_t(observer_it* o, uintptr_t value, uintptr_t tag)
      : msg_it(msg_type_none, 0), obs_(o), value_(value), tag_(tag) {}
  void run() override {
    // Staleness is tested when the message runs, not when it is queued, so an observer marked
    // stale in between gets no call.
    if (obs_ && !obs_->is_stale()) obs_->notify(tag_, value_);
  }

 private:
  ref_auto_ptr<observer_it> obs_;
  uintptr_t value_, tag_;
};
}  // namespace

observer_it::observer_it(int32_t value) : value_(value), home_(thread_wrapper_t::current()) {}

result_t observer_it::set_opt(int32_t option, thread_wrapper_t* value) {
  if (!value) return r_invalid_arg;
  scoped_lock_t g(lock_);
  // Setter and getter number the fields differently: options 0 and 3 store what get_opt() returns
  // for 1 and 2.
  if (option == 0) {
    registering_ = value;
    return r_ok;
  }
  if (option == 3) {
    home_ = value;
    return r_ok;
  }
  return r_invalid_arg;
}

result_t observer_it::get_opt(int32_t option, thread_wrapper_t** out) {
  if (!out || (option != 1 && option != 2)) return r_invalid_arg;
  scoped_lock_t g(lock_);
  thread_wrapper_t* t = option == 1 ? registering_.get() : home_.get();
  if (!t) return r_not_found;
  *out = t;
  return r_ok;
}

observer_holder_t::~observer_holder_t() = default;

size_t observer_holder_t::count() {
  scoped_lock_t g(obj_lock());
  return regs_.size();
}

result_t observer_holder_t::add_observer(observer_it* o, uintptr_t tag, thread_wrapper_t* target) {
  if (!o) return r_invalid_arg;
  scoped_lock_t g(obj_lock());
  // Runs before the duplicate check, so an add that ends in r_already still updates the
  // registering thread.
  if (thread_wrapper_t* me = thread_wrapper_t::current()) o->set_opt(0, me);
  for (const reg_t& r : regs_)
    if (r.obs.get() == o) return r_already;
  if (!target) return r_wrong_thread;
  regs_.push_back(reg_t{ref_auto_ptr<observer_it>(o), 0, tag, ref_ptr_t<thread_wrapper_t>(target)});
  return r_ok;
}

result_t observer_holder_t::remove_observer(observer_it* o) {
  std::list<reg_t> gone;  // released outside the lock
  scoped_lock_t g(obj_lock());
  for (auto it = regs_.begin(); it != regs_.end(); ++it) {
    if (it->obs.get() != o) continue;
    o->mark_stale();
    // Moves the list node without destroying it, so the registration's reference is dropped only
    // when gone is destroyed, after the unlock.
    gone.splice(gone.begin(), regs_, it);
    g.unlock();
    return r_ok;
  }
  return r_not_found;
}

result_t observer_holder_t::notify_all(bool direct, bool wait) {
  std::list<reg_t> work;
  {
    scoped_lock_t g(obj_lock());
    // Emptying the list in one step means no lock is held while messages are sent, and observers
    // added meanwhile wait for the next round.
    work.swap(regs_);
  }
  thread_wrapper_t* me = thread_wrapper_t::current();
  while (!work.empty()) {
    reg_t& r = work.front();
    if (wait && r.target.get() == me) {
      work.pop_front();
      continue;
    }
    if (!direct && r.target.get() == me) direct = true;
    auto* m = new observer_msg_t(r.obs.get(), r.value, r.tag);
    result_t res;
    if (direct && wait)
      res = r.target->send_to_queue(m);
    else if (direct)
      res = r.target->post_to_queue(m);
    else if (wait)
      res = r.target->send(m);
    else
      res = r.target->post(m);
    // A failed hand-over leaves the message with this function, which must release it; after
    // success it is not touched again.
    if (res != r_ok) {
      m->release();
      // Keep the failed registration and the rest, ahead of any added meanwhile.
      scoped_lock_t g(obj_lock());
      regs_.splice(regs_.begin(), work);
      return res;
    }
    work.pop_front();
  }
  return r_ok;
}

}  // namespace wdn
