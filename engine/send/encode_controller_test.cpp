/*
 * Drives the encode controller through its public calls under a hand-set clock and checks the
 * level index, the encoder parameters and the layer levels that result. Start brings a controller
 * up in a fixed order of calls; Sample and FeedQp then move the clock and feed send samples or
 * picture QPs. GetEncodeParam yields true once per change, so many tests call it first to use up
 * the start's parameters. The expected indexes rest on 95 % of the bandwidth being usable. The
 * last test writes real files into a temporary folder.
 */
#include "engine/send/encode_controller.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace Morvia {
namespace {

// A global, because the controller takes its clock as a plain function. It survives from one test
// to the next, so Start sets it back; it is kept away from 0, which marks an unopened QP window.
uint32_t g_controllerNow = 10000;
uint32_t ControllerTestClock() { return g_controllerNow; }

// Exposes the protected state the decisions leave behind.
class ControllerProbe : public CEncodeController {
 public:
  // The using declarations below make the named members public, so tests can read them and even
  // set overheadPct_.
  ControllerProbe() : CEncodeController(ControllerTestClock) {}
  using CEncodeController::Fits;
  using CEncodeController::SwitchStride;
  using CEncodeController::overheadPct_;
  using CEncodeController::qpCount_;
  using CEncodeController::qpFill_;
  using CEncodeController::qpStart_;
};

EncodeLevel OneLayer(uint32_t w, uint32_t h, float fps, uint32_t rate) {
  EncodeLevel l;
  l.layerCount = 1;
  l.width[0] = w;
  l.height[0] = h;
  l.frameRate[0] = fps;
  l.bitrate[0] = rate;
  // Three temporal layers, so that the drop to two at low frame rates can be seen.
  l.temporalLayers[0] = 3;
  return l;
}

// Twelve single-layer levels of one size: 100 kbit/s apart from 100 kbit/s.
std::vector<EncodeLevel> FlatTable(uint32_t w = 1280, uint32_t h = 720, float fps = 30) {
  std::vector<EncodeLevel> t;
  // Index i carries (i + 1) x 100 kbit/s, so an expected index reads directly as a rate: index 10
  // is 1.1 Mbit/s.
  for (uint32_t i = 0; i < 12; ++i) t.push_back(OneLayer(w, h, fps, (i + 1) * 100000));
  return t;
}

// Four levels at 640 x 360 then four at 1280 x 720.
std::vector<EncodeLevel> TwoSizeTable() {
  std::vector<EncodeLevel> t;
  for (uint32_t i = 0; i < 8; ++i) {
    // The size changes between index 3 and index 4, which is where the longer wait for an increase
    // applies.
    t.push_back(OneLayer(i < 4 ? 640 : 1280, i < 4 ? 360 : 720, 30, (i + 1) * 100000));
  }
  return t;
}

// The tests fill this with designated initializers, which must follow the order of declaration;
// moving a member breaks those calls.
struct Setup {
  int32_t kind = 0;
  bool refFeedback = false;
  bool reducedStart = false;
  uint32_t bandwidth = 0;  // 0: the default
  uint32_t srcW = 1920, srcH = 1080;
  float srcFps = 30;
};

// The levels go in before the maximum level, which is an index into them. An ASSERT that fails
// here returns from this helper only, and the calling test goes on.
void Start(CEncodeController& c, const std::vector<EncodeLevel>& table, const Setup& s = {}) {
  g_controllerNow = 10000;
  ASSERT_TRUE(c.Init(0));
  // The reduced start begins with the layer at level 4, or 60 % of its rate; most tests want the
  // table's plain rates.
  if (!s.reducedStart) c.DisableReducedStart();
  EncodeLevelOptions o;
  o.kind = s.kind;
  o.refFeedback = s.refFeedback;
  ASSERT_TRUE(c.SetEncodeLevels(table.data(), uint32_t(table.size()), &o));
  // This comes before the maximum level and the source are known, so a test can start at a chosen
  // index rather than climb to it.
  if (s.bandwidth) c.SetBandwidth(s.bandwidth, 0, true);
  ASSERT_TRUE(c.SetMaxLevel(uint32_t(table.size() - 1)));
  c.SetSource(s.srcW, s.srcH, s.srcFps);
}

// One send sample a second with the given delivery share in percent.
void Sample(CEncodeController& c, uint32_t atMs, uint32_t deliveredPct) {
  // The clock moves first, since the controller reads the time while it takes the sample.
  g_controllerNow = atMs;
  c.AddSendSample(100000, 100000 * deliveredPct / 100, 0, 1000, true);
}

TEST(EncodeController, IncreaseJumpsThenStepsAfterHold) {
  ControllerProbe c;
  Start(c, FlatTable());
  EXPECT_EQ(c.CurrentIndex(), 3);  // 512000 x 95 % allows 400 kbit/s
  // Far above: a jump to four below the allowed index (1.14 Mbit/s allows index 10).
  c.SetBandwidth(1200000, 0, true);
  EXPECT_EQ(c.CurrentIndex(), 6);
  struct Step {
    uint32_t at;
    int32_t want;
  } steps[] = {{11000, 6}, {12000, 6}, {12001, 7}, {14000, 7}, {14002, 8},
               {16003, 9}, {18004, 10}, {20005, 10}, {22006, 10}};
  for (const Step& s : steps) {
    Sample(c, s.at, 100);
    EXPECT_EQ(c.CurrentIndex(), s.want) << "at " << s.at;
  }
}

// The distance counts both ends, so from 0 to bound 5 it is 6. The expected strides follow from
// log2 of the distance plus 0.5, cut to a whole k, and 2 to the power k - 1: for 6 that is 3.08, k
// = 3, stride 4; for 5 it is 2.82, k = 2, stride 2.
TEST(EncodeController, SwitchStrideGrowsWithTheDistanceToTheBound) {
  ControllerProbe c;
  Start(c, FlatTable());  // maxUsable 11
  ASSERT_EQ(c.MaxUsable(), 11);
  struct Case {
    int32_t current, target, bound;
    uint32_t want;
  } cases[] = {
      {3, 3, 11, 1},   // no move
      {3, 4, 11, 1},   // next index
      {11, 0, 11, 1},  // already at the bound
      {7, 9, 6, 1},    // above the bound
      {5, 9, 6, 1},    // distance 2: log2 2 + 0.5 rounds to 1
      {0, 9, 2, 2},    // distance 3
      {0, 9, 4, 2},    // distance 5: just below 2^2.5
      {0, 9, 5, 4},    // distance 6: just above
      {5, 0, 20, 4},   // bound above maxUsable: maxUsable counts
      {0, 9, -1, 4},   // unset bound: distance 12 would give 8, capped at 4
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c.SwitchStride(k.current, k.target, k.bound), k.want)
        << k.current << " -> " << k.target << " bound " << k.bound;
  }
}

