/*
 * Chooses a QP for each picture, slice and macroblock of one layer so that the coded bits follow a
 * bitrate, and advises how many inputs to drop when they do not. StartPicture refreshes the
 * settings, picks a target from the recent history and a QP from the frame model, the size table
 * or the still-picture rule. Slices then split the target, and macroblocks spend it through one
 * unit calculator per slice. EndPicture feeds the result back into the model, the history and the
 * overshoot bucket, which the next targets and skips read. Calls nest as picture, slice,
 * macroblock, since each level uses state its parent set.
 */
#include "codec/avc/encoder/qrt_video_rate_ctrl.h"
#include "codec/base/qrt_status_codes.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace ns_avc {

namespace {

// One row per temporal depth, one column per window position. The rows sum to 8000, 4000, 2000 and
// 1000, so with temporal periods of 1, 2, 4 and 8 the product is 8000 each time: weight x period /
// 1000 averages one frame's budget over the eight positions.
constexpr int kWeights[4][8] = {{1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000},
                                {600, 400, 600, 400, 600, 400, 600, 400},
                                {400, 150, 300, 150, 400, 150, 300, 150},
                                {250, 90, 120, 90, 150, 90, 120, 90}};

}  // namespace

// A failed allocation leaves frame_ null and reports through status. The other methods use frame_
// without testing it, so the object may be used only after status came back as 0.
qrtCVideoRateCtrl::qrtCVideoRateCtrl(qrtStatus* status, int mode, ns_util::qrtCTimer::NowFn now)
    : now_(now ? now : &ns_util::qrtCTimer::TickMicroseconds) {
  mode_ = mode;
  temporal_depth_ = 0;
  frame_.reset(new (std::nothrow) qrtCFrameQpCalc());
  if (!frame_) {
    if (status) *status = ns_status::kRateCtrlCreateNoMemory;
    return;
  }
  frame_->Reset();
  // Entries 1 and 2 are the outer range that ClampQp applies last, 3 and 4 its intra range.
  // StartPicture recomputes the outer range for every picture.
  const uint8_t limits[6] = {28, 12, 36, 24, 33, 2};
  std::copy(limits, limits + 6, qp_limits_);
  ApplyModeSettings();
  if (status) *status = 0;
}

qrtCVideoRateCtrl::~qrtCVideoRateCtrl() = default;

// Sets how many macroblock rows share one unit and how far QPs may move. Up to 30 macroblocks wide
// a unit has 2 rows, above that 4, and mode 2 halves both: 120 macroblocks wide in another mode
// gives units of 4 x 120 = 480. Existing units are resized here; later ones take unit_rows_ in
// SetSliceCount.
void qrtCVideoRateCtrl::ApplyModeSettings() {
  const bool m2 = mode_ == 2;
  const int rows = mb_w_ <= 30 ? (m2 ? 1 : 2) : (m2 ? 2 : 4);
  unit_rows_ = rows;
  qp_limits_[kQrtQpFrameRise] = m2 ? 5 : 3;
  qp_limits_[kQrtQpBuDeviation] = m2 ? 9 : 3;
  for (auto& u : units_) u->SetUnitSize(rows * std::max(mb_w_, 1));
}

// The frame rate is in 1/1024 frames per second: 3000000 bit/s at 30720 (30 fps) gives 100000
// bits. With no frame rate the result is 0, which callers must test before dividing by it.
uint64_t qrtCVideoRateCtrl::BitsPerFrame() const {
  return frame_rate_q10_ ? uint64_t(uint32_t(std::max(bitrate_, 0))) * 1024 / frame_rate_q10_ : 0;
}

// The sizes must be set before ApplyModeSettings, which derives the units from the width.
// SetBitrate comes last and fails while the frame rate is still zero, so SetFrameRate has to have
// succeeded by then.
qrtStatus qrtCVideoRateCtrl::Init(const qrtEncLayerConfig& cfg) {
  mode_ = cfg[kQrtRcMode];
  frame_->Reset();
  for (auto& u : units_) u->SetSkipAware(skip_complexity_);
  intra_count_ = 0;
  stream_start_ = 0;
  std::fill(model_pictures_, model_pictures_ + 5, 0);
  picture_start_ = 0;
  frame_times_.clear();
  // The next base-layer picture computes 256 modulo a period of 8, 4, 2 or 1, which is 0, so it
  // opens a new window.
  base_counter_ = 255;
  mb_w_ = cfg[kQrtAlignedWidth] / 16;
  mb_h_ = cfg[kQrtAlignedHeight] / 16;
  mb_count_ = mb_w_ * mb_h_;
  ApplyModeSettings();
  qrtStatus s = SetTemporalLayers(cfg[kQrtTemporalLayerNum]);
  if (qrtFailed(s)) return s;
  return SetBitrate(cfg[kQrtBitrate]);
}

