#include "player/alsa_buffer_control.h"

#include <gtest/gtest.h>

namespace ns_liveplay {
namespace {

TEST(AlsaBufferControl, FillsTowardTheTarget) {
  AlsaBufferControl c;
  // 30 ms primed against 80 ms: a block every 5 ms until 71 ms, then every 10 ms.
  EXPECT_TRUE(c.Tick(30));
  EXPECT_EQ(c.play_period_ms(), 5);
  EXPECT_TRUE(c.Tick(70));
  EXPECT_EQ(c.play_period_ms(), 5);
  EXPECT_TRUE(c.Tick(71));
  EXPECT_EQ(c.play_period_ms(), 10);
  EXPECT_TRUE(c.Tick(88));
  EXPECT_FALSE(c.Tick(89));  // target + 9 changes nothing
  EXPECT_FALSE(c.Tick(90));
  EXPECT_EQ(c.play_period_ms(), 2);
}

TEST(AlsaBufferControl, UnderrunsRaiseTargetAndMinimum) {
  AlsaBufferControl c;
  struct step {
    uint16_t target, minimum;
  };
  // First, second and third empty device: +15/+10, +15/+20, +30/+25 (the minimum capped at 65).
  const step want[] = {{95, 35}, {110, 55}, {140, 65}};
  for (const step& w : want) {
    // target + 9 changes nothing but the count, which must pass 30.
    for (int i = 0; i < 31; ++i) c.Tick(c.target_ms() + 9u);
    EXPECT_TRUE(c.Tick(0));
    EXPECT_EQ(c.target_ms(), w.target);
    EXPECT_EQ(c.min_buffer_ms(), w.minimum);
  }
}

TEST(AlsaBufferControl, TargetIsCappedAndDrainsSlowly) {
  AlsaBufferControl c;
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 31; ++j) c.Tick(100);
    c.Tick(0);
  }
  EXPECT_EQ(c.target_ms(), 150);
  AlsaBufferControl d;
  // play_count starts at 1700: past 2000 the target falls 1 ms, then 1 ms every 11 calls.
  for (int i = 0; i < 300; ++i) d.Tick(85);
  EXPECT_EQ(d.target_ms(), 80);
  d.Tick(85);
  EXPECT_EQ(d.target_ms(), 79);
  for (int i = 0; i < 11; ++i) d.Tick(85);
  EXPECT_EQ(d.target_ms(), 78);
}

}  // namespace
}  // namespace ns_liveplay
