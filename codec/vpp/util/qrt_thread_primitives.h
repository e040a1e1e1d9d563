#pragma once
// Thread and event primitives of the codec's worker pool.

#include <condition_variable>
#include <mutex>

#include "codec/base/qrt_status.h"

namespace ns_util {

// Auto-reset event: Set wakes one waiter (or the next one to wait); Wait consumes the signal.
class qrtCEvent {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> l(m_);
      signalled_ = true;
    }
    cv_.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [this] { return signalled_; });
    signalled_ = false;
  }
  // Leaves the caller's lock while waiting and takes it again before returning.
  void WaitUnder(std::unique_lock<std::mutex>& held) {
    held.unlock();
    Wait();
    held.lock();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

void qrtYieldThread();
void qrtSpinHint();

// Compares two picture sizes rounded up to multiples of 16: 0 when equal, else -1 when a's
// rounded area is smaller than b's, 1 otherwise.
int qrtCompareSizes(int aw, int ah, int bw, int bh);

}  // namespace ns_util
