/*
 * Drives VideoLevelManager through its public calls and checks the encoder records and bandwidth
 * figures that come out. A record is asked for only after profile, level, source size and frame
 * rate limit have been given, and the profile is the input whose absence is tested. The size
 * choice is also tested alone through the static SizeForCapabilities, as are the H.264 level,
 * profile and scaling helpers.
 */
#include "engine/send/video_level_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>
#include <algorithm>

#include "engine/send/h264_levels.h"

namespace Morvia {
namespace {

// Nothing here moves this clock, so the managers under test see time stand still at 10000.
uint32_t g_levelManagerNow = 10000;
uint32_t LevelManagerTestClock() { return g_levelManagerNow; }

// A config path that does not exist: no overrides.
constexpr const char* kNoLevelConfig = "/nonexistent/video.cfg";

// Gives the inputs and asks once for the record. The result of GetEncodeParam is dropped because p
// starts null and a refusal leaves it so; callers assert on the pointer before they read its
// layers.
ns_avc::qrtEncSeqParam* FirstRecord(VideoLevelManager& m, uint32_t level, uint32_t profile = 0x40) {
  m.SetCapability(profile, 0);
  m.SetCapability(level, 1);
  m.SetSource(1920, 1080, 30);
  m.SetFrameRateLimit(30);
  ns_avc::qrtEncSeqParam* p = nullptr;
  m.GetEncodeParam(&p);
  return p;
}

TEST(VideoLevelManager, SizeFromLevel) {
  struct Case {
    uint32_t h241Level;
    int32_t w, h;
  } cases[] = {{64, 640, 360}, {71, 1280, 720}, {43, 352, 288}, {15, 352, 288}, {113, 1280, 720}};
  // A new manager for each case keeps one level's choice out of the next. 15 (level 1) still gives
  // 352 x 288, and 113 gives no more than 71 does, 1280 x 720.
  for (const Case& c : cases) {
    VideoLevelManager m(LevelManagerTestClock);
    ASSERT_TRUE(m.Init(0, kNoLevelConfig));
    ns_avc::qrtEncSeqParam* p = FirstRecord(m, c.h241Level);
    ASSERT_NE(p, nullptr) << c.h241Level;
    EXPECT_EQ(p->nSpatialLayerNum, 1);
    EXPECT_EQ(p->pLayers[0].stSize.nWidth, c.w) << c.h241Level;
    EXPECT_EQ(p->pLayers[0].stSize.nHeight, c.h) << c.h241Level;
    EXPECT_EQ(p->pLayers[0].nLevelIdx, H264LevelRowFromCapability(c.h241Level));
    EXPECT_EQ(p->pLayers[0].nProfileIdx, 0);  // baseline from bit 0x40
    EXPECT_EQ(p->pLayers[0].nTemporalLayerNum, 1);
    EXPECT_EQ(p->pLayers[0].nSliceBytes, 1100);
    uint32_t w = 0, h = 0;
    H264Capabilities caps;
    caps.level = c.h241Level;
    VideoLevelManager::SizeForCapabilities(caps, nullptr, 0, &w, &h);
    // Without a size list the static call stops at a width of 640, while the record may be wider:
    // 71 gives 1280 there and 640 here, 43 gives 352 in both.
    EXPECT_EQ(w, uint32_t(std::min(c.w, 640)));
  }
}

TEST(VideoLevelManager, SizeListLargestFittingEntry) {
  const PictureSize list[] = {{640, 360}, {1920, 1080}, {320, 180}};
  H264Capabilities caps;
  caps.level = 106;  // level 5
  uint32_t w = 0, h = 0;
  VideoLevelManager::SizeForCapabilities(caps, list, 3, &w, &h);
  // The answer need not be a list entry: 1920 x 1080 is offered, and the result is held to 1280 x
  // 720.
  EXPECT_EQ(w, 1280u);
  EXPECT_EQ(h, 720u);
  caps.level = 64;  // level 3: 1920 x 1080 does not fit, 640 x 360 does
  VideoLevelManager::SizeForCapabilities(caps, list, 3, &w, &h);
  EXPECT_EQ(w, 640u);
  // Entries with a zero or negative side do not count; with none left the answer is 352 x 288.
  const PictureSize none[] = {{0, 0}, {-5, 100}};
  VideoLevelManager::SizeForCapabilities(caps, none, 2, &w, &h);
  EXPECT_EQ(w, 352u);
  EXPECT_EQ(h, 288u);
}

TEST(VideoLevelManager, NothingWithoutProfile) {
  VideoLevelManager m(LevelManagerTestClock);
  ASSERT_TRUE(m.Init(0, kNoLevelConfig));
  m.SetCapability(71, 1);
  m.SetSource(1920, 1080, 30);
  m.SetFrameRateLimit(30);
  ns_avc::qrtEncSeqParam* p = nullptr;
  EXPECT_FALSE(m.GetEncodeParam(&p));
  EXPECT_EQ(p, nullptr);
  EXPECT_FALSE(m.GetCurrentParam(&p));
}

TEST(VideoLevelManager, ConfigWidthOverridesEveryRecord) {
  char dir[] = "/tmp/vlm_cfgXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/video.cfg";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Level 71 alone gives a width of 1280, so 800 can come only from this file.
  std::fputs("[video]\nwidth=800\n", f);
  std::fclose(f);
  VideoLevelManager m(LevelManagerTestClock);
  ASSERT_TRUE(m.Init(0, path.c_str()));
  ns_avc::qrtEncSeqParam* p = FirstRecord(m, 71);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pLayers[0].stSize.nWidth, 800);
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(VideoLevelManager, CapabilityScalingSaturates) {
  VideoLevelManager m(LevelManagerTestClock);
  ASSERT_TRUE(m.Init(0, kNoLevelConfig));
  m.SetCapability(0x40, 0);
  m.SetCapability(15, 1);  // level 1: MaxBR 64 kbit/s
  // One unit of kind 5 is 30000 bit/s: 10 gives 300000, and the larger of this and the level's own
  // rate holds.
  m.SetCapability(10, 5);
  EXPECT_EQ(m.EffectiveBandwidth(), 300000u);
  m.SetCapability(71, 1);  // level 3.1: 14 Mbit/s wins
  m.SetCapability(10, 5);
  EXPECT_EQ(m.EffectiveBandwidth(), 14000000u);
  m.SetCapability(200000, 5);  // 6e9 must not wrap to 1.7 Gbit/s
  EXPECT_EQ(m.EffectiveBandwidth(), UINT32_MAX);
  m.SetBandwidthLimit(2000000);
  EXPECT_EQ(m.EffectiveBandwidth(), 2000000u);
  EXPECT_EQ(SaturatedScale(0xffffffffu, 256, 3), UINT32_MAX);
  EXPECT_EQ(SaturatedScale(30, 256, 3), 2560u);
}

TEST(VideoLevelManager, LongSizeListIsCut) {
  std::vector<PictureSize> list(100, PictureSize{320, 180});
  list[80] = {1280, 720};  // beyond the first 64: not considered
  H264Capabilities caps;
  // 113 has room for 1280 x 720, so a width of 320 shows the cut and not the level's limit.
  caps.level = 113;
  uint32_t w = 0, h = 0;
  VideoLevelManager::SizeForCapabilities(caps, list.data(), uint32_t(list.size()), &w, &h);
  EXPECT_EQ(w, 320u);
}

TEST(H264Levels, Rows) {
  EXPECT_EQ(H264LevelRowFromCapability(64), 8);
  EXPECT_EQ(H264LevelRowFromCapability(31u << 16), 9);
  EXPECT_EQ(H264LevelRowFromCapability(9u << 16), 1);   // 1b
  EXPECT_EQ(H264LevelRowFromCapability(77), 15);        // no such value: the last row
  EXPECT_EQ(H264ProfileFromCapability(0x40), 66u);
  // 0x60 sets both 0x40 and 0x20, and 0x40 decides.
  EXPECT_EQ(H264ProfileFromCapability(0x60), 66u);
  EXPECT_EQ(H264ProfileFromCapability(0x28), 77u);
  EXPECT_EQ(H264ProfileFromCapability(0x8000), 100u);
  EXPECT_EQ(H264ProfileFromCapability(100u << 16), 100u);
  // 1280 x 720 is 80 x 45 = 3600 macroblocks, at 30 frames 108000 a second: both limits are met
  // exactly and still fit, while 30.5 frames need 109800.
  EXPECT_TRUE(H264SizeFits(1280, 720, 30, 108000, 3600, 18000));
  EXPECT_FALSE(H264SizeFits(1280, 720, 30.5, 108000, 3600, 18000));
}

}  // namespace
}  // namespace Morvia
