/*
 * Decides, for each spatial layer, whether an input is coded and, if so, with which picture kind,
 * temporal id and per-picture values. Feedback and requests only raise flags in the layer's
 * runtime state; the skip checks and kind decisions read them, and ResetPictureFlags drops them.
 * The decisions build on each other: UpdateRandomAccess sets ra_kind, DecideLongTermRefresh reads
 * it, UpdateSteadyPhase and DecidePictureKind read both results, and MarkRandomAccess must run
 * before DecideTemporalId. AfterPicture then records the coded picture as the base for id
 * unwrapping, random access intervals and macroblock pacing.
 */
#include "codec/avc/encoder/qrt_enc_schedule.h"

#include <algorithm>

#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/avc/encoder/qrt_enc_reflist.h"
#include "codec/avc/encoder/qrt_yuv_picture.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {

namespace {

// Row t - 1 holds one period, 2^(t - 1) entries, for t temporal layers; the rest of the row is
// zero fill and is not reached. Three layers repeat 0, 2, 1, 2. More than five layers would need
// another row and a wider table.
constexpr uint8_t kPattern[5][16] = {
    {0},
    {0, 1},
    {0, 2, 1, 2},
    {0, 3, 2, 3, 1, 3, 2, 3},
    {0, 4, 3, 4, 2, 4, 3, 4, 1, 4, 3, 4, 2, 4, 3, 4},
};
constexpr int64_t kSecond = 1000000;
constexpr int kWindowFrames = 60;  // a pacing window restarts after this many frames

int ClampLayers(int t) { return std::clamp(t, 1, kQrtEncMaxTemporalLayers); }

// rate x elapsed / 1 s, the frames a window of `elapsed` microseconds holds at `rate`.
double FramesIn(float rate, int64_t elapsed) {
  // 30 frames per second over 500000 microseconds give 15.0; the fraction is kept, so callers can
  // compare it with a whole frame count without rounding early.
  return static_cast<double>(rate) * static_cast<double>(elapsed) / kSecond;
}

}  // namespace

int qrtTemporalIdAt(int temporal_layers, int position) {
  const int t = ClampLayers(temporal_layers);
  const int period = 1 << (t - 1);
  // The second modulo brings negative positions into range: with period 4, position -1 gives -1,
  // then 3, then entry 3.
  return kPattern[t - 1][((position % period) + period) % period];
}

qrtCEncScheduler::qrtCEncScheduler(qrtCEncodeConfig* cfg, NowFn now) : cfg_(cfg), now_(now) {}

bool qrtCEncScheduler::Screen() const { return qrtIsScreenUsage(cfg_->Usage()); }
bool qrtCEncScheduler::FrameClock() const { return cfg_->Layer(0)[kQrtFrameClock] != 0; }
int qrtCEncScheduler::Mode() const { return cfg_->ConnectMode(); }
bool qrtCEncScheduler::LayerInRange(int a) const {
  const unsigned u = cfg_->Usage();
  return a >= 0 && u < kQrtEncUsageCount && a < kQrtUsageMaxSpatialLayers[u];
}
float qrtCEncScheduler::LayerRate(int a) const { return cfg_->Sequence().layers[a].nFrameRate; }
float qrtCEncScheduler::InputRate() const { return cfg_->Sequence().input_rate; }

// A 16-bit id newer than the layer's last coded one lies a wrap back.
int32_t qrtCEncScheduler::Unwrap(int a, uint16_t id) const {
  // With 5 as the last coded id, 3 stays 3 while 65530 becomes -6, so plain integer comparison
  // orders ids by age across the wrap.
  return id > rt_[a].last_pic_id ? int32_t{id} - 65536 : int32_t{id};
}

