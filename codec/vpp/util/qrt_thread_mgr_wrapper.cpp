/*
 * Holds a pool that is either owned or lent from outside, limits the thread count for a picture,
 * and splits rows into bands. owned_ decides whether the pool is deleted here, so it has to change
 * in step with pool_. The row splitter doesn't depend on the holder and may return fewer bands
 * than it was asked for.
 */
#include "codec/vpp/util/qrt_thread_mgr_wrapper.h"

#include <algorithm>

#include "codec/base/qrt_cpu_info.h"
#include "codec/vpp/util/qrt_thread_primitives.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_util {

qrtCThreadMgrWrapper::qrtCThreadMgrWrapper() {
  int n = qrtGetPhysicalCoreCount();
  if (n < 1) n = qrtGetLogicalProcessorCount();
  thread_count_ = std::clamp(n, 1, qrtCThreadMgr::kMaxThreads);
}

void qrtCThreadMgrWrapper::ReleasePool() {
  if (owned_) delete pool_;
  pool_ = nullptr;
}

void qrtCThreadMgrWrapper::UseOutsidePool(qrtCThreadMgr* pool) {
  ReleasePool();
  pool_ = pool;
  owned_ = false;
}

qrtStatus qrtCThreadMgrWrapper::EnsurePool(int n) {
  // A lent pool is dropped before owned_ turns true, or the delete below would destroy the
  // lender's object.
  if (!owned_) pool_ = nullptr;
  owned_ = true;
  if (pool_ && pool_->GetThreadCount() >= n) return 0;
  delete pool_;
  pool_ = qrtCreateThreadMgr(n).release();
  return pool_ ? 0 : ns_status::kThreadPoolNoMemory;
}

void qrtCThreadMgrWrapper::DecideThreadCount(int w, int h, int* c) const {
  if (*c > 1) {
    // Both sizes are rounded up to 16 first, so 640x368 counts as no larger than 640x360 and gets
    // one thread.
    if (qrtCompareSizes(w, h, ref_width_, ref_height_) <= 0)
      *c = 1;
    else
      *c = std::min(h >> 4, *c);
  }
  if (cap_ > 0 && cap_ < *c) *c = cap_;
}

void qrtSplitRows(int extra_row, qrtCPairList* list, unsigned unit, unsigned rows, int* n) {
  const unsigned e = static_cast<unsigned>(extra_row & 1);
  const int wanted = *n < 1 ? 1 : *n;
  unsigned per = rows / static_cast<unsigned>(wanted) + 1;
  if (per < 2) per = 2;
  auto& r = list->Ranges();
  if (r.size() < static_cast<size_t>(wanted)) r.resize(static_cast<size_t>(wanted));
  // Signed 64-bit, because rows = 0 makes the limit -1, which the max below then lifts to 0.
  const int64_t end0 = std::min<int64_t>(int64_t{per} + e - 1, int64_t{rows} - 1);
  r[0] = {0, static_cast<unsigned>(std::max<int64_t>(0, end0))};
  int made = 1;
  for (int i = 1; i < wanted; ++i) {
    const unsigned start = r[static_cast<size_t>(i - 1)].last + 1;
    if (start >= rows) break;
    const unsigned end = std::min(start + per - 1, rows - 1);
    // per is at least 2, so end == start means that just the last row is left: rows = 5 with *n =
    // 4 gives 0-1 and 2-4.
    if (end == start) {
      r[static_cast<size_t>(i - 1)].last = rows - 1;
      break;
    }
    r[static_cast<size_t>(i)] = {start, end};
    made = i + 1;
  }
  for (int i = made; i < wanted; ++i) r[static_cast<size_t>(i)] = {0, 0};
  if (list->Scale())
    for (int i = 0; i < made; ++i) {
      auto& p = r[static_cast<size_t>(i)];
      p = {unit * p.first, unit * (p.last + 1) - 1};
    }
  *n = made;
}

}  // namespace ns_util
