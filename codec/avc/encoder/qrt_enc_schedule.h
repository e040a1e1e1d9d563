#pragma once
// Picture scheduling and receiver feedback: for every input picture and spatial layer, whether
// the layer codes it, the picture kind, the temporal id and the per-picture switches the core
// reads from the layer configuration. Feedback (received pictures, used intra pictures, key and
// refresh requests) and the clock feed the decisions.
//
// Times are microseconds of a monotonic millisecond tick, or frame counts with the frame clock
// (layer value kQrtFrameClock). Each spatial layer keeps its own state, the random-access kind
// included, so the layers of a multi-spatial picture may run their steps on different threads
// as long as each thread touches only its own layer.

#include <cstdint>

#include "codec/avc/encoder/qrt_enc_change_regions.h"
#include "codec/avc/encoder/qrt_enc_params.h"
#include "codec/avc/encoder/qrt_encode_config.h"
#include "codec/base/qrt_status.h"
#include "codec/vpp/util/qrt_time.h"

namespace ns_avc {

// Temporal id of each position of the period 2^(T-1), for T = 1..5 temporal layers.
int qrtTemporalIdAt(int temporal_layers, int position);

class qrtCEncScheduler {
 public:
  using NowFn = ns_util::qrtCTimer::NowFn;
  explicit qrtCEncScheduler(qrtCEncodeConfig* cfg,
                            NowFn now = &ns_util::qrtCTimer::TickMicroseconds);
  virtual ~qrtCEncScheduler() = default;
  qrtCEncScheduler(const qrtCEncScheduler&) = delete;
  qrtCEncScheduler& operator=(const qrtCEncScheduler&) = delete;

  // Feedback and requests (SetParameter types 2, 4, 8, 16).
  qrtStatus OnReceivedPicture(const qrtEncReceivedFeedback& fb);
  qrtStatus OnUsedIntraPicture(const qrtEncUsedIPicFeedback& fb);
  qrtStatus OnKeyRequest(const qrtEncKeyRequest& req);
  qrtStatus RequestRefresh(int layer);

  // Per-picture steps, in the session's order. n = pictures since the layer's last IDR.
  bool ShouldSkipInput();  // multi-spatial session, once per input
  bool ShouldSkip(int a);
  void UpdateRandomAccess(int a);
  void DecideLongTermRefresh(int a, int n);
  void UpdateSteadyPhase(int a, int n);
  uint8_t DecidePictureKind(int a, int n);
  void MarkRandomAccess(int a, uint8_t kind);
  // position: the session's per-layer position in the temporal period (advanced here).
  int DecideTemporalId(int a, uint8_t kind, uint8_t* position);
  // content: what the preprocessing's content detection left for the top layer (may be null).
  void PrepareLayerValues(int a, uint8_t kind, int temporal_id, qrtEncContentInfo* content);
  // static_mbs: the core's static macroblock count of the picture (macroblock pacing).
  void AfterPicture(int a, uint8_t kind, uint16_t pic_id, int temporal_id, int static_mbs);
  void ResetPictureFlags(int a);
  // After each Encode (screen usages): true when every layer went a second (or nFrameRate
  // inputs with the frame clock) without a base-layer picture; the wrapper then requests a
  // refresh on every layer.
  bool ScreenRefreshDue();

  // Frames the rate control asked to skip after the layer's last picture.
  void SetSkipCounter(int a, int frames) { rt_[a].skip_counter = frames; }
  // The last ShouldSkip(a) skipped only because the rate control asked for it.
  bool SkippedForRate(int a) const { return rt_[a].rate_skip; }
  // Screen usages: while the session refines a still picture, inputs without changes are coded
  // as any other (paced and dropped for rate alike).
  void SetRefining(int a, bool on) { rt_[a].refining = on; }

  bool LongTermRefreshDue(int a) const { return rt_[a].lt_refresh_due; }
  bool KeyRequested(int a) const { return rt_[a].key_request; }
  bool FeedbackMatched(int a) const { return rt_[a].feedback_matched; }
  bool RefreshRequested(int a) const { return rt_[a].refresh_request; }
  int RandomAccessKind(int a) const { return rt_[a].ra_kind; }
  int32_t LastPicId(int a) const { return rt_[a].last_pic_id; }
  int32_t LastBasePicId(int a) const { return rt_[a].last_base_pic_id; }

 private:
  struct Window {
    bool open = false;
    int64_t start = 0;
    int counter = 0;
  };
  struct LayerRuntime {
    bool feedback_matched = false, key_request = false, refresh_request = false;
    bool lt_refresh_due = false;
    int32_t last_pic_id = -1, last_base_pic_id = -1;
    int last_temporal_id = 0;
    Window frames;  // frame pacing
    bool behind = false;
    bool coded_once = false;  // macroblock pacing
    int64_t last_coded = 0;
    int static_mbs = 0;
    bool ra_point = false;  // random access
    int64_t ra_time = 0;
    int64_t ra_frames = 0;
    int ra_kind = 0;
    Window temporal[kQrtEncMaxTemporalLayers];
    bool base_time_set = false;
    int64_t base_time = 0;
    int base_counter = 0;
    int refresh_counter = 0;
    bool refresh_time_set = false;
    int64_t refresh_time = 0;
    int skip_counter = 0;
    bool rate_skip = false;
    bool refining = false;
    qrtEncRect whole{};
    qrtEncChangeRegions whole_regions{};
  };

  bool Screen() const;
  bool FrameClock() const;
  int Mode() const;
  bool LayerInRange(int a) const;
  int32_t Unwrap(int a, uint16_t id) const;
  float LayerRate(int a) const;
  float InputRate() const;
  bool FramePacingSkips(int a);
  bool MacroblockPacingSkips(int a) const;
  void FrameRateCatchUp(int a);
  bool TemporalDue(int a, int j, int top);
  void CountTemporal(int a, int from, int to);
  void ConsumeTimingResets(int a);

  qrtCEncodeConfig* cfg_;
  NowFn now_;
  LayerRuntime rt_[kQrtEncMaxSpatialLayers];
};

}  // namespace ns_avc