qrtStatus qrtCEncScheduler::OnReceivedPicture(const qrtEncReceivedFeedback& fb) {
  namespace st = ns_status;
  const int a = fb.nDependencyId;
  if (!LayerInRange(a)) return st::kSchedReceivedLayer;
  if (Mode() == 1) return st::kSchedReceivedMode1;
  if (fb.nTemporalId < 0 || fb.nTemporalId >= kQrtUsageMaxTemporalLayers[cfg_->Usage()])
    return st::kSchedReceivedTemporal;
  qrtEncLayerConfig& c = cfg_->Layer(a);
  LayerRuntime& r = rt_[a];
  // Without reference control mode 1 the history is not searched, and the feedback is answered
  // with a key picture.
  if (c[kQrtRefCtrlMode] != 1) {
    r.key_request = true;
    return 0;
  }
  const int t = fb.nTemporalId;
  // Stored plus one so that 0, the value ResetPictureFlags leaves, means no feedback;
  // DecideTemporalId subtracts the one again.
  c[kQrtFeedbackTemporalId] = t + 1;
  c[kQrtLastReceivedPicId] = fb.nLastReceivedPicId;
  const int32_t received = Unwrap(a, fb.nLastReceivedPicId);
  int choice = -1;
  int32_t choice_id = 0;
  const int n = std::clamp(c[kQrtRefHistoryNum], 0, kQrtRefHistoryEntries);
  for (int i = 0; c.pRefHistory && i < n; ++i) {
    const qrtEncRefHistory& e = c.pRefHistory[i];
    if (e.temporal_id > t) continue;
    const int32_t id = Unwrap(a, e.pic_id);
    // Among unprotected entries of layer t itself, only ids up to the received one count and the
    // newest wins: with 20 received and entries 18, 22, 19, index 2 is chosen. An entry of a lower
    // layer, or a protected one, replaces the choice whatever its id.
    if (e.temporal_id < t || e.protected_ref ||
        (id <= received && (choice < 0 || id > choice_id))) {
      choice = i;
      choice_id = id;
    }
  }
  if (choice >= 0) {
    c[kQrtFeedbackRefIdx] = choice;
    r.feedback_matched = true;
  } else {
    // Nothing in the history is usable as a reference, so prediction has to restart.
    r.key_request = true;
  }
  return 0;
}

qrtStatus qrtCEncScheduler::OnUsedIntraPicture(const qrtEncUsedIPicFeedback& fb) {
  namespace st = ns_status;
  const int a = fb.nDependencyId;
  if (!LayerInRange(a)) return st::kSchedUsedIntraLayer;
  if (Mode() == 1) return st::kSchedUsedIntraMode1;
  LayerRuntime& r = rt_[a];
  // Outside screen usage the history is not consulted and a key picture is requested at once.
  if (!Screen()) {
    r.key_request = true;
    return 0;
  }
  qrtEncLayerConfig& c = cfg_->Layer(a);
  c[kQrtUsedIPicValid] = 1;
  c[kQrtUsedIPicId] = fb.nUsedIPicId;
  const int32_t wanted = Unwrap(a, fb.nUsedIPicId);
  const int n = std::clamp(c[kQrtRefHistoryNum], 0, kQrtRefHistoryEntries);
  for (int i = 0; c.pRefHistory && i < n; ++i) {
    const qrtEncRefHistory& e = c.pRefHistory[i];
    // Only an exact id match in the base layer will do; unlike in OnReceivedPicture, an older
    // entry is no substitute, and a miss ends in a key request.
    if (e.temporal_id == 0 && Unwrap(a, e.pic_id) == wanted) {
      c[kQrtFeedbackRefIdx] = i;
      r.feedback_matched = true;
      return 0;
    }
  }
  r.key_request = true;
  return 0;
}

qrtStatus qrtCEncScheduler::OnKeyRequest(const qrtEncKeyRequest& req) {
  const int a = req.nDependencyId;
  if (!LayerInRange(a)) return ns_status::kSchedKeyLayer;
  rt_[a].key_request = true;
  // The source learns which of its pictures the encoder restarts at.
  if (qrtTrcExport* s = cfg_->Source()) s->reference_id = s->picture_id;
  // The request number is limited to 0..3, so the boost is one of 0, 2, 4 or 6; a request number
  // of 5 gives 6.
  if (Mode() == 0 && (cfg_->ConnectFlags() & kQrtConnectFlagBoost))
    cfg_->Layer(a)[kQrtRequestBoost] = 2 * std::clamp(req.nRequestNumber, 0, 3);
  return 0;
}

