/*
 * Hands work items to worker threads that are started one at a time, up to max_, and parked in
 * idle_ between items. Run pops a parked worker or starts a new one; the worker runs the item,
 * stores its result, pushes itself back and sleeps on its wake event. The owner's three events can
 * still be signalled from an earlier moment, so each wait on them sits in a loop that tests the
 * counters again under lock_.
 */
#include "codec/vpp/util/qrt_thread_mgr.h"
#include "codec/base/qrt_status_codes.h"

#include <new>
#include <system_error>

namespace ns_util {

qrtCThreadMgr::qrtCThreadMgr(int count)
    : max_(count >= kMaxThreads ? kMaxThreads
           : count <= 1         ? 1
                                : count) {}

// WaitAll comes first so that every live worker is parked in idle_, where the wake loop can reach
// it; each then sees stop_ and leaves. The joins finish before the members the workers use are
// destroyed.
qrtCThreadMgr::~qrtCThreadMgr() {
  WaitAll();
  std::unique_lock<std::mutex> l(lock_);
  stop_ = true;
  for (int i = 0; i < idle_count_; ++i) idle_[static_cast<size_t>(i)]->wake.Set();
  while (live_ > 0) exit_event_.WaitUnder(l);
  l.unlock();
  for (auto& w : workers_)
    if (w && w->thread.joinable()) w->thread.join();
  live_ = idle_count_ = 0;
}

int qrtCThreadMgr::LiveCount() const {
  std::lock_guard<std::mutex> l(lock_);
  return live_;
}

qrtStatus qrtCThreadMgr::Run(qrtIThreadRoutine* routine, void* arg) {
  std::unique_lock<std::mutex> l(lock_);
  while (idle_count_ == 0 && live_ >= max_) idle_event_.WaitUnder(l);
  if (idle_count_ > 0) {
    Worker* w = idle_[static_cast<size_t>(--idle_count_)];
    w->routine = routine;
    w->arg = arg;
    // The event's own lock orders the stores above before the worker's reads.
    w->wake.Set();
    return 0;
  }
  auto w = std::unique_ptr<Worker>(new (std::nothrow) Worker);
  if (!w) return ns_status::kThreadStartFailed;
  w->routine = routine;
  w->arg = arg;
  Worker* raw = w.get();
  try {
    raw->thread = std::thread([this, raw] { WorkerMain(raw); });
  } catch (const std::system_error&) {
    return ns_status::kThreadStartFailed;
  }
  // lock_ has been held since before the thread started, so the new worker blocks at its first
  // lock until its slot and live_ are set; it can't park while uncounted.
  workers_[static_cast<size_t>(live_)] = std::move(w);
  ++live_;
  return 0;
}

void qrtCThreadMgr::WorkerMain(Worker* w) {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(lock_);
      if (stop_) break;
    }
    const qrtStatus r = w->routine->Run(w->arg);
    {
      std::lock_guard<std::mutex> l(lock_);
      w->result = r;
      if (stop_) break;
      // There is room, as idle_count_ stays at or below live_, which Run keeps at or below max_.
      idle_[static_cast<size_t>(idle_count_++)] = w;
      idle_event_.Set();
      if (idle_count_ >= live_) all_idle_event_.Set();
    }
    // Parked: Run or the destructor wakes us.
    w->wake.Wait();
  }
  std::lock_guard<std::mutex> l(lock_);
  if (--live_ <= 0) exit_event_.Set();
}

qrtStatus qrtCThreadMgr::WaitAll() {
  std::unique_lock<std::mutex> l(lock_);
  while (idle_count_ != live_) all_idle_event_.WaitUnder(l);
  return 0;
}

qrtStatus qrtCThreadMgr::Result() {
  std::lock_guard<std::mutex> l(lock_);
  qrtStatus first = 0;
  for (int i = 0; i < idle_count_; ++i) {
    Worker* w = idle_[static_cast<size_t>(i)];
    if (first == 0 && w->result != 0) first = w->result;
    w->result = 0;
  }
  return first;
}

// Unlike the pool's Run, this returns the item's own result, and it also keeps the first failure
// until Result takes it.
qrtStatus qrtCFakeThread::Run(qrtIThreadRoutine* routine, void* arg) {
  const qrtStatus r = routine->Run(arg);
  if (kept_ == 0) kept_ = r;
  return r;
}

std::unique_ptr<qrtCThreadMgr> qrtCreateThreadMgr(int n) {
  if (n <= 1) return std::unique_ptr<qrtCThreadMgr>(new (std::nothrow) qrtCFakeThread);
  return std::unique_ptr<qrtCThreadMgr>(new (std::nothrow) qrtCThreadMgr(n));
}

}  // namespace ns_util