qrtStatus qrtCVideoRateCtrl::SetSliceCount(int n) {
  // Per-slice state is rebuilt only for a new count. If a unit cannot be allocated, units_ is left
  // empty and the base class keeps its old count; the size test then makes a repeated call with
  // the same count try again.
  if (n != slice_count_ || static_cast<int>(units_.size()) != n) {
    units_.clear();
    frame_->SetSliceCount(n);
    for (int i = 0; i < n; ++i) {
      std::unique_ptr<qrtCBuQpCalc> u(new (std::nothrow) qrtCBuQpCalc(qp_limits_));
      if (!u) {
        units_.clear();
        return ns_status::kRateCtrlUnitCalcFailed;
      }
      u->SetUnitSize(unit_rows_ * std::max(mb_w_, 1));
      u->SetSkipAware(skip_complexity_);
      units_.push_back(std::move(u));
    }
    const size_t sz = static_cast<size_t>(std::max(n, 0));
    slice_mbs_.assign(sz, 0);
    slice_target_.assign(sz, 0);
    runs_.assign(sz, SliceRun{});
    slice_qp_sum_.assign(sz, 0);
  }
  return qrtCRateCtrlBase::SetSliceCount(n);
}

int qrtCVideoRateCtrl::SetFrameRate(uint32_t fps_q10) {
  if (fps_q10 == 0) return ns_status::kRateCtrlZeroFrameRate;
  frame_rate_q10_ = fps_q10;
  // Microseconds of history: 4 s below 1.5 fps, 2 s below 3 fps, otherwise 1 s, so that slow
  // streams still keep several pictures to judge by.
  history_window_ = fps_q10 < 1536 ? 4000000 : fps_q10 < 3072 ? 2000000 : 1000000;
  return 0;
}

int qrtCVideoRateCtrl::SetBitrate(int32_t bps) {
  if (frame_rate_q10_ == 0) return ns_status::kRateCtrlNoFrameRate;
  bitrate_ = bps;
  return 0;
}

qrtStatus qrtCVideoRateCtrl::SetTemporalLayers(int n) {
  const qrtStatus s = qrtCRateCtrlBase::SetTemporalLayers(n);
  // One before position 0: the increment in AdvanceWindow wraps in 8 bits.
  window_pos_ = 255;
  return s;
}

// Narrows q by the first case that applies, then by the outer range. An override takes the
// configured QP if there is one. A modelled inter picture stays in a band around base_qp_: base 30
// with a rise of 3 and a high widening of 3 allows 27 to 36. A low-complexity picture has no band,
// so its refinement can move away from base_qp_.
uint8_t qrtCVideoRateCtrl::ClampQp(int override_flag, int q) {
  const uint8_t* l = qp_limits_;
  int c;
  if (override_flag) {
    c = configured_qp_ >= 0 ? configured_qp_ : std::clamp(q, int{l[3]}, int{l[4]});
  } else if (intra_) {
    c = std::clamp(q, int{l[3]}, int{l[4]});
  } else if (!low_complexity_) {
    c = std::clamp(q, base_qp_ + l[kQrtQpWidenLow] - l[kQrtQpFrameRise],
                   base_qp_ + l[kQrtQpFrameRise] + l[kQrtQpWidenHigh]);
  } else {
    c = q;
  }
  return static_cast<uint8_t>(std::clamp(c, int{l[1]}, int{l[2]}));
}

// True below a tenth of a grey level per pixel on average: at 1280x720 (921600 pixels) a SAD of
// 92159 is static and 92160 is not. A picture without size counts as static, which also avoids
// dividing by zero.
bool qrtCVideoRateCtrl::SadIsStatic(uint64_t sad) const {
  // In 64 bits: a 4K picture's SAD times 10 does not fit 32.
  const uint64_t pixels = uint64_t(uint32_t(mb_w_)) * 16 * uint32_t(mb_h_) * 16;
  return pixels == 0 || sad * 10 / pixels == 0;
}