qrtStatus qrtCEncScheduler::RequestRefresh(int a) {
  if (!LayerInRange(a)) return ns_status::kSchedRefreshLayer;
  rt_[a].refresh_request = true;
  return 0;
}

// A new frame rate or temporal structure restarts the layer's windows.
void qrtCEncScheduler::ConsumeTimingResets(int a) {
  // The flags are cleared as they are consumed, so when ShouldSkipInput and ShouldSkip both come
  // here for one input, the second call does not wipe the window the first one has just started.
  qrtEncLayerState& ls = cfg_->LayerState(a);
  LayerRuntime& r = rt_[a];
  if (ls.timing_reset) {
    r.frames = Window{};
    ls.timing_reset = false;
  }
  for (int j = 0; j < kQrtEncMaxTemporalLayers; ++j)
    if (ls.temporal_timing_reset[j]) {
      r.temporal[j] = Window{};
      ls.temporal_timing_reset[j] = false;
    }
}

bool qrtCEncScheduler::FramePacingSkips(int a) {
  LayerRuntime& r = rt_[a];
  Window& w = r.frames;
  r.behind = false;
  const float rate = LayerRate(a);
  bool code;
  // Codes one input in n: 30 against 10 gives n = 3, and the counter runs 0 (coded), 1, 2, 3
  // (coded). The ratio is truncated, so 30 against 20 gives 1 and each input passes.
  if (FrameClock()) {
    // An int: a byte gave 44 for 30 / 0.1.
    const int n = std::max(1, static_cast<int>(InputRate() / rate));
    code = w.counter % n == 0;
    if (code) w.counter = 0;
    ++w.counter;
    return !code;
  }
  const int64_t now = now_();
  // The first picture, or a clock that has stepped back, opens a window and is itself coded as
  // frame 1.
  if (!w.open || now < w.start) {
    w.open = true;
    w.start = now;
    w.counter = 1;
    code = true;
  } else {
    // The counter holds the frames already coded in this window. At 10 frames per second, after
    // the first picture, inputs at 33 and 66 ms hold 0.33 and 0.66 frames and are skipped; at 100
    // ms the value reaches 1 and the input is coded.
    code = FramesIn(rate, now - w.start) >= w.counter;
    if (code) ++w.counter;
  }
  // A full window starts again at the picture that closed it, so the rhythm holds.
  if (w.counter > kWindowFrames) {
    w.start = now;
    w.counter = 1;
  }
  return !code;
}

// Closes the window of an idle screen layer that has fallen behind its rate. Otherwise, after 5 s
// without changes at 10 frames per second, the counter would lag by some 49 frames and that many
// pictures would pass unpaced. Setting behind keeps ShouldSkip from repeating the check until
// FramePacingSkips clears it.
void qrtCEncScheduler::FrameRateCatchUp(int a) {
  LayerRuntime& r = rt_[a];
  if (FrameClock() || !r.frames.open) return;
  if (FramesIn(LayerRate(a), now_() - r.frames.start) > r.frames.counter) {
    r.frames.open = false;
    r.behind = true;
  }
}

bool qrtCEncScheduler::MacroblockPacingSkips(int a) const {
  const qrtEncLayerParam& l = cfg_->Sequence().layers[a];
  const LayerRuntime& r = rt_[a];
  // Before the first recorded picture there is neither a time nor a static count to pace from, and
  // a zero rate could not be divided by.
  if (!r.coded_once || l.nCodedMbRate == 0 || l.nStaticMbRate == 0) return false;
  const double d = static_cast<double>(l.stSize.nWidth / 16) * (l.stSize.nHeight / 16);
  if (d <= 0) return false;
  const double s = std::clamp(static_cast<double>(r.static_mbs), 0.0, d);
  // Averages the time per macroblock, not the rates, weighted by the share of static ones. For
  // 1280x720, 3600 macroblocks, half static, with rates 108000 coded and 216000 static, the mix is
  // about 144000 per second, so the next picture must wait about 25 ms.
  const double per_mb = ((d - s) / d) / l.nCodedMbRate + (s / d) / l.nStaticMbRate;
  const int64_t rate = static_cast<int64_t>(1.0 / per_mb);
  // A mix slower than one macroblock per second truncates to 0; returning here also avoids the
  // division below.
  if (rate <= 0) return true;
  return static_cast<double>(now_() - r.last_coded) <= d / static_cast<double>(rate) * kSecond;
}

