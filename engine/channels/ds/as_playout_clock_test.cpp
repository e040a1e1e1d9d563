#include "engine/channels/ds/as_playout_clock.h"

#include <gtest/gtest.h>

namespace Morvia {
namespace {

constexpr uint32_t kPlayoutMs = 90;  // 90 kHz ticks per millisecond

// AS-video without usable sync: the depth table sets the spacing factor and the state.
TEST(ASVideoPlayoutClockTest, UnusableSyncFollowsDepthTable) {
  struct Case {
    uint32_t depth;
    uint32_t delay;  // of a frame 100 ms after the previous one, both arriving at once
    uint8_t state;
  } cases[] = {{0, 100, 0}, {61, 90, 0}, {120, 80, 1}, {151, 50, 2}, {301, 10, 3}};
  for (const Case& c : cases) {
    ASVideoPlayoutClock clock;
    clock.Init();
    clock.ComputeASVideoFrameDelay(1000, 0, c.depth);
    const DSFrameTiming t = clock.ComputeASVideoFrameDelay(1000, 100 * kPlayoutMs, c.depth);
    EXPECT_EQ(t.delay, c.delay) << c.depth;
    EXPECT_EQ(clock.State(), c.state) << c.depth;
  }
}

// A delay above 3000 ms is cut to 3000 (the shared-screen rule would show the frame at once).
TEST(ASVideoPlayoutClockTest, LongDelayIsCappedNotDropped) {
  ASVideoPlayoutClock clock;
  clock.Init();
  clock.ComputeASVideoFrameDelay(10000, 0, 0);
  EXPECT_EQ(clock.ComputeASVideoFrameDelay(10000, 4000 * kPlayoutMs, 0).delay, 3000u);
  DSPlayoutClock shared;
  shared.Init();
  shared.ComputeFrameDelay(10000, 0, 0, false);
  EXPECT_EQ(shared.ComputeFrameDelay(10000, 4000 * kPlayoutMs, 0, false).delay, 0u);
}

TEST(ASVideoPlayoutClockTest, StartupEndsAfterOneSecond) {
  ASVideoPlayoutClock clock;
  clock.Init();
  clock.StartupTick(5000);
  clock.StartupTick(6000);
  EXPECT_EQ(clock.StartupState(), 0);
  clock.StartupTick(6001);
  EXPECT_EQ(clock.StartupState(), 2);
  ASVideoPlayoutClock audio;
  audio.Init();
  audio.SetAudioReference(10, 0, 100);  // an audio reference ends the start-up at once
  EXPECT_EQ(audio.StartupState(), 2);
}

// The auxiliary rule speeds up or slows down against the main rule's RTP time of now.
TEST(ASVideoPlayoutClockTest, AuxiliaryRuleFollowsMainClock) {
  struct Case {
    int32_t behind_ms;  // how far the auxiliary frame lies behind the main clock's now
    uint32_t delay;     // of a frame 100 ms after the previous auxiliary frame
  } cases[] = {{600, 80}, {0, 100}, {-400, 110}, {-2500, 200}, {1500, 50}, {2500, 20}};
  for (const Case& c : cases) {
    ASVideoPlayoutClock clock;
    clock.Init();
    // Main rule: frame at RTP ms 10000 played at local 1000, so main RTP time of now is 9000 + now.
    clock.ComputeASVideoFrameDelay(1000, 10000 * kPlayoutMs, 0);
    const uint32_t now = 1000;
    const uint32_t aux_ms = 10000 - c.behind_ms;
    EXPECT_EQ(clock.ComputeASVideoAuxDelay(now, (aux_ms - 100) * kPlayoutMs), 0u);
    EXPECT_EQ(clock.ComputeASVideoAuxDelay(now, aux_ms * kPlayoutMs), c.delay) << c.behind_ms;
  }
}

// Both references valid: the frame is spaced in the sender's time, never more than 5 s ahead.
TEST(ASPlayoutClockTest, SyncedFrameRule) {
  ASPlayoutClock clock;
  clock.Init();
  clock.SetRtpReference(0, 100, 0);
  clock.SetAudioReference(1000, 0, 100);  // audio at 100 s when local is 1000
  // The frame 200 ms ahead of the audio waits 200 ms.
  DSFrameTiming t = clock.ComputeASFrameDelay(1000, 200 * kPlayoutMs, 0);
  EXPECT_TRUE(t.mapped);
  EXPECT_NEAR(t.delay, 200u, 1u);  // NTP fractions round down
  // Six seconds ahead: shown at once.
  t = clock.ComputeASFrameDelay(1000, 6000 * kPlayoutMs, 0);
  EXPECT_EQ(t.delay, 0u);
}

TEST(ASPlayoutClockTest, UnsyncedSpacingAndJump) {
  ASPlayoutClock clock;
  clock.Init();
  EXPECT_EQ(clock.ComputeASFrameDelay(1000, 0, 0).delay, 0u);
  EXPECT_EQ(clock.ComputeASFrameDelay(1000, 100 * kPlayoutMs, 0).delay, 90u);   // factor 0.9
  EXPECT_EQ(clock.ComputeASFrameDelay(1000, 200 * kPlayoutMs, 8).delay, 155u);  // 1090 + 65 - 1000
  EXPECT_EQ(clock.ComputeASFrameDelay(1000, 900 * kPlayoutMs, 0).delay, 0u);    // a 700 ms jump
  // The 90 kHz wrap is no jump.
  ASPlayoutClock wrap;
  wrap.Init();
  wrap.ComputeASFrameDelay(1000, 0xFFFFFFFFu - 50 * kPlayoutMs, 0);
  EXPECT_EQ(wrap.ComputeASFrameDelay(1000, 50 * kPlayoutMs, 0).delay, 90u);
}

TEST(ASPlayoutClockTest, PacingByDepth) {
  ASPlayoutClock clock;
  clock.Init();
  for (int i = 0; i < 64; ++i) clock.AddDecodeTime(320);
  const uint32_t avg = clock.DecodeAverage();
  ASSERT_GT(avg, 200u);
  EXPECT_FALSE(clock.PaceASDelivery(10000, 0));
  struct Case {
    uint32_t after, depth;
    bool skip;
  } cases[] = {{1, 10, false},
               {avg, 11, true},
               {2 * avg, 11, false},
               {2 * avg, 16, true},
               {3 * avg, 16, false}};
  uint32_t last = 10000;
  for (const Case& c : cases) {
    EXPECT_EQ(clock.PaceASDelivery(last + c.after, c.depth), c.skip) << c.after << "/" << c.depth;
    if (!c.skip) last += c.after;
  }
}

TEST(DelayLevelEstimatorTest, LateFramesRaiseFill) {
  DelayLevelEstimator e;
  uint32_t now = 1000, ts = 0;
  e.UpdateDelayLevel(now, ts);
  for (int i = 1; i <= 5; ++i) {
    e.UpdateDelayLevel(now += 50, ts += 40 * kPlayoutMs);
    EXPECT_EQ(e.Fill(), 2510 * i);  // 255 x 50 - 256 x 40
  }
  EXPECT_EQ(e.Level(), 51200);                      // below the 200 ms start level
  e.UpdateDelayLevel(now += 10, ts += 1000 * kPlayoutMs);  // media far ahead: fill floors at 0
  EXPECT_EQ(e.Fill(), 0);
}

TEST(DelayLevelEstimatorTest, PeakRaisesLevelAndStartupDecays) {
  DelayLevelEstimator e;
  e.UpdateDelayLevel(1000, 0);
  e.UpdateDelayLevel(1400, 0);  // 400 ms of arrival with no media: fill 102000
  EXPECT_EQ(e.Fill(), 102000);
  EXPECT_EQ(e.Level(), 102000);
  EXPECT_FALSE(e.Startup());
  // A pause of more than 10 s restarts the fill.
  e.UpdateDelayLevel(20000, 90000);
  EXPECT_EQ(e.Fill(), 0);
}

}  // namespace
}  // namespace Morvia
