/*
 * Converts between QP and quantiser step, creates the controller for a rate control mode, and
 * supplies the shared bookkeeping plus the controller that runs at a fixed QP. The bookkeeping
 * records the bitstream position at the start of each slice and macroblock and turns it into a bit
 * count at the matching end, so SetSliceCount has to provide the marks first. The fixed controller
 * settles its QP in StartPicture, hands it out in StartMb, and raises it through
 * RaiseQpForReencode when a picture has to be coded again.
 */
#include "codec/avc/encoder/qrt_rate_ctrl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/avc/encoder/qrt_video_rate_ctrl.h"
#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// Steps for QP 0 to 5; each further six QPs double them.
constexpr int32_t kQstep[6] = {645, 724, 812, 912, 1024, 1149};

}  // namespace

float qrtPowF(float base, float exponent) { return std::pow(base, exponent); }

// QP 28 is row 28 % 6 = 4 shifted by 28 / 6 = 4, so 1024 << 4 = 16384.
int32_t qrtQstepFromQp(int qp) {
  qp = std::clamp(qp, 0, 51);
  return kQstep[qp % 6] << (qp / 6);
}

// Halves the step until it fits the table, counting six QPs per halving, then takes the first
// entry not below it. 16384 is halved four times to 1024, giving 24 + 4 = 28; a step between
// entries gets the higher QP, so 700 gives 1.
int qrtQpFromQstep(int32_t step) {
  if (step < 645) return 0;
  if (step > 207871) return 51;
  int qp = 0;
  while (step > 1149) {
    step >>= 1;
    qp += 6;
  }
  int i = 0;
  while (i < 5 && kQstep[i] < step) ++i;
  return qp + i;
}

// ---------------------------------------------------------------------------------------------

qrtCRateCtrlBase* qrtCRateCtrlBase::Create(qrtStatus* status, int mode,
                                           qrtCRateCtrlBase* existing) {
  if (status) *status = 0;
  if (existing) {
    const int old = existing->GetMode();
    // A switch between two nonzero modes keeps the object as it is, and its mode is not updated
    // here. In the other cases the old object is deleted, so the caller must replace its pointer
    // with the returned one, even if that is null.
    if (old == mode || (mode != 0 && old != 0)) return existing;
    delete existing;
  }
  qrtCRateCtrlBase* rc = nullptr;
  if (mode == 0) {
    rc = new (std::nothrow) qrtCDisableRateCtrl();
  } else if (mode == 1 || mode == 2) {
    qrtStatus s = 0;
    auto* v = new (std::nothrow) qrtCVideoRateCtrl(&s, mode);
    // A constructor that reports failure counts as no controller; the caller sees kRcCreate, as
    // for an unknown mode.
    if (v && qrtFailed(s)) {
      delete v;
      v = nullptr;
    }
    rc = v;
  }
  if (!rc && status) *status = ns_status::kRcCreate;
  return rc;
}

qrtCRateCtrlBase::~qrtCRateCtrlBase() { FreeSliceArrays(); }

void qrtCRateCtrlBase::FreeSliceArrays() {
  std::free(marks_);
  marks_ = nullptr;
}

qrtStatus qrtCRateCtrlBase::Init(const qrtEncLayerConfig& cfg) {
  mode_ = cfg[kQrtRcMode];
  return 0;
}

qrtStatus qrtCRateCtrlBase::SetSliceCount(int n) {
  // The pointer is tested too, because FreeSliceArrays leaves slice_count_ as it was.
  if (n == slice_count_ && marks_) return 0;
  FreeSliceArrays();
  // Stays 0 when the allocation fails or n is not positive, so the count never promises marks that
  // do not exist.
  slice_count_ = 0;
  if (n <= 0) return 0;
  // A multiple of the alignment, as aligned_alloc requires, since sizeof is a multiple of alignof.
  const size_t bytes = sizeof(SliceMarks) * static_cast<size_t>(n);
  marks_ = static_cast<SliceMarks*>(std::aligned_alloc(alignof(SliceMarks), bytes));
  // Reported, never hidden: the slice operations would otherwise write through null.
  if (!marks_) return ns_status::kRcSliceArraysNoMemory;
  std::memset(static_cast<void*>(marks_), 0, bytes);
  slice_count_ = n;
  return 0;
}

