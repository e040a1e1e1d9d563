#pragma once
// The task worker (tasks run one after another on one thread) and the time schedule (timers
// whose callbacks run on a timer thread of the schedule).
//
// Threads: PostTask/CancelTask and SetTimer/KillTimer come from any thread. Tasks run on the
// worker thread, timer callbacks on the schedule's timer thread. CancelTask and KillTimer wait for
// a running callback of the same task or timer, except when called from that callback's own
// thread, where waiting would never end.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>

#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"

namespace Morvia {

class CTaskWorker final : public CWdNUnknown, public ITaskWorker {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t PostTask(ITaskSink* task) override;
  int32_t CancelTask(ITaskSink* task) override;

 private:
  friend int32_t CreateTaskWorker(ITaskWorker** out);
  CTaskWorker() = default;
  ~CTaskWorker() override;
  static void ThreadMain(void* self);
  // False when the worker was destroyed by the task's own release on this thread.
  bool RunOne();

  std::deque<ITaskSink*> tasks_;  // guarded by lock_
  CCritSec lock_;
  CCondition wake_;
  CCondition done_;
  CCritSec start_lock_;
  bool stop_ = false;               // guarded by lock_
  ITaskSink* running_ = nullptr;    // guarded by lock_
  bool* destroyed_flag_ = nullptr;  // worker thread only
  CThread thread_;
};

int32_t CreateTaskWorker(ITaskWorker** out);

class CTimeSchedule final : public CWdNUnknown, public ITimeSchedule {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t SetTimer(uint32_t due_ms, bool periodic, ITimeScheduleSink* sink,
                   TimerHandle* out) override;
  int32_t KillTimer(TimerHandle handle) override;

 private:
  friend int32_t CreateTimeSchedule(ITimeSchedule** out);
  using Clock = std::chrono::steady_clock;
  struct Timer {
    Clock::time_point due;
    uint32_t period_ms;
    bool periodic;
    ITimeScheduleSink* sink;
  };
  CTimeSchedule() = default;
  ~CTimeSchedule() override;
  bool Init();
  static void ThreadMain(void* self);
  void Loop();

  CCritSec lock_;
  CCondition wake_;
  CCondition done_;
  std::map<TimerHandle, Timer> timers_;  // guarded by lock_
  TimerHandle next_handle_ = 1;          // guarded by lock_
  TimerHandle running_ = 0;              // guarded by lock_
  bool stop_ = false;                    // guarded by lock_
  bool* destroyed_flag_ = nullptr;       // timer thread only
  CThread thread_;
};

int32_t CreateTimeSchedule(ITimeSchedule** out);

// Calls a plain function with its argument on each timer.
class CTimeScheduleSink : public ITimeScheduleSink {
 public:
  using Fn = void (*)(void*);
  CTimeScheduleSink(Fn fn = nullptr, void* arg = nullptr) : fn_(fn), arg_(arg) {}
  void Set(Fn fn, void* arg) {
    fn_ = fn;
    arg_ = arg;
  }
  int32_t OnTimer() override {
    if (fn_) fn_(arg_);
    return 0;
  }

 private:
  Fn fn_;
  void* arg_;
};

}  // namespace Morvia