TEST(EncodeController, IncreaseNeedsRatioAbove98AndLongerBeforeSizeChange) {
  struct Case {
    uint32_t deliveredPct;
    uint32_t waitMs;
    // The pairs separate the two conditions: 99 % is enough after 5001 ms but not after 2001,
    // where a step within one size would already be due, and 98 % is not enough after either wait.
    int32_t want;
  } cases[] = {{98, 2001, 3}, {99, 2001, 3}, {99, 5001, 4}, {98, 5001, 3}};
  for (const Case& k : cases) {
    ControllerProbe c;
    // Index 3 is the last 640 x 360 level: the next increase changes the size.
    Start(c, TwoSizeTable(), {.bandwidth = 480000});
    ASSERT_EQ(c.CurrentIndex(), 3);
    c.SetBandwidth(1000000, 0, true);  // allows the top, within five indexes: no jump
    ASSERT_EQ(c.CurrentIndex(), 3);
    Sample(c, 10001, k.deliveredPct);  // sets the switch times
    // Samples keep coming once a second up to the deadline, and the one after the loop lands on it
    // exactly, so the wait is tested to the millisecond.
    for (uint32_t t = 11001; t < 10001 + k.waitMs; t += 1000) Sample(c, t, k.deliveredPct);
    Sample(c, 10001 + k.waitMs, k.deliveredPct);
    EXPECT_EQ(c.CurrentIndex(), k.want) << k.deliveredPct << "% after " << k.waitMs;
  }
}