bool qrtCEncScheduler::ShouldSkipInput() {
  if (Mode() == 1) return false;
  const int layers = cfg_->LayerCount();
  if (layers <= 0) return false;
  bool skip;
  if (!Screen()) {
    // The fastest layer decides for the whole input: if it has no use for the picture, slower
    // layers have none either. With the frame clock, the other layers' counters still advance on a
    // skipped input, because their own pacing counts inputs.
    const int f = std::clamp(cfg_->FastestLayer(), 0, layers - 1);
    ConsumeTimingResets(f);
    skip =
        cfg_->Sequence().layers[f].nStaticMbRate ? MacroblockPacingSkips(f) : FramePacingSkips(f);
    if (skip && FrameClock())
      for (int a = 0; a < layers; ++a)
        if (a != f) ++rt_[a].frames.counter;
  } else {
    bool pending = false;
    for (int a = 0; a < layers; ++a)
      pending = pending || rt_[a].key_request || rt_[a].feedback_matched ||
                rt_[a].refresh_request || rt_[a].refining;
    const int slow = std::clamp(cfg_->SlowestLayer(), 0, layers - 1);
    // Screen input is dropped when nothing waits: no request, matched feedback or refinement in
    // any layer, and no region update in the slowest one.
    skip = !pending && !cfg_->LayerState(slow).region_update;
  }
  // The flag carries the decision to ShouldSkip, which then drops this input for each layer.
  if (skip)
    for (int a = 0; a < layers; ++a) cfg_->LayerState(a).skip = true;
  return skip;
}

bool qrtCEncScheduler::ShouldSkip(int a) {
  if (Mode() == 1) return false;
  ConsumeTimingResets(a);
  LayerRuntime& r = rt_[a];
  r.rate_skip = false;
  const qrtEncLayerState& ls = cfg_->LayerState(a);
  const qrtEncLayerParam& l = cfg_->Sequence().layers[a];
  const bool faster_input = InputRate() > LayerRate(a);
  if (Screen()) {
    const bool pending =
        r.key_request || r.feedback_matched || r.refresh_request || ls.region_update || r.refining;
    if (ls.skip || !pending) {
      // An idle layer does not reach FramePacingSkips, so its window is checked here instead.
      if (faster_input && !ls.region_update && !r.behind) FrameRateCatchUp(a);
      return true;
    }
    if (l.nStaticMbRate && MacroblockPacingSkips(a)) return true;
    if (faster_input && FramePacingSkips(a)) return true;
  } else {
    if (ls.skip) return true;
    if (l.nStaticMbRate && MacroblockPacingSkips(a)) return true;
    // In mode 3 the fastest layer is paced by ShouldSkipInput on the same window; a second call
    // for one input would advance the counter again.
    const bool paced = !(Mode() == 3 && a == cfg_->FastestLayer());
    if (paced && FramePacingSkips(a)) return true;
  }
  // Reached only by pictures that pacing would let through, so pictures dropped for other reasons
  // do not use up the count; rate_skip tells the two apart.
  if (r.skip_counter > 0) {
    --r.skip_counter;
    r.rate_skip = true;
    return true;
  }
  return false;
}