// Moves to the next of the eight weight positions. Base-layer pictures are counted, and the window
// restarts after 8 / temporal_period_ of them: with a period of 4, every second one. Intra
// pictures restart it at once; higher layers only step forward.
void qrtCVideoRateCtrl::AdvanceWindow(int intra, int feedback_temporal, int t) {
  bool restart = false;
  if (intra || feedback_temporal == 1) {
    base_counter_ = 0;
    restart = true;
  } else if (t == 0) {
    const int period = std::max(8 / std::max<int>(temporal_period_, 1), 1);
    base_counter_ = static_cast<uint8_t>((base_counter_ + 1) % period);
    restart = base_counter_ == 0;
  }
  if (restart) window_pos_ = 255;
  window_pos_ = static_cast<uint8_t>(window_pos_ + 1);
}

// Without a model the QP comes from the size table and the budget is 0, which EndPicture takes as
// no target, leaving the picture out of the history. With one, the budget is intra_budget_ frames'
// worth of bits.
int qrtCVideoRateCtrl::IntraQp(const qrtEncLayerConfig& cfg, int64_t* budget) {
  const int64_t bpf = static_cast<int64_t>(BitsPerFrame());
  if (!model_) {
    *budget = 0;
    return qrtCFrameQpCalc::InitialQp(mb_w_, mb_h_, bitrate_, frame_rate_q10_);
  }
  int64_t b = bpf * intra_budget_;
  if (cfg[kQrtRcFactorQ10]) {
    // The elapsed time can only lower the budget. Results below 1 mean that no usable time has
    // passed and are ignored.
    const int64_t e = ElapsedBudget(cfg[kQrtRcFactorQ10]) * intra_budget_;
    if (e >= 1 && e < b) b = e;
  }
  *budget = b;
  // A restart at a scene cut keeps the intra model too: the size table knows nothing of the
  // picture's detail, and on detailed content its QP costs seconds of budget.
  return frame_->IntraQp(static_cast<int>(std::min<int64_t>(b, INT32_MAX)), bitrate_,
                         frame_rate_q10_, mb_w_, mb_h_);
}

