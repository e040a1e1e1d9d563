#include "engine/channels/ds/ds_playout_clock.h"

#include <gtest/gtest.h>

namespace Morvia {
namespace {

constexpr uint32_t kMs = 90;  // 90 kHz ticks per millisecond

class DSPlayoutClockTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.Init(); }
  // A sender report mapping RTP time 0 to NTP second `seconds` at local time `now`.
  void MapRtp(uint32_t seconds, uint32_t now) { clock_.SetRtpReference(0, seconds, 0, now); }
  DSPlayoutClock clock_;
};

// Free run: frames 40 ms apart arriving together are spaced by 40 x 0.9; the spacing follows
// the depth factor, deep queues switch the state, and the delay is capped at 300 ms.
TEST_F(DSPlayoutClockTest, FreeRunSpacing) {
  struct Step {
    uint32_t now, rtp_ms, depth;
    uint32_t delay;
    uint8_t state;
  } steps[] = {
      {1000, 0, 0, 0, 0},      // first frame: at once
      {1000, 40, 0, 36, 0},    // 40 x 0.9
      {1000, 80, 0, 72, 0},    // 36 after the previous playout
      {1100, 120, 3, 2, 0},    // 1072 + 40 x 0.75 = 1102
      {1102, 160, 12, 0, 0},   // factor 0 beyond depth 9
      {1102, 200, 16, 0, 1},   // depth 16: behind
      {1102, 240, 101, 0, 3},  // depth 101: far behind
      {1102, 500, 0, 234, 0},  // 260 ms x 0.9 = 234: within the limit
      {1336, 1100, 0, 0, 0},   // an RTP jump (600 ms): at once, spacing restarts from here
      {1336, 1140, 0, 36, 0},
  };
  for (const Step& s : steps) {
    const DSFrameTiming t = clock_.ComputeFrameDelay(s.now, s.rtp_ms * kMs, s.depth, true);
    EXPECT_EQ(t.delay, s.delay) << "rtp " << s.rtp_ms;
    EXPECT_EQ(clock_.State(), s.state) << "rtp " << s.rtp_ms;
    EXPECT_FALSE(t.mapped);
  }
}

TEST_F(DSPlayoutClockTest, FrameFilterFollowsState) {
  clock_.ComputeFrameDelay(0, 0, 0, true);
  struct Case {
    uint32_t depth;
    bool reference, allowed;
  } cases[] = {{0, false, true}, {16, false, false}, {16, true, true}, {101, true, false}};
  uint32_t rtp = 0;
  for (const Case& c : cases) {
    clock_.ComputeFrameDelay(0, rtp += 40 * kMs, c.depth, true);
    EXPECT_EQ(clock_.FrameAllowed(c.reference), c.allowed) << c.depth;
  }
}

// The first 3 s after audio sync is switched off keep the spacing at 0.7 or more.
TEST_F(DSPlayoutClockTest, FreeRunAfterAudioSyncKeepsSpacing) {
  clock_.ComputeFrameDelay(1000, 0, 0, false);  // audio sync, first frame
  EXPECT_EQ(clock_.ComputeFrameDelay(1000, 100 * kMs, 9, true).delay, 70u);  // 0.2 raised to 0.7
  EXPECT_EQ(clock_.ComputeFrameDelay(4100, 200 * kMs, 9, true).delay, 0u);   // past 3 s: 0.2
  EXPECT_EQ(clock_.ComputeFrameDelay(4100, 300 * kMs, 9, true).delay, 20u);
}

// Audio sync, every frame 250 ms ahead of the audio: consecutive frames are spaced by 1.2 and
// never held more than 250 ms.
TEST_F(DSPlayoutClockTest, AudioSyncEarlyFrames) {
  const uint32_t now0 = 50000;
  MapRtp(100, now0);  // RTP 0 = 100 s
  // The audio is at 100 s - 250 ms at now0 and runs on in real time.
  clock_.SetAudioReference(now0, uint32_t((uint64_t(750) << 32) / 1000), 99);
  clock_.ComputeFrameDelay(now0, 0, 0, false);
  uint32_t delay = 0;
  for (uint32_t i = 1; i <= 40; ++i) {
    const uint32_t now = now0 + i * 40;
    const DSFrameTiming t = clock_.ComputeFrameDelay(now, i * 40 * kMs, 0, false);
    ASSERT_TRUE(t.mapped);
    EXPECT_NEAR(double(t.frame_time), double(100000 + i * 40), 1.0);
    EXPECT_LE(t.delay, 250u);
    if (i <= 5) {
      EXPECT_EQ(t.delay, 8 * i) << i;  // 48 ms apart while 40 pass
    }
    delay = t.delay;
  }
  EXPECT_GE(delay, 248u);
  EXPECT_EQ(clock_.State(), 0);
}

TEST_F(DSPlayoutClockTest, DelayLimits) {
  // Without usable sync the RTP spacing is kept in full up to 3000 ms.
  clock_.ComputeFrameDelay(0, 0, 0, false);
  EXPECT_EQ(clock_.ComputeFrameDelay(0, 3000 * kMs, 0, false).delay, 3000u);
  EXPECT_EQ(clock_.ComputeFrameDelay(3000, 6001 * kMs, 0, false).delay, 0u);  // 3001: at once
  DSPlayoutClock video;
  video.InitVideo();
  video.ComputeVideoFrameDelay(0, 0, 0, 0);
  EXPECT_EQ(video.ComputeVideoFrameDelay(0, 250 * kMs, 0, 0).delay, 225u);  // 0.9
}