// The wanted rate is the current one times the delivered share over 80. The first sample falls
// exactly 500 ms after the start and must change nothing; the second, 1 ms later, may act.
TEST(EncodeController, DecreaseByRatioWithinMaxStepAndGuard) {
  struct Case {
    uint32_t deliveredPct;
    int32_t want;
  } cases[] = {
      {70, 8},  // 1.1 Mbit/s x 70 / 80 = 962 kbit/s: index 8
      {60, 7},  // 825 kbit/s
      {40, 6},  // 550 kbit/s would be index 4: at most four down
      {80, 10}, // no decrease at 75 or more
  };
  for (const Case& k : cases) {
    ControllerProbe c;
    Start(c, FlatTable(), {.bandwidth = 1200000});
    ASSERT_EQ(c.CurrentIndex(), 10);
    Sample(c, 10500, k.deliveredPct);  // not more than 500 ms after the start's decrease
    EXPECT_EQ(c.CurrentIndex(), 10);
    Sample(c, 10501, k.deliveredPct);
    EXPECT_EQ(c.CurrentIndex(), k.want) << k.deliveredPct;
    // The case of 80 % also shows that the decreasing state is not entered without a decrease.
    EXPECT_EQ(c.IsDecreasing(), k.deliveredPct < 75);
  }
}

TEST(EncodeController, CongestionOnlyWithTemporalGroups) {
  ControllerProbe c;
  Start(c, FlatTable(), {.bandwidth = 1200000});
  // Ten seconds after the start no time guard can be what holds the index, so the picture group is
  // the reason.
  g_controllerNow = 20000;
  c.OnCongestion(0);
  EXPECT_EQ(c.CurrentIndex(), 10);  // one picture per group: ignored
}

TEST(EncodeController, StableTopRaisesLayerQos) {
  ControllerProbe c;
  Start(c, FlatTable(), {.bandwidth = 20000000});
  ASSERT_EQ(c.CurrentIndex(), 11);
  ns_avc::qrtEncSeqParam* p = nullptr;
  // This uses up the start's parameters; without it the EXPECT_FALSE below would meet them and
  // fail.
  ASSERT_TRUE(c.GetEncodeParam(&p));
  EXPECT_EQ(p->pLayers[0].nLayerQosLevel, 1u);
  for (uint32_t t = 11000; t <= 25000; t += 1000) Sample(c, t, 100);
  EXPECT_FALSE(c.GetEncodeParam(&p));  // 15 s not yet exceeded
  // 26001 is 15001 ms after the first sample at 11000, while the loop ended at 14000 ms.
  Sample(c, 26001, 100);
  EXPECT_EQ(c.RateState(), 3u);
  ASSERT_TRUE(c.GetEncodeParam(&p));
  EXPECT_EQ(p->pLayers[0].nLayerQosLevel, 2u);
}

TEST(EncodeController, SameTableTwiceIsRefused) {
  ControllerProbe c;
  const auto table = FlatTable();
  Start(c, table);
  // Default options equal those that Start passed, so table and options both match and the call is
  // refused with the index kept. One changed option word makes it a new table, and the index falls
  // back to -1.
  EncodeLevelOptions o;
  EXPECT_FALSE(c.SetEncodeLevels(table.data(), uint32_t(table.size()), &o));
  EXPECT_EQ(c.CurrentIndex(), 3);
  o.refFeedback = 1;
  EXPECT_TRUE(c.SetEncodeLevels(table.data(), uint32_t(table.size()), &o));
  EXPECT_EQ(c.CurrentIndex(), -1);
}