// The order matters: settings and limits first, then the frame rate that every budget divides by,
// then the per-picture state, and last the target and QP. An uncontrolled picture leaves after the
// settings, with the earlier targets, model state and start time untouched.
qrtStatus qrtCVideoRateCtrl::StartPicture(const qrtEncLayerConfig& cfg, int intra, int uncontrolled,
                                          int forced, int t) {
  qrtCRateCtrlBase::StartPicture(cfg, intra, uncontrolled, forced, t);
  forced_ = forced;
  const int layers = std::clamp(cfg[kQrtTemporalLayerNum], 1, 8);
  if (temporal_period_ != (1 << (layers - 1))) {
    const qrtStatus s = SetTemporalLayers(layers);
    if (qrtFailed(s)) return s;
  }
  if (cfg[kQrtBitrate] != bitrate_) {
    const qrtStatus s = SetBitrate(cfg[kQrtBitrate]);
    if (qrtFailed(s)) return s;
  }
  if (cfg[kQrtRcMode] != mode_) {
    mode_ = cfg[kQrtRcMode];
    ApplyModeSettings();
  }
  if (cfg[kQrtBuStats] != skip_complexity_) {
    skip_complexity_ = cfg[kQrtBuStats];
    for (auto& u : units_) u->SetSkipAware(skip_complexity_ != 0);
  }
  for (auto& u : units_) u->SetIntra(intra);
  // Offsets of 0 give the range 12 to 36. Recomputing it for each picture also undoes the lower
  // minimum that a still picture may set further down.
  qp_limits_[kQrtQpMin] = static_cast<uint8_t>(std::clamp(cfg[kQrtMinQpOffset] + 12, 0, 51));
  qp_limits_[kQrtQpMax] = static_cast<uint8_t>(std::clamp(cfg[kQrtMaxQpOffset] + 36, 0, 51));
  qp_limits_[kQrtQpWidenLow] = qp_limits_[kQrtQpWidenHigh] = 0;
  // Frame-clock times stamp the history too: skipped inputs then count into the allowance.
  stamping_ = cfg[kQrtRcOptionA] != 0 || clock_set_;
  measuring_ = cfg[kQrtRcOptionB] != 0;
  steady_ = cfg[kQrtRcOptionC] != 0;
  frame_->exponent = static_cast<float>(cfg[kQrtRcExponentQ10]) / 1024.0f;
  frame_skip_ = cfg[kQrtFrameSkip] != 0;
  lower_factor_ = cfg[kQrtRcWindowMode];
  if (uncontrolled) return 0;

  uint32_t rate = 0;
  // A measured rate of 0 means too few samples so far; the lower of the configured and actual
  // rates then serves.
  if (!forced && measuring_) rate = MeasureFrameRate();
  if (rate == 0) {
    const float fps = cfg.FrameRate();
    // The bound keeps fps x 1024 within 32 bits: 4.0e6 x 1024 is 4.096e9, just under the limit.
    const uint32_t nominal = fps > 0 && fps < 4.0e6f ? static_cast<uint32_t>(fps * 1024) : 0;
    rate = std::min(nominal, static_cast<uint32_t>(std::max(cfg[kQrtActualFrameRateQ10], 0)));
    if (rate == 0) rate = nominal;
  }
  if (rate != frame_rate_q10_) {
    const int s = SetFrameRate(rate);
    if (qrtFailed(s)) return s;
  }

  for (auto& u : units_) {
    u->SetWidening(0, 0);
  }
  std::fill(slice_qp_sum_.begin(), slice_qp_sum_.end(), 0);
  for (SliceRun& r : runs_) r.mb_count = 0;
  // With several slices, StartSlice allots a share only where the target is 0; without this the
  // previous picture's shares would be reused.
  std::fill(slice_target_.begin(), slice_target_.end(), 0);

  low_complexity_ = 0;
  holds_qp_ = false;
  // The first intra picture has nothing to model from and uses the size table; later ones use the
  // model. Forced and static inter pictures bypass the model and are refined step by step instead.
  if (intra) {
    model_ = intra_count_ > 0 ? 1 : 0;
  } else if (forced || SadIsStatic(picture_sad_)) {
    low_complexity_ = 1;
    model_ = 0;
  } else {
    model_ = 1;
  }
  // Kept through a run of still pictures, so that each one knows whether the one before overshot.
  if (!low_complexity_) overshoot_ = 0;
  // Must precede FrameTarget, which reads the weight at the new position.
  if (!forced) AdvanceWindow(intra, cfg[kQrtFeedbackTemporalId], t);

  if (intra) {
    ++intra_count_;
    intra_budget_ = static_cast<uint8_t>(cfg[kQrtRcLevel] ? cfg[kQrtRcLevel] : 3);
    const int o = cfg[kQrtIdrRestart] == 1 ? 0 : cfg[kQrtRequestBoost];
    qp_limits_[kQrtQpIntraMin] = 24;
    // Intra pictures reach the inter pictures' ceiling plus their offset, as a fixed QP puts
    // them, so that the model can bring one down to its budget.
    qp_limits_[kQrtQpIntraMax] =
        static_cast<uint8_t>(std::clamp(qp_limits_[kQrtQpMax] + cfg[kQrtQpOffset] + o, 0, 51));
    int64_t budget = 0;
    int q = IntraQp(cfg, &budget);
    // Only the table's QP takes the configured offset; the model's already answers to a budget.
    if (!model_) q += cfg[kQrtQpOffset];
    q += o;
    picture_qp_ = ClampQp(qp_override_, q);
    if (!model_) base_qp_ = picture_qp_;
    picture_target_ = remaining_target_ = static_cast<int>(std::min<int64_t>(budget, INT32_MAX));
    for (auto& u : units_) u->SetWidening(0, 3);
  } else {
    const int depth = std::clamp<int>(temporal_depth_, 0, 3);
    int64_t target = FrameTarget(depth, window_pos_ & 7);
    if (cfg[kQrtRcFactorQ10]) {
      const int64_t e = ElapsedBudget(cfg[kQrtRcFactorQ10]);
      if (e >= 1 && e < target) target = e;
    }
    picture_target_ = remaining_target_ = static_cast<int>(std::min<int64_t>(target, INT32_MAX));
    if (low_complexity_) {
      // A still screen's refinement may go down to the lowest QP of camera content.
      int floor = 18;
      if (cfg[kQrtStillRefine]) {
        floor = kQrtStillRefineQp;
        qp_limits_[kQrtQpMin] = std::min<uint8_t>(qp_limits_[kQrtQpMin], kQrtStillRefineQp);
      }
      // Each still picture goes 3 finer until the floor, and repeats the last QP after an
      // overshoot: 30, 27, 24, 21, 18. base_qp_ is not touched, so motion resumes from the level
      // it had before the pause.
      const int q = overshoot_ ? std::max<int>(low_qp_, floor) : std::max<int>(low_qp_ - 3, floor);
      picture_qp_ = low_qp_ = ClampQp(qp_override_, q);
    } else {
      const int lvl = std::clamp(t, 0, 4);
      // A temporal level's first picture has no earlier result of its own to estimate from, so
      // FirstQp is used once per level.
      const bool first = ++model_pictures_[lvl] == 1;
      if (picture_sad_) frame_->AddComplexity(lvl, picture_sad_);
      int outlier = 0;
      const int est = first ? frame_->FirstQp(lvl, temporal_depth_, base_qp_, picture_sad_)
                            : frame_->EstimateQp(lvl, picture_target_, base_qp_, &outlier);
      const int rise = qp_limits_[kQrtQpFrameRise];
      // Lets the QP climb faster when the content has clearly changed. With base 30 and a rise of
      // 3, an estimate of 35 is held to 33 unless it is an outlier, when the ceiling becomes 36;
      // 37 lifts the ceiling in either case. This has to come before ClampQp, which reads the
      // widening.
      if (first || (est > base_qp_ + rise && outlier) || est > base_qp_ + rise + 3) {
        qp_limits_[kQrtQpWidenLow] = 0;
        qp_limits_[kQrtQpWidenHigh] = 3;
        for (auto& u : units_) u->SetWidening(0, 3);
      }
      picture_qp_ = ClampQp(qp_override_, est);
      // Behind the time allowance by half an input or more (a cut's intra picture, a picture the
      // ceiling could not bring down), nothing is refined until the budget is paid back: the
      // picture keeps the last one's QP, and its units and macroblocks keep the picture's
      // (HoldsQp). Otherwise every picture after a cut at a low rate spends its own target
      // again, a little finer each time, and the cut is never paid for; and the QP swings
      // between pictures, each coding again what the one before left coarser.
      holds_qp_ = 2 * bucket_ > static_cast<int64_t>(BitsPerFrame());
      if (holds_qp_) {
        if (picture_qp_ < base_qp_) picture_qp_ = ClampQp(qp_override_, base_qp_);
        for (auto& u : units_)
          u->SetWidening(qp_limits_[kQrtQpBuDeviation], qp_limits_[kQrtQpWidenHigh]);
      }
      frame_->current_step = qrtQstepFromQp(picture_qp_);
    }
  }
  // Stamped last because ElapsedBudget above measures from the previous picture's start; an
  // earlier stamp would leave no elapsed time.
  picture_start_ = Now();
  if (!stream_start_) stream_start_ = picture_start_;
  return 0;
}

