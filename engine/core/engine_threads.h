#pragma once
// Threads, locks, condition and the millisecond clock of the engine.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace Morvia {

// The engine's millisecond tick (wrapping 32-bit). Tests may install their own clock.
uint32_t timeGetTime();
using EngineClockFn = uint32_t (*)();
// Null restores the shared tick.
void SetEngineClock(EngineClockFn clock);

// The engine's lock: plain, one entry per thread. Debug and sanitizer builds (BD_THREAD_CHECKS)
// abort when a thread takes a lock it already holds, instead of hanging there.
class CCritSec {
 public:
  void Lock() {
    CheckNotOwner();
    m_.lock();
    SetOwner();
  }
  void Unlock() {
    ClearOwner();
    m_.unlock();
  }
  // For std::unique_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }

 private:
  friend class CCondition;
#ifdef BD_THREAD_CHECKS
  void CheckNotOwner() const;
  void SetOwner() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void ClearOwner() { owner_.store(std::thread::id(), std::memory_order_relaxed); }
  std::atomic<std::thread::id> owner_{};
#else
  void CheckNotOwner() const {}
  void SetOwner() {}
  void ClearOwner() {}
#endif
  std::mutex m_;
};

// For the few objects whose callers re-enter by design; each user says where.
class CReentrantCritSec {
 public:
  void Lock() { m_.lock(); }
  void Unlock() { m_.unlock(); }
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

// Scoped hold of a CCritSec or CReentrantCritSec, with an early Leave.
template <class Lockable>
class CAutoLock {
 public:
  explicit CAutoLock(Lockable& cs) : cs_(&cs) { cs_->Lock(); }
  ~CAutoLock() { Leave(); }
  void Leave() {
    if (cs_) {
      cs_->Unlock();
      cs_ = nullptr;
    }
  }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  Lockable* cs_;
};

// Condition over a CCritSec held by the waiter.
class CCondition {
 public:
  void Wait(CCritSec& cs);
  // False on time-out.
  bool TimedWait(CCritSec& cs, uint32_t ms);
  void Signal() { cv_.notify_one(); }
  void Broadcast() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// One thread running procedure(argument).
class CThread {
 public:
  using Procedure = void (*)(void*);
  CThread() = default;
  ~CThread() { Join(); }
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Joins a previous thread first. False when the thread cannot start.
  bool Start(Procedure procedure, void* argument);
  // Waits for the thread; called on the thread itself it detaches instead.
  void Join();
  void Detach();
  bool IsRunning() const { return thread_.joinable(); }
  bool IsCurrent() const {
    return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
  }

 private:
  std::thread thread_;
};

}  // namespace Morvia
