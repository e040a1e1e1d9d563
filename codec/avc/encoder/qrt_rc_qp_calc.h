#pragma once
// The bit-rate controller's models: the picture-level QP model (bits = coefficient x
// complexity^exponent / step, with weighted histories per temporal level and an intra model per
// slice) and the basic-unit QP calculator that re-decides the QP every few macroblock rows.

#include <cstdint>
#include <vector>

#include "codec/base/qrt_status.h"
#include "codec/kernels/enc/qrt_pic_stats_kernels.h"

namespace ns_avc {

class qrtCFrameQpCalc {
 public:
  static constexpr int kLevels = 5;
  static constexpr int kRing = 12;

  virtual ~qrtCFrameQpCalc() = default;
  void Reset();
  void SetSliceCount(int n);
  int FirstQp(int t, int temporal_depth, int base_qp, uint32_t complexity);
  // The model's QP for a target of `target` bits; *outlier: the newest complexity stood out.
  int EstimateQp(int t, int target, int base_qp, int* outlier);
  void AddComplexity(int t, uint32_t sad) { Push(&complexity_[Level(t)], static_cast<int>(sad)); }
  void AddCoefficient(int t);
  void WithdrawNewest(int t);
  void AddIntraSlice(int slice_mbs, int i, uint64_t qp_sum, int slice_bits);
  void FoldIntra();
  int IntraQp(int target, int bitrate, uint32_t fps_q10, int mb_w, int mb_h) const;
  static int InitialQp(int mb_w, int mb_h, int bitrate, uint32_t fps_q10);

  float exponent = 0.5f;
  int current_step = 0;
  int picture_bits = 0;
  int complexity_power = 0;

  const std::vector<int64_t>& intra_coefficients() const { return intra_coef_; }

 private:
  struct Ring {
    int next = 0, count = 0;
    int v[kRing] = {};
  };
  static int Level(int t) { return t < 0 ? 0 : (t >= kLevels ? kLevels - 1 : t); }
  static void Push(Ring* r, int value);
  static int64_t Average(const Ring& r, const int64_t* w, bool reject, int* outlier);

  std::vector<int64_t> intra_coef_, intra_acc_;
  Ring complexity_[kLevels], coefficient_[kLevels];
};

// One per slice, updated by the slice's thread every macroblock: kept on cache lines of its own.
class alignas(64) qrtCBuQpCalc {
 public:
  explicit qrtCBuQpCalc(const uint8_t* qp_limits) : limits_(qp_limits) {}
  virtual ~qrtCBuQpCalc() = default;

  void SetUnitSize(int mbs) { unit_size_ = mbs > 0 ? mbs : 1; }
  void SetIntra(int intra) { intra_ = intra; }
  void SetSkipAware(int on) { skip_aware_ = on; }
  void SetWidening(int lower, int upper) {
    widen_lo_ = static_cast<int8_t>(lower);
    widen_hi_ = static_cast<int8_t>(upper);
  }
  // A new slice: its budget, the per-unit target from the layout held so far, the start QP.
  void StartSlice(int slice_target, int start_qp);
  // Lays out the units of MBs first..last and their complexities from the picture statistics.
  qrtStatus ComputeComplexities(int first_mb, int last_mb, const qrtPicStatsArrays* stats,
                                const uint8_t* static_map);
  int UnitQp(int mb);
  void RecordMb(int bits, int qp);

  int qp_sum() const { return qp_sum_; }
  int remaining() const { return remaining_; }
  int per_unit_target() const { return unit_target_; }

 private:
  qrtStatus SetRange(int first_mb, int last_mb);
  int64_t ExpectedBits(int k) const;
  int Clamp(int q) const;
  int64_t BudgetAdjust(int64_t step, int k) const;

  const uint8_t* limits_;
  int first_ = 0, last_ = 0;
  int unit_size_ = 1, last_unit_size_ = 1, unit_count_ = 0, slice_mbs_ = 0;
  int slice_target_ = 0, used_ = 0, remaining_ = 0;
  int current_unit_ = 0;
  uint8_t start_qp_ = 28, unit_qp_ = 28;
  std::vector<int64_t> unit_coef_;
  std::vector<int32_t> unit_complexity_;
  std::vector<int32_t> non_static_;
  int skip_aware_ = 0;
  int unit_target_ = 0;
  int qp_sum_ = 0;
  int intra_ = 0;
  int8_t widen_lo_ = 0, widen_hi_ = 0;
};

}  // namespace ns_avc