TEST(EncodeController, RefusesTablesItCannotIndex) {
  const auto good = FlatTable();
  struct Case {
    const char* what;
    std::vector<EncodeLevel> table;
  };
  std::vector<Case> cases;
  // Edits one property of a copy of the good table, so that a refusal can come from that property
  // alone.
  auto with = [&](const char* what, auto edit) {
    std::vector<EncodeLevel> t = good;
    edit(t);
    cases.push_back({what, t});
  };
  with("no layers", [](auto& t) { t[2].layerCount = 0; });
  with("six layers", [](auto& t) { t[2].layerCount = 6; });
  with("NaN rate", [](auto& t) { t[0].frameRate[0] = NAN; });
  with("infinite rate", [](auto& t) { t[0].frameRate[0] = INFINITY; });
  with("zero rate", [](auto& t) { t[5].frameRate[0] = 0; });
  with("negative rate", [](auto& t) { t[5].frameRate[0] = -30; });
  with("201 levels", [](auto& t) { t.resize(201, t.back()); });
  with("11 top sizes", [](auto& t) {
    // Widths run from 160 to 320 in steps of 16; the last two levels share one, which leaves 11
    // different sizes.
    for (uint32_t i = 0; i < 12; ++i) t[i].width[0] = 160 + 16 * std::min(i, 10u);
  });
  for (const Case& k : cases) {
    ControllerProbe c;
    ASSERT_TRUE(c.Init(0));
    EncodeLevelOptions o;
    EXPECT_FALSE(c.SetEncodeLevels(k.table.data(), uint32_t(k.table.size()), &o)) << k.what;
    EXPECT_EQ(c.LevelCount(), 0u) << k.what;
  }
  // The counterpart with ten different sizes is accepted, which pins the limit between ten and
  // eleven.
  std::vector<EncodeLevel> ten = good;
  for (uint32_t i = 0; i < 12; ++i) ten[i].width[0] = 160 + 16 * std::min(i, 9u);
  ControllerProbe c;
  ASSERT_TRUE(c.Init(0));
  EncodeLevelOptions o;
  EXPECT_TRUE(c.SetEncodeLevels(ten.data(), uint32_t(ten.size()), &o));
}

// The border is crossed in both directions. A new source rate on the same side of 18 must not
// produce parameters, as the encoder would be set up again for nothing.
TEST(EncodeController, FrameRateAcross18FlipsTemporalLayers) {
  ControllerProbe c;
  Start(c, FlatTable(), {.bandwidth = 1200000});
  ns_avc::qrtEncSeqParam* p = nullptr;
  ASSERT_TRUE(c.GetEncodeParam(&p));
  EXPECT_EQ(p->pLayers[0].nTemporalLayerNum, 3);
  c.SetSource(1920, 1080, 20);  // same side of 18: no new parameters
  EXPECT_FALSE(c.GetEncodeParam(&p));
  c.SetSource(1920, 1080, 15);
  ASSERT_TRUE(c.GetEncodeParam(&p));
  EXPECT_EQ(p->pLayers[0].nTemporalLayerNum, 2);
  c.SetSource(1920, 1080, 25);
  ASSERT_TRUE(c.GetEncodeParam(&p));
  EXPECT_EQ(p->pLayers[0].nTemporalLayerNum, 3);
}