qrtStatus qrtCRateCtrlBase::StartPicture(const qrtEncLayerConfig& cfg, int intra, int uncontrolled,
                                         int, int) {
  // The low byte is read as signed, so 255 becomes -1. ClampQp takes a negative value to mean that
  // no QP is configured.
  configured_qp_ = static_cast<int8_t>(cfg[kQrtIntraQp] & 0xff);
  intra_ = intra;
  qp_override_ = cfg[kQrtRandomAccessKind] > 0 ? 1 : 0;
  uncontrolled_ = uncontrolled;
  return 0;
}

qrtStatus qrtCRateCtrlBase::EndPicture(int, int* frames_to_skip, uint32_t picture_bits) {
  if (frames_to_skip) *frames_to_skip = 0;
  picture_bits_ = picture_bits;
  return 0;
}

// Stores a position, not a size; EndSlice subtracts it, so both calls must get the same bitstream.
void qrtCRateCtrlBase::StartSlice(int, int slice, int, int, const qrtCEncBitstream& bs) {
  if (HasSlice(slice)) marks_[slice].slice_start = static_cast<int32_t>(BitPosition(bs));
}

void qrtCRateCtrlBase::EndSlice(int, int slice, const qrtCEncBitstream& bs) {
  if (HasSlice(slice))
    marks_[slice].slice_bits = static_cast<int32_t>(BitPosition(bs)) - marks_[slice].slice_start;
}

void qrtCRateCtrlBase::StartMb(int slice, int, uint8_t* qp, const qrtCEncBitstream& bs) {
  if (HasSlice(slice)) marks_[slice].mb_start = static_cast<int32_t>(BitPosition(bs));
  if (qp) *qp = 28;
}

void qrtCRateCtrlBase::EndMb(int slice, int, int, const qrtCEncBitstream& bs) {
  if (HasSlice(slice)) marks_[slice].mb_bits = static_cast<int32_t>(BitPosition(bs)) - marks_[slice].mb_start;
}

int qrtCRateCtrlBase::NeedReencode(uint32_t, int, int64_t) { return 0; }

void qrtCRateCtrlBase::RaiseQpForReencode(int, int, int) {}

// Needs the frame rate to be set beforehand. Four layers give depth 3 and a period of 8 pictures;
// the limit of eight layers keeps the period at 128, within its 8-bit field.
qrtStatus qrtCRateCtrlBase::SetTemporalLayers(int n) {
  if (frame_rate_q10_ == 0) return ns_status::kRcTemporalNoFrameRate;
  n = std::clamp(n, 1, 8);
  temporal_depth_ = static_cast<int8_t>(n - 1);
  temporal_period_ = static_cast<uint8_t>(1 << (n - 1));
  return 0;
}

uint8_t qrtCRateCtrlBase::GetQp() {
  return static_cast<uint8_t>(std::clamp(picture_qp_ + qp_delta_, 0, 51));
}

int qrtCRateCtrlBase::GetSliceBits(int slice, const qrtCEncBitstream& bs) const {
  return HasSlice(slice) ? static_cast<int>(BitPosition(bs)) - marks_[slice].slice_start : 0;
}

// Keeps the pointer without copying, so the arrays' record must live as long as the controller
// uses it.
qrtStatus qrtCRateCtrlBase::SetPictureStats(const qrtPicStatsArrays* stats) {
  if (!stats) return ns_status::kRcNullStats;
  stats_ = stats;
  return 0;
}

// ---------------------------------------------------------------------------------------------

qrtCDisableRateCtrl::qrtCDisableRateCtrl() {
  qp_limits_[kQrtQpMin] = 12;
  qp_limits_[kQrtQpMax] = 51;
  qp_limits_[kQrtQpIntraMin] = 12;
  qp_limits_[kQrtQpIntraMax] = 51;
  fixed_qp_ = 28;
}