// Closes the feedback loop: history, base QP and model, then the bucket, and only then the skip
// advice, which depends on both the history and the bucket.
qrtStatus qrtCVideoRateCtrl::EndPicture(int t, int* frames_to_skip, uint32_t bits) {
  if (frames_to_skip) *frames_to_skip = 0;
  picture_bits_ = bits;
  if (uncontrolled_) return 0;
  if (!forced_) {
    // Under a fifth of the target and a SAD below about one per pixel. Such a picture stays out of
    // the history; otherwise its unspent bits would be carried into the next targets.
    const bool small = bits < static_cast<uint32_t>(std::max(picture_target_, 0)) / 5 &&
                       SadIsStatic(picture_sad_ / 10);
    if (small && steady_) DropNewestFrameTime();
    if (!small && picture_target_ != 0) PushHistory(bits, picture_target_);
  }
  int64_t qp_sum = 0;
  for (int64_t s : slice_qp_sum_) qp_sum += s;
  // The mean QP really used, from the sums that EndSlice collected; 28 stands in when the picture
  // has no macroblocks.
  const int a =
      mb_count_ > 0 ? static_cast<int>(std::clamp<int64_t>(qp_sum / mb_count_, 0, 51)) : 28;
  bool recorded = false;
  if (!model_) {
    if (!low_complexity_)
      base_qp_ = low_qp_ = picture_qp_;
    else
      overshoot_ = static_cast<uint32_t>(std::max(picture_target_, 0)) < bits ? 1 : 0;
  } else if (a < 20 &&
             (picture_target_ == 0 || bits < static_cast<uint32_t>(picture_target_) / 2)) {
    // Very fine quantisation that still used less than half the target, such as 25000 of 60000
    // bits at a mean QP of 18, says little about cost. base_qp_ keeps its value and no coefficient
    // is added.
    if (!intra_) frame_->WithdrawNewest(std::clamp(t, 0, 4));
  } else {
    base_qp_ = low_qp_ = static_cast<uint8_t>(a);
    frame_->picture_bits = static_cast<int>(std::min<uint32_t>(bits, INT32_MAX));
    if (!intra_) frame_->AddCoefficient(std::clamp(t, 0, 4));
    recorded = true;
  }
  if (intra_ && (!model_ || recorded)) frame_->FoldIntra();
  FillBucket(bits);
  if (frames_to_skip) *frames_to_skip = frame_skip_ ? FramesToSkip() : 0;
  average_qp_ = static_cast<uint8_t>(a);
  return 0;
}

