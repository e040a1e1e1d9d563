#pragma once
// Rate control: the interface every encoder core drives at picture, slice and macroblock
// boundaries, the shared state and defaults of the controllers, the fixed-QP controller
// (rate-control mode 0), and the quantiser-step functions every controller shares.

#include <cstdint>

#include "codec/avc/encoder/qrt_enc_bitstream.h"
#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/base/qrt_status.h"
#include "codec/kernels/enc/qrt_pic_stats_kernels.h"

namespace ns_avc {

// Single-precision power.
float qrtPowF(float base, float exponent);
// 1024 x 2^((qp - 4) / 6) from the steps of QP 0..5 (645 .. 1149) doubled every 6 QPs.
int32_t qrtQstepFromQp(int qp);
// The inverse: the smallest QP whose step is at least `step`; 0 below 645, 51 above 207871.
int qrtQpFromQstep(int32_t step);

// Indices of the QP limits.
enum qrtQpLimit : int {
  kQrtQpMin = 1,
  kQrtQpMax = 2,
  kQrtQpIntraMin = 3,
  kQrtQpIntraMax = 4,
  kQrtQpBuStep = 5,
  kQrtQpFrameRise = 6,
  kQrtQpBuDeviation = 9,
  kQrtQpWidenLow = 10,
  kQrtQpWidenHigh = 11,
  kQrtQpLimitCount = 12,
};

class qrtCRateCtrlBase {
 public:
  // Keeps `existing` when its mode class matches (same mode, or both bit-rate modes), else
  // destroys it and makes a controller for the mode: 0 the fixed-QP controller, 1 and 2 the
  // bit-rate controller. Another mode or no memory gives kRcCreate and null.
  static qrtCRateCtrlBase* Create(qrtStatus* status, int mode, qrtCRateCtrlBase* existing);
  virtual ~qrtCRateCtrlBase();
  qrtCRateCtrlBase(const qrtCRateCtrlBase&) = delete;
  qrtCRateCtrlBase& operator=(const qrtCRateCtrlBase&) = delete;

  virtual qrtStatus Init(const qrtEncLayerConfig& cfg);
  // Sizes the per-slice arrays; out of memory leaves no arrays and a count of 0.
  virtual qrtStatus SetSliceCount(int n);
  virtual qrtStatus StartPicture(const qrtEncLayerConfig& cfg, int intra, int uncontrolled,
                                 int forced, int temporal_id);
  virtual qrtStatus EndPicture(int temporal_id, int* frames_to_skip, uint32_t picture_bits);
  // Slice and macroblock operations of slice `slice` (outside the count: no effect).
  virtual void StartSlice(int slice_type, int slice, int first_mb, int last_mb,
                          const qrtCEncBitstream& bs);
  virtual void EndSlice(int slice_type, int slice, const qrtCEncBitstream& bs);
  virtual void StartMb(int slice, int mb, uint8_t* qp, const qrtCEncBitstream& bs);
  virtual void EndMb(int slice, int mb, int qp, const qrtCEncBitstream& bs);
  virtual int NeedReencode(uint32_t picture_bits, int attempt, int64_t time);
  virtual void RaiseQpForReencode(int a, int b, int c);
  // The QP state RaiseQpForReencode changes, to give back an attempt that was not kept (-1 and
  // no effect for controllers that never ask for another encoding).
  virtual int ReencodeQp() const { return -1; }
  virtual void RestoreReencodeQp(int) {}
  virtual int SetFrameRate(uint32_t fps_q10) = 0;
  virtual int SetBitrate(int32_t bps) = 0;
  virtual qrtStatus SetTemporalLayers(int n);
  virtual uint8_t GetQp();
  virtual void SetQpDelta(int8_t delta) { qp_delta_ = delta; }
  virtual int GetSliceBits(int slice, const qrtCEncBitstream& bs) const;
  virtual qrtStatus SetPictureStats(const qrtPicStatsArrays* stats);
  virtual uint8_t ClampQp(int override_flag, int qp) = 0;
  virtual void SetPictureSad(int) {}
  // On the frame clock: the input picture's time in microseconds, counted from its frame
  // number, so that history and frame skipping follow the input and not this machine's speed.
  virtual void SetFrameClockTime(int64_t) {}
  // An input the session dropped because EndPicture asked it to: it still counts as a frame
  // interval of the measured rate.
  virtual void NoteSkippedInput() {}
  // The picture started refines nothing (it pays back an overspend first): no macroblock QP
  // below the picture's.
  virtual bool HoldsQp() const { return false; }
  // The QP byte of an outside source that the fixed-QP controller's picture QP follows while
  // it is set (the attached transcoding source's first QP); null: none.
  virtual void SetExternalQp(const uint8_t* qp) { external_qp_ = qp; }
  virtual void SetStaticMbMap(const uint8_t* map) { static_map_ = map; }
  virtual int GetMode() const { return mode_; }
  virtual const uint8_t* GetQpLimits() const { return qp_limits_; }
  virtual uint8_t GetAverageQp() const { return average_qp_; }

