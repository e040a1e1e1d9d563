#pragma once
// Pool holder embedded in objects that run work on a pool: decides how many threads a picture
// deserves and creates (or adopts) the pool.

#include <memory>
#include <vector>

#include "codec/vpp/util/qrt_thread_mgr.h"

namespace ns_util {

class qrtCThreadMgrWrapper {
 public:
  qrtCThreadMgrWrapper();
  ~qrtCThreadMgrWrapper() { ReleasePool(); }
  qrtCThreadMgrWrapper(const qrtCThreadMgrWrapper&) = delete;
  qrtCThreadMgrWrapper& operator=(const qrtCThreadMgrWrapper&) = delete;

  // Keeps an owned pool of at least n threads, replacing a smaller or outside one.
  qrtStatus EnsurePool(int n);
  // c comes in as the count wanted and leaves as the count to use for a w x h picture.
  void DecideThreadCount(int w, int h, int* c) const;

  qrtCThreadMgr* Pool() const { return pool_; }
  void ReleasePool();
  void UseOutsidePool(qrtCThreadMgr* pool);
  void SetReferenceSize() { ref_width_ = 640, ref_height_ = 360; }
  void SetReferenceSize(int w, int h) { ref_width_ = w, ref_height_ = h; }
  void SetThreadCap(int cap) { cap_ = cap; }
  int ThreadCount() const { return thread_count_; }

 private:
  qrtCThreadMgr* pool_ = nullptr;
  int thread_count_;
  bool owned_ = false;
  int ref_width_ = 640, ref_height_ = 360;
  int cap_ = 0;
};

// One row range, first and last inclusive.
template <typename T>
struct qrt_pair_t {
  qrt_pair_t() = default;
  qrt_pair_t(T a, T b) : first(a), last(b) {}
  virtual ~qrt_pair_t() = default;
  T first = 0, last = 0;
};

class qrtCPairList {
 public:
  std::vector<qrt_pair_t<unsigned>>& Ranges() { return ranges_; }
  const qrt_pair_t<unsigned>* At(size_t i) const {
    return i < ranges_.size() ? &ranges_[i] : nullptr;
  }
  void SetScale(bool on) { scale_ = on; }
  bool Scale() const { return scale_; }

 private:
  std::vector<qrt_pair_t<unsigned>> ranges_;
  bool scale_ = false;
};

// Splits rows into at most *n contiguous bands (a lone last band joins the one before); with the
// list's scale switch each band becomes a range of units (band * unit ...).
void qrtSplitRows(int extra_row, qrtCPairList* list, unsigned unit, unsigned rows, int* n);

}  // namespace ns_util
