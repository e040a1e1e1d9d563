/*
 * Turns bit budgets into QPs at two scales, always by way of the quantiser step. The picture-level
 * class keeps rings of complexities and of coefficients (bits times step over complexity power),
 * averages them and solves for the step that fits a target; intra slices keep a separate
 * coefficient. The basic-unit class then moves the QP inside a slice, weighing the bits spent
 * against those expected for the units left. In a slice, StartSlice comes first, then the range
 * and complexities, then UnitQp before RecordMb for each macroblock, because RecordMb charges the
 * unit that UnitQp selected.
 */
#include "codec/avc/encoder/qrt_rc_qp_calc.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "codec/avc/encoder/qrt_rate_ctrl.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace {

// Both tables are indexed by age, newest first, so a ring must not hold more than 12 entries.
// These weights fall by about a third per step; kWeightsB halves, so its newest entry counts for
// about half of the average.
constexpr int64_t kWeightsA[12] = {1369, 913, 609, 406, 271, 181, 121, 81, 54, 36, 24, 16};
constexpr int64_t kWeightsB[12] = {32768, 16384, 8192, 4096, 2048, 1024, 512, 256, 128, 64, 32, 16};

int PowerOf(uint32_t complexity, float exponent) {
  return static_cast<int>(qrtPowF(static_cast<float>(complexity), exponent));
}

}  // namespace

// ---- picture-level model ----

void qrtCFrameQpCalc::Reset() {
  for (int l = 0; l < kLevels; ++l) complexity_[l] = coefficient_[l] = Ring{};
  std::fill(intra_coef_.begin(), intra_coef_.end(), 0);
}

// An unchanged count keeps the intra history; a different one clears it for all slices.
void qrtCFrameQpCalc::SetSliceCount(int n) {
  if (n < 0) n = 0;
  if (static_cast<size_t>(n) == intra_coef_.size()) return;
  intra_coef_.assign(static_cast<size_t>(n), 0);
  intra_acc_.assign(static_cast<size_t>(n), 0);
}

void qrtCFrameQpCalc::Push(Ring* r, int value) {
  r->v[r->next] = value;
  r->next = (r->next + 1) % kRing;
  if (r->count < kRing) ++r->count;
}

int64_t qrtCFrameQpCalc::Average(const Ring& r, const int64_t* w, bool reject, int* outlier) {
  const int n = r.count;
  auto x = [&](int i) { return int64_t{r.v[(r.next - i + 2 * kRing - 1) % kRing]}; };
  if (n == 1) return x(0);
  int64_t sw = 0, swx = 0;
  for (int i = 0; i < n; ++i) {
    sw += w[i];
    swx += w[i] * x(i);
  }
  // An empty ring averages to 1.
  const int64_t m = sw ? swx / sw : 1;
  if (!reject || n == 0) return m;
  int64_t s = 0;
  for (int i = 0; i < n; ++i) {
    // Deviations are scaled down by 1024 before squaring to keep the sum small, so one below 1024
    // counts as 0.
    const int64_t d = (x(i) - m) / 1024;
    s += w[i] * d * d;
  }
  const int64_t tol = static_cast<int64_t>(
      std::sqrt(static_cast<double>(s) / static_cast<double>(sw) * 0.5) * 1024);
  int64_t kw = 0, kwx = 0;
  for (int i = 0; i < n; ++i) {
    if (x(i) < m - tol || x(i) > m + tol) {
      if (i == 0 && outlier) *outlier = 1;
      continue;
    }
    kw += w[i];
    kwx += w[i] * x(i);
  }
  // A tolerance of 0 can reject everything: 100 (newest) and 200 average to 140 and both miss it.
  // The newest value is then the result and no outlier is reported.
  if (kw == 0) {
    if (outlier) *outlier = 0;
    return x(0);
  }
  return kwx / kw;
}

int qrtCFrameQpCalc::FirstQp(int t, int temporal_depth, int base_qp, uint32_t complexity) {
  complexity_power = PowerOf(complexity, exponent);
  return temporal_depth && t ? base_qp + t + 2 : base_qp;
}