qrtStatus qrtCDisableRateCtrl::Init(const qrtEncLayerConfig& cfg) {
  qrtCRateCtrlBase::Init(cfg);
  // Fails while the frame rate is still 0, which makes setting it a precondition of Init.
  const qrtStatus s = SetTemporalLayers(cfg[kQrtTemporalLayerNum]);
  if (qrtFailed(s)) return s;
  // A configured 0 means not set and selects 28.
  picture_qp_ = static_cast<uint8_t>(cfg[kQrtFixQp] ? std::clamp(cfg[kQrtFixQp], 0, 51) : 28);
  fixed_qp_ = picture_qp_;
  return 0;
}

qrtStatus qrtCDisableRateCtrl::StartPicture(const qrtEncLayerConfig& cfg, int intra,
                                            int uncontrolled, int forced, int temporal_id) {
  // Runs first because ClampQp below reads the configured QP and override flag it stores.
  qrtCRateCtrlBase::StartPicture(cfg, intra, uncontrolled, forced, temporal_id);
  const int layers = std::clamp(cfg[kQrtTemporalLayerNum], 1, 8);
  // Follows a layer count changed since the previous picture.
  if (temporal_period_ != (1 << (layers - 1))) {
    const qrtStatus s = SetTemporalLayers(layers);
    if (qrtFailed(s)) return s;
  }
  int q = cfg[kQrtFixQp] ? cfg[kQrtFixQp] : 28;
  // With three layers d is 2, so 28 becomes 24 for temporal_id 0, 27 for 1 and 28 for 2. Adding
  // 254 modulo 256 subtracts 2.
  const int d = temporal_depth_;
  if (cfg[kQrtCameraUsage] && d) {
    // Lower layers carry more: the base layer two below the first enhancement layer.
    q = temporal_id > 0 ? q + temporal_id - d : (q + 254 - d) & 0xff;
  }
  if (intra) q += cfg[kQrtQpOffset];
  // Clamped last, after the layer and intra offsets, so neither can push the QP past the limits.
  fixed_qp_ = ClampQp(qp_override_, q);
  return 0;
}

qrtStatus qrtCDisableRateCtrl::EndPicture(int, int* frames_to_skip, uint32_t picture_bits) {
  if (frames_to_skip) *frames_to_skip = 0;
  picture_bits_ = picture_bits;
  // The picture is coded at one QP, so the average needs no summing.
  base_qp_ = average_qp_ = GetQp();
  return 0;
}

void qrtCDisableRateCtrl::StartMb(int, int, uint8_t* qp, const qrtCEncBitstream&) {
  if (qp) *qp = static_cast<uint8_t>(fixed_qp_);
}

// Only the picture size counts: 1000000 bits or more ask for another pass.
int qrtCDisableRateCtrl::NeedReencode(uint32_t picture_bits, int, int64_t) {
  return picture_bits > 999999 ? 1 : 0;
}

void qrtCDisableRateCtrl::RaiseQpForReencode(int, int, int) {
  fixed_qp_ = ClampQp(qp_override_, fixed_qp_ + 1);
}

uint8_t qrtCDisableRateCtrl::GetQp() {
  // An outside or offset QP is held to the controller's limits like every other QP: at 12 or
  // more every level of a macroblock fits the residual codes.
  const int q = external_qp_ ? *external_qp_ : std::min(fixed_qp_ + qp_delta_, 51);
  return static_cast<uint8_t>(
      std::clamp(q, int{qp_limits_[kQrtQpMin]}, int{qp_limits_[kQrtQpMax]}));
}

// With the override flag a configured QP replaces the computed one entirely. The general limits
// still apply afterwards, so a configured 5 comes out as 12.
uint8_t qrtCDisableRateCtrl::ClampQp(int override_flag, int qp) {
  if (override_flag) {
    if (configured_qp_ >= 0)
      qp = configured_qp_;
    else
      qp = std::clamp(qp, int{qp_limits_[kQrtQpIntraMin]}, int{qp_limits_[kQrtQpIntraMax]});
  }
  return static_cast<uint8_t>(
      std::clamp(qp, int{qp_limits_[kQrtQpMin]}, int{qp_limits_[kQrtQpMax]}));
}

}  // namespace ns_avc
