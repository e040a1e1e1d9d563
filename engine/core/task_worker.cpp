/*
 * Queued sinks run one at a time on a thread that the first post starts; timers fire on another
 * class's thread, started at creation. In both, callers change the queue or the timer map under
 * lock_ and signal wake_, and the thread picks an entry, publishes it in running_, drops the lock
 * and calls the sink. done_ then tells cancelling threads that running_ has moved on. Sinks are
 * held as plain pointers, so they must outlive their entries.
 */
#include "engine/core/task_worker.h"

#include <algorithm>
#include <new>

#include "engine/core/engine_iids.h"

namespace Morvia {

// ---- CTaskWorker ----

int32_t CTaskWorker::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid && *iid == IID_ITaskWorker) {
    return WdNGetInterface(static_cast<ITaskWorker*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

int32_t CTaskWorker::PostTask(ITaskSink* task) {
  if (!task) return kErrInvalidArg;
  {
    CAutoLock start(start_lock_);
    // start_lock_ keeps two first posts from both starting the thread. stop_ is cleared first,
    // since RunOne would end at once if it were set.
    if (!thread_.IsRunning()) {
      {
        CAutoLock lock(lock_);
        stop_ = false;
      }
      // A failed start returns before the push, so the task gets neither Run nor Cancelled.
      if (!thread_.Start(&CTaskWorker::ThreadMain, this)) return kErrFail;
    }
  }
  CAutoLock lock(lock_);
  tasks_.push_back(task);
  wake_.Signal();
  return kOk;
}

int32_t CTaskWorker::CancelTask(ITaskSink* task) {
  if (!task) return kErrInvalidArg;
  size_t removed = 0;
  {
    CAutoLock lock(lock_);
    const size_t before = tasks_.size();
    // Takes out each entry of a task posted several times: with A, B, A queued, cancelling A
    // leaves B and makes removed 2, hence two Cancelled calls.
    tasks_.erase(std::remove(tasks_.begin(), tasks_.end(), task), tasks_.end());
    removed = before - tasks_.size();
  }
  // Outside the lock: Cancelled may call back into this worker.
  for (size_t i = 0; i < removed; ++i) task->Cancelled();
  if (!thread_.IsCurrent()) {
    CAutoLock lock(lock_);
    while (running_ == task) done_.Wait(lock_);
  }
  return kOk;
}

void CTaskWorker::ThreadMain(void* self) {
  auto* w = static_cast<CTaskWorker*>(self);
  while (w->RunOne()) {
  }
}

bool CTaskWorker::RunOne() {
  ITaskSink* task = nullptr;
  {
    CAutoLock lock(lock_);
    // The previous Run has returned by now, so threads waiting in CancelTask are let go before the
    // next task is chosen.
    running_ = nullptr;
    done_.Broadcast();
    while (!stop_ && tasks_.empty()) wake_.Wait(lock_);
    // stop_ wins over a non-empty queue; the destructor cancels what is left.
    if (stop_) return false;
    task = tasks_.front();
    tasks_.pop_front();
    running_ = task;
  }
  // A task may drop the last reference to its worker: the destructor then runs on this thread,
  // marks the flag and the loop ends without touching the object again.
  bool destroyed = false;
  destroyed_flag_ = &destroyed;
  task->Run();
  if (destroyed) return false;
  destroyed_flag_ = nullptr;
  return true;
}

CTaskWorker::~CTaskWorker() {
  if (thread_.IsCurrent() && destroyed_flag_) *destroyed_flag_ = true;
  {
    CAutoLock lock(lock_);
    stop_ = true;
    wake_.Broadcast();
  }
  {
    CAutoLock start(start_lock_);
    thread_.Join();
  }
  std::deque<ITaskSink*> left;
  {
    CAutoLock lock(lock_);
    left.swap(tasks_);
  }
  for (ITaskSink* t : left) t->Cancelled();
}

int32_t CreateTaskWorker(ITaskWorker** out) {
  if (!out) return kErrInvalidArg;
  auto* w = new (std::nothrow) CTaskWorker();
  if (!w) return kErrOutOfMemory;
  w->CWdNUnknown::AddRef();
  int32_t r = w->QueryInterface(&IID_ITaskWorker, reinterpret_cast<void**>(out));
  w->CWdNUnknown::Release();
  return r;
}

// ---- CTimeSchedule ----

int32_t CTimeSchedule::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid && *iid == IID_ITimeSchedule) {
    return WdNGetInterface(static_cast<ITimeSchedule*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

bool CTimeSchedule::Init() { return thread_.Start(&CTimeSchedule::ThreadMain, this); }

int32_t CTimeSchedule::SetTimer(uint32_t due_ms, bool periodic, ITimeScheduleSink* sink,
                                TimerHandle* out) {
  if (!sink || !out) return kErrInvalidArg;
  CAutoLock lock(lock_);
  if (stop_) return kErrFail;
  TimerHandle h = next_handle_++;
  // due_ms is both the first delay and the period. The timer thread needs lock_ to pick a timer,
  // so the handle reaches the caller before the first callback, even with due_ms 0.
  timers_[h] = Timer{Clock::now() + std::chrono::milliseconds(due_ms), due_ms, periodic, sink};
  *out = h;
  wake_.Signal();
  return kOk;
}

int32_t CTimeSchedule::KillTimer(TimerHandle handle) {
  CAutoLock lock(lock_);
  // Erased before the wait, so a periodic timer cannot fire again once its running callback ends.
  timers_.erase(handle);
  if (!thread_.IsCurrent()) {
    while (running_ == handle && handle != 0) done_.Wait(lock_);
  }
  return kOk;
}

void CTimeSchedule::ThreadMain(void* self) { static_cast<CTimeSchedule*>(self)->Loop(); }

void CTimeSchedule::Loop() {
  std::unique_lock<CCritSec> lock(lock_);
  while (!stop_) {
    if (timers_.empty()) {
      wake_.Wait(lock_);
      continue;
    }
    auto next = timers_.begin();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due < next->second.due) next = it;
    }
    auto now = Clock::now();
    if (next->second.due > now) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next->second.due - now);
      // The cast rounds down, so the extra millisecond stops a remaining 0.4 ms from becoming a
      // wait of 0 and a busy loop.
      wake_.TimedWait(lock_, uint32_t(wait.count()) + 1);
      continue;
    }
    TimerHandle h = next->first;
    ITimeScheduleSink* sink = next->second.sink;
    if (next->second.periodic && next->second.period_ms > 0) {
      next->second.due += std::chrono::milliseconds(next->second.period_ms);
      // Missed periods collapse into one: with due 100, period 10 and now 135, due becomes 110,
      // then 135, and the next one is 145.
      if (next->second.due < now) next->second.due = now;
    } else {
      timers_.erase(next);
    }
    running_ = h;
    lock.unlock();
    // A callback may drop the last reference to the schedule: the destructor then runs on this
    // thread, marks the flag and the loop ends without touching the object again.
    bool destroyed = false;
    destroyed_flag_ = &destroyed;
    sink->OnTimer();
    if (destroyed) return;
    destroyed_flag_ = nullptr;
    lock.lock();
    running_ = 0;
    done_.Broadcast();
  }
}

CTimeSchedule::~CTimeSchedule() {
  if (thread_.IsCurrent() && destroyed_flag_) *destroyed_flag_ = true;
  {
    CAutoLock lock(lock_);
    stop_ = true;
    timers_.clear();
    wake_.Broadcast();
  }
  thread_.Join();
}

int32_t CreateTimeSchedule(ITimeSchedule** out) {
  if (!out) return kErrInvalidArg;
  auto* s = new (std::nothrow) CTimeSchedule();
  if (!s) return kErrOutOfMemory;
  s->CWdNUnknown::AddRef();
  if (!s->Init()) {
    s->CWdNUnknown::Release();
    return kErrFail;
  }
  int32_t r = s->QueryInterface(&IID_ITimeSchedule, reinterpret_cast<void**>(out));
  s->CWdNUnknown::Release();
  return r;
}

}  // namespace Morvia
