#pragma once
// Threads, locks, condition and the millisecond clock of the engine.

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

// Engine locks are recursive: a channel registers itself with its session from inside the
// session's own locked creation call.
class CCritSec {
 public:
  void Lock() { m_.lock(); }
  void Unlock() { m_.unlock(); }
  // For std::unique_lock and std::condition_variable_any.
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::recursive_mutex m_;
};

class CAutoLock {
 public:
  explicit CAutoLock(CCritSec& cs) : cs_(&cs) { cs_->Lock(); }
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
  CCritSec* cs_;
};

// Condition over a CCritSec held once by the waiter.
class CCondition {
 public:
  void Wait(CCritSec& cs) { cv_.wait(cs); }
  // False on time-out.
  bool TimedWait(CCritSec& cs, uint32_t ms);
  void Signal() { cv_.notify_one(); }
  void Broadcast() { cv_.notify_all(); }

 private:
  std::condition_variable_any cv_;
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
