// The configuration records and the level choice: named values land at their indices, the
// pointer values live beside the array, and the level rows pick what the limits allow.
#include <gtest/gtest.h>

#include <cstddef>
#include <tuple>

#include "codec/avc/encoder/qrt_encode_config.h"

namespace ns_avc {
namespace {

TEST(EncodeConfig, RecordLayout) {
  static_assert(offsetof(qrtEncLayerConfig, v) == 0);
  static_assert(sizeof(qrtEncLayerConfig::v) == 292 * 4);
  static_assert(sizeof(qrtEncPreprocConfig) == 108 * 4);
  static_assert(kQrtSliceMode == 288 && kQrtRcMode == 188 && kQrtRefCtrlMode == 88 &&
                kQrtFrameClock == 254);
  qrtEncLayerConfig c{};
  c.SetFrameRate(29.97f);
  c.SetProfileLevel(100, 31);
  EXPECT_FLOAT_EQ(c.FrameRate(), 29.97f);
  EXPECT_EQ(c.ProfileIdc(), 100);
  EXPECT_EQ(c.LevelIdc(), 31);
  EXPECT_EQ(c[kQrtProfileLevel], 100 | (31 << 8));
  EXPECT_EQ(c[kQrtRefHistory], 0);
  EXPECT_EQ(c.pRefHistory, nullptr);
}

TEST(EncodeConfig, LevelChoice) {
  struct Case {
    int profile_idc;
    float fps;
    int w, h, refs;
    int32_t bitrate;
    int level_idc;  // 0: no row fits
  };
  const Case cases[] = {
      {77, 30, 1280, 720, 3, 2000000, 31},
      {77, 30, 1280, 720, 3, 20000000, 32},   // beyond level 3.1's rate
      {100, 30, 1280, 720, 3, 20000000, 31},  // High: the rate does not count
      {77, 30, 1280, 720, 6, 2000000,
       40},  // the DPBs of 3.1 and 3.2 hold 5 frames of 3600 macroblocks
      {66, 15, 176, 144, 1, 64000, 10},
      {66, 15, 176, 144, 1, 100000, 9},  // the row of level 1b
      {77, 60, 1920, 1088, 4, 8000000, 42},
      {77, 25, 4096, 2304, 4, 8000000, 51},
      {77, 30, 4096, 2304, 4, 8000000, 52},
      {77, 60, 4096, 2304, 4, 8000000, 0},  // beyond every macroblock rate
      {77, 30, 16, 8192, 1, 100000, 51},    // 512 macroblocks high: the squared rule alone lifts it
  };
  for (const Case& c : cases) {
    const int row = qrtChooseLevelRow(c.profile_idc, c.fps, c.w, c.h, c.refs, c.bitrate);
    EXPECT_EQ(row < 0 ? 0 : kQrtEncLevels[row].level_idc, c.level_idc)
        << c.w << "x" << c.h << " " << c.bitrate;
  }
}

TEST(EncodeConfig, LevelRefLimit) {
  EXPECT_EQ(qrtLevelRefLimit(9, 1280, 720), 5);    // 18000 / 3600
  EXPECT_EQ(qrtLevelRefLimit(9, 1282, 720), 4);    // 81 x 45 macroblocks
  EXPECT_EQ(qrtLevelRefLimit(-1, 1280, 720), 16);  // the largest row, capped
  EXPECT_EQ(qrtLevelRefLimit(0, 176, 144), 4);
  EXPECT_EQ(qrtLevelRefLimit(16, 0, 720), 0);
}

TEST(EncodeConfig, PreprocGeometry) {
  struct Case {
    int tw, th, vw, vh, rotation;
    int32_t scale;
    int grid_fit, aw, ah, w, h;
  };
  const Case cases[] = {
      {1280, 720, 1920, 1080, 0, 43690, 0, 1280, 720, 1280, 720},   // 2/3 on both axes
      {1280, 720, 1280, 720, 0, 0x10000, 1, 1280, 720, 1280, 720},  // same grid as the input
      {1280, 720, 1282, 720, 0, 65433, 1, 1280, 720, 1280, 720},    // width scaled, the grid kept
      {640, 360, 1080, 1920, 1, 21845, 0, 640, 368, 640, 360},      // rotated: 1920x1080 in
      {641, 361, 1280, 720, 0, 32870, 0, 656, 368, 642, 362},       // odd top sizes rounded up
      {320, 240, 1280, 720, 0, 16384, 0, 320, 240, 320, 240},       // height-limited: 320x180
  };
  for (const Case& c : cases) {
    qrtEncPreprocConfig pp{};
    qrtDerivePreprocGeometry(c.tw, c.th, c.vw, c.vh, c.rotation, &pp);
    EXPECT_EQ(pp[kQrtPpScaleQ16], c.scale)
        << c.tw << "x" << c.th << " from " << c.vw << "x" << c.vh;
    EXPECT_EQ(pp[kQrtPpGridFit], c.grid_fit)
        << c.tw << "x" << c.th << " from " << c.vw << "x" << c.vh;
    EXPECT_EQ(pp[kQrtPpAlignedWidth], c.aw);
    EXPECT_EQ(pp[kQrtPpAlignedHeight], c.ah);
    EXPECT_EQ(pp[kQrtPpWidth], c.w);
    EXPECT_EQ(pp[kQrtPpHeight], c.h);
  }
  // The layer scale against the top layer: the smaller ratio.
  EXPECT_EQ(qrtScaleQ16(640, 480, 1280, 720), 0x8000);
  EXPECT_EQ(qrtScaleQ16(1280, 720, 1280, 720), 0x10000);
}

TEST(EncodeConfig, ResolutionSlots) {
  // Three layers of a multi-spatial session take slots 1, 2 and 3; slot 0 stays empty.
  int from = 0;
  for (auto [w, h, slot] : {std::tuple{320, 180, 1}, {640, 360, 2}, {1280, 720, 3}}) {
    EXPECT_EQ(qrtFitSlot(w, h, from), slot) << w << "x" << h;
    from = slot + 1;
  }
  EXPECT_EQ(qrtFitSlot(256, 192, 0), 0);  // equal size
  EXPECT_EQ(qrtFitSlot(250, 190, 0), 0);  // 16-aligned: equal
  EXPECT_EQ(qrtFitSlot(640, 480, 3), 3);
  EXPECT_EQ(qrtFitSlot(3840, 2160, 0), 3);   // the largest slot itself
  EXPECT_EQ(qrtFitSlot(4096, 2160, 0), -1);  // larger than every slot
  EXPECT_EQ(qrtFitSlot(3840, 2162, 0), -1);  // 2176 aligned rows
  EXPECT_EQ(qrtFitSlot(320, 240, 4), -1);
}

TEST(EncodeConfig, ReferencesAndLongTerm) {
  struct RefCase {
    unsigned usage;
    int mode, limit, requested, want;
  };
  const RefCase refs[] = {
      {0, 0, 16, 16, 5}, {2, 2, 16, 16, 5},  {1, 3, 16, 16, 2}, {0, 1, 16, 15, 15},
      {0, 0, 4, 16, 4},  {4, 2, 16, 16, 10}, {5, 3, 6, 16, 6},  {4, 1, 16, 12, 12},
      // Sixteen references and the coded picture leave the core's source pool no spare picture.
      {0, 1, 16, 16, 15},
  };
  for (const RefCase& c : refs)
    EXPECT_EQ(qrtCapRefFrames(c.usage, c.mode, c.limit, c.requested), c.want)
        << c.usage << " mode " << c.mode;
  struct LtCase {
    unsigned usage;
    int mode, refs, temporal, ref_ctrl;
    float fps;
    int max_idx, interval;
  };
  const LtCase lts[] = {
      {0, 0, 5, 1, 0, 30, 2, 23},   // period 1: 22.5 + 0.5 pictures
      {0, 3, 2, 3, 0, 30, -1, 24},  // no long-term pictures in mode 3; 4 x 6
      {0, 1, 5, 2, 0, 30, 3, 22},   // mode 1 adds one: min(4, 4) - 1; 2 x 11
      {2, 2, 5, 3, 0, 5, 2, 8},     // short interval raised to 8
      {0, 0, 1, 3, 0, 30, -1, 24},  // fewer references than the span of 2
      {4, 2, 10, 3, 1, 30, 6, 8},   // screen: 10 - 3 - 1
      {5, 2, 10, 3, 0, 30, -1, 8},
  };
  for (const LtCase& c : lts) {
    const qrtEncLongTermPlan p =
        qrtPlanLongTerm(c.usage, c.mode, c.refs, c.temporal, c.ref_ctrl, c.fps);
    EXPECT_EQ(p.max_long_term_idx, c.max_idx)
        << c.usage << " mode " << c.mode << " refs " << c.refs;
    EXPECT_EQ(p.interval, c.interval) << c.usage << " mode " << c.mode << " refs " << c.refs;
  }
}

}  // namespace
}  // namespace ns_avc
