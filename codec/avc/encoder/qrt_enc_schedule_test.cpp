// Picture scheduling on a fake clock: pacing of slower layers, the temporal pattern, receiver
// feedback with 16-bit ids that wrap, key requests and the feedback refusals.
#include "codec/avc/encoder/qrt_enc_schedule.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "codec/avc/encoder/qrt_enc_reflist.h"
#include "codec/avc/encoder/qrt_yuv_picture.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

namespace st = ns_status;

// Stands in for the tick in microseconds that the scheduler would otherwise read. Tests move it by
// hand, and it keeps its value from one test to the next, so the Fixture constructor and the last
// test set it back to 0 before they build a scheduler.
int64_t g_schedule_now = 0;
int64_t ScheduleFakeNow() { return g_schedule_now; }

// seq points into layers and layers[0] points into rates, so a Fixture has to stay where it was
// built for as long as its parameters may be read again. cfg is declared before sched, so the
// scheduler, which is handed the raw config pointer, is destroyed first.
struct Fixture {
  qrtEncSeqParam seq{};
  qrtEncLayerParam layers[4]{};
  float rates[4][5]{};
  std::unique_ptr<qrtCEncodeConfig> cfg;
  std::unique_ptr<qrtCEncScheduler> sched;

  // usage 0, one 640x360 layer at `layer_fps` fed at `input_fps`, `temporal` temporal layers.
  Fixture(float input_fps, float layer_fps, int temporal = 1, int mode = 0,
          bool frame_clock = false, int ref_ctrl_mode = 0) {
    g_schedule_now = 0;
    seq = {input_fps, input_fps, mode, 1, mode == 1 ? 2u : 1u, 1, layers};
    qrtEncLayerParam& l = layers[0];
    l.stSize = {640, 360};
    l.nFrameRate = layer_fps;
    l.nProfileIdx = mode == 1 ? 2 : 0;
    l.nLevelIdx = 9;
    l.nTemporalLayerNum = static_cast<int8_t>(temporal);
    // Each temporal layer doubles the rate of the one below, and the top one reaches the layer's
    // rate: 30 fps with three layers gives 7.5, 15 and 30.
    for (int j = 0; j < temporal; ++j)
      rates[0][j] = layer_fps / static_cast<float>(1 << (temporal - 1 - j));
    l.nTemporalFrameRate = rates[0];
    l.nBitrate = 0;
    l.nFixQp = 30;
    l.stRandomAccessCtrl = {0, 0, -1};
    // The || binds before the ?:, so the first value is 3 when either a reference control mode or
    // more than one temporal layer is asked for, and 1 otherwise.
    l.stReferenceFrameCtrl = {static_cast<uint8_t>(ref_ctrl_mode || temporal > 1 ? 3 : 1), 1,
                              ref_ctrl_mode};
    l.nLayerQosLevel = mode == 1 ? 2 : 1;
    l.nLayerComplexityLevel = 1;
    qrtStatus s = 0;
    cfg.reset(qrtCEncodeConfig::Create(&s));
    EXPECT_NE(cfg, nullptr);
    cfg->SetUsage(0);
    cfg->SetFrameClock(frame_clock);
    EXPECT_EQ(cfg->SetSequence(seq), 0);
    EXPECT_EQ(cfg->Derive(), 0);
    sched = std::make_unique<qrtCEncScheduler>(cfg.get(), &ScheduleFakeNow);
  }
};

// Feeds n inputs at the input rate (microsecond times rounded up) and records which were coded.
std::vector<int> CodedInputs(Fixture& f, int n, double input_fps) {
  std::vector<int> coded;
  for (int i = 0; i < n; ++i) {
    // At 30 fps input 1 falls on 33333.33 and becomes 33334, while input 3 falls on exactly 100000
    // and stays there. Plain truncation would put input 1 slightly before its nominal time.
    g_schedule_now = static_cast<int64_t>(i * 1e6 / input_fps + 0.999);
    if (!f.sched->ShouldSkip(0)) coded.push_back(i);
  }
  return coded;
}

TEST(EncScheduleTest, SlowerLayerCodesEveryOtherInputOnBothClocks) {
  for (bool frame_clock : {false, true}) {
    Fixture f(30, 15, 1, 0, frame_clock);
    const std::vector<int> coded = CodedInputs(f, 300, 30);
    ASSERT_EQ(coded.size(), 150u) << frame_clock;
    // Checks the exact positions 0, 2, 4 up to 298 and not just the count, so pacing that averages
    // 15 fps but bunches its pictures fails as well.
    for (size_t k = 0; k < coded.size(); ++k) EXPECT_EQ(coded[k], static_cast<int>(2 * k));
  }
}

