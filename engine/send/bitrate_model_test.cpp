/*
 * Checks the bit-rate model and the ladder builder against numbers worked out by hand. The first
 * tests pin the estimate, its low and high bounds with their rounding step, and the saturating
 * layer sum. The ladder tests then build tables with one step, two steps and two layers, and check
 * how bit rate, frame rate and chosen level move from row to row. The last ones cover a table that
 * is too small, arguments the builder refuses, and the option words that the initialiser sets or
 * leaves alone.
 */
#include "engine/send/bitrate_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace Morvia {
namespace {

// The reference point is 1280 x 720 at 30 frames with factor 1, which gives 1.8 Mbit/s; the other
// cases scale from it.
TEST(BitrateModel, Estimate) {
  EXPECT_EQ(EstimateBitrate(1280, 720, 30.0f, 1.0f), 1800000u);
  // 640 x 360: exponent 0.75 on a quarter of the area.
  EXPECT_NEAR(EstimateBitrate(640, 360, 30.0f, 1.0f), 1800000.0 * std::pow(0.25, 0.75), 2.0);
  // Quarter frame rate halves the rate.
  EXPECT_NEAR(EstimateBitrate(1280, 720, 7.5f, 1.0f), 900000.0, 1.0);
  // NAN compares false with everything, so a plain test for rate <= 0 would let it through, yet
  // the result must still be 0. The area of 70000 x 70000 is 4.9e9, more than 32 bits hold, so a
  // 32-bit product would wrap to a much smaller picture instead of saturating.
  struct Case {
    uint32_t w, h;
    float rate, factor;
    uint32_t want;
  } edge[] = {
      {0, 720, 30, 1, 0},          {1280, 0, 30, 1, 0},
      {1280, 720, 0, 1, 0},        {1280, 720, -30, 1, 0},
      {1280, 720, 30, 0, 0},       {1280, 720, NAN, 1, 0},
      {8192, 8192, 60, 1000, UINT32_MAX}, {70000, 70000, 30, 1, UINT32_MAX},
  };
  for (const Case& c : edge) {
    EXPECT_EQ(EstimateBitrate(c.w, c.h, c.rate, c.factor), c.want) << c.w << "x" << c.h;
  }
}

TEST(BitrateModel, RangeStep) {
  // The fine step of 5000 needs both a small picture and a factor of at most 0.8. Raising the
  // factor to 0.81 or doubling the width is enough to move to 20000.
  EXPECT_EQ(EstimateBitrateRange(320, 240, 15, 0.8f, 0.5f, 1.5f, 7.5f, 15).step, 5000u);
  EXPECT_EQ(EstimateBitrateRange(320, 240, 15, 0.81f, 0.5f, 1.5f, 7.5f, 15).step, 20000u);
  EXPECT_EQ(EstimateBitrateRange(640, 240, 15, 0.8f, 0.5f, 1.5f, 7.5f, 15).step, 20000u);
  // Both reference rates equal the frame rate here, so their square root term is 1 and the bounds
  // are the plain factors: 0.5 x 1.8 and 2 x 1.8 Mbit/s.
  const BitrateRange r = EstimateBitrateRange(1280, 720, 30, 1.0f, 0.5f, 2.0f, 30, 30);
  EXPECT_EQ(r.base, 1800000u);
  EXPECT_EQ(r.low, 900000u);
  EXPECT_EQ(r.high, 3600000u);
  // low reference a quarter of the rate: half the rate again.
  EXPECT_EQ(EstimateBitrateRange(1280, 720, 30, 1.0f, 1.0f, 1.0f, 7.5f, 30).low, 900000u);
}

// The second layer's 50 is set from the start but must not count until layerCount reaches 2. With
// five layers, three of them at UINT32_MAX, a 32-bit sum would wrap, so the total has to stop at
// the maximum.
TEST(BitrateModel, SumCountsOnlyUsedLayers) {
  EncodeLevel level;
  level.layerCount = 1;
  level.bitrate[0] = 100;
  level.bitrate[1] = 50;
  EXPECT_EQ(SumLayerBitrates(level), 100u);
  level.layerCount = 2;
  EXPECT_EQ(SumLayerBitrates(level), 150u);
  level.layerCount = 5;
  level.bitrate[2] = level.bitrate[3] = level.bitrate[4] = UINT32_MAX;
  EXPECT_EQ(SumLayerBitrates(level), UINT32_MAX);
}

// Makes a one-layer step whose high reference equals its own rate, so the upper bound is simply
// 1.5 times the base. The low reference of 5 frames pulls the lower bound down by sqrt(5 / rate)
// on top of the 0.5 factor.
LevelLadderStep OneLayer(uint32_t w, uint32_t h, float rate) {
  LevelLadderStep s;
  s.layerCount = 1;
  s.width[0] = w;
  s.height[0] = h;
  s.frameRate[0] = rate;
  s.quality[0] = 1.0f;
  s.lowFactor[0] = 0.5f;
  s.highFactor[0] = 1.5f;
  s.lowRefRate[0] = 5.0f;
  s.highRefRate[0] = rate;
  return s;
}

TEST(BitrateModel, SingleStepLadder) {
  const LevelLadderStep step = OneLayer(1280, 720, 30);
  std::vector<EncodeLevel> levels(200);
  size_t count = 0;
  int32_t chosen = -2;
  ASSERT_TRUE(BuildEncodeLevels(&step, 1, levels.data(), levels.size(), &count, &chosen));
  // Base 1.8 Mbit/s, low 0.5 x 1.8 x sqrt(5 / 30) = 0.367 (rounded to 0.365), high 2.7, step
  // 20000: 72 levels below the middle (1.805 Mbit/s) and 45 above.
  ASSERT_EQ(count, 118u);
  // For a ladder's last step the chosen level is the top of its range, here 365000 + 117 x 20000 =
  // 2705000 bit/s, and not the middle one.
  EXPECT_EQ(chosen, 117);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(levels[i].layerCount, 1u);
    EXPECT_EQ(levels[i].bitrate[0], 365000u + 20000u * i) << i;
    EXPECT_EQ(levels[i].bitrateAux1[0], levels[i].bitrate[0]);
    EXPECT_EQ(levels[i].width[0], 1280u);
    EXPECT_EQ(levels[i].temporalLayers[0], 3);
    EXPECT_GE(levels[i].frameRate[0], 5.0f);
    EXPECT_LE(levels[i].frameRate[0], 30.0f);
    if (i > 0) {
      EXPECT_GE(levels[i].frameRate[0], levels[i - 1].frameRate[0]);
    }
  }
  // The middle level runs at the step's own rate; below it the square law, held to the low
  // reference rate.
  EXPECT_EQ(levels[72].frameRate[0], 30.0f);
  // Level 60 carries 365000 + 60 x 20000 = 1565000 bit/s, and the square law gives about 22.6
  // frames. At level 0 the same law would give about 1.2, so the low reference of 5 takes over.
  EXPECT_NEAR(levels[60].frameRate[0], 30.0f * std::pow(1565000.0 / 1805000.0, 2.0), 1e-4);
  EXPECT_EQ(levels[0].frameRate[0], 5.0f);
}