// With one slice index, each slice gets its share of what is left over the macroblocks left: 60000
// bits and a slice of 1200 from macroblock 1200 of 3600 gives 60000 x 1200 / 2400 = 30000. Once
// overspent, a modelled picture still grants half the plain share. With several indices, each
// takes a fixed share of the picture's target.
void qrtCVideoRateCtrl::StartSlice(int type, int i, int f, int l, const qrtCEncBitstream& bs) {
  qrtCRateCtrlBase::StartSlice(type, i, f, l, bs);
  if (!HasSlice(i) || uncontrolled_ || static_cast<size_t>(i) >= units_.size()) return;
  const int n = std::max(l - f + 1, 0);
  slice_mbs_[i] = n;
  // Targets x macroblocks in 64 bits: a 2 Mbit budget times 3600 macroblocks wraps 32.
  if (slice_count_ < 2) {
    int64_t target = 0;
    if (remaining_target_ >= 0 && mb_count_ - f > 0)
      target = int64_t{remaining_target_} * n / (mb_count_ - f);
    else if (remaining_target_ < 0 && !low_complexity_ && mb_count_ > 0)
      target = int64_t{picture_target_} * n / mb_count_ / 2;
    slice_target_[i] = runs_[i].remaining =
        static_cast<int>(std::clamp<int64_t>(target, 0, INT32_MAX));
  } else if (slice_target_[i] == 0 && mb_count_ > 0) {
    const int64_t target = int64_t{std::max(picture_target_, 0)} * n / mb_count_;
    slice_target_[i] = runs_[i].remaining = static_cast<int>(std::min<int64_t>(target, INT32_MAX));
  }
  if (model_) {
    qrtCBuQpCalc& u = *units_[i];
    u.StartSlice(slice_target_[i], picture_qp_);
    u.ComputeComplexities(f, l, stats_, static_map_);
  }
}

void qrtCVideoRateCtrl::StartMb(int i, int m, uint8_t* qp, const qrtCEncBitstream& bs) {
  if (HasSlice(i)) marks_[i].mb_start = static_cast<int32_t>(BitPosition(bs));
  int q = picture_qp_;
  const bool controlled = !uncontrolled_ && HasSlice(i) && static_cast<size_t>(i) < units_.size();
  // A still picture has no units to steer it, so when its slice budget is spent the rest is coded
  // 9 coarser, and at least at 18: 24 becomes 33, and 5 becomes 18, before clamping.
  if (controlled && low_complexity_ && runs_[i].remaining < 1)
    q = ClampQp(qp_override_, picture_qp_ <= 9 ? 18 : picture_qp_ + 9);
  else if (controlled && model_)
    q = units_[i]->UnitQp(m);
  if (qp) *qp = static_cast<uint8_t>(q);
}

void qrtCVideoRateCtrl::EndMb(int i, int m, int qp, const qrtCEncBitstream& bs) {
  qrtCRateCtrlBase::EndMb(i, m, qp, bs);
  if (uncontrolled_ || !HasSlice(i) || static_cast<size_t>(i) >= units_.size()) return;
  // Counted down even without a model, since StartMb watches it to coarsen still pictures.
  runs_[i].remaining -= marks_[i].mb_bits;
  if (model_) units_[i]->RecordMb(marks_[i].mb_bits, qp);
  ++runs_[i].mb_count;
}