TEST(EncodeController, NativeSizeBelowTheSmallestLevel) {
  ControllerProbe c;
  // The source is smaller than the one size in the table, so the parameters follow the source's
  // size and the bandwidth: 200000 x 95 % is the 190000 expected below.
  Start(c, FlatTable(640, 360), {.bandwidth = 200000, .srcW = 320, .srcH = 180});
  ns_avc::qrtEncSeqParam* p = nullptr;
  ASSERT_TRUE(c.GetEncodeParam(&p));
  ASSERT_EQ(p->nSpatialLayerNum, 1);
  EXPECT_EQ(p->pLayers[0].stSize.nWidth, 320);
  EXPECT_EQ(p->pLayers[0].stSize.nHeight, 180);
  EXPECT_EQ(p->pLayers[0].nBitrate, 190000);
  EXPECT_GE(p->pLayers[0].nFrameRate, 3.0f);
  EXPECT_LE(p->pLayers[0].nFrameRate, 24.0f);
  c.SetBandwidth(210000, 0, true);  // 199500: within 10 %
  EXPECT_FALSE(c.GetEncodeParam(&p));
  c.SetBandwidth(20000, 0, true);  // far below: half size, at least 3 fps
  ASSERT_TRUE(c.GetEncodeParam(&p));
  EXPECT_EQ(p->pLayers[0].stSize.nWidth, 160);
  EXPECT_EQ(p->pLayers[0].nFrameRate, 3.0f);
}

// A source of 0 x 0 also lies below the smallest level, but there is no size to encode, so no
// parameters come out.
TEST(EncodeController, NativeSizeOfEmptySourceGivesNothing) {
  ControllerProbe c;
  Start(c, FlatTable(640, 360), {.bandwidth = 200000, .srcW = 0, .srcH = 0});
  ns_avc::qrtEncSeqParam* p = nullptr;
  EXPECT_FALSE(c.GetEncodeParam(&p));
}

TEST(EncodeController, PathIndexAtLanRates) {
  std::vector<EncodeLevel> t = FlatTable();
  t.back().bitrate[0] = 60000000;  // 60 Mbit/s top
  // 95 % of 45 Mbit/s is 42.75 Mbit/s, short of the 60 Mbit/s top, so index 10 is left; 100 Mbit/s
  // reaches it. At 4000000000 the product with 95 passes 32 bits and would pick a wrong index if
  // it wrapped.
  for (uint32_t bw : {45000000u, 100000000u, 4000000000u}) {
    ControllerProbe c;
    Start(c, t, {.bandwidth = bw});
    EXPECT_EQ(c.CurrentIndex(), bw >= 64000000 ? 11 : 10) << bw;
  }
}

// Feeds `seconds` one-second QP averages of `qp` on layer 0 from g_controllerNow on.
void FeedQp(CEncodeController& c, uint8_t qp, uint32_t seconds) {
  VideoNalInfo r;
  r.averageQp = qp;
  // The first record opens the window and adds no mean. Each step of 1001 ms then passes the 1000
  // ms limit and closes one window, so the number of seconds equals the number of means.
  c.AddQpStatistics(&r, 1);
  for (uint32_t s = 0; s < seconds; ++s) {
    g_controllerNow += 1001;
    c.AddQpStatistics(&r, 1);
  }
}

TEST(EncodeController, QpStatisticsSkipWhatTheyCannotHold) {
  ControllerProbe c;
  Start(c, FlatTable());
  VideoNalInfo records[3];
  records[0].spatialLayer = 7;  // beyond the five tracked layers
  records[0].averageQp = 30;
  records[1].averageQp = 30;
  records[2].averageQp = 30;
  // The last record is on layer 0, so the batch passes the check on its top layer and the record
  // on layer 7 is skipped by itself: the two after it still count.
  c.AddQpStatistics(records, 3);
  EXPECT_EQ(c.qpCount_[0], 2u);
  for (uint32_t l = 1; l < 5; ++l) EXPECT_EQ(c.qpCount_[l], 0u) << l;
  for (uint32_t l = 1; l < 5; ++l) EXPECT_EQ(c.qpStart_[l], 0u) << l;
  records[0] = {};
  records[0].idr = 1;
  c.AddQpStatistics(records, 3);
  EXPECT_EQ(c.qpCount_[0], 2u);  // an IDR picture adds nothing
  records[0].idr = 0;
  records[1].averageQp = 52;  // not an H.264 QP: ends the scan
  c.AddQpStatistics(records, 3);
  // Of this batch only the first record was added, since the QP of 52 stopped the scan before the
  // third.
  EXPECT_EQ(c.qpCount_[0], 3u);
}