// Two steps share one table. The checks cover the seam between them: picture size changes there,
// while the total must neither jump nor fall.
TEST(BitrateModel, LadderJoinsSteps) {
  const LevelLadderStep steps[] = {OneLayer(320, 180, 15), OneLayer(640, 360, 30)};
  std::vector<EncodeLevel> levels(200);
  size_t count = 0;
  int32_t chosen[2] = {};
  ASSERT_TRUE(BuildEncodeLevels(steps, 2, levels.data(), levels.size(), &count, chosen));
  // The small step's chosen level is its middle one; the large step's the last of the table.
  ASSERT_GT(chosen[0], 0);
  // The middle level is recognised by its frame rate, which equals the step's own rate of 15.
  EXPECT_EQ(levels[chosen[0]].frameRate[0], 15.0f);
  EXPECT_EQ(chosen[1], int32_t(count) - 1);
  size_t first_large = 0;
  while (first_large < count && levels[first_large].width[0] != 640) ++first_large;
  ASSERT_GT(first_large, size_t(chosen[0]));
  ASSERT_LT(first_large, count);
  // The large step starts at the total where the small one ended.
  EXPECT_EQ(levels[first_large].bitrate[0], levels[first_large - 1].bitrate[0]);
  for (size_t i = 1; i < count; ++i) {
    EXPECT_GE(levels[i].bitrate[0], levels[i - 1].bitrate[0]) << i;
  }
}

