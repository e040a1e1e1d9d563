#pragma once
// Observers told on a thread of their choosing, and the holder that notifies them once each.
#include <atomic>
#include <cstdint>
#include <list>

#include "common/platform/util/locks.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/thread_wrapper.h"

namespace wdn {

class observer_it : public ref_count_t<null_lock> {
 public:
  explicit observer_it(int32_t value);
  ~observer_it() override = default;
  // Runs on the registration's target thread.
  virtual void notify(uintptr_t tag, uintptr_t value) = 0;
  // 0: registering thread, 3: home thread (both referenced); 2 otherwise.
  virtual result_t set_opt(int32_t option, thread_wrapper_t* value);
  // 1: registering thread, 2: home thread; 5 when not set.
  virtual result_t get_opt(int32_t option, thread_wrapper_t** out);
  virtual void mark_stale() { stale_.store(true, std::memory_order_release); }
  bool is_stale() const { return stale_.load(std::memory_order_acquire); }
  int32_t value() const { return value_; }

 private:
  int32_t value_;
  std::atomic<bool> stale_{false};
  ref_ptr_t<thread_wrapper_t> home_;
  ref_ptr_t<thread_wrapper_t> registering_;
  thread_mutex lock_;  // guards home_ and registering_
};

// Its lock guards the registration list; notify_all delivers with it released.
class observer_holder_t : public safe_obj<observer_holder_t, thread_mutex> {
 public:
  ~observer_holder_t() override;
  // Turns every registration into one message to its thread and empties the list. Delivery runs
  // outside the holder's lock; a failed delivery keeps that registration and the later ones.
  virtual result_t notify_all(bool direct, bool wait);
  result_t add_observer(observer_it* o, uintptr_t tag, thread_wrapper_t* target);
  result_t remove_observer(observer_it* o);
  size_t count();

 private:
  struct reg_t {
    ref_auto_ptr<observer_it> obs;
    uintptr_t value;
    uintptr_t tag;
    ref_ptr_t<thread_wrapper_t> target;  // held so a target stopping meanwhile stays valid
  };
  std::list<reg_t> regs_;
};

}  // namespace wdn
