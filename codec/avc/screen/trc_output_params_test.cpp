// The transcoder's output limits and level against H.264 Table A-1 (level 5.1 frame and DPB
// limits; the lowest level that holds the size at 25 pictures a second).
#include <gtest/gtest.h>

#include "codec/avc/screen/trc_output_params.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

namespace st = ns_status;

TEST(TrcOutputParamsTest, SizesAndFrameCountsAgainstTheLargestLevel) {
  struct Case {
    int w, h, n;
    qrtStatus status;
    int level;
  } const cases[] = {
      {1280, 720, 4, 0, 31},   // 3600 MBs, 90000 per second, DPB 14400 <= 18000
      {1280, 720, 11, 0, 50},  // DPB 39600 MBs: beyond level 4.2
      {1920, 1080, 11, 0, 50},
      {4096, 2304, 5, 0, 51},
      {4112, 2304, 5, st::kTrcSizeFrame, 0},
      {3840, 2160, 11, st::kTrcFramesForSize, 0},
      {3840, 2160, 5, 0, 51},
      {1279, 720, 4, st::kTrcSizeOdd, 0},
      {0, 720, 4, st::kTrcSizeNotPositive, 0},
      {1280, 720, 2, st::kTrcFramesRange, 0},
      {1280, 720, 12, st::kTrcFramesRange, 0},
      {16, 16, 3, 0, 10},
      {9216, 32, 3, st::kTrcSizeWidth, 0},  // 576 columns: 576^2 > 8 x 36864
      {32, 9216, 3, st::kTrcSizeHeight, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " n " << c.n);
    qrtTrcOutputGeometry g;
    ASSERT_EQ(qrtTrcCheckOutput(c.w, c.h, c.n, &g), c.status);
    if (c.status != 0) continue;
    EXPECT_EQ(g.width_mbs, (c.w + 15) / 16);
    EXPECT_EQ(g.height_mbs, (c.h + 15) / 16);
    EXPECT_EQ(g.level_idc, c.level);
  }
  EXPECT_EQ(qrtTrcCheckOutput(16, 16, 3, nullptr), st::kTrcSizeNoRecord);
}

TEST(TrcOutputParamsTest, ParameterSets) {
  qrtTrcOutputGeometry g;
  ASSERT_EQ(qrtTrcCheckOutput(1270, 714, 4, &g), 0);
  qrtCSpsNal sps;
  qrtTrcFillSps(g, &sps);
  EXPECT_EQ(sps.profile_idc, 100);
  EXPECT_EQ(sps.level_idc, 31);
  EXPECT_EQ(sps.direct_8x8_inference_flag, 1);
  EXPECT_EQ(sps.max_num_ref_frames, 4);
  EXPECT_EQ(sps.MaxFrameNum(), 65536);
  EXPECT_EQ(sps.CropWidth(), 1270);
  EXPECT_EQ(sps.CropHeight(), 714);
  EXPECT_EQ(sps.reserved_zero_bits, 0);  // a standard stream: no text blocks
  ASSERT_EQ(qrtTrcCheckOutput(1280, 720, 4, &g), 0);
  qrtTrcFillSps(g, &sps);
  EXPECT_EQ(sps.frame_cropping_flag, 0);
  qrtCPpsNal pps;
  qrtTrcFillPps(g, &pps);
  EXPECT_EQ(pps.entropy_coding_mode_flag, 1);
  EXPECT_EQ(pps.weighted_pred_flag, 1);
  EXPECT_EQ(pps.num_ref_idx_l0_default_active_minus1, 3);
}

}  // namespace
}  // namespace ns_avc
