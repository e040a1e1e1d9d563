/*
 * Decides for each input and spatial layer whether it is coded, as which picture kind and at which
 * temporal id. Requests and feedback set flags in the layer's record, the decision steps read
 * them, AfterPicture notes what was coded and ResetPictureFlags clears the values that hold for
 * one picture. Order matters: UpdateRandomAccess sets the random-access kind that the refresh,
 * steady-phase and kind decisions read, and the temporal id depends on the kind. Pacing counts
 * inputs or reads the clock, as kQrtFrameClock of layer 0 says.
 */
#include "codec/avc/encoder/qrt_enc_picture_steps.h"

#include <algorithm>

#include "codec/avc/encoder/qrt_yuv_picture.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/util/qrt_time.h"

namespace ns_avc {
namespace {

// Row T - 1 holds one period for T temporal layers, 2^(T-1) entries long. The zeros that fill up
// the row are not reached, because the position is masked to the period.
constexpr uint8_t kPattern[5][16] = {
    {0},
    {0, 1},
    {0, 2, 1, 2},
    {0, 3, 2, 3, 1, 3, 2, 3},
    {0, 4, 3, 4, 2, 4, 3, 4, 1, 4, 3, 4, 2, 4, 3, 4},
};

// Frame windows restart after this many counted frames, so rounding never builds up.
constexpr int kWindowFrames = 60;

}  // namespace

// With three layers the mask is 3, so position 6 reads entry 2 of {0, 2, 1, 2} and gives id 1. A
// layer count outside 1..5 is clamped first.
int qrtTemporalIdAt(int temporal_layers, int position) {
  const int t = std::clamp(temporal_layers, 1, 5);
  return kPattern[t - 1][position & ((1 << (t - 1)) - 1)];
}

qrtCEncPictureSteps::qrtCEncPictureSteps(qrtCEncodeConfig* cfg, NowFn now)
    : cfg_(cfg), now_(now ? now : &ns_util::qrtCTimer::TickMicroseconds) {}

bool qrtCEncPictureSteps::Frameclock() const { return cfg_->Layer(0)[kQrtFrameClock] != 0; }

// Turns a receiver report into a history entry to predict from or, when none fits, into a key
// request. Without feedback mode 1 there is no choice to make and the report leads straight to a
// key request.
qrtStatus qrtCEncPictureSteps::OnReceivedPicture(int a, int t, uint16_t id) {
  if (a < 0 || a >= kQrtUsageMaxSpatialLayers[cfg_->Usage()])
    return ns_status::kEncFeedbackLayerRange;
  if (cfg_->ConnectMode() == 1) return ns_status::kEncFeedbackMode1;
  if (t < 0 || t >= kQrtUsageMaxTemporalLayers[cfg_->Usage()])
    return ns_status::kEncFeedbackTemporalRange;
  qrtEncLayerConfig& c = cfg_->Layer(a);
  Layer& l = layer_[a];
  if (c[kQrtRefCtrlMode] != 1) {
    l.key_request = true;
    return 0;
  }
  c[kQrtFeedbackTemporalId] = t + 1;
  c[kQrtLastReceivedPicId] = id;
  // Ids newer than the last coded one belong to the previous turn of the 16-bit counter.
  const int32_t last = l.last_pic_id;
  // With 5 as the last coded id, 65530 becomes -6 and sorts before it. Until a picture has been
  // coded last is -1 and ids stay as they are.
  auto unwrap = [last](int32_t v) { return last >= 0 && v > last ? v - 65536 : v; };
  const int32_t received = unwrap(id);
  // The history of coded pictures the core keeps: {picture id, temporal id, flag} per entry.
  const auto* hist = reinterpret_cast<const int32_t*>(c.pRefHistory);
  const int n = hist ? c[kQrtRefHistoryNum] : 0;
  int choice = -1;
  int32_t choice_id = 0;
  for (int i = 0; i < n; ++i) {
    const int32_t pid = unwrap(hist[3 * i] & 0xffff), tid = hist[3 * i + 1];
    const bool flag = hist[3 * i + 2] != 0;
    if (tid > t) continue;
    // An entry of a lower temporal layer, or one with its flag set, replaces the choice whatever
    // its id. On the reported layer an entry must not be newer than the received picture and must
    // be newer than the choice so far.
    if (tid < t || (tid == t && pid <= received && (choice < 0 || pid > choice_id)) || flag) {
      choice = i;
      choice_id = pid;
    }
  }
  if (choice >= 0) {
    c[kQrtFeedbackRefIdx] = choice;
    l.feedback_matched = true;
  } else {
    l.key_request = true;
  }
  return 0;
}

qrtStatus qrtCEncPictureSteps::OnUsedIntraPicture(int a, uint16_t) {
  if (a < 0 || a >= kQrtUsageMaxSpatialLayers[cfg_->Usage()])
    return ns_status::kEncUsedIPicLayerRange;
  if (cfg_->ConnectMode() == 1) return ns_status::kEncUsedIPicMode1;
  // Camera content keeps no intra history: the receiver gets a fresh key picture.
  layer_[a].key_request = true;
  return 0;
}

qrtStatus qrtCEncPictureSteps::OnKeyRequest(int a, int n) {
  if (a < 0 || a >= kQrtUsageMaxSpatialLayers[cfg_->Usage()])
    return ns_status::kEncKeyRequestLayerRange;
  layer_[a].key_request = true;
  // Request numbers 1, 2 and 3 give boosts of 2, 4 and 6; higher numbers stay at 6.
  if (cfg_->ConnectMode() == 0 && cfg_->ConnectFlags() == kQrtConnectFlagBoost)
    cfg_->Layer(a)[kQrtRequestBoost] = 2 * std::min(n, 3);
  return 0;
}

qrtStatus qrtCEncPictureSteps::RequestRefresh(int a) {
  if (a < 0 || a >= kQrtUsageMaxSpatialLayers[cfg_->Usage()])
    return ns_status::kEncRefreshLayerRange;
  layer_[a].refresh_request = true;
  return 0;
}

// A window start of -1 makes clock pacing open a new window, and a counter of 0 makes input-count
// pacing code the next input.
void qrtCEncPictureSteps::ClearTiming(int a) {
  layer_[a].window_start = -1;
  layer_[a].frame_counter = 0;
}

bool qrtCEncPictureSteps::FramePacingSkips(int a, float rate) {
  Layer& l = layer_[a];
  qrtEncLayerState& ls = cfg_->LayerState(a);
  if (ls.timing_reset) {
    ClearTiming(a);
    ls.timing_reset = false;
  }
  bool skip;
  if (Frameclock()) {
    // A whole number of inputs per layer picture, held in an int (0.1 fps at 30 is 300).
    const float ratio = cfg_->Sequence().input_rate / rate;
    // 30 inputs and 10 layer pictures per second give n = 3, so the 1st, 4th and 7th inputs are
    // coded. The fraction is cut off, and max keeps n at 1 or more so the modulo below has a valid
    // divisor.
    const int n = std::max(1, static_cast<int>(ratio));
    skip = l.frame_counter % n != 0;
    if (!skip) l.frame_counter = 0;
    ++l.frame_counter;
  } else {
    const int64_t now = Now();
    // Also restarts the window if the clock reads earlier than its start; the elapsed time below
    // is therefore not negative.
    if (l.window_start < 0 || now < l.window_start) {
      l.window_start = now;
      l.frame_counter = 1;
      skip = false;
    } else {
      const double due =
          static_cast<double>(rate) * static_cast<double>(now - l.window_start) / 1000000.0;
      // The counter holds the frames let through in this window. At 10 frames per second, 250 ms
      // in, 2.5 frames are due: with 3 counted the input is skipped, with 2 it is coded and
      // counted.
      skip = due < l.frame_counter;
      if (!skip) ++l.frame_counter;
    }
    if (l.frame_counter > kWindowFrames) l.window_start = -1;
  }
  return skip;
}

// Spaces pictures by the time their macroblocks cost, with static ones charged at their own rate.
// A 640x480 layer has 1200 macroblocks; if half are static at rates of 36000 coded and 72000
// static, the mixed rate is about 48000 per second and the next picture waits about 25 ms. Before
// the first coded picture, or with either rate 0, it does not skip.
bool qrtCEncPictureSteps::MbPacingSkips(int a) {
  const qrtEncLayerParam& p = cfg_->Sequence().layers[a];
  const Layer& l = layer_[a];
  if (l.last_coded_time < 0 || p.nCodedMbRate == 0 || p.nStaticMbRate == 0) return false;
  const double d = static_cast<double>(p.stSize.nWidth / 16) * (p.stSize.nHeight / 16);
  if (d <= 0) return false;
  const double s = std::clamp(static_cast<double>(l.static_mbs), 0.0, d);
  const double inv = ((d - s) / d) / p.nCodedMbRate + (s / d) / p.nStaticMbRate;
  const double r = inv > 0 ? static_cast<double>(static_cast<int64_t>(1.0 / inv)) : 0;
  if (r <= 0) return false;
  return static_cast<double>(Now() - l.last_coded_time) <= d / r * 1e6;
}

// The fastest layer decides for the whole input: when it is not due, all layers are marked as
// skipping.
bool qrtCEncPictureSteps::ShouldSkipInput() {
  if (cfg_->ConnectMode() == 1 || cfg_->LayerCount() < 1) return false;
  const int f = cfg_->FastestLayer();
  const qrtEncLayerParam& p = cfg_->Sequence().layers[f];
  const bool skip = p.nStaticMbRate ? MbPacingSkips(f) : FramePacingSkips(f, p.nFrameRate);
  if (!skip) return false;
  for (int i = 0; i < cfg_->LayerCount(); ++i) {
    cfg_->LayerState(i).skip = true;
    // ShouldSkip returns on the mark before it reaches a layer's own pacing, so the other counters
    // have to move on here to keep counting inputs.
    if (i != f && Frameclock()) ++layer_[i].frame_counter;
  }
  return true;
}

bool qrtCEncPictureSteps::ShouldSkip(int a, int* skip_counter) {
  if (cfg_->ConnectMode() != 1) {
    const qrtEncLayerParam& p = cfg_->Sequence().layers[a];
    if (cfg_->LayerState(a).skip) return true;
    if (p.nStaticMbRate && MbPacingSkips(a)) return true;
    // ShouldSkipInput already paces this layer by frames; pacing it again for the same input would
    // advance its counter twice.
    const bool paced = !(cfg_->ConnectMode() == 3 && a == cfg_->FastestLayer());
    if (paced && FramePacingSkips(a, p.nFrameRate)) return true;
  }
  // Only inputs that passed the pacing get here, so one dropped above does not use up a skip the
  // rate control asked for.
  if (*skip_counter > 0) {
    --*skip_counter;
    return true;
  }
  return false;
}

void qrtCEncPictureSteps::UpdateRandomAccess(int a) {
  const qrtEncLayerConfig& c = cfg_->Layer(a);
  Layer& l = layer_[a];
  l.random_access_kind = 0;
  if (!c[kQrtRandomAccess]) return;
  const qrtEncLayerParam& p = cfg_->Sequence().layers[a];
  const bool count_frames = Frameclock() || cfg_->ConnectMode() == 1;
  bool due = !l.random_access_seen;
  if (count_frames) {
    // AfterPicture restarts the count at 1, so 2 seconds at 15 frames per second fall due on the
    // 30th call after the last random-access point.
    due = due || static_cast<double>(l.random_access_frames) >=
                     static_cast<double>(c[kQrtRandomAccessInterval]) * p.nFrameRate;
    ++l.random_access_frames;
  } else {
    due = due || (Now() - l.random_access_time) / 1000000 >= c[kQrtRandomAccessInterval];
  }
  if (due) l.random_access_kind = p.stRandomAccessCtrl.nKind == 1 ? 2 : 1;
}

bool qrtCEncPictureSteps::DecideLongTermRefresh(int a, int since_idr) {
  const Layer& l = layer_[a];
  if (since_idr == 0) return false;
  if (cfg_->Usage() >= 2 && cfg_->LayerState(a).region_update) return false;
  // A refresh gives way to whatever already decides the references: a key request, matched
  // feedback or a random-access point. It also needs the last coded picture to be on temporal
  // layer 0.
  return l.refresh_request && !l.key_request && !l.feedback_matched && l.last_temporal_id == 0 &&
         l.random_access_kind == 0;
}

void qrtCEncPictureSteps::UpdateSteadyPhase(int a, int since_idr, bool refresh_due) {
  qrtEncLayerConfig& c = cfg_->Layer(a);
  const Layer& l = layer_[a];
  c[kQrtSteadyPhase] = c[kQrtSteadyPhaseEnable] && since_idr >= 1 &&
                       since_idr >= c[kQrtStartPhaseFrames] && l.random_access_kind != 1 &&
                       !l.key_request && !refresh_due && !cfg_->LayerState(a).size_changed;
}

uint8_t qrtCEncPictureSteps::DecidePictureKind(int a, int since_idr, bool refresh_due) {
  qrtEncLayerConfig& c = cfg_->Layer(a);
  const Layer& l = layer_[a];
  const bool size_changed = cfg_->LayerState(a).size_changed;
  uint8_t kind = kQrtPicP;
  if (since_idr == 0 || c[kQrtForceIdr] || l.random_access_kind == 1 || l.key_request ||
      size_changed)
    kind = kQrtPicIdr;
  // The restart value is set for the first picture, a forced IDR or a size change, and stays 0
  // when only a key request or the random-access interval caused the IDR.
  if (kind == kQrtPicIdr)
    c[kQrtIdrRestart] = since_idr == 0 || c[kQrtForceIdr] || size_changed;
  else if (refresh_due)
    kind = kQrtPicLongTermRefresh;
  c[kQrtContentKind] = cfg_->Preproc()[kQrtPpContentKind];
  return kind;
}

void qrtCEncPictureSteps::MarkRandomAccess(int a, uint8_t kind) {
  Layer& l = layer_[a];
  // An IDR from any cause counts as a random-access point, so the interval is measured from it.
  if (kind == kQrtPicIdr) l.random_access_kind = 1;
  cfg_->Layer(a)[kQrtRandomAccessKind] = l.random_access_kind;
}

uint8_t qrtCEncPictureSteps::DecideTemporalId(int a, uint8_t kind, uint8_t* position) {
  const qrtEncLayerConfig& c = cfg_->Layer(a);
  const qrtEncLayerState& ls = cfg_->LayerState(a);
  const Layer& l = layer_[a];
  const int t = std::clamp(c[kQrtTemporalLayerNum], 1, 5);
  const int period = 1 << (t - 1);
  // With three temporal layers the position becomes 1 here, and the pictures that follow get ids
  // 2, 1, 2, 0.
  if (l.feedback_matched || ls.temporal_changed || l.random_access_kind != 0 ||
      kind == kQrtPicIdr) {
    // The pattern restarts after this picture on temporal layer 0.
    *position = static_cast<uint8_t>(period > 1 ? 1 : 0);
    return 0;
  }
  // The refresh takes the top temporal id and leaves the position alone, so the pattern goes on
  // afterwards where it stood.
  if (kind == kQrtPicLongTermRefresh && !c[kQrtModeOptionA]) return static_cast<uint8_t>(t - 1);
  const int tid = qrtTemporalIdAt(t, *position);
  *position = static_cast<uint8_t>((*position + 1) % period);
  return static_cast<uint8_t>(tid);
}

void qrtCEncPictureSteps::PrepareLayerValues(int a, uint8_t kind, uint8_t) {
  qrtEncLayerConfig& c = cfg_->Layer(a);
  c[kQrtMainProfileToolsPic] = c[kQrtMainProfileTools] & 1;
  c.pChangeRegions = nullptr;  // camera pictures are coded whole
  c[kQrtHighProfileToolPic] = c[kQrtHighProfileTool];
  c[kQrtPeriodicRefresh] = 0;
  c.pContentInfo = nullptr;
  (void)kind;
}

void qrtCEncPictureSteps::AfterPicture(int a, uint8_t kind, uint16_t pic_id, uint8_t tid,
                                       int32_t static_mbs) {
  Layer& l = layer_[a];
  l.last_pic_id = pic_id;
  l.last_temporal_id = tid;
  if (tid == 0) l.last_base_pic_id = pic_id;
  if (kind == kQrtPicIdr) l.random_access_kind = 1;
  if (l.random_access_kind >= 1) {
    l.random_access_seen = true;
    l.random_access_time = Now();
    l.random_access_frames = 1;
  }
  l.last_coded_time = Now();
  if (cfg_->ConnectMode() == 0 && cfg_->Sequence().layers[a].nStaticMbRate)
    l.static_mbs = static_mbs;
}

// Call this once the picture is done with its values; earlier, the pending requests and the forced
// IDR would be lost before the decisions read them. Pacing counters and random-access timing are
// kept.
void qrtCEncPictureSteps::ResetPictureFlags(int a) {
  Layer& l = layer_[a];
  l.feedback_matched = l.key_request = l.refresh_request = false;
  qrtEncLayerState& ls = cfg_->LayerState(a);
  ls.size_changed = ls.temporal_changed = ls.region_update = ls.large_change = false;
  qrtEncLayerConfig& c = cfg_->Layer(a);
  for (qrtEncLayerValue v :
       {kQrtRandomAccessKind, kQrtIdrRestart, kQrtFeedbackTemporalId, kQrtLastReceivedPicId,
        kQrtFeedbackRefIdx, kQrtUsedIPicValid, kQrtSteadyPhase, kQrtContentKind, kQrtForceIdr,
        kQrtMainProfileToolsPic, kQrtHighProfileToolPic, kQrtSkipFrames, kQrtPeriodicRefresh})
    c[v] = 0;
}

}  // namespace ns_avc
