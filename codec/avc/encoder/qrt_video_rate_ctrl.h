#pragma once
// The bit-rate controller (rate-control modes 1 and 2): a picture QP from the complexity model
// and the picture's bit target, unit QPs inside each slice, frame targets from a short bit
// history weighted by temporal position, and frame skipping when output runs ahead of time.

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "codec/avc/encoder/qrt_rate_ctrl.h"
#include "codec/avc/encoder/qrt_rc_qp_calc.h"
#include "codec/vpp/util/qrt_time.h"

namespace ns_avc {

class qrtCVideoRateCtrl final : public qrtCRateCtrlBase {
 public:
  // `now` is the monotonic microsecond clock (tests substitute one).
  qrtCVideoRateCtrl(qrtStatus* status, int mode,
                    ns_util::qrtCTimer::NowFn now = &ns_util::qrtCTimer::TickMicroseconds);
  ~qrtCVideoRateCtrl() override;

  qrtStatus Init(const qrtEncLayerConfig& cfg) override;
  qrtStatus SetSliceCount(int n) override;
  qrtStatus StartPicture(const qrtEncLayerConfig& cfg, int intra, int uncontrolled, int forced,
                         int temporal_id) override;
  qrtStatus EndPicture(int temporal_id, int* frames_to_skip, uint32_t picture_bits) override;
  void StartSlice(int slice_type, int slice, int first_mb, int last_mb,
                  const qrtCEncBitstream& bs) override;
  void EndSlice(int slice_type, int slice, const qrtCEncBitstream& bs) override;
  void StartMb(int slice, int mb, uint8_t* qp, const qrtCEncBitstream& bs) override;
  void EndMb(int slice, int mb, int qp, const qrtCEncBitstream& bs) override;
  int SetFrameRate(uint32_t fps_q10) override;
  int SetBitrate(int32_t bps) override;
  qrtStatus SetTemporalLayers(int n) override;
  void SetPictureSad(int sad) override { picture_sad_ = static_cast<uint32_t>(sad); }
  void SetFrameClockTime(int64_t us) override {
    clock_us_ = us;
    clock_set_ = true;
  }
  uint8_t ClampQp(int override_flag, int qp) override;
  void NoteSkippedInput() override;
  bool HoldsQp() const override { return holds_qp_; }

  // Rate history (bits), measured frame rate (fps x 1024) and frame skipping.
  int64_t FrameTarget(int depth, int position) const;
  int64_t ElapsedBudget(int factor_q10) const;
  uint32_t MeasureFrameRate();
  void DropNewestFrameTime();
  void PushHistory(int64_t bits, int64_t target);
  int FramesToSkip() const;
  // Adds a finished picture to the long-run bucket (stamped time only).
  void FillBucket(int64_t bits);
  int64_t bucket() const { return bucket_; }

  int64_t history_window() const { return history_window_; }
  int picture_target() const { return picture_target_; }
  uint8_t picture_qp() const { return picture_qp_; }
  int low_complexity() const { return low_complexity_; }
  int model_on() const { return model_; }
  uint32_t frame_rate_q10() const { return frame_rate_q10_; }
  int slice_target(int i) const { return HasSlice(i) ? slice_target_[i] : 0; }

 private:
  void ApplyModeSettings();
  uint64_t BitsPerFrame() const;
  int64_t Now() const { return clock_set_ ? clock_us_ : now_(); }
  int IntraQp(const qrtEncLayerConfig& cfg, int64_t* budget);
  void AdvanceWindow(int intra, int feedback_temporal, int t);
  bool SadIsStatic(uint64_t sad) const;

  ns_util::qrtCTimer::NowFn now_;
  int mb_w_ = 0, mb_h_ = 0, mb_count_ = 0;
  int unit_rows_ = 2;
  uint8_t intra_budget_ = 3;
  uint32_t picture_sad_ = 0;
  int64_t intra_count_ = 0;
  int model_pictures_[5] = {};
  uint8_t window_length_ = 8;
  uint8_t window_pos_ = 255;
  uint8_t base_counter_ = 255;
  int picture_target_ = 0;
  int remaining_target_ = 0;
  std::vector<int> slice_mbs_, slice_target_;
  // What each slice has left of its target and how many macroblocks it coded, one cache line
  // per slice (the slice's thread updates them every macroblock).
  struct alignas(64) SliceRun {
    int remaining = 0;
    int64_t mb_count = 0;
  };
  std::vector<SliceRun> runs_;
  int model_ = 1;
  int low_complexity_ = 0;
  int overshoot_ = 0;
  uint8_t low_qp_ = 28;
  int forced_ = 0;
  int frame_skip_ = 0;
  std::unique_ptr<qrtCFrameQpCalc> frame_;
  std::vector<std::unique_ptr<qrtCBuQpCalc>> units_;
  std::vector<int64_t> slice_qp_sum_;
  int64_t picture_start_ = 0;
  int stamping_ = 0, measuring_ = 0, steady_ = 0;
  int64_t clock_us_ = 0;
  // Bits produced beyond the time allowance since the first stamped picture (never below 0):
  // the history window alone forgets a steady overshoot at the QP ceiling.
  int64_t bucket_ = 0, bucket_time_ = 0;
  bool clock_set_ = false;
  std::deque<int64_t> frame_times_;
  struct HistoryEntry {
    int64_t time, bits, target, rate;
  };
  std::deque<HistoryEntry> history_;
  int64_t history_window_ = 1000000;
  int lower_factor_ = 2;
  bool holds_qp_ = false;
  int64_t stream_start_ = 0;  // the first picture's start time (0: none yet)
};

}  // namespace ns_avc
