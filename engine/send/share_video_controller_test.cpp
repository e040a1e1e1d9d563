/*
 * Checks the share controller against a table of twelve levels that differ only in bitrate, on a
 * hand-set clock. StartShare brings a controller to a known level, and the tests then feed it
 * bandwidths, send samples or QP records and read back the level, the frame-rate step, the
 * decrease limit or the source flag.
 */
#include "engine/send/share_video_controller.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/send/screen_encoder.h"

namespace Morvia {
namespace {

uint32_t g_shareControllerNow = 10000;
uint32_t ShareControllerTestClock() { return g_shareControllerNow; }

// Entry i needs (i + 1) * 100 kbit/s, from 100 up to 1200, so with equal sizes and rates a
// bandwidth alone separates the levels.
std::vector<EncodeLevel> ShareTable() {
  std::vector<EncodeLevel> t;
  for (uint32_t i = 0; i < 12; ++i) {
    EncodeLevel l;
    l.layerCount = 1;
    l.width[0] = 1280;
    l.height[0] = 720;
    l.frameRate[0] = 30;
    l.bitrate[0] = (i + 1) * 100000;
    t.push_back(l);
  }
  return t;
}

void StartShare(CShareVideoController& c, uint32_t bandwidth) {
  g_shareControllerNow = 10000;
  ASSERT_TRUE(c.Init(0));
  const auto t = ShareTable();
  EncodeLevelOptions o;
  // The options must name the size of the source set below, or SetSource would return false and
  // the helper would fail.
  o.frameWidth = 1280;
  o.frameHeight = 720;
  ASSERT_TRUE(c.SetEncodeLevels(t.data(), uint32_t(t.size()), &o));
  c.SetBandwidth(bandwidth, 0, true);
  ASSERT_TRUE(c.SetMaxLevel(11));
  ASSERT_TRUE(c.SetSource(1280, 720, 30));
}

TEST(ShareVideoController, SourceOfAnotherSizeIsNotFollowed) {
  CShareVideoController c(ShareControllerTestClock);
  StartShare(c, 512000);
  const int32_t before = c.CurrentIndex();
  EXPECT_FALSE(c.SetSource(640, 360, 30));
  // The width matches after rounding, so the height alone makes this one fail.
  EXPECT_FALSE(c.SetSource(1279, 721, 30));  // made even: 1280 x 722
  EXPECT_EQ(c.CurrentIndex(), before);
  EXPECT_TRUE(c.IsFrameHeight(720));
}

// The bandwidth is 1000 kbit/s. 1150 is 15 % over and allows 2 steps, 1300 is 30 % over and allows
// 4, and exactly 1000 is not below the bandwidth and allows 1. 900 gives a negative sum, which
// allows 4 and reports below.
TEST(ShareVideoController, ExcessWindowSizesDecreases) {
  struct Case {
    std::vector<uint32_t> producedKbps;  // one sample each, all in the same millisecond
    uint32_t wantStep;
    bool below;
  } cases[] = {
      {{1150}, 2, false},
      {{1300}, 4, false},
      {{900}, 4, true},
      {{1000}, 1, false},
      {{1150, 1150}, 4, false},  // two samples of one millisecond both count: 30 %
  };
  for (const Case& k : cases) {
    CShareVideoController c(ShareControllerTestClock);
    StartShare(c, 1000000);
    // Starts as the opposite of the wanted value, so the check passes only if the call writes it.
    bool below = !k.below;
    for (uint32_t kbps : k.producedKbps) {
      c.AddSendSample(kbps * 1000 / 8, kbps * 1000 / 8, 0, 1000, true, &below);
    }
    EXPECT_EQ(c.MaxDownStep(), k.wantStep) << k.producedKbps[0];
    EXPECT_EQ(below, k.below);
  }
}

TEST(ShareVideoController, FrameRateStepsAtTheLowestLevel) {
  CShareVideoController c(ShareControllerTestClock);
  StartShare(c, 100000);
  ASSERT_EQ(c.CurrentIndex(), 0);
  ns_avc::qrtEncSeqParam* p = nullptr;
  ASSERT_TRUE(c.GetEncodeParam(&p));
  EXPECT_EQ(p->pLayers[0].nTemporalLayerNum, 2);
  EXPECT_EQ(p->nSourceLevel, 1u);
  struct Step {
    uint32_t at;
    uint32_t deliveredPct;
    int32_t want;
  } steps[] = {{11000, 50, 1}, {12000, 50, 1}, {13000, 50, 1}, {13001, 50, 2}, {15002, 50, 3},
               {17003, 50, 4}, {19004, 50, 5}, {21005, 50, 5}, {22000, 100, 5}, {23000, 100, 5},
               {24000, 100, 4}, {25000, 100, 4}, {26001, 100, 3}};
  // At 13000 exactly 2000 ms have passed since the first step, which is not yet enough; 13001 is.
  // At 22000 and 23000 the half-delivered sample of 21005 is still within the two-second window,
  // so the step back waits until 24000. The next needs more than 2000 ms again, hence 26001 and
  // not 25000.
  for (const Step& s : steps) {
    g_shareControllerNow = s.at;
    // 10000 bytes in a second are 80 kbit/s, under the 100 kbit/s available, so poor delivery and
    // not excess rate drives the steps.
    c.AddSendSample(10000, 10000 * s.deliveredPct / 100, 0, 1000, true, nullptr);
    EXPECT_EQ(c.FrameRateStep(), s.want) << s.at;
    if (s.at == 21005) {
      ASSERT_TRUE(c.GetEncodeParam(&p));
      EXPECT_FLOAT_EQ(p->pLayers[0].nFrameRate, 9.0f);  // 0.3 of 30
    }
  }
  EXPECT_EQ(c.CurrentIndex(), 0);
}

TEST(ShareVideoController, RisesUndone) {
  {
    // Full delivery: a bandwidth rise is kept.
    CShareVideoController c(ShareControllerTestClock);
    StartShare(c, 512000);
    const int32_t before = c.CurrentIndex();
    c.SetBandwidth(1200000, 0, true);
    EXPECT_GT(c.CurrentIndex(), before);
  }
  {
    CShareVideoController c(ShareControllerTestClock);
    StartShare(c, 512000);
    const int32_t before = c.CurrentIndex();
    g_shareControllerNow = 10400;
    // 95 % is too little to keep a rise but enough to avoid a frame-rate step, so the undo below
    // rests on delivery alone. The assertion after it makes sure the sample itself did not move
    // the level.
    c.AddSendSample(10000, 9500, 0, 1000, true, nullptr);
    ASSERT_EQ(c.CurrentIndex(), before);
    c.SetBandwidth(1200000, 0, true);
    EXPECT_EQ(c.CurrentIndex(), before);
  }
}

TEST(ShareVideoController, ScreenEncoderQpRecords) {
  CShareVideoController c(ShareControllerTestClock);
  StartShare(c, 512000);
  AsVideoNalInfo r;
  r.averageQp = 30;
  c.AddQpStatistics18(&r, 1);
  g_shareControllerNow += 1001;
  c.AddQpStatistics18(&r, 1);
  // One average of 30 on the top layer: below 32, the source flag stays set.
  c.AddSendSample(1000000, 1000000, 0, 1000, true, nullptr);
  EXPECT_EQ(c.GetSourceFlag(), 1);
  r.averageQp = 40;
  g_shareControllerNow += 1001;
  c.AddQpStatistics18(&r, 1);
  g_shareControllerNow += 1001;
  c.AddQpStatistics18(&r, 1);
  // The rate was just as far over the limit in the first half, so the newest average QP is what
  // changes the flag.
  c.AddSendSample(1000000, 1000000, 0, 1000, true, nullptr);  // 8 Mbit/s over 512 kbit/s
  EXPECT_EQ(c.GetSourceFlag(), 0);
}

}  // namespace
}  // namespace Morvia