void qrtCVideoRateCtrl::EndSlice(int type, int i, const qrtCEncBitstream& bs) {
  qrtCRateCtrlBase::EndSlice(type, i, bs);
  if (uncontrolled_ || !HasSlice(i) || static_cast<size_t>(i) >= units_.size()) return;
  // Lets the next slice of the same picture share only what is left; slices with their own index
  // keep fixed shares.
  if (slice_count_ == 1) remaining_target_ -= marks_[i].slice_bits;
  const int unit_sum = units_[i]->qp_sum();
  if (model_ && unit_sum != 0)
    slice_qp_sum_[i] += unit_sum;
  else if (model_)
    slice_qp_sum_[i] += runs_[i].mb_count * picture_qp_;
  else
    slice_qp_sum_[i] = runs_[i].mb_count * picture_qp_;
  if (type == 2)
    frame_->AddIntraSlice(static_cast<int>(runs_[i].mb_count), i,
                          static_cast<uint64_t>(slice_qp_sum_[i]), marks_[i].slice_bits);
}

// ---- rate history, frame targets, frame skipping ----

int64_t qrtCVideoRateCtrl::FrameTarget(int d, int p) const {
  // Spreads eight frames' budget plus the history's unspent bits by weight. With 100000 bits a
  // frame, depth 1, position 0 and no carry: 800000 x 600 / 4000 = 120000. An earlier overspend of
  // 300000 lowers that to 75000.
  d = std::clamp(d, 0, 3);
  p = std::clamp(p, 0, 7);
  int64_t w_sum = 0;
  for (int w : kWeights[d]) w_sum += w;
  const int64_t w = kWeights[d][p];
  int64_t carry = 0;
  for (const HistoryEntry& e : history_) carry += e.target - e.bits;
  const int64_t bpf = static_cast<int64_t>(BitsPerFrame());
  const int64_t h = (8 * bpf + carry) * w / w_sum;
  const int64_t o = int64_t{temporal_period_} * w * bpf / 1000;
  // The bounds follow the share without carry: for 120000 they are 40000 x lower_factor_ and
  // 180000, so old debts or savings cannot starve or flood one picture. A factor of 0 removes the
  // floor.
  const int64_t lower = (o / 3) * lower_factor_;
  const int64_t upper = o * 3 / 2;
  const int64_t t = h < lower ? lower : (h > upper ? upper : h);
  // Never 0, because EndPicture reads a zero target as none.
  return std::max<int64_t>(t, 1);
}

// Bits the bitrate allows for the time since the last controlled picture started, scaled by factor
// / 1024: 50000 us at 2000000 bit/s with 1024 gives 100000. Returns 0 before the first start or if
// the clock has not advanced.
int64_t qrtCVideoRateCtrl::ElapsedBudget(int factor_q10) const {
  if (picture_start_ == 0) return 0;
  const int64_t now = Now();
  if (now <= picture_start_) return 0;
  return factor_q10 * ((now - picture_start_) * int64_t{bitrate_} / 1000000) >> 10;
}

uint32_t qrtCVideoRateCtrl::MeasureFrameRate() {
  const int64_t now = Now();
  auto rate = [this]() -> double {
    const size_t n = frame_times_.size();
    int64_t a = 0;
    // Each older interval counts 0.85 times the next newer one, and the divisor is the sum of
    // those weights. Two intervals of 40000 give 74000 / 1.85, about 40000 us or 25 fps. At least
    // two times are needed, or the divisor is 0.
    for (size_t i = 1; i < n; ++i) a = a * 85 / 100 + (frame_times_[i] - frame_times_[i - 1]);
    const int64_t mean =
        static_cast<int64_t>(static_cast<double>(a) / ((1 - std::pow(0.85, double(n - 1))) / 0.15));
    return mean ? 1000000.0 / static_cast<double>(mean) : 0.0;
  };
  // A clock that stood still or went back restarts the measurement, so the stored times keep
  // rising.
  if (frame_times_.empty() || frame_times_.back() >= now) {
    frame_times_.clear();
    frame_times_.push_back(now);
    return 0;
  }
  frame_times_.erase(std::remove_if(frame_times_.begin(), frame_times_.end(),
                                    [&](int64_t x) { return now - x > 2000000; }),
                     frame_times_.end());
  if (!steady_ && frame_times_.size() >= 2) {
    const int64_t r = static_cast<int64_t>(rate() * 1024);
    // A gap of two mean intervals or more (66666 us at 30 fps) is a pause, not a slower rate, so
    // measuring starts afresh.
    if (r != 0 && now - frame_times_.back() >= 2048000000 / r) frame_times_.clear();
  }
  frame_times_.push_back(now);
  if (frame_times_.size() < 2) return 0;
  // Unless steady_ is set, the rate is trusted only after half a second or five times; until then
  // StartPicture uses the configured one.
  if (!steady_ && now - frame_times_.front() < 500000 && frame_times_.size() < 5) return 0;
  return static_cast<uint32_t>(rate() * 1024);
}