// Inverts AddCoefficient. 20000 bits at step 1024 with power 100 give the coefficient 204800; a
// target of 10000 at the same power then needs step 2048, which is QP 10. Without history it
// returns base_qp and leaves complexity_power as it was.
int qrtCFrameQpCalc::EstimateQp(int t, int target, int base_qp, int* outlier) {
  *outlier = 0;
  const int l = Level(t);
  if (complexity_[l].count == 0 || coefficient_[l].count == 0) return base_qp;
  int64_t c = Average(complexity_[l], kWeightsA, true, outlier);
  int64_t k = Average(coefficient_[l], kWeightsA, true, nullptr);
  // An outlying newest complexity suggests that the content changed, so both averages are retaken
  // without rejection and with weights that favour recent pictures.
  if (*outlier) {
    c = Average(complexity_[l], kWeightsB, false, nullptr);
    k = Average(coefficient_[l], kWeightsB, false, nullptr);
  }
  complexity_power = PowerOf(static_cast<uint32_t>(std::max<int64_t>(c, 0)), exponent);
  if (target <= 0) return 51;
  const int64_t step = int64_t{complexity_power} * k / target;
  return qrtQpFromQstep(static_cast<int32_t>(std::clamp<int64_t>(step, 0, INT32_MAX)));
}

// Relies on complexity_power, picture_bits and current_step all describing the same picture. A
// power of 0 would divide by zero and stores 1 instead.
void qrtCFrameQpCalc::AddCoefficient(int t) {
  const uint64_t v = complexity_power ? uint64_t(uint32_t(picture_bits)) * uint32_t(current_step) /
                                            uint32_t(complexity_power)
                                      : 1;
  Push(&coefficient_[Level(t)], static_cast<int>(std::min<uint64_t>(v, INT32_MAX)));
}

// Drops the latest entry of both rings, so both must have received one for the picture being
// withdrawn. An entry that a full ring overwrote does not come back.
void qrtCFrameQpCalc::WithdrawNewest(int t) {
  for (Ring* r : {&complexity_[Level(t)], &coefficient_[Level(t)]}) {
    r->next = (r->next + kRing - 1) % kRing;
    if (r->count > 0) --r->count;
  }
}

void qrtCFrameQpCalc::AddIntraSlice(int slice_mbs, int i, uint64_t qp_sum, int slice_bits) {
  if (i < 0 || static_cast<size_t>(i) >= intra_acc_.size() || slice_mbs <= 0) return;
  const int q = static_cast<int>((qp_sum / static_cast<uint64_t>(slice_mbs)) % 256);
  intra_acc_[i] += int64_t{slice_bits} * qrtQstepFromQp(q);
}

void qrtCFrameQpCalc::FoldIntra() {
  for (size_t i = 0; i < intra_coef_.size(); ++i) {
    // The first non-zero sum is taken whole, later ones are averaged in: 8000 and then 4000 leave
    // 6000.
    intra_coef_[i] = intra_coef_[i] == 0 ? intra_acc_[i] : (intra_coef_[i] + intra_acc_[i]) / 2;
    intra_acc_[i] = 0;
  }
}

int qrtCFrameQpCalc::IntraQp(int target, int bitrate, uint32_t fps_q10, int mb_w, int mb_h) const {
  int64_t sum = 0;
  for (int64_t c : intra_coef_) sum += c;
  if (target > 0 && sum > 0)
    return qrtQpFromQstep(static_cast<int32_t>(std::min<int64_t>(sum / target, INT32_MAX)));
  return InitialQp(mb_w, mb_h, bitrate, fps_q10);
}

int qrtCFrameQpCalc::InitialQp(int mb_w, int mb_h, int bitrate, uint32_t fps_q10) {
  static const int kThreshold[4][3] = {
      {500, 750, 1000}, {200, 300, 400}, {50, 90, 130}, {30, 60, 100}};
  static const int kQp[4][4] = {
      {28, 26, 24, 22}, {30, 28, 26, 24}, {32, 30, 28, 26}, {34, 32, 30, 28}};
  // Example: 80x45 macroblocks at 2000000 bit/s and fps_q10 30720 give 66666 bits per picture and
  // bpp 74 (in 1/1024 bit per pixel); n is 32, so class 3 applies and the QP is 30.
  const int64_t pixels = int64_t{mb_w} * 16 * mb_h * 16;
  if (pixels <= 0 || fps_q10 == 0) return 28;
  const int64_t bpf = int64_t{bitrate} * 1024 / fps_q10;
  const int64_t bpp = bpf * 1024 / pixels;
  const int64_t n = pixels / 28800;
  const int cls = n == 0 ? 0 : n <= 3 ? 1 : n <= 15 ? 2 : 3;
  for (int i = 0; i < 3; ++i)
    if (bpp <= kThreshold[cls][i]) return kQp[cls][i];
  return kQp[cls][3];
}