// Video rule without usable sync: the state follows depth and queued bytes; the limit is 750.
TEST_F(DSPlayoutClockTest, VideoRuleStates) {
  DSPlayoutClock video;
  video.InitVideo();
  video.ComputeVideoFrameDelay(0, 0, 0, 0);
  video.ComputeVideoFrameDelay(0, 40 * kMs, 41, 2 << 20);
  EXPECT_EQ(video.State(), 3);
  video.ComputeVideoFrameDelay(0, 80 * kMs, 41, 1 << 20);
  EXPECT_EQ(video.State(), 2);
  video.ComputeVideoFrameDelay(0, 120 * kMs, 11, 0);
  EXPECT_EQ(video.State(), 1);
  // A frame 760 ms ahead of the audio plays at once.
  DSPlayoutClock v2;
  v2.InitVideo();
  v2.SetRtpReference(0, 100, 0, 0);
  v2.SetAudioReference(0, 0, 100);
  v2.ComputeVideoFrameDelay(0, 0, 0, 0);
  const DSFrameTiming t = v2.ComputeVideoFrameDelay(0, 760 * kMs, 0, 0);  // 1.2 x 760 = 912
  EXPECT_EQ(t.delay, 0u);
}

// Late frames: the queue state follows depth and lateness; a long steady lag sets the hold.
TEST_F(DSPlayoutClockTest, AudioSyncLateFramesAndHold) {
  uint32_t now = 10000;
  MapRtp(100, now);
  clock_.ComputeFrameDelay(now, 0, 0, false);
  uint32_t rtp_ms = 0;
  // The audio runs 1500 ms ahead of every frame.
  for (int i = 0; i < 30; ++i) {
    rtp_ms += 40;
    now += 100;
    const uint64_t audio_ms = 100000 + rtp_ms + 1500;
    clock_.SetAudioReference(now, uint32_t(((audio_ms % 1000) << 32) / 1000),
                             uint32_t(audio_ms / 1000));
    clock_.ComputeFrameDelay(now, rtp_ms * kMs, 60, false);
    EXPECT_EQ(clock_.State(), 2) << i;
  }
  EXPECT_TRUE(clock_.Hold());
}

// Cursor pacing: a crowded queue drops updates that come too close together.
TEST_F(DSPlayoutClockTest, CursorPacing) {
  uint32_t delay = 0;
  EXPECT_TRUE(clock_.ComputeCursorDelay(1000, 1000, 0, &delay));
  EXPECT_EQ(delay, 0u);
  EXPECT_TRUE(clock_.ComputeCursorDelay(1000, 1050, 2, &delay));
  EXPECT_EQ(delay, 45u);                                           // 50 x 0.9
  EXPECT_FALSE(clock_.ComputeCursorDelay(1000, 1100, 6, &delay));  // 50 ms apart, 6 queued
  EXPECT_TRUE(clock_.ComputeCursorDelay(1000, 1250, 6, &delay));
  EXPECT_EQ(delay, 0u);  // 200 ms apart: no spacing
}

// Ticks and RTP timestamps wrap: spacing goes on across both.
TEST_F(DSPlayoutClockTest, ModularAcrossWraps) {
  const uint32_t now = 0xFFFFFFF0u;
  const uint32_t rtp = 0xFFFFFFFFu - 20 * kMs;
  clock_.ComputeFrameDelay(now, rtp, 0, true);
  DSFrameTiming t = clock_.ComputeFrameDelay(now, rtp + 40 * kMs, 0, true);  // RTP wraps
  EXPECT_EQ(t.delay, 36u);
  t = clock_.ComputeFrameDelay(now + 36, rtp + 80 * kMs, 0, true);  // the tick wraps
  EXPECT_EQ(t.delay, 36u);
  EXPECT_FALSE(clock_.PaceDelivery(now + 72));
}

TEST_F(DSPlayoutClockTest, PacingAndDecodeAverage) {
  for (int i = 0; i < 64; ++i) clock_.AddDecodeTime(32);
  EXPECT_GE(clock_.DecodeAverage(), 16u);  // integer steps settle a little below 32
  const uint32_t avg = clock_.DecodeAverage();
  clock_.AddDecodeTime(5000);  // ignored
  EXPECT_EQ(clock_.DecodeAverage(), avg);
  EXPECT_FALSE(clock_.PaceDelivery(1000));  // state 0 never skips
  EXPECT_FALSE(clock_.PaceDelivery(1001));
  clock_.ComputeFrameDelay(0, 0, 0, true);
  clock_.ComputeFrameDelay(0, 40 * kMs, 16, true);  // state 1
  EXPECT_TRUE(clock_.PaceDelivery(1001 + 2 * avg - 1));
  EXPECT_FALSE(clock_.PaceDelivery(1001 + 2 * avg));
}

}  // namespace
}  // namespace Morvia