TEST(EncodeController, LayerLevelsFollowQp) {
  {
    // Level 4 from the reduced start: 60 % of the table's rate.
    ControllerProbe c;
    Start(c, FlatTable(), {.reducedStart = true});
    EXPECT_EQ(c.LayerLevel(0), 4);
    EXPECT_EQ(c.Levels()[4].bitrate[0], 300000u);
    // Two high averages: one level down.
    FeedQp(c, 40, 2);
    // Feeding QPs only fills the ring; this call makes the controller look at it. The level goes
    // from 4 to 3, and 500000 x 70 % is the 350000 below.
    c.SetBandwidth(512000, 0, true);
    EXPECT_EQ(c.LayerLevel(0), 3);
    EXPECT_EQ(c.Levels()[4].bitrate[0], 350000u);
    EXPECT_EQ(c.qpFill_[0], 0u);  // a change clears the statistics
  }
  {
    // Five low averages below the top with the target not below: one level up.
    ControllerProbe c;
    Start(c, FlatTable());
    // Four means are one short of the five that QpLow asks for, so the first check must still see
    // level 0.
    FeedQp(c, 15, 4);
    c.SetBandwidth(512000, 0, true);
    EXPECT_EQ(c.LayerLevel(0), 0);
    FeedQp(c, 15, 1);
    c.SetBandwidth(512000, 0, true);
    EXPECT_EQ(c.LayerLevel(0), 1);
  }
}

TEST(EncodeController, LayerLevelBoundsAtTheTopByKind) {
  struct Case {
    int32_t kind;
    bool refFeedback;
    // No QP is fed here, so the fall from level 4 comes from the spare bandwidth alone, and the
    // kind decides where it ends: 150 % of the table's rate for kinds 1 and 2, 100 % for the
    // others.
    int8_t want;
  } cases[] = {{1, false, -5}, {2, false, -5}, {0, false, 0}, {0, true, 0}};
  for (const Case& k : cases) {
    ControllerProbe c;
    Start(c, FlatTable(), {.kind = k.kind, .refFeedback = k.refFeedback, .reducedStart = true,
                           .bandwidth = 100000000});
    ASSERT_EQ(c.CurrentIndex(), 11);
    c.SetBandwidth(100000000, 0, true);
    EXPECT_EQ(c.LayerLevel(0), k.want) << k.kind << " " << k.refFeedback;
  }
  // With reference feedback, QP high takes a layer down to -2 and no further.
  ControllerProbe c;
  Start(c, FlatTable(), {.refFeedback = true, .bandwidth = 100000000});
  // The third round would reach -3 and is clamped to -2, which equals the level before it, so it
  // counts as no change.
  for (int8_t want : {-1, -2, -2}) {
    FeedQp(c, 45, 2);
    c.SetBandwidth(100000000, 0, true);
    EXPECT_EQ(c.LayerLevel(0), want);
  }
}

TEST(EncodeController, FitTestRefusesWhenRedundancyTakesTheUsableShare) {
  // With a usable share of 95 these give divisors of 0, -1 and -4; in unsigned arithmetic the last
  // two would look like huge shares.
  for (uint8_t overhead : {95, 96, 99}) {
    ControllerProbe c;
    Start(c, FlatTable(), {.kind = 1, .bandwidth = 100000000});
    c.overheadPct_[0] = overhead;
    const int8_t candidate[5] = {-5, 0, 0, 0, 0};
    EXPECT_FALSE(c.Fits(11, candidate)) << int(overhead);
  }
  ControllerProbe c;
  Start(c, FlatTable(), {.kind = 1, .bandwidth = 100000000});
  c.overheadPct_[0] = 50;
  const int8_t candidate[5] = {-5, 0, 0, 0, 0};
  // The 1.2 Mbit/s level at 150 % needs 1800000 x 100 / 48 = 3750000, far below the bandwidth.
  EXPECT_TRUE(c.Fits(11, candidate));
}

