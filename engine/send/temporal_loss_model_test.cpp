#include "engine/send/temporal_loss_model.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Morvia {
namespace {

TEST(TemporalLossModel, WithoutFecOnePicturePerGroup) {
  const int8_t classes[4] = {-1, -1, -1, -1};
  struct Case {
    uint32_t rate;
    double fps;
    uint16_t lossClass;
  } cases[] = {{100000, 30, 0}, {2000000, 30, 3}, {500000, 15, 5}, {8000000, 60, 2}};
  for (const Case& c : cases) {
    LossModel m;
    m.classes = classes;
    m.baseBitrate = c.rate;
    m.frameRate = c.fps;
    m.lossClass = c.lossClass;
    const LossModelChoice choice = LossModelChoose(&m);
    EXPECT_EQ(choice.pictures, 1u) << c.rate;
    EXPECT_EQ(choice.fecPercent, 0u);
    EXPECT_DOUBLE_EQ(m.effectiveFrameRate, c.fps);
  }
}

TEST(TemporalLossModel, PacketsPerPicture) {
  struct Case {
    uint32_t rate;
    uint32_t layers;
    uint32_t want[3];
  } cases[] = {
      {240000, 1, {2, 0, 0}},     // 1000 bytes: two small packets
      {1000000, 1, {5, 0, 0}},    // 4166 bytes: four large, capped at five small
      {2000000, 1, {7, 0, 0}},    // 8333 bytes: seven large
      {2000000, 2, {8, 6, 0}},    // two pictures per group: 10000 and 6666 bytes
      {2000000, 3, {11, 8, 4}},   // four: 13333, 10000, 5000 bytes
  };
  for (const Case& c : cases) {
    LossModel m;
    m.baseBitrate = c.rate;
    m.frameRate = 30;
    uint32_t packets[3];
    LossModelPackets(m, c.layers, packets);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(packets[i], c.want[i]) << c.rate << " L" << c.layers;
  }
  LossModel none;
  none.baseBitrate = 1000000;
  uint32_t packets[3] = {9, 9, 9};
  LossModelPackets(none, 1, packets);
  EXPECT_EQ(packets[0], 0u);
  // A vanishing frame rate must not overflow the byte count.
  none.frameRate = 1e-300;
  LossModelPackets(none, 3, packets);
  EXPECT_GT(packets[0], 0u);
}

TEST(TemporalLossModel, SuccessProbability) {
  // No FEC: every packet must arrive.
  EXPECT_NEAR(double(LossModelSuccess(10, 0, 20)), std::pow(0.98, 10), 1e-15);
  // One of two may be lost: 1 - q^2.
  EXPECT_NEAR(double(LossModelSuccess(1, 1, 250)), 1 - 0.0625, 1e-15);
  // The largest group: the binomials stay finite and the probability at most 1.
  const long double p = LossModelSuccess(64, 64, 250);
  EXPECT_TRUE(std::isfinite(double(p)));
  EXPECT_LE(p, 1.0L + 1e-15L);
  EXPECT_GT(p, 0.999L);
}

TEST(TemporalLossModel, LossClassAboveTableCountsAsLast) {
  EXPECT_EQ(LossModelLossPerMille(0), 20u);
  EXPECT_EQ(LossModelLossPerMille(5), 250u);
  EXPECT_EQ(LossModelLossPerMille(6), 250u);
  EXPECT_EQ(LossModelLossPerMille(65535), 250u);
  const int8_t classes[4] = {-1, -1, -1, -1};
  LossModel m;
  m.classes = classes;
  m.baseBitrate = 1000000;
  m.frameRate = 30;
  m.fecOn = true;
  m.lossClass = 5;
  const LossModelChoice five = LossModelChoose(&m);
  m.lossClass = 200;
  const LossModelChoice beyond = LossModelChoose(&m);
  EXPECT_EQ(beyond.pictures, five.pictures);
  EXPECT_EQ(beyond.fecPercent, five.fecPercent);
}

TEST(TemporalLossModel, EffectiveRate) {
  const long double perfect[3] = {1, 1, 1};
  for (uint32_t layers = 1; layers <= 3; ++layers) {
    EXPECT_NEAR(LossModelEffectiveRate(perfect, 5, layers, 30), 30.0, 1e-9);
  }
  // Base layer lost half the time with a group of 1: one picture in two is shown.
  const long double half[3] = {0.5L, 1, 1};
  EXPECT_NEAR(LossModelEffectiveRate(half, 0, 1, 30), 15.0, 1e-9);
}

}  // namespace
}  // namespace Morvia