TEST(EncScheduleTest, FrameClockDividesByTheWholeRateRatio) {
  // 30 / 0.1 = 300: one input in 300 is coded (a byte-wide ratio would have given 44).
  Fixture f(30, 0.1f, 1, 0, true);
  // Three whole ratios of input show the spacing of 300 twice, so the count must also start afresh
  // correctly after a coded picture.
  const std::vector<int> coded = CodedInputs(f, 900, 30);
  EXPECT_EQ(coded, (std::vector<int>{0, 300, 600}));
}

TEST(EncScheduleTest, WallClockWindowRestartsAndFollowsAClockThatWentBack) {
  Fixture f(30, 15);
  // The result is not needed here; the call only carries the window past its restart and leaves
  // the clock at 4.3 seconds, far ahead of the time set next.
  CodedInputs(f, 130, 30);  // 65 coded: the window started again past 60
  g_schedule_now = 1000;             // the clock went back: a new window codes at once
  EXPECT_FALSE(f.sched->ShouldSkip(0));
  // One millisecond into the new window is well short of the 66.7 ms between pictures at 15 fps,
  // so this input has to be skipped.
  g_schedule_now = 2000;
  EXPECT_TRUE(f.sched->ShouldSkip(0));
}

TEST(EncScheduleTest, TemporalPatternOverTwoPeriods) {
  const std::vector<std::vector<int>> want = {
      {0},
      {0, 1},
      {0, 2, 1, 2},
      {0, 3, 2, 3, 1, 3, 2, 3},
      {0, 4, 3, 4, 2, 4, 3, 4, 1, 4, 3, 4, 2, 4, 3, 4},
  };
  for (int t = 1; t <= 3; ++t) {  // the usages allow three temporal layers
    Fixture f(30, 30, t, 2);
    // The position belongs to the caller and DecideTemporalId advances it. Running two periods
    // shows that it wraps: with three layers the ids are 0, 2, 1, 2 and then 0 again.
    uint8_t pos = 0;
    const size_t period = want[t - 1].size();
    f.sched->ResetPictureFlags(0);  // the first derivation's temporal change
    for (size_t i = 0; i < 2 * period; ++i)
      EXPECT_EQ(f.sched->DecideTemporalId(0, kQrtPicP, &pos), want[t - 1][i % period])
          << "T=" << t << " i=" << i;
  }
  // The patterns for four and five layers are checked through the free function alone. It is given
  // the raw index, up to 31 for five layers, so it has to reduce the position to the period
  // itself.
  for (int t = 1; t <= 5; ++t)
    for (size_t i = 0; i < 2 * want[t - 1].size(); ++i)
      EXPECT_EQ(qrtTemporalIdAt(t, static_cast<int>(i)), want[t - 1][i % want[t - 1].size()]);
}

// One picture through the session's steps; returns its kind and temporal id.
std::pair<uint8_t, int> Code(Fixture& f, int* n, uint8_t* pos, uint16_t id) {
  // ShouldSkip is left out, so pacing and rate skips play no part and each call codes one picture.
  qrtCEncScheduler& s = *f.sched;
  s.UpdateRandomAccess(0);
  s.DecideLongTermRefresh(0, *n);
  s.UpdateSteadyPhase(0, *n);
  const uint8_t kind = s.DecidePictureKind(0, *n);
  // The reset has to come before DecideTemporalId, so that the IDR takes position 0 of the
  // pattern. The increment at the end then gives the next picture n = 1.
  if (kind == kQrtPicIdr) {
    *n = 0;
    *pos = 0;
  }
  s.MarkRandomAccess(0, kind);
  const int tid = s.DecideTemporalId(0, kind, pos);
  s.PrepareLayerValues(0, kind, tid, nullptr);
  s.AfterPicture(0, kind, id, tid, 0);
  // Comes last because the steps above still read the requests; clearing them here makes one
  // request act on one picture only.
  s.ResetPictureFlags(0);
  ++*n;
  return {kind, tid};
}