// ---- basic-unit calculator ----

void qrtCBuQpCalc::StartSlice(int slice_target, int start_qp) {
  slice_target_ = remaining_ = slice_target;
  used_ = 0;
  // From the layout of the previous slice (none yet: 0).
  const int64_t denom = int64_t{unit_size_} * (unit_count_ - 1) + last_unit_size_;
  unit_target_ = unit_count_ > 0 && denom > 0
                     ? static_cast<int>(uint64_t(uint32_t(slice_target)) * uint32_t(unit_size_) /
                                        uint64_t(denom))
                     : 0;
  start_qp_ = unit_qp_ = static_cast<uint8_t>(std::clamp(start_qp, 0, 51));
}

qrtStatus qrtCBuQpCalc::SetRange(int first_mb, int last_mb) {
  first_ = first_mb;
  last_ = last_mb;
  slice_mbs_ = std::max(last_mb - first_mb + 1, 1);
  // With units of 10, a slice of 25 macroblocks has 3 units and the last holds 5.
  last_unit_size_ = slice_mbs_ % unit_size_;
  if (last_unit_size_ == 0) last_unit_size_ = unit_size_;
  unit_count_ = (slice_mbs_ + unit_size_ - 1) / unit_size_;
  try {
    if (static_cast<size_t>(unit_count_) > unit_coef_.size()) {
      unit_coef_.resize(unit_count_);
      unit_complexity_.resize(unit_count_);
      non_static_.resize(unit_count_);
    }
  } catch (const std::bad_alloc&) {
    // Only the size of unit_coef_ is tested for growth, so all three arrays are emptied together.
    // With a count of 0, UnitQp returns the start QP and RecordMb writes no coefficient.
    unit_coef_.clear();
    unit_complexity_.clear();
    non_static_.clear();
    unit_count_ = 0;
    return ns_status::kRateQpCalcNoMemory;
  }
  std::fill(unit_coef_.begin(), unit_coef_.begin() + unit_count_, 0);
  current_unit_ = 0;
  qp_sum_ = 0;
  return 0;
}

qrtStatus qrtCBuQpCalc::ComputeComplexities(int first_mb, int last_mb,
                                            const qrtPicStatsArrays* stats,
                                            const uint8_t* static_map) {
  const qrtStatus s = SetRange(first_mb, last_mb);
  if (qrtFailed(s)) return s;
  for (int k = 0; k < unit_count_; ++k) {
    const int m0 = first_ + k * unit_size_;
    const int m1 = std::min(m0 + unit_size_, last_ + 1);
    non_static_[k] = 0;
    if (intra_) {
      int64_t sum = 0, sq = 0;
      if (stats && stats->pSum16x16 && stats->pSumSq16x16)
        for (int m = m0; m < m1; ++m) {
          sum += stats->pSum16x16[m];
          sq += stats->pSumSq16x16[m];
        }
      // Kept as an unsigned bit pattern; ExpectedBits reads it back through uint32_t.
      unit_complexity_[k] =
          static_cast<int32_t>(static_cast<uint32_t>(sq - sum * sum / unit_size_));
    } else {
      int64_t c = 0;
      for (int m = m0; m < m1; ++m) {
        if (skip_aware_ && static_map && static_map[m]) continue;
        if (skip_aware_) ++non_static_[k];
        if (stats && stats->pSad8x8)
          for (int j = 0; j < 4; ++j) c += stats->pSad8x8[4 * m + j];
      }
      unit_complexity_[k] = static_cast<int32_t>(c);
    }
  }
  return 0;
}

