/*
 * Gives each macroblock a QP offset by holding its variance, and for inter pictures also that of
 * its difference to the reference, against thresholds scaled from the picture's mean. Init sizes
 * the buffers for one mode and picture size, and Apply runs once per picture. There the variance
 * kernels fill vc_ and vd_ and return their sums, Thresholds turns the sums into limits, and a
 * classifying kernel writes offsets_ and returns their total for the average.
 */
#include "codec/avc/encoder/qrt_adapt_quant.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace st = ns_status;

namespace {
// Threshold factors per mode (index 0 unused).
constexpr double kCurrentFactors[3][6] = {
    {},
    {0.079808, 0.322666, 0.707996, 1.413208, 3.119288, 13.163978},
    {0.069832, 0.282333, 0.619497, 1.236557, 2.729377, 11.518481}};
constexpr double kDifferenceFactors[3][6] = {
    {},
    {0.023943, 0.0968, 0.212399, 0, 0, 0},
    {0.023943, 0.0968, 0.212399, 0.423962, 0.935786, 3.949194}};
// Mode 1 uses three difference factors, so the zeros that fill up its row above are not read as
// thresholds.
constexpr int kDifferenceReal[3] = {0, 3, 6};  // thresholds beyond these stay 65535
constexpr int kMaxQp[3] = {51, 36, 37};
}  // namespace

void qrtCAdaptQuant::Free::operator()(void* p) const { ns_util::qrtAlignedFree(p); }

std::unique_ptr<qrtCAdaptQuant> qrtCAdaptQuant::Create(uint32_t cpu, qrtStatus* status) {
  std::unique_ptr<qrtCAdaptQuant> a(new (std::nothrow) qrtCAdaptQuant(cpu));
  *status = a ? 0 : st::kAqNoMemory;
  return a;
}

qrtCAdaptQuant::qrtCAdaptQuant(uint32_t cpu) {
  qrtInitAdaptQuantKernels(&k_, cpu);
  // Thresholds writes six entries, so the last two of the eight keep this maximum.
  std::fill(tc_, tc_ + 8, 65535);
  std::fill(td_, td_ + 8, 65535);
}

qrtCAdaptQuant::~qrtCAdaptQuant() = default;

void qrtCAdaptQuant::Release() {
  offsets_.reset();
  vc_.reset();
  vd_.reset();
}

qrtStatus qrtCAdaptQuant::Init(int mode, int width, int height) {
  Release();
  mode_ = 0;
  max_qp_ = 51;
  average_ = 0;
  // Stored before the mode is checked, because Apply calls Init again with these sizes when the
  // mode changes.
  width_ = width;
  height_ = height;
  // Partial macroblocks count as whole: 1920x1080 gives 120 x 68 = 8160.
  n_ = ((width + 15) / 16) * ((height + 15) / 16);
  if (mode < 0 || mode > 2) return st::kAqBadMode;
  mode_ = mode;
  max_qp_ = kMaxQp[mode];
  // Mode 0 allocates nothing, so Offsets() is null while the object is off.
  if (mode == 0) return 0;
  // Seven spare entries: vector kernels may store whole groups past the last macroblock.
  const size_t len = static_cast<size_t>(n_) + 7;
  offsets_.reset(static_cast<int8_t*>(ns_util::qrtAlignedMallocZero(len)));
  vc_.reset(static_cast<uint16_t*>(ns_util::qrtAlignedMallocZero(2 * len)));
  vd_.reset(static_cast<uint16_t*>(ns_util::qrtAlignedMallocZero(2 * len)));
  if (!offsets_ || !vc_ || !vd_) {
    Release();
    mode_ = 0;
    max_qp_ = 51;
    return st::kAqBuffers;
  }
  return 0;
}

qrtStatus qrtCAdaptQuant::Thresholds(uint32_t sum, const double* f, int real, uint16_t* out) const {
  if (n_ == 0) return st::kAqNoMbsThresholds;
  for (int j = 0; j < 6; ++j) {
    // The factor scales the mean variance: a sum of 360000 over 3600 macroblocks with factor
    // 0.707996 gives 71.8, stored as 71. The cap keeps the value within 16 bits.
    const double t = j < real ? static_cast<double>(sum) * f[j] / n_ + 1 : 65535;
    out[j] = static_cast<uint16_t>(std::min(t, 65535.0));
  }
  return 0;
}

qrtStatus qrtCAdaptQuant::Apply(int self_reference, int kind, int qp, int mode,
                                const qrtPicStatsArrays& s) {
  if (mode != mode_) {
    const qrtStatus r = Init(mode, width_, height_);
    if (qrtFailed(r)) return r;
  }
  average_ = 0;
  if (mode_ == 0) return 0;
  // Such pictures get zero offsets without reading the statistics, so s may be empty for them.
  if (kind == 4 || qp <= 23) {
    std::memset(offsets_.get(), 0, static_cast<size_t>(n_));
    return 0;
  }
  if (!s.pSum16x16 || !s.pSumSq16x16) return st::kAqNoStatistics;
  const uint32_t sum_c = k_.VarianceCurrent(s.pSum16x16, s.pSumSq16x16, vc_.get(), n_);
  qrtStatus r = Thresholds(sum_c, kCurrentFactors[mode_], 6, tc_);
  if (qrtFailed(r)) return r;
  int32_t total;
  // The intra path classifies by the source variance alone and leaves vd_ and td_ as they were.
  if (kind == 2 && self_reference == 1) {
    total = k_.ClassifyIntra(vc_.get(), offsets_.get(), tc_, n_);
  } else {
    if (!s.pSad8x8 || !s.pSsd16x16) return st::kAqNoStatistics;
    const uint32_t sum_d = k_.VarianceDifference(s.pSad8x8, s.pSsd16x16, vd_.get(), n_);
    r = Thresholds(sum_d, kDifferenceFactors[mode_], kDifferenceReal[mode_], td_);
    if (qrtFailed(r)) return r;
    total = k_.ClassifyInter(vc_.get(), vd_.get(), offsets_.get(), tc_, td_, n_);
  }
  if (n_ == 0) return st::kAqNoMbsAverage;
  // Integer division drops the fraction towards zero: a total of -5 over 4 macroblocks averages
  // -1.
  average_ = total / n_;
  return 0;
}

void qrtCAdaptQuant::DropNegativeOffsets() {
  if (!offsets_ || n_ <= 0) return;
  int64_t sum = 0;
  for (int i = 0; i < n_; ++i) {
    // Offsets -2, 0, 3, 1 become 0, 0, 3, 1, and the average is taken anew as 4 / 4 = 1.
    offsets_[i] = std::max<int8_t>(offsets_[i], 0);
    sum += offsets_[i];
  }
  average_ = static_cast<int>(sum / n_);
}

}  // namespace ns_avc
