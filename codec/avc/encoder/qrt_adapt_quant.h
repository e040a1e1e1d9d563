#pragma once
// Adaptive quantisation: a QP offset per macroblock from its texture, relative to the picture's
// own average activity (flat macroblocks get a lower QP, busy ones a higher), from the variances
// of the source macroblocks and of their differences to the reference. The slices add the
// offsets to the slice QP within MaxQp(); rate control takes their average.

#include <cstdint>
#include <memory>

#include "codec/base/qrt_status.h"
#include "codec/kernels/enc/qrt_adapt_quant_kernels.h"
#include "codec/kernels/enc/qrt_pic_stats_kernels.h"

namespace ns_avc {

class qrtCAdaptQuant {
 public:
  // Kernels chosen by the CPU word; null with kAqNoMemory when memory is short.
  static std::unique_ptr<qrtCAdaptQuant> Create(uint32_t cpu, qrtStatus* status);
  virtual ~qrtCAdaptQuant();
  qrtCAdaptQuant(const qrtCAdaptQuant&) = delete;
  qrtCAdaptQuant& operator=(const qrtCAdaptQuant&) = delete;

  // Mode 0 (off), 1 or 2 (the configuration's value 148) for a width x height picture; another
  // mode is refused (kAqBadMode) and leaves the object off.
  qrtStatus Init(int mode, int width, int height);
  void Release();

  // Per picture. `stats` holds the sample sums and sums of squares of the source macroblocks
  // and, unless the intra computation runs (an IDR with the self-reference switch on), their 8x8
  // absolute-difference sums and squared differences to the reference. A mode other than the
  // object's sizes it again first.
  qrtStatus Apply(int self_reference, int picture_kind, int qp, int mode,
                  const qrtPicStatsArrays& stats);

  const int8_t* Offsets() const { return offsets_.get(); }
  // Lifts every offset below 0 to 0 (and the average with them).
  void DropNegativeOffsets();
  int MaxQp() const { return max_qp_; }
  int AverageOffset() const { return average_; }
  int Mode() const { return mode_; }
  const uint16_t* CurrentThresholds() const { return tc_; }
  const uint16_t* DifferenceThresholds() const { return td_; }

 private:
  explicit qrtCAdaptQuant(uint32_t cpu);
  qrtStatus Thresholds(uint32_t sum, const double* factors, int real, uint16_t* out) const;

  qrtAdaptQuantKernels k_{};
  struct Free {
    void operator()(void* p) const;
  };
  std::unique_ptr<int8_t[], Free> offsets_;
  std::unique_ptr<uint16_t[], Free> vc_, vd_;
  int max_qp_ = 51;
  int average_ = 0;
  int width_ = 0, height_ = 0;  // pixels
  int n_ = 0;
  int mode_ = 0;
  uint16_t tc_[8] = {}, td_[8] = {};
};

}  // namespace ns_avc