// The skips that EndPicture asks for are the rate control's own: their inputs count as frames
// of the measured rate. Otherwise each coded picture would take the time of the inputs skipped
// before it, code the motion of all of them at that budget and make the next skip as likely
// (a page scrolling 7 rows a picture settled at one input coded in three).
void qrtCVideoRateCtrl::NoteSkippedInput() {
  if (!measuring_) return;
  const int64_t now = Now();
  // Adds only to a list MeasureFrameRate has begun, and only later times, so intervals stay
  // positive.
  if (!frame_times_.empty() && frame_times_.back() < now) frame_times_.push_back(now);
}

void qrtCVideoRateCtrl::DropNewestFrameTime() {
  if (!frame_times_.empty()) frame_times_.pop_back();
}

void qrtCVideoRateCtrl::PushHistory(int64_t bits, int64_t target) {
  const int64_t now = Now();
  history_.push_back({stamping_ ? now : 0, bits, target, bitrate_});
  for (auto it = history_.begin(); it != history_.end();) {
    // Entries without a time never age and leave only by count, oldest first. A time in the future
    // means the clock went back.
    const bool stale = it->time != 0 && (now - it->time > history_window_ || it->time > now);
    if (history_.size() > window_length_ || stale)
      it = history_.erase(it);
    else
      ++it;
  }
}

// Tracks the bits spent beyond what the elapsed time allowed. At 1000000 bit/s with pictures 100
// ms apart, 250000 bits leave 150000 in the bucket and a following 20000 bring it to 70000. It
// never goes below 0, so quiet periods earn no credit. The first picture is allowed one frame's
// budget.
void qrtCVideoRateCtrl::FillBucket(int64_t bits) {
  if (!stamping_) return;
  const int64_t now = Now();
  int64_t allowed = static_cast<int64_t>(BitsPerFrame());
  if (bucket_time_ != 0 && now >= bucket_time_)
    allowed = (now - bucket_time_) * int64_t{std::max(bitrate_, 0)} / 1000000;
  else if (bucket_time_ != 0)
    bucket_ = 0;  // the clock went back
  bucket_ = std::max<int64_t>(0, bucket_ + bits - allowed);
  bucket_time_ = now;
}

// Takes the larger of two answers, one from the bucket and one from the history, each at most 2.
int qrtCVideoRateCtrl::FramesToSkip() const {
  const int64_t bpf = static_cast<int64_t>(BitsPerFrame());
  // Half a second of overshoot kept up past the history window: drop frames until it drains.
  // A still picture (one that changed next to nothing) pays back every whole input's worth
  // first: what it refines can wait for the budget that the inputs dropped meanwhile leave. The
  // stream's first second, whose first picture starts it at whatever cost, is paid as before.
  const int64_t half = int64_t{std::max(bitrate_, 0)} / 2;
  int long_run = 0;
  if (bpf > 0 && low_complexity_ && !forced_ && Now() - stream_start_ >= 1000000)
    long_run = static_cast<int>(std::min<int64_t>(2, bucket_ / bpf));
  else if (bpf > 0 && bucket_ > half)
    long_run = static_cast<int>(std::min<int64_t>(2, (bucket_ - half) / bpf + 1));
  if (history_.size() < 2) return long_run;
  int64_t produced = 0, allowed = 0;
  // Starts at the second entry, because an entry's allowance is the time since the one before it.
  // Entries without times use their targets instead.
  for (size_t i = 1; i < history_.size(); ++i) {
    produced += history_[i].bits;
    allowed += history_[i].time != 0
                   ? (history_[i].time - history_[i - 1].time) * history_[i].rate / 1000000
                   : history_[i].target;
  }
  const int64_t excess = produced - allowed;
  // Up to two frames of excess is tolerated. Beyond that about half of it is skipped: with 100000
  // bits a frame, 250000 gives (2 + 1) / 2 = 1 and 300000 gives 2. The zero test here guards the
  // division below.
  if (excess <= 2 * bpf || bpf == 0) return long_run;
  return std::max(long_run, static_cast<int>(std::min<int64_t>(2, (excess / bpf + 1) / 2)));
}

}  // namespace ns_avc