  int SliceCount() const { return slice_count_; }
  uint32_t PictureBits() const { return picture_bits_; }
  uint8_t TemporalPeriod() const { return temporal_period_; }
  int8_t TemporalDepth() const { return temporal_depth_; }

 protected:
  qrtCRateCtrlBase() = default;
  void FreeSliceArrays();
  bool HasSlice(int slice) const { return slice >= 0 && slice < slice_count_; }
  static uint32_t BitPosition(const qrtCEncBitstream& bs) { return bs.BitCount(); }

  int mode_ = 0;
  uint32_t frame_rate_q10_ = 30720;
  int32_t bitrate_ = 512000;
  uint8_t temporal_period_ = 4;
  int8_t temporal_depth_ = 0;
  const qrtPicStatsArrays* stats_ = nullptr;
  uint32_t picture_bits_ = 0;
  // Bit positions per slice, one cache line each: slices are coded on different threads and
  // each updates its own entry every macroblock.
  struct alignas(64) SliceMarks {
    int32_t slice_start, mb_start, slice_bits, mb_bits;
  };
  SliceMarks* marks_ = nullptr;
  int skip_complexity_ = 0;
  const uint8_t* static_map_ = nullptr;
  uint8_t picture_qp_ = 28;
  uint8_t qp_limits_[kQrtQpLimitCount] = {};
  int8_t qp_delta_ = 0;
  uint8_t base_qp_ = 28;
  uint8_t average_qp_ = 28;
  int fixed_qp_ = 0;
  int intra_ = 0;
  int qp_override_ = 0;
  int8_t configured_qp_ = -1;
  int slice_count_ = 0;
  const uint8_t* external_qp_ = nullptr;
  int uncontrolled_ = 0;
};

// Rate-control mode 0: every picture at the configured QP, lowered on the temporal base layers.
class qrtCDisableRateCtrl final : public qrtCRateCtrlBase {
 public:
  qrtCDisableRateCtrl();
  qrtStatus Init(const qrtEncLayerConfig& cfg) override;
  qrtStatus StartPicture(const qrtEncLayerConfig& cfg, int intra, int uncontrolled, int forced,
                         int temporal_id) override;
  qrtStatus EndPicture(int temporal_id, int* frames_to_skip, uint32_t picture_bits) override;
  void StartMb(int slice, int mb, uint8_t* qp, const qrtCEncBitstream& bs) override;
  void EndMb(int, int, int, const qrtCEncBitstream&) override {}
  int NeedReencode(uint32_t picture_bits, int attempt, int64_t time) override;
  void RaiseQpForReencode(int a, int b, int c) override;
  int ReencodeQp() const override { return fixed_qp_; }
  void RestoreReencodeQp(int qp) override {
    if (qp >= 0) fixed_qp_ = qp;
  }
  int SetFrameRate(uint32_t) override { return 0; }
  int SetBitrate(int32_t) override { return 0; }
  // The outside QP when one is set, else the picture QP plus the delta; within [12, 51].
  uint8_t GetQp() override;
  uint8_t ClampQp(int override_flag, int qp) override;
  int FixedQp() const { return fixed_qp_; }
};

}  // namespace ns_avc
