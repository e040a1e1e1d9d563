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

// The engine's lock, re-entrant because the engine's objects call each other back while they
// hold their own lock: the thread that holds it may take it again (every Lock is matched by an
// Unlock), other threads wait. Callbacks run under their object's lock (a delivery under its output lock, a capture
// relay under its unit's lock) and may call that object back on the same thread; what such a
// call may change while the outer call is still running is each object's own concern.
class CCritSec {
 public:
  void Lock() {
    const std::thread::id me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
      ++depth_;
      return;
    }
    m_.lock();
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
  }
  void Unlock() {
    if (--depth_ > 0) return;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    m_.unlock();
  }
  // For std::unique_lock.
  void lock() { Lock(); }
  void unlock() { Unlock(); }
  bool HeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  friend class CCondition;
  std::mutex m_;
  std::atomic<std::thread::id> owner_{};
  uint32_t depth_ = 0;  // the owner's count of holds
};

// Scoped hold of a CCritSec, with an early Leave.
template <class Lockable = CCritSec>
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

// Condition over a CCritSec that the waiter holds once: a wait lets the lock go entirely, which
// would break the critical section of an outer hold (checked builds abort on it).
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
  // Joins; on the thread itself (its owner let go there) it detaches.
  ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Joins a previous thread first. False when the thread cannot start, and on the thread itself,
  // which cannot wait for its own end.
  bool Start(Procedure procedure, void* argument);
  // Waits for the thread. On the thread itself (a Stop from one of its callbacks) it returns at
  // once and the thread stays joinable: the next Join from elsewhere waits for its end.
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
