// Macroblock hints from a decoded picture to an encoder's grid.
#include <gtest/gtest.h>

#include <memory>

#include "codec/avc/decoder/trc_vid_helper.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// Builds an export of sw x sh and an import of tw x th that points into it, so both helpers live
// in one object. The source data is a pattern in which macroblock a, block b has vector (a + b,
// -b) and QPs cycle from 20 to 26, letting a test tell which source entry was used.
struct Pair {
  std::unique_ptr<qrtCTrcVidHelper> out{qrtCTrcVidHelper::Create(0, nullptr)};
  std::unique_ptr<qrtCTrcVidHelper> in{qrtCTrcVidHelper::Create(1, nullptr)};
  Pair(int sw, int sh, int tw, int th, int kind) {
    EXPECT_EQ(out->SetState(1), 0);
    EXPECT_EQ(in->SetState(1), 0);
    // Partial macroblocks count as whole ones: 360 lines make 23 rows.
    const int smw = (sw + 15) / 16, smh = (sh + 15) / 16, tmw = (tw + 15) / 16,
              tmh = (th + 15) / 16;
    EXPECT_EQ(out->SetMbCount(smw * smh), 0);
    EXPECT_EQ(in->SetMbCount(tmw * tmh), 0);
    qrtTrcExport& ex = *out->Export();
    ex.mb_width = smw;
    ex.mb_height = smh;
    ex.visible_width = sw;
    ex.visible_height = sh;
    ex.picture_id = 1;
    ex.picture_kind = static_cast<uint8_t>(kind);
    for (int a = 0; a < smw * smh; ++a) {
      ex.mbs[a].kind = 0;
      ex.mbs[a].qp = static_cast<int8_t>(20 + a % 7);
      for (int b = 0; b < 16; ++b) {
        ex.mbs[a].mv[b][0] = static_cast<int16_t>(a + b);
        ex.mbs[a].mv[b][1] = static_cast<int16_t>(-b);
      }
    }
    qrtTrcImport& im = *in->Import();
    im.source = &ex;
    im.target_mb_width = tmw;
    im.target_mb_height = tmh;
    im.width = tw;
    im.height = th;
  }
  qrtTrcImport& Run() {
    qrtTrcImport& im = *in->Import();
    // Each step reads fields set by the one before, so the order matters.
    qrtVidHelperUpdateSource(&im);
    qrtVidHelperDecideMode(&im);
    qrtVidHelperConvert(&im);
    return im;
  }
};

TEST(TrcVidHelperTest, HalfSizeAveragesQpsWithoutMotionHints) {
  Pair p(1280, 720, 640, 360, 0);
  const qrtTrcImport& im = p.Run();
  EXPECT_EQ(im.scale, 512);
  const qrtTrcExport& ex = *p.out->Export();
  // The source is 80 macroblocks wide, so 80 and 81 lie below 0 and 1. Their QPs 20, 21, 23 and 24
  // sum to 88, and the expected mean is 90 >> 2 = 22.
  const int q = ex.mbs[0].qp + ex.mbs[1].qp + ex.mbs[80].qp + ex.mbs[81].qp;
  EXPECT_EQ(im.mbs[0].qp, (q + 2) >> 2);
  EXPECT_EQ(im.hints[0].mask[0], 768);
}

// A source under 1/256 of the target's size: the scale stays positive (it divides).
TEST(TrcVidHelperTest, TinySourceIntoALargeTarget) {
  // 2 * 256 / 720 is 0 in integers, so the lower bound sets the scale to 1. Kind 2 makes the
  // picture intra, which rules out mode 2.
  Pair p(2, 2, 1280, 720, 2);
  const qrtTrcImport& im = p.Run();
  EXPECT_GE(im.scale, 1);
  EXPECT_EQ(im.mode, 1);
}

TEST(TrcVidHelperTest, DoubleSizeCarriesDoubledVectors) {
  Pair p(640, 368, 1280, 736, 0);
  const qrtTrcImport& im = p.Run();
  EXPECT_EQ(im.scale, 128);
  EXPECT_EQ(im.mode, 0);
  const qrtTrcExport& ex = *p.out->Export();
  // Target (3, 1) covers the bottom-right quarter of source (1, 0): its 4x4 block (2, 2).
  const qrtTrcHint& h = im.hints[1 * 80 + 3];
  // Source macroblock 1, block 10 holds (11, -10), so the hint must be (22, -20).
  EXPECT_EQ(h.mv[0], 2 * ex.mbs[1].mv[10][0]);
  EXPECT_EQ(h.mv[1], 2 * ex.mbs[1].mv[10][1]);
  EXPECT_EQ(h.candidates, 1);
}

TEST(TrcVidHelperTest, LetterboxIntoTallerTarget) {
  Pair p(1280, 720, 1280, 1024, 0);
  const qrtTrcImport& im = p.Run();
  EXPECT_EQ(im.letterbox_y, 152);
  EXPECT_EQ(im.letterbox_x, 0);
}

TEST(TrcVidHelperTest, SamePictureTwiceIsUntrusted) {
  Pair p(640, 368, 640, 368, 0);
  // The first run only stores picture id 1; the second finds the same id and drops the hints.
  p.Run();
  const qrtTrcImport& im = p.Run();
  EXPECT_EQ(im.refresh, 2);
  EXPECT_EQ(im.mode, 2);
  for (int a = 0; a < im.mb_count; ++a) EXPECT_EQ(im.mbs[a].qp, 24);
}

TEST(TrcVidHelperTest, StateValues) {
  std::unique_ptr<qrtCTrcVidHelper> h(qrtCTrcVidHelper::Create(0, nullptr));
  // No export exists until SetState(1) succeeds, and the refused states 4 and 2 do not create one.
  EXPECT_EQ(h->SetMbCount(4), ns_status::kTrcNoExport);
  EXPECT_EQ(h->SetState(4), ns_status::kTrcStateRange);
  EXPECT_EQ(h->SetState(2), ns_status::kTrcStateUnsupported);
  EXPECT_EQ(h->SetState(1), 0);
  EXPECT_EQ(h->SetMbCount(4), 0);
}

}  // namespace
}  // namespace ns_avc
