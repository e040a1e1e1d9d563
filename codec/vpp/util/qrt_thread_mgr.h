#pragma once
// The codec's worker pool: up to 8 threads started on first need and reused; Run hands a work
// item to an idle worker (blocking while all are busy), WaitAll waits until every worker is idle.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "codec/base/qrt_status.h"
#include "codec/vpp/util/qrt_thread_primitives.h"

namespace ns_util {

class qrtIThreadRoutine {
 public:
  virtual ~qrtIThreadRoutine() = default;
  virtual qrtStatus Run(void* arg) = 0;
};

// Threads: the owner (one caller thread at a time) calls Run, WaitAll, Result and the destructor;
// each worker thread runs WorkerMain. lock_ guards live_, idle_count_, idle_, stop_ and the
// slots of workers_; a Worker's routine, arg and result belong to the owner while the worker is
// parked in idle_ and to that worker between its wake event and its return to idle_ (the events
// order the hand-over). max_ is fixed at construction. No lock is held while a routine runs.
class qrtCThreadMgr {
 public:
  static constexpr int kMaxThreads = 8;

  explicit qrtCThreadMgr(int count);
  virtual ~qrtCThreadMgr();
  qrtCThreadMgr(const qrtCThreadMgr&) = delete;
  qrtCThreadMgr& operator=(const qrtCThreadMgr&) = delete;

  virtual qrtStatus Run(qrtIThreadRoutine* routine, void* arg);
  virtual qrtStatus WaitAll();
  // First non-zero result of the parked workers; clears them. Call after WaitAll.
  virtual qrtStatus Result();
  virtual int GetThreadCount() const { return max_; }
  int LiveCount() const;

 private:
  struct Worker {
    std::thread thread;
    qrtCEvent wake;
    void* arg = nullptr;
    qrtIThreadRoutine* routine = nullptr;
    qrtStatus result = 0;
  };
  void WorkerMain(Worker* w);

  int max_;
  int live_ = 0;
  int idle_count_ = 0;
  bool stop_ = false;
  std::array<Worker*, kMaxThreads> idle_{};
  std::array<std::unique_ptr<Worker>, kMaxThreads> workers_{};  // every worker ever started
  mutable std::mutex lock_;
  qrtCEvent idle_event_, all_idle_event_, exit_event_;
};

// One-thread stand-in: runs each item on the calling thread.
class qrtCFakeThread final : public qrtCThreadMgr {
 public:
  qrtCFakeThread() : qrtCThreadMgr(1) {}
  qrtStatus Run(qrtIThreadRoutine* routine, void* arg) override;
  qrtStatus WaitAll() override { return 0; }
  qrtStatus Result() override {
    const qrtStatus r = kept_;
    kept_ = 0;
    return r;
  }
  int GetThreadCount() const override { return 1; }

 private:
  qrtStatus kept_ = 0;
};

// n > 1: a pool of min(n, 8) threads; otherwise the inline stand-in. Null when out of memory.
std::unique_ptr<qrtCThreadMgr> qrtCreateThreadMgr(int n);

}  // namespace ns_util
