/*
 * Gives the engine its tick, its condition waits and its threads. The tick comes from an installed
 * clock function, or from the shared one when none is set. A condition wait uses the mutex inside
 * a CCritSec directly, so it clears the lock's owner and depth before sleeping and restores them
 * on waking. A thread runs the start hook, then its procedure.
 */
#include "engine/core/engine_threads.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "common/platform/util/clock.h"
#include "common/platform/util/thread_hooks.h"

namespace Morvia {
namespace {
std::atomic<EngineClockFn> g_clock{nullptr};
}

uint32_t timeGetTime() {
  EngineClockFn fn = g_clock.load(std::memory_order_acquire);
  return fn ? fn() : wdn::get_ticks();
}

void SetEngineClock(EngineClockFn clock) { g_clock.store(clock, std::memory_order_release); }

namespace {

// The holds a waiter gives up for the wait; checked builds refuse a lock held more than once.
uint32_t LetGo(std::atomic<std::thread::id>& owner, uint32_t& depth) {
#ifdef BD_THREAD_CHECKS
  if (depth != 1) {
    std::fputs("engine lock waited on while taken more than once\n", stderr);
    std::abort();
  }
#endif
  const uint32_t held = depth;
  depth = 0;
  owner.store(std::thread::id(), std::memory_order_relaxed);
  return held;
}

}  // namespace

void CCondition::Wait(CCritSec& cs) {
  const uint32_t held = LetGo(cs.owner_, cs.depth_);
  // The mutex is already locked through the CCritSec, so it is adopted, and release() after the
  // wait leaves it locked for the caller's Unlock.
  std::unique_lock<std::mutex> lock(cs.m_, std::adopt_lock);
  cv_.wait(lock);
  lock.release();
  cs.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  cs.depth_ = held;
}

bool CCondition::TimedWait(CCritSec& cs, uint32_t ms) {
  const uint32_t held = LetGo(cs.owner_, cs.depth_);
  std::unique_lock<std::mutex> lock(cs.m_, std::adopt_lock);
  const bool signalled =
      cv_.wait_for(lock, std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
  lock.release();
  cs.owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  cs.depth_ = held;
  return signalled;
}

bool CThread::Start(Procedure procedure, void* argument) {
  if (IsCurrent()) return false;
  // Assigning to a std::thread that is still joinable would end the program, so the old one is
  // joined first.
  Join();
  try {
    thread_ = std::thread([procedure, argument] {
      wdn::run_thread_start_hook();
      procedure(argument);
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void CThread::Join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

CThread::~CThread() {
  if (IsCurrent()) {
    thread_.detach();
  } else {
    Join();
  }
}

void CThread::Detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace Morvia
