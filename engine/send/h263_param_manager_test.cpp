#include "engine/send/h263_param_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/send/bitrate_model.h"

namespace Morvia {
namespace {

TEST(H263ParamManager, LargestFormatRateAndBitrate) {
  H263Capabilities caps;
  caps.mpi = 0x00020101;  // SQCIF 1, QCIF 1, CIF 2, no 4CIF
  caps.maxBitrate = 3840;  // 384 kbit/s
  caps.options[0] = caps.options[12] = true;
  uint32_t w = 0, h = 0;
  H263ParamManager::BestFormatSize(&caps, &w, &h);
  EXPECT_EQ(w, 352u);
  EXPECT_EQ(h, 288u);

  H263ParamManager m;
  ASSERT_TRUE(m.Init(0));
  m.SetCapability(&caps);
  m.SetSource(351, 287, 30);  // odd sides are made even
  H263EncodeParam* p = nullptr;
  EXPECT_FALSE(m.GetEncodeParam(&p));  // no frame rate yet
  m.SetFrameRate(30);
  ASSERT_TRUE(m.GetEncodeParam(&p));
  EXPECT_EQ(p->width, 352u);
  EXPECT_FLOAT_EQ(p->frameRate, 29.97f / 2);
  const uint32_t model = 2 * EstimateBitrate(352, 288, 29.97f / 2, 1.0f);
  EXPECT_EQ(p->bitrate, std::min(384000u, model));
  EXPECT_EQ(p->optionBits, 0x1001u);
  m.SetBitrateLimit(100);
  ASSERT_TRUE(m.GetEncodeParam(&p));
  EXPECT_EQ(p->bitrate, 100u);
  // A source of another size gets nothing.
  m.SetSource(640, 480, 30);
  EXPECT_FALSE(m.GetEncodeParam(&p));
}

TEST(H263ParamManager, SourceFittedChoice) {
  H263Capabilities all;
  all.mpi = 0x01010101;  // every format at MPI 1
  all.mpi16Cif = 1;
  all.maxBitrate = 20000;
  H263Capabilities cifOnly;
  cifOnly.mpi = 0x00020000;  // CIF at MPI 2
  struct Case {
    const H263Capabilities* caps;
    uint32_t w, h, orientation;
    int want;
  } cases[] = {
      {&all, 1920, 1080, 0, 4},  // wide: box 1920 x 1440
      {&all, 1280, 720, 0, 3},   // box 1280 x 960: 16CIF too wide
      {&all, 720, 1280, 0, 4},   // narrow: box 1706 x 1280
      {&all, 720, 1280, 1, 3},   // turned: as 1280 x 720
      {&all, 480, 640, 3, 2},    // turned: as 640 x 480
      {&all, 480, 640, 2, 3},    // not turned: box 853 x 640
      {&all, 640, 480, 0, 2},
      {&all, 320, 240, 0, 1},
      {&all, 160, 120, 0, 0},
      {&all, 100, 80, 0, -1},       // below SQCIF
      {&cifOnly, 1920, 1080, 0, 2},  // larger formats not accepted
      {&cifOnly, 320, 240, 0, -1},   // the accepted one does not fit
  };
  constexpr uint32_t kW[5] = {128, 176, 352, 704, 1408}, kH[5] = {96, 144, 288, 576, 1152};
  for (const Case& c : cases) {
    const auto got = H263ParamManager::ChooseForSource(*c.caps, c.w, c.h, c.orientation);
    EXPECT_EQ(got.format, c.want) << c.w << "x" << c.h << " o" << c.orientation;
    if (got.format < 0 || got.format != c.want) continue;
    const float fps = c.caps == &all ? 29.97f : 29.97f / 2;
    EXPECT_FLOAT_EQ(got.frameRate, fps);
    EXPECT_EQ(got.capabilityBitrate, c.caps->maxBitrate * 100);
    // The model rate itself, not doubled as in the largest-format choice.
    EXPECT_EQ(got.modelBitrate, EstimateBitrate(kW[c.want], kH[c.want], fps, 1.0f));
  }
}

TEST(H263ParamManager, CapabilityBitrateSaturates) {
  H263Capabilities caps;
  caps.mpi16Cif = 1;
  caps.maxBitrate = 0xffffffffu;
  H263ParamManager m;
  ASSERT_TRUE(m.Init(0));
  m.SetCapability(&caps);
  m.SetSource(1408, 1152, 30);
  m.SetFrameRate(30);
  H263EncodeParam* p = nullptr;
  ASSERT_TRUE(m.GetEncodeParam(&p));
  // The model's rate is the smaller: the capability's must not wrap below it.
  EXPECT_EQ(p->bitrate, 2 * EstimateBitrate(1408, 1152, 29.97f, 1.0f));
}

}  // namespace
}  // namespace Morvia