void qrtCEncScheduler::UpdateRandomAccess(int a) {
  LayerRuntime& r = rt_[a];
  const qrtEncLayerConfig& c = cfg_->Layer(a);
  r.ra_kind = 0;
  if (!c[kQrtRandomAccess]) return;
  const qrtEncRandomAccessCtrl& ra = cfg_->Sequence().layers[a].stRandomAccessCtrl;
  const bool frames = FrameClock() || Mode() == 1;
  bool due;
  if (frames) {
    // The interval is in seconds: 2 at 30 frames per second makes 60 pictures. AfterPicture sets
    // ra_frames to 1 at a random access point, so the 60th picture after it sees 60 and is due.
    const double limit = static_cast<double>(ra.nInterval) * LayerRate(a);
    due = !r.ra_point || static_cast<double>(r.ra_frames) >= limit;
    ++r.ra_frames;
  } else {
    due = !r.ra_point || (now_() - r.ra_time) / kSecond >= ra.nInterval;
  }
  // Kind 1 forces an IDR picture in DecidePictureKind; kind 2 does not, but still puts the picture
  // in temporal layer 0.
  if (due) r.ra_kind = ra.nKind == 1 ? 2 : 1;
  if (r.ra_kind == 1)
    if (qrtTrcExport* s = cfg_->Source()) s->reference_id = s->picture_id;
}

void qrtCEncScheduler::DecideLongTermRefresh(int a, int n) {
  LayerRuntime& r = rt_[a];
  r.lt_refresh_due = false;
  if (n == 0) return;
  if (cfg_->Usage() >= 2 && cfg_->LayerState(a).region_update) return;
  // A restart of any sort outranks the refresh, which also needs the previous coded picture to be
  // of temporal layer 0.
  r.lt_refresh_due = r.refresh_request && !r.key_request && !r.feedback_matched &&
                     r.last_temporal_id == 0 && r.ra_kind == 0;
}

void qrtCEncScheduler::UpdateSteadyPhase(int a, int n) {
  qrtEncLayerConfig& c = cfg_->Layer(a);
  const LayerRuntime& r = rt_[a];
  c[kQrtSteadyPhase] = c[kQrtSteadyPhaseEnable] && n >= 1 && n >= c[kQrtStartPhaseFrames] &&
                       r.ra_kind != 1 && !r.key_request && !r.lt_refresh_due &&
                       !cfg_->LayerState(a).size_changed;
}

uint8_t qrtCEncScheduler::DecidePictureKind(int a, int n) {
  qrtEncLayerConfig& c = cfg_->Layer(a);
  const LayerRuntime& r = rt_[a];
  const bool size_changed = cfg_->LayerState(a).size_changed;
  bool idr = n == 0 || r.ra_kind == 1 || r.key_request || size_changed;
  // For screen usage kQrtForceIdr does not cause an IDR picture by itself; it only marks the
  // restart below when another reason has produced one.
  if (!Screen()) idr = idr || c[kQrtForceIdr];
  uint8_t kind = idr ? kQrtPicIdr : kQrtPicP;
  if (kind == kQrtPicIdr)
    c[kQrtIdrRestart] = n == 0 || c[kQrtForceIdr] || size_changed || cfg_->SourceAttached();
  else if (r.lt_refresh_due)
    kind = kQrtPicLongTermRefresh;
  c[kQrtContentKind] = cfg_->Preproc()[kQrtPpContentKind];
  return kind;
}

void qrtCEncScheduler::MarkRandomAccess(int a, uint8_t kind) {
  // An IDR picture from a key request or size change has no ra_kind of its own yet; without this
  // DecideTemporalId could place it above layer 0.
  if (kind == kQrtPicIdr) rt_[a].ra_kind = 1;
  cfg_->Layer(a)[kQrtRandomAccessKind] = rt_[a].ra_kind;
}

// Counts a frame on the windows of temporal layers from..to (inclusive).
void qrtCEncScheduler::CountTemporal(int a, int from, int to) {
  // Window j counts pictures of layers 0 to j, so a picture of layer 0 out of three counts on
  // windows 0 and 1. The top layer takes whatever is left and is not tested against a window.
  for (int j = std::max(0, from); j <= to && j < kQrtEncMaxTemporalLayers; ++j) {
    Window& w = rt_[a].temporal[j];
    if (++w.counter > kWindowFrames) {
      w.start = now_();
      w.counter = 1;
    }
  }
}

bool qrtCEncScheduler::TemporalDue(int a, int j, int top) {
  Window& w = rt_[a].temporal[j];
  const int64_t now = now_();
  if (!w.open || now < w.start) {
    w.open = true;
    w.start = now;
    // Zero, because CountTemporal adds the current picture right after.
    w.counter = 0;
    CountTemporal(a, j, top);
    return true;
  }
  if (FramesIn(cfg_->Sequence().rates[a][j], now - w.start) >= w.counter) {
    CountTemporal(a, j, top);
    return true;
  }
  return false;
}

