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

#ifdef BD_THREAD_CHECKS
void CCritSec::CheckNotOwner() const {
  if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
  std::fputs("engine lock taken again by the thread that holds it\n", stderr);
  std::abort();
}
#endif

// The waiter holds cs once: the wait hands the plain mutex to the condition and takes it back.
void CCondition::Wait(CCritSec& cs) {
  cs.ClearOwner();
  std::unique_lock<std::mutex> held(cs.m_, std::adopt_lock);
  cv_.wait(held);
  held.release();
  cs.SetOwner();
}

bool CCondition::TimedWait(CCritSec& cs, uint32_t ms) {
  cs.ClearOwner();
  std::unique_lock<std::mutex> held(cs.m_, std::adopt_lock);
  const bool signalled =
      cv_.wait_for(held, std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
  held.release();
  cs.SetOwner();
  return signalled;
}

bool CThread::Start(Procedure procedure, void* argument) {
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
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
    return;
  }
  thread_.join();
}

void CThread::Detach() {
  if (thread_.joinable()) thread_.detach();
}

}  // namespace Morvia