// Layer 0 is a fixed lower layer and layer 1 the top one that the range is built for. The factors
// OneLayer left in layer 0 must not make its rate vary.
TEST(BitrateModel, LowerLayersCarried) {
  LevelLadderStep s = OneLayer(1280, 720, 30);
  s.layerCount = 2;
  s.width[1] = 1280;
  s.height[1] = 720;
  s.width[0] = 320;
  s.height[0] = 180;
  s.frameRate[0] = 15;
  s.quality[0] = 1.0f;
  s.frameRate[1] = 30;
  s.quality[1] = 1.0f;
  s.lowFactor[1] = 0.5f;
  s.highFactor[1] = 1.5f;
  s.lowRefRate[1] = 5.0f;
  s.highRefRate[1] = 30.0f;
  std::vector<EncodeLevel> levels(200);
  size_t count = 0;
  int32_t chosen = -1;
  ASSERT_TRUE(BuildEncodeLevels(&s, 1, levels.data(), levels.size(), &count, &chosen));
  ASSERT_GT(count, 1u);
  // The lower layer's rate is the estimate rounded to the nearest 5000: about 159099 becomes
  // 160000, and each level repeats it.
  const uint32_t lower = (EstimateBitrate(320, 180, 15, 1.0f) + 2500) / 5000 * 5000;
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(levels[i].layerCount, 2u);
    EXPECT_EQ(levels[i].width[0], 320u);
    EXPECT_EQ(levels[i].bitrate[0], lower);
    EXPECT_EQ(levels[i].temporalLayers[0], 2);
    EXPECT_EQ(SumLayerBitrates(levels[i]), lower + levels[i].bitrate[1]);
  }
}

TEST(BitrateModel, BuilderStopsAtCapacity) {
  const LevelLadderStep step = OneLayer(1280, 720, 30);
  // The vector holds one level more than the capacity passed below, so a write past the end shows
  // up in levels[10] without leaving the vector.
  std::vector<EncodeLevel> levels(11);
  size_t count = 0;
  int32_t chosen = 0;
  EXPECT_FALSE(BuildEncodeLevels(&step, 1, levels.data(), 10, &count, &chosen));
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(levels[10].layerCount, 0u);  // nothing written past the capacity
  // A step cut short by the capacity still reports the last level that was built, index 9 of 10.
  EXPECT_EQ(chosen, 9);
  EXPECT_FALSE(BuildEncodeLevels(nullptr, 1, levels.data(), 10, &count, &chosen));
  EXPECT_FALSE(BuildEncodeLevels(&step, 1, nullptr, 10, &count, &chosen));
  EXPECT_FALSE(BuildEncodeLevels(&step, 1, levels.data(), 10, &count, nullptr));
  LevelLadderStep bad = step;
  bad.layerCount = 0;
  EXPECT_FALSE(BuildEncodeLevels(&bad, 1, levels.data(), 10, &count, &chosen));
}

// Fields outside the initialiser's set are filled beforehand, so the test can tell that word1 and
// frameWidth are left alone. The size assertion keeps the options a block of ten 32-bit words
// without padding.
TEST(BitrateModel, InitLevelOptions) {
  EncodeLevelOptions o;
  o.word1 = 7;
  o.frameWidth = 641;
  InitLevelOptions(&o, 1);
  EXPECT_EQ(o.kind, 1);
  EXPECT_EQ(o.refFeedback, 1);
  EXPECT_EQ(o.word3, 1);
  EXPECT_EQ(o.dualPath, 1);
  EXPECT_EQ(o.word5, -1);
  EXPECT_EQ(o.word7, -1);
  EXPECT_EQ(o.word1, 7);
  EXPECT_EQ(o.frameWidth, 641);
  InitLevelOptions(&o, 0);
  EXPECT_EQ(o.refFeedback, 0);
  EXPECT_EQ(o.dualPath, 0);
  static_assert(sizeof(EncodeLevelOptions) == 10 * sizeof(int32_t));
}

}  // namespace
}  // namespace Morvia