int qrtCEncScheduler::DecideTemporalId(int a, uint8_t kind, uint8_t* position) {
  qrtEncLayerConfig& c = cfg_->Layer(a);
  LayerRuntime& r = rt_[a];
  const qrtEncLayerState& ls = cfg_->LayerState(a);
  const int t = ClampLayers(c[kQrtTemporalLayerNum]);
  const int period = 1 << (t - 1);
  if (!Screen()) {
    if (r.feedback_matched || ls.temporal_changed || r.ra_kind != 0 || cfg_->SourceAttached()) {
      *position = static_cast<uint8_t>((period - 1) & 1);
      // The position now points past the pattern's leading 0, so the next picture continues from
      // entry 1; with a single layer the period is 1 and it stays 0.
      return 0;
    }
    if (kind == kQrtPicLongTermRefresh && c[kQrtModeOptionA] == 0) return t - 1;
    const int tid = qrtTemporalIdAt(t, *position);
    *position = static_cast<uint8_t>((*position + 1) % period);
    return tid;
  }
  const int e = t - 1;
  // Starts from the top layer and takes the lowest one that is due. With the frame clock, a layer
  // rate of 30 and rates 7.5 and 15, the steps are 4 and 2, so positions 1 to 4 give layers 2, 1,
  // 2, 0.
  int f = e;
  for (int j = 0; j < e; ++j) {
    bool due;
    if (FrameClock()) {
      const float rate = cfg_->Sequence().rates[a][j];
      const int n = rate > 0 ? std::max(1, static_cast<int>(LayerRate(a) / rate)) : 1;
      due = *position % n == 0;
    } else {
      due = TemporalDue(a, j, e - 1);
    }
    if (due) {
      f = j;
      break;
    }
  }
  int lowered = f;
  if (ls.temporal_changed || *position == 0 || r.ra_kind != 0) {
    lowered = 0;
  } else if (r.feedback_matched) {
    if (c[kQrtUsedIPicValid])
      lowered = 0;
    else if (c[kQrtFeedbackTemporalId] - 1 >= 0)
      lowered = std::min(f, c[kQrtFeedbackTemporalId] - 1);
  }
  // TemporalDue has counted the picture on windows f and up; lowering it adds the windows below f,
  // so each is counted once. Going from 1 to 0 adds window 0 alone.
  if (lowered < f && !FrameClock()) CountTemporal(a, lowered, f - 1);
  f = lowered;
  // Restarts the wait that ScreenRefreshDue measures.
  if (f == 0) {
    r.base_time = now_();
    r.base_time_set = true;
    if (FrameClock() && Mode() != 1) r.base_counter = 0;
  }
  *position = f > 0 ? static_cast<uint8_t>(*position + 1) : uint8_t{1};
  return f;
}