// Shares the remaining bits by complexity, but within half and twice an even share. With 3000
// bits, three full units left and complexities 8, 1 and 1, the first would get 2400 and is held to
// 2000.
int64_t qrtCBuQpCalc::ExpectedBits(int k) const {
  if (k == unit_count_ - 1) return remaining_;
  int64_t r = 0;
  for (int i = k; i < unit_count_; ++i) r += static_cast<uint32_t>(unit_complexity_[i]);
  const uint64_t denom =
      uint64_t(uint32_t(unit_size_)) * uint32_t(unit_count_ - k - 1) + uint32_t(last_unit_size_);
  const int64_t uniform = denom ? static_cast<int64_t>(uint64_t(uint32_t(unit_size_)) *
                                                       uint32_t(std::max(remaining_, 0)) / denom)
                                : 0;
  if (r == 0) return uniform;
  const int64_t e = int64_t{static_cast<uint32_t>(unit_complexity_[k])} * remaining_ / r;
  return std::clamp(e, uniform / 2, 2 * uniform);
}

int64_t qrtCBuQpCalc::BudgetAdjust(int64_t step, int k) const {
  if (unit_target_ == 0) return step;
  int64_t f =
      1024 + (int64_t{used_} - int64_t{unit_target_} * k) * 1024 / (4 * int64_t{unit_target_});
  // Limits the correction to about 20 % either way. With a unit target of 1000, 4400 bits used
  // before unit 4 give 1126, a step some 10 % larger.
  f = std::clamp<int64_t>(f, 819, 1228);
  return step * f / 1024;
}

// The order matters: the step from the previous unit's QP is limited first, then the distance from
// the slice's start QP, and the absolute range last, so that it wins.
int qrtCBuQpCalc::Clamp(int q) const {
  q = std::clamp(q, unit_qp_ - limits_[5], unit_qp_ + limits_[5]);
  q = std::clamp(q, start_qp_ + widen_lo_ - limits_[9], start_qp_ + widen_hi_ + limits_[9]);
  return intra_ ? std::clamp(q, int{limits_[3]}, int{limits_[4]})
                : std::clamp(q, int{limits_[1]}, int{limits_[2]});
}

// Decides only at a unit's first macroblock; the others reuse unit_qp_, so that first one must not
// be left out.
int qrtCBuQpCalc::UnitQp(int mb) {
  const int k = std::clamp((mb - first_) / unit_size_, 0, std::max(unit_count_ - 1, 0));
  current_unit_ = k;
  if (k == 0) return start_qp_;
  if ((mb - first_) % unit_size_ != 0) return unit_qp_;
  int candidate;
  const bool skip_form = skip_aware_ && !intra_;
  const int64_t e = remaining_ < 0 ? 0 : ExpectedBits(k);
  if (remaining_ < 0 || e == 0) {
    candidate = unit_qp_ + 2;
  } else {
    int64_t w_sum = 0, v_sum = 0;
    for (int i = 0; i < std::min(k, 12); ++i) {
      const int u = k - 1 - i;
      // A unit that produced no bits says nothing about the cost of a step.
      if (unit_coef_[u] == 0) continue;
      int64_t value = unit_coef_[u];
      if (skip_form) {
        if (non_static_[u] == 0) continue;
        value /= non_static_[u];
      }
      const int64_t w = int64_t{2048} >> i;
      w_sum += w;
      v_sum += w * value;
    }
    if (w_sum == 0) {
      // No earlier unit gave a usable coefficient, so the QP drops by 2, still subject to Clamp.
      candidate = unit_qp_ - 2;
    } else {
      int64_t c = v_sum / w_sum;
      if (skip_form) c *= non_static_[k];
      if (k == unit_count_ - 1) c = c * last_unit_size_ / unit_size_;
      // The coefficient is bits times step, so dividing by the expected bits leaves the step:
      // 2048000 over 2000 bits is 1024, or QP 4 before the budget adjustment.
      const int64_t step = c / e;
      candidate = step == 0 ? unit_qp_
                            : qrtQpFromQstep(static_cast<int32_t>(
                                  std::clamp<int64_t>(BudgetAdjust(step, k), 0, INT32_MAX)));
    }
  }
  unit_qp_ = static_cast<uint8_t>(Clamp(candidate));
  return unit_qp_;
}

// May drive remaining_ below zero, which makes UnitQp raise the QP by 2 at the next unit. The
// coefficient uses the unit's QP; the qp passed in only feeds qp_sum_.
void qrtCBuQpCalc::RecordMb(int bits, int qp) {
  used_ += bits;
  remaining_ -= bits;
  if (current_unit_ < unit_count_)
    unit_coef_[current_unit_] += int64_t{bits} * qrtQstepFromQp(unit_qp_);
  qp_sum_ += qp;
}

}  // namespace ns_avc