TEST(EncodeController, DelaySetsGroupLengthAndProtectionClass) {
  ControllerProbe c;
  // Kind 2 switches the loss model on; without it SetDelay and SetLossClass return at once.
  Start(c, FlatTable(), {.kind = 2, .bandwidth = 1200000});
  ns_avc::qrtEncSeqParam* p = nullptr;
  ASSERT_TRUE(c.GetEncodeParam(&p));
  c.SetDelay(0);
  EXPECT_EQ(c.Model().groupLength, 5u);  // 30 x 150 / 1000 + 0.99999
  c.SetRandomAccess(false);              // new parameters refresh the classes
  ASSERT_TRUE(c.GetEncodeParam(&p));
  // (5 - 1) / 3 = 1 for the group length of 5.
  EXPECT_EQ(c.ProtectionClass(0), 1);
  // In 32 bits UINT32_MAX + 150 would wrap to 149 ms and give a group length of 5 again.
  c.SetDelay(UINT32_MAX);  // the sum must not wrap to a short delay
  EXPECT_GT(c.Model().groupLength, 1000000u);
  c.SetLossClass(9);
  EXPECT_EQ(c.Model().lossClass, 5u);
}

}  // namespace
}  // namespace Morvia

namespace Morvia {
namespace {

TEST(EncodeController, DumpAccessUnitStaysInThePrivateFolder) {
  // A writable array, because mkdtemp replaces the six X in place.
  char dir[] = "/tmp/ec_dumpXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string state(dir);
  const char* old = std::getenv("XDG_STATE_HOME");
  // Copied, because setenv may invalidate the pointer from getenv; after this, old only tells
  // whether the variable was set.
  const std::string saved = old ? old : "";
  setenv("XDG_STATE_HOME", dir, 1);
  const uint8_t nalA[] = {0x67, 1, 2};
  const uint8_t nalB[] = {0x65, 9};
  ns_avc::qrtEncNalInfo nals[2] = {{nalA, 3, 3, nullptr, 0}, {nalB, 2, 2, nullptr, 0}};
  ns_avc::qrtEncLayerOutput layer{};
  layer.pNals = nals;
  layer.nNalCapacity = layer.nNalNum = 2;
  ns_avc::qrtEncOutput out{&layer, 4, 1, 0};
  ControllerProbe c;
  EXPECT_TRUE(c.DumpAccessUnit(&out, 0xab, 640, 360, 7));
  EXPECT_TRUE(c.DumpAccessUnit(&out, 0xab, 640, 360, 7));
  const std::string path = state + "/vexo/dumps/video_ab_640x360_7.264";
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Two calls append to one file, and each NAL unit is preceded by a start code of 4 bytes: 13
  // bytes per call, 26 in total.
  EXPECT_EQ(st.st_size, 2 * (4 + 3 + 4 + 2));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link planted under the name is not followed.
  const std::string target = state + "/elsewhere";
  // The name is the one that the next call builds from 1, 2, 3 and 4. The target does not exist,
  // so its absence afterwards shows that nothing was created through the link.
  const std::string link = state + "/vexo/dumps/video_1_2x3_4.264";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_FALSE(c.DumpAccessUnit(&out, 1, 2, 3, 4));
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  if (old) {
    setenv("XDG_STATE_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_STATE_HOME");
  }
  std::system(("rm -rf " + state).c_str());
}

}  // namespace
}  // namespace Morvia