void qrtCEncScheduler::PrepareLayerValues(int a, uint8_t kind, int temporal_id,
                                          qrtEncContentInfo* content) {
  qrtEncLayerConfig& c = cfg_->Layer(a);
  LayerRuntime& r = rt_[a];
  c[kQrtMainProfileToolsPic] = c[kQrtMainProfileTools] & 1;
  // Without scroll detection, or for an IDR picture, the whole aligned picture is one changed
  // region. The config keeps pointers into this layer's runtime state, so that state must stay in
  // place while they are used.
  if (!(c[kQrtScrollDetect] && kind != kQrtPicIdr)) {
    r.whole = {0, 0, c[kQrtAlignedWidth], c[kQrtAlignedHeight]};
    r.whole_regions.rects = &r.whole;
    r.whole_regions.values = nullptr;
    r.whole_regions.count = 1;
    c.pChangeRegions = &r.whole_regions;
  }
  if (!Screen() || kind == kQrtPicIdr || kind == kQrtPicIntra)
    c[kQrtHighProfileToolPic] = c[kQrtHighProfileTool];
  else
    c[kQrtHighProfileToolPic] = c[kQrtHighProfileTool] && cfg_->LayerState(a).large_change;
  c[kQrtPeriodicRefresh] = 0;
  if (c[kQrtScreenTemporal]) {
    if (FrameClock() || Mode() == 1) {
      // Counts pictures since the last refresh: at 30 frames per second it falls on the first
      // temporal layer 0 picture from the 30th on, or earlier with a long-term refresh, which
      // restarts the count.
      ++r.refresh_counter;
      if (kind == kQrtPicLongTermRefresh ||
          (temporal_id == 0 && r.refresh_counter >= static_cast<int>(LayerRate(a)))) {
        c[kQrtPeriodicRefresh] = 1;
        r.refresh_counter = 0;
      }
    } else {
      const int64_t now = now_();
      if (kind == kQrtPicLongTermRefresh) {
        c[kQrtPeriodicRefresh] = 1;
      } else if (temporal_id == 0 &&
                 (!r.refresh_time_set || now - r.refresh_time >= kSecond || now < r.refresh_time)) {
        c[kQrtPeriodicRefresh] = 1;
        r.refresh_time = now;
        r.refresh_time_set = true;
      }
    }
  }
  const bool top = a == cfg_->LayerCount() - 1;
  c.pContentInfo = cfg_->Preproc()[kQrtPpLayerSizeMatch] && top ? content : nullptr;
}

void qrtCEncScheduler::AfterPicture(int a, uint8_t kind, uint16_t pic_id, int temporal_id,
                                    int static_mbs) {
  LayerRuntime& r = rt_[a];
  r.last_pic_id = pic_id;
  r.last_temporal_id = temporal_id;
  if (temporal_id == 0) r.last_base_pic_id = pic_id;
  if (kind == kQrtPicIdr) r.ra_kind = 1;
  if (r.ra_kind >= 1) {
    r.ra_point = true;
    r.ra_time = now_();
    r.ra_frames = 1;
  }
  if (Mode() == 0 && cfg_->Sequence().layers[a].nStaticMbRate) {
    r.static_mbs = static_mbs;
    r.last_coded = now_();
    r.coded_once = true;
  }
}

void qrtCEncScheduler::ResetPictureFlags(int a) {
  LayerRuntime& r = rt_[a];
  r.feedback_matched = r.key_request = r.refresh_request = false;
  qrtEncLayerState& ls = cfg_->LayerState(a);
  ls.size_changed = ls.temporal_changed = ls.region_update = ls.large_change = false;
  qrtEncLayerConfig& c = cfg_->Layer(a);
  for (qrtEncLayerValue v :
       {kQrtRandomAccessKind, kQrtIdrRestart, kQrtFeedbackTemporalId, kQrtLastReceivedPicId,
        kQrtFeedbackRefIdx, kQrtUsedIPicValid, kQrtSteadyPhase, kQrtContentKind, kQrtForceIdr,
        kQrtMainProfileToolsPic, kQrtHighProfileToolPic, kQrtSkipFrames, kQrtPeriodicRefresh,
        kQrtStillRefine})
    c[v] = 0;
}

bool qrtCEncScheduler::ScreenRefreshDue() {
  if (!Screen() || Mode() == 1) return false;
  const int layers = cfg_->LayerCount();
  if (layers <= 0) return false;
  bool due = true;
  if (FrameClock()) {
    // Inputs since each layer's last base-layer picture.
    for (int a = 0; a < layers; ++a) {
      ++rt_[a].base_counter;
      due = due && rt_[a].base_counter >= static_cast<int>(LayerRate(a));
    }
    if (due)
      for (int a = 0; a < layers; ++a) rt_[a].base_counter = 0;
    return due;
  }
  const int64_t now = now_();
  for (int a = 0; a < layers; ++a) {
    LayerRuntime& r = rt_[a];
    if (!r.base_time_set) {
      // The first look starts the second.
      r.base_time = now;
      r.base_time_set = true;
    }
    due = due && now - r.base_time >= kSecond;
  }
  return due;
}

}  // namespace ns_avc
