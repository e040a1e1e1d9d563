/*
 * Drives ShareParamManager the way its one caller thread would: Init first, then capabilities and
 * a source, and finally GetEncodeParam for the encoder record to compare. Time comes from a
 * hand-set global clock, so the waits of the reduction logic can be hit to the millisecond. The
 * static size functions are called directly, without a manager.
 */
#include "engine/send/share_param_manager.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace Morvia {
namespace {

uint32_t g_shareManagerNow = 10000;
uint32_t ShareManagerTestClock() { return g_shareManagerNow; }
constexpr const char* kNoShareConfig = "/nonexistent/video.cfg";

// Feeds level and source before asking for the record, since both decide its size and rate. The
// result stays null if GetEncodeParam delivers nothing, so callers check it first.
ns_avc::qrtEncSeqParam* ShareRecord(ShareParamManager& m, uint32_t level) {
  m.SetCapability(0x40, 0);
  m.SetCapability(level, 1);
  m.SetSource(1920, 1080, 30);
  ns_avc::qrtEncSeqParam* p = nullptr;
  m.GetEncodeParam(&p);
  return p;
}

TEST(ShareParamManager, SizeAndRateFromLevel) {
  struct Case {
    uint32_t h241Level;
    int32_t w, h;
    float fps;
  } cases[] = {{71, 1280, 720, 25}, {29, 352, 288, 6000.0f / 396}};
  // The second case traces the rate: 352 x 288 is 22 x 18 = 396 macroblocks, and 6000 macroblocks
  // a second divided by 396 gives about 15.15 frames.
  for (const Case& c : cases) {
    ShareParamManager m(ShareManagerTestClock);
    ASSERT_TRUE(m.Init(0, kNoShareConfig));
    ns_avc::qrtEncSeqParam* p = ShareRecord(m, c.h241Level);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->pLayers[0].stSize.nWidth, c.w) << c.h241Level;
    EXPECT_EQ(p->pLayers[0].stSize.nHeight, c.h) << c.h241Level;
    EXPECT_FLOAT_EQ(p->pLayers[0].nFrameRate, c.fps) << c.h241Level;
    EXPECT_EQ(p->nSpatialLayerNum, 1);
  }
}

TEST(ShareParamManager, FitSize16x9) {
  struct Case {
    uint32_t w, h, wantW, wantH;
  } cases[] = {
      {1920, 1080, 1920, 1080},               // already 16:9
      {1366, 768, 1376, 768},                 // wide: height from width, width to 16
      {1281, 720, 1296, 720},                  // odd width made even, then to 16
      {17, 9, 32, 10},                        // odd height from the width made even
      {480, 1080, 1920, 1080},                // narrow: width from height
      {100, 101, 192, 102},                   // narrow with an odd height
      {0, 0, 0, 0},
      {0xFFFFFFFFu, 1, 0xFFFFFFF0u, 2415919104u},  // no wrap past 32 bits
  };
  for (const Case& c : cases) {
    // Starting from 1 lets the 0 x 0 case prove that zeros are really written. In the last case
    // the wanted height is 2^32 * 9 / 16 = 2415919104, so it comes from the width before that is
    // cut to 32 bits.
    uint32_t w = 1, h = 1;
    ShareParamManager::FitSize16x9(c.w, c.h, &w, &h);
    EXPECT_EQ(w, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.wantH) << c.w << "x" << c.h;
  }
}

TEST(ShareParamManager, FourteenRefusalsReachTheLastStep) {
  ShareParamManager m(ShareManagerTestClock);
  // The tests share this clock, so it is set again here; 10000 also lies more than a second past
  // zero, and the first forced step counts at once.
  g_shareManagerNow = 10000;
  ASSERT_TRUE(m.Init(0, kNoShareConfig));
  ns_avc::qrtEncSeqParam* p = ShareRecord(m, 71);
  ASSERT_NE(p, nullptr);
  const int32_t full = p->pLayers[0].nBitrate;
  EXPECT_EQ(full, 14000000);
  m.AdjustReduction(true, 0);
  m.AdjustReduction(true, 0);  // within a second of the last step: no second step
  EXPECT_EQ(m.Reduction(), 1u);
  // Thirteen rounds go from step 1 to 14, the last of the fifteen steps counted from 0; the other
  // seven show that it stops there. The forced flag wins over a ratio of 100, which would
  // otherwise step back.
  for (int i = 0; i < 20; ++i) {
    g_shareManagerNow += 1001;
    m.AdjustReduction(true, 100);
  }
  EXPECT_EQ(m.Reduction(), 14u);
  ASSERT_TRUE(m.GetEncodeParam(&p));
  EXPECT_EQ(p->pLayers[0].nBitrate, full / 2);
  EXPECT_FLOAT_EQ(p->pLayers[0].nFrameRate, 2.5f);
  // Full delivery takes a step back a second apart; 80..99 % holds.
  g_shareManagerNow += 1001;
  // More than a second has passed, so it is the 90 % that holds the step, not the wait. The next
  // sample steps back at the same clock time, which shows that a held sample does not restart the
  // wait.
  m.OnSendSample(90, 100);
  EXPECT_EQ(m.Reduction(), 14u);
  m.OnSendSample(100, 100);
  EXPECT_EQ(m.Reduction(), 13u);
}

TEST(ShareParamManager, ConfigSizeOverridesEveryRecord) {
  char dir[] = "/tmp/spm_cfgXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/video.cfg";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("[as_codec]\nas_width=800\nas_height=600\nas_ref_num=4\n", f);
  // Closing flushes the text to disk, which has to happen before Init reads it.
  std::fclose(f);
  ShareParamManager m(ShareManagerTestClock);
  ASSERT_TRUE(m.Init(0, path.c_str()));
  ns_avc::qrtEncSeqParam* p = ShareRecord(m, 71);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->pLayers[0].stSize.nWidth, 800);
  EXPECT_EQ(p->pLayers[0].stSize.nHeight, 600);
  EXPECT_EQ(p->pLayers[0].stReferenceFrameCtrl.nRefFrameNum, 4);
  EXPECT_EQ(p->pLayers[0].stReferenceFrameCtrl.nRefCtrlMode, 1);
  std::remove(path.c_str());
  rmdir(dir);
}

TEST(ShareParamManager, KeepSourceSizeNeedsBothSides) {
  H264Capabilities caps;
  caps.level = 71;
  struct Case {
    uint32_t srcW, srcH;
  } cases[] = {{0, 0}, {1280, 0}, {0, 720}};
  for (const Case& c : cases) {
    uint32_t w = 0, h = 0;
    ShareParamManager::SizeForCapabilities(caps, nullptr, 0, c.srcW, c.srcH, false, true, false,
                                           &w, &h);
    // No shape to follow: the level's own 16:9 size.
    EXPECT_EQ(w, 1280u) << c.srcW << "x" << c.srcH;
    EXPECT_EQ(h, 720u) << c.srcW << "x" << c.srcH;
  }
  // A 4:3 source keeps its shape within the level's 3600 macroblocks.
  uint32_t w = 0, h = 0;
  // The source has 64 x 48 = 3072 macroblocks, so it lies within the limit of 3600. The ratio gets
  // a tolerance because the sides may be rounded.
  ShareParamManager::SizeForCapabilities(caps, nullptr, 0, 1024, 768, false, true, false, &w, &h);
  EXPECT_EQ(w % 16, 0u);
  EXPECT_LE(uint64_t(w) * h, 3600u * 256);
  EXPECT_NEAR(double(h) / w, 0.75, 0.05);
}

}  // namespace
}  // namespace Morvia