TEST(EncScheduleTest, KeyRequestGivesAnIdrAndRestartsThePattern) {
  Fixture f(30, 30, 3, 2);
  int n = 0;
  uint8_t pos = 0;
  std::vector<std::pair<uint8_t, int>> got;
  for (uint16_t id = 0; id < 3; ++id) got.push_back(Code(f, &n, &pos, id));
  // Arrives after the ids 0, 2, 1 of a period of four. Without it the next picture would be a P
  // picture with temporal id 2; with it the pattern starts over at 0.
  ASSERT_EQ(f.sched->OnKeyRequest({0, 1}), 0);
  for (uint16_t id = 3; id < 6; ++id) got.push_back(Code(f, &n, &pos, id));
  const std::vector<std::pair<uint8_t, int>> want = {{kQrtPicIdr, 0}, {kQrtPicP, 2}, {kQrtPicP, 1},
                                                     {kQrtPicIdr, 0}, {kQrtPicP, 2}, {kQrtPicP, 1}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(f.cfg->Layer(0)[kQrtRandomAccessKind], 0);  // cleared after the picture
}

TEST(EncScheduleTest, ReceivedFeedbackUnwrapsIdsAndRefusesNewerOnes) {
  Fixture f(30, 30, 1, 2, false, 1);
  qrtEncLayerConfig& c = f.cfg->Layer(0);
  ASSERT_EQ(c[kQrtRefCtrlMode], 1);
  // Pictures 65534, 65535, 0, 1, 2 were coded (ids wrapped after 65535).
  qrtEncRefHistory hist[5] = {{65534, 0, 0}, {65535, 0, 0}, {0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  c.pRefHistory = hist;
  c[kQrtRefHistoryNum] = 5;
  // Makes 2 the newest coded id, the point from which 16-bit ids are unwrapped. Seen from there
  // 65535 lies three pictures back, although it is the larger number, and 3 lies one ahead.
  f.sched->AfterPicture(0, kQrtPicP, 2, 0, 0);

  ASSERT_EQ(f.sched->OnReceivedPicture({0, 0, 65535}), 0);
  EXPECT_TRUE(f.sched->FeedbackMatched(0));
  EXPECT_FALSE(f.sched->KeyRequested(0));
  EXPECT_EQ(c[kQrtFeedbackRefIdx], 1);
  EXPECT_EQ(c[kQrtFeedbackTemporalId], 1);
  // Clears the first report's match, so that the checks below see the outcome of the second report
  // alone.
  f.sched->ResetPictureFlags(0);

  // Id 3 is newer than anything coded: nothing is chosen, a key picture is asked for.
  ASSERT_EQ(f.sched->OnReceivedPicture({0, 0, 3}), 0);
  EXPECT_FALSE(f.sched->FeedbackMatched(0));
  EXPECT_TRUE(f.sched->KeyRequested(0));
}

TEST(EncScheduleTest, FeedbackRefusals) {
  Fixture mode1(30, 30, 1, 1);
  Fixture mode0(30, 30);
  struct Case {
    const char* name;
    qrtCEncScheduler* s;
    std::function<qrtStatus(qrtCEncScheduler&)> call;
    qrtStatus want;
  };
  // Each refused call has one thing wrong with it: the mode 1 calls use layer 0 and temporal id 0,
  // and the mode 0 calls pass a single index out of range. That ties the expected status to one
  // check. The last case shows that mode 1 still accepts key requests.
  const Case cases[] = {
      {"received, mode 1", mode1.sched.get(),
       [](qrtCEncScheduler& s) {
         return s.OnReceivedPicture({0, 0, 0});
       },
       st::kSchedReceivedMode1},
      {"used intra, mode 1", mode1.sched.get(),
       [](qrtCEncScheduler& s) {
         return s.OnUsedIntraPicture({0, 0});
       },
       st::kSchedUsedIntraMode1},
      {"received, layer 4", mode0.sched.get(),
       [](qrtCEncScheduler& s) {
         return s.OnReceivedPicture({4, 0, 0});
       },
       st::kSchedReceivedLayer},
      {"received, temporal 3", mode0.sched.get(),
       [](qrtCEncScheduler& s) {
         return s.OnReceivedPicture({0, 3, 0});
       },
       st::kSchedReceivedTemporal},
      {"key, layer -1", mode0.sched.get(),
       [](qrtCEncScheduler& s) {
         return s.OnKeyRequest({-1, 0});
       },
       st::kSchedKeyLayer},
      {"refresh, layer 4", mode0.sched.get(),
       [](qrtCEncScheduler& s) { return s.RequestRefresh(4); }, st::kSchedRefreshLayer},
      {"key, mode 1", mode1.sched.get(),
       [](qrtCEncScheduler& s) {
         return s.OnKeyRequest({0, 2});
       },
       0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(*c.s), c.want) << c.name;
}

TEST(EncScheduleTest, RandomAccessPointsFollowTheInterval) {
  Fixture f(30, 30);
  // The scheduler is not rebuilt: it holds a pointer to the same config, so setting the sequence
  // and deriving again is enough for it to see the interval.
  f.layers[0].stRandomAccessCtrl = {2, 0, -1};
  ASSERT_EQ(f.cfg->SetSequence(f.seq), 0);
  ASSERT_EQ(f.cfg->Derive(), 0);
  int n = 0;
  uint8_t pos = 0;
  std::vector<int> idrs;
  for (int i = 0; i < 150; ++i) {
    // Multiplying before dividing keeps whole seconds exact: input 60 lands on 2000000, the
    // two-second interval, while input 59 is still at 1966666.
    g_schedule_now = int64_t{i} * 1000000 / 30;
    if (Code(f, &n, &pos, static_cast<uint16_t>(i)).first == kQrtPicIdr) idrs.push_back(i);
  }
  EXPECT_EQ(idrs, (std::vector<int>{0, 60, 120}));
}

}  // namespace
}  // namespace ns_avc

namespace ns_avc {
namespace {

TEST(EncScheduleTest, StaticScreenCodesOnlyTheSecondsRefreshUnlessRefined) {
  g_schedule_now = 0;
  const float rate = 30;
  qrtEncLayerParam l{};
  l.stSize = {1280, 720};
  l.nFrameRate = rate;
  l.nProfileIdx = 1;
  l.nLevelIdx = 9;
  l.nTemporalLayerNum = 1;
  // The parameters hold pointers to rate and l, so both locals have to outlive the SetSequence
  // call.
  l.nTemporalFrameRate = &rate;
  l.nFixQp = 26;
  l.stRandomAccessCtrl = {0, 0, -1};
  l.stReferenceFrameCtrl = {4, 0, 1};
  l.nLayerQosLevel = 1;
  l.nLayerComplexityLevel = 1;
  const qrtEncSeqParam seq{30, 30, 2, 1, 1, 1, &l};
  qrtStatus s = 0;
  std::unique_ptr<qrtCEncodeConfig> cfg(qrtCEncodeConfig::Create(&s));
  cfg->SetUsage(4);
  ASSERT_EQ(cfg->SetSequence(seq), 0);
  ASSERT_EQ(cfg->Derive(), 0);
  qrtCEncScheduler sched(cfg.get(), &ScheduleFakeNow);

  // The first picture (an IDR) on the base layer; then the screen stands still.
  uint8_t pos = 0;
  ASSERT_EQ(sched.DecidePictureKind(0, 0), kQrtPicIdr);
  ASSERT_EQ(sched.DecideTemporalId(0, kQrtPicIdr, &pos), 0);
  sched.AfterPicture(0, kQrtPicIdr, 0, 0, 0);
  sched.ResetPictureFlags(0);
  bool refreshed = false;
  // Input 30 lands on exactly one second after the base-layer picture at time 0. The bound of 45
  // inputs, or 1.5 seconds, ends the loop if the refresh never falls due.
  for (int i = 1; i <= 45 && !refreshed; ++i) {
    g_schedule_now = int64_t{i} * 1000000 / 30;
    EXPECT_TRUE(sched.ShouldSkip(0)) << i;
    if (sched.ScreenRefreshDue()) {
      EXPECT_GE(g_schedule_now, 1000000) << i;
      ASSERT_EQ(sched.RequestRefresh(0), 0);
      refreshed = true;
    }
  }
  ASSERT_TRUE(refreshed);
  // The screen has not changed; only the pending refresh request lets this input through.
  EXPECT_FALSE(sched.ShouldSkip(0));
  sched.UpdateRandomAccess(0);
  sched.DecideLongTermRefresh(0, 1);
  EXPECT_EQ(sched.DecidePictureKind(0, 1), kQrtPicLongTermRefresh);
  sched.AfterPicture(0, kQrtPicLongTermRefresh, 1, 0, 0);
  sched.ResetPictureFlags(0);

  // While the session refines the still screen, its unchanged inputs are coded as P pictures,
  // each still dropped when the rate control asks for it; then they are skipped again.
  sched.SetRefining(0, true);
  EXPECT_FALSE(sched.ShouldSkip(0));
  sched.UpdateRandomAccess(0);
  sched.DecideLongTermRefresh(0, 2);
  EXPECT_EQ(sched.DecidePictureKind(0, 2), kQrtPicP);
  // The counter covers a single input: the first ShouldSkip uses it up and reports a rate skip,
  // and the second lets the picture through.
  sched.SetSkipCounter(0, 1);
  EXPECT_TRUE(sched.ShouldSkip(0));
  EXPECT_TRUE(sched.SkippedForRate(0));
  EXPECT_FALSE(sched.ShouldSkip(0));
  sched.SetRefining(0, false);
  EXPECT_TRUE(sched.ShouldSkip(0));
  // This skip comes from the unchanged screen, and the flag has to tell it apart from a rate skip.
  EXPECT_FALSE(sched.SkippedForRate(0));
}

}  // namespace
}  // namespace ns_avc
