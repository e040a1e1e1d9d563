// Contrast enhancement and sharpening at every instruction-set level: the stretch levels, flat
// and small pictures, the unsharp mask with its dead zone, untouched borders and chroma, and the
// refusal of records that do not hold the pictures (with exact-size planes, so an ASan run
// catches any read or write past them).
#include "codec/vpp/filters/qrt_contrast.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/base/qrt_cpu_levels_test_util.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/core/qrt_vpp_wrapper.h"
#include "codec/vpp/filters/qrt_test_pictures.h"

namespace ns_vpp {
namespace {

using test::OwnedPicture;

void FillLuma(OwnedPicture* p, uint8_t v) {
  for (int r = 0; r < p->pic.height; ++r)
    for (int c = 0; c < p->pic.width; ++c) p->Y(r, c) = v;
}

// The visible chroma (h / 2 rows of w / 2) equals the source's; the rest of the target's chroma
// keeps its fill.
void ExpectChromaCopied(OwnedPicture& s, OwnedPicture& t, uint8_t fill) {
  const int w = s.pic.crop_width, h = s.pic.crop_height;
  for (int r = 0; r < (t.pic.height + 1) / 2; ++r)
    for (int c = 0; c < (t.pic.width + 1) / 2; ++c) {
      const bool in = r < h / 2 && c < w / 2;
      ASSERT_EQ(t.U(r, c), in ? s.U(r, c) : fill) << r << " " << c;
      ASSERT_EQ(t.V(r, c), in ? s.V(r, c) : fill) << r << " " << c;
    }
}

class ContrastTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  qrtCContrastEnhance f_{GetParam()};
};

TEST_P(ContrastTest, StretchLevels) {
  struct Case {
    const char* what;
    std::vector<int> levels;  // spread over the picture in turn
    std::vector<std::pair<int, int>> maps;
  } cases[] = {
      {"flat: copied", {77}, {{77, 77}}},
      {"100..120: the fixed 25..235 stretch",
       {100, 105, 110, 120},
       {{100, 91}, {110, 103}, {120, 115}}},
      {"already wide: stretched to its own levels",
       {20, 100, 240},
       {{20, 0}, {100, 92}, {240, 255}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnedPicture s(64, 32), t(64, 32);
    s.Fill(3);
    for (int i = 0; i < 64 * 32; ++i)
      s.Y(i / 64, i % 64) =
          static_cast<uint8_t>(c.levels[static_cast<size_t>(i) % c.levels.size()]);
    ASSERT_EQ(f_.Process(s.pic, t.pic), 0);
    for (int i = 0; i < 64 * 32; ++i)
      for (const auto& [from, to] : c.maps)
        if (s.Y(i / 64, i % 64) == from) {
          ASSERT_EQ(t.Y(i / 64, i % 64), to) << from;
        }
    ExpectChromaCopied(s, t, 128);
  }
}

TEST_P(ContrastTest, LevelsCutOneInThousandAtEachEnd) {
  // 2048 samples: two at 10, two at 250, the rest at 128 and 129; the cut is 2 samples each end,
  // so the stretch is 10..250 to 0..255. One sample fewer at the top leaves 129 as the high level
  // and the stretch falls back to 235.
  for (int top : {2, 1}) {
    OwnedPicture s(64, 32), t(64, 32);
    for (int i = 0; i < 64 * 32; ++i) s.Y(i / 64, i % 64) = static_cast<uint8_t>(128 + (i & 1));
    s.Y(3, 4) = s.Y(20, 40) = 10;
    for (int k = 0; k < top; ++k) s.Y(7 + k, 9) = 250;
    ASSERT_EQ(f_.Process(s.pic, t.pic), 0);
    const int hi = top == 2 ? 250 : 235;
    EXPECT_EQ(t.Y(3, 4), 0);
    EXPECT_EQ(t.Y(7, 9), 255);
    EXPECT_EQ(t.Y(0, 0), (128 - 10) * 255 / (hi - 10)) << top;
    EXPECT_EQ(t.Y(0, 1), (129 - 10) * 255 / (hi - 10)) << top;
  }
}

TEST_P(ContrastTest, SmallPicturesMapToThemselves) {
  // Below 1024 samples nothing is cut: levels 0 and 255 give the identity on any picture.
  for (auto [w, h] : {std::pair{30, 30}, {2, 2}, {62, 16}}) {
    OwnedPicture s(w, h), t(w, h);
    s.Fill(static_cast<uint32_t>(w));
    ASSERT_EQ(f_.Process(s.pic, t.pic), 0);
    EXPECT_EQ(t.y, s.y) << w << "x" << h;
  }
}

TEST_P(ContrastTest, OddAndOversizedPicturesRefused) {
  OwnedPicture s(64, 481), t(64, 481);
  EXPECT_EQ(f_.Process(s.pic, t.pic), ns_status::kContrastOddSize);
  s.pic.crop_height = 480, s.pic.crop_width = 63;
  EXPECT_EQ(f_.Process(s.pic, t.pic), ns_status::kContrastOddSize);
}

class SharpenTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  qrtCSharpen f_{GetParam()};
};

TEST_P(SharpenTest, StepEdgesAndDeadZone) {
  struct Case {
    int left, right, beside_left, beside_right;
  } cases[] = {
      {100, 140, 90, 150},   // blurred 105 and 135: one full step of unsharp masking
      {100, 110, 100, 110},  // blurred 102 and 107: within the dead zone, unchanged
      {140, 100, 150, 90},
  };
  for (const auto& c : cases) {
    OwnedPicture s(40, 12), t(40, 12);
    for (int r = 0; r < 12; ++r)
      for (int x = 0; x < 40; ++x) s.Y(r, x) = static_cast<uint8_t>(x < 20 ? c.left : c.right);
    ASSERT_EQ(f_.Process(s.pic, t.pic), 0);
    for (int r = 0; r < 12; ++r)
      for (int x = 0; x < 40; ++x) {
        int want = x < 20 ? c.left : c.right;
        if (r > 0 && r < 11 && x == 19) want = c.beside_left;
        if (r > 0 && r < 11 && x == 20) want = c.beside_right;
        ASSERT_EQ(t.Y(r, x), want) << c.left << "->" << c.right << " at " << r << "," << x;
      }
  }
}

TEST_P(SharpenTest, SinglePeak) {
  OwnedPicture s(9, 9), t(9, 9);
  s.Fill(5);
  FillLuma(&s, 100);
  s.Y(4, 4) = 200;
  ASSERT_EQ(f_.Process(s.pic, t.pic), 0);
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 9; ++c) {
      const int dr = r > 4 ? r - 4 : 4 - r, dc = c > 4 ? c - 4 : 4 - c;
      int want = 100;
      if (dr == 0 && dc == 0)
        want = 255;
      else if (dr + dc == 1)
        want = 88;
      else if (dr == 1 && dc == 1)
        want = 94;
      ASSERT_EQ(t.Y(r, c), want) << r << "," << c;
    }
  ExpectChromaCopied(s, t, 128);
}

TEST_P(SharpenTest, BordersKeptAtOddAndTinySizes) {
  for (auto [w, h] : {std::pair{1, 1}, {2, 1}, {1, 3}, {3, 3}, {17, 5}, {33, 7}, {50, 2}}) {
    OwnedPicture s(w, h), t(w, h);
    s.Fill(static_cast<uint32_t>(w * 100 + h));
    t.Fill(1);
    const std::vector<uint8_t> tu = t.u;
    ASSERT_EQ(f_.Process(s.pic, t.pic), 0);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c)
        if (r == 0 || c == 0 || r == h - 1 || c == w - 1) {
          ASSERT_EQ(t.Y(r, c), s.Y(r, c)) << w << "x" << h << " at " << r << "," << c;
        }
    // Odd sizes: the last chroma row and column are outside h / 2 x w / 2 and keep their bytes.
    for (int r = 0; r < (h + 1) / 2; ++r)
      for (int c = 0; c < (w + 1) / 2; ++c) {
        const bool in = r < h / 2 && c < w / 2;
        ASSERT_EQ(t.U(r, c), in ? s.U(r, c) : tu[static_cast<size_t>(r * t.pic.stride[1] + c)]);
      }
  }
}

// The filters read and write only from the planes' origins, whatever the crop offsets: a crop at
// the far edge of the picture changes nothing but the size.
TEST_P(SharpenTest, CropOffsetsNotApplied) {
  OwnedPicture s(24, 16), t(24, 16), u(24, 16);
  s.Fill(8);
  s.pic.crop_x = 8, s.pic.crop_y = 6, s.pic.crop_width = 16, s.pic.crop_height = 10;
  ASSERT_EQ(f_.Process(s.pic, t.pic), 0);
  s.pic.crop_x = s.pic.crop_y = 0;
  ASSERT_EQ(f_.Process(s.pic, u.pic), 0);
  EXPECT_EQ(t.y, u.y);
  EXPECT_EQ(t.y[0], s.y[0]);
}

// Every record that does not hold the source's visible picture is refused before a pixel moves.
TEST_P(SharpenTest, RecordsThatDoNotHoldThePictureRefused) {
  qrtCContrastEnhance contrast(GetParam());
  struct Case {
    const char* what;
    void (*spoil)(qrtPicture* s, qrtPicture* t);
    bool null_plane;
  } cases[] = {
      {"source luma null", [](qrtPicture* s, qrtPicture*) { s->plane[0] = nullptr; }, true},
      {"target V null", [](qrtPicture*, qrtPicture* t) { t->plane[2] = nullptr; }, true},
      {"empty crop", [](qrtPicture* s, qrtPicture*) { s->crop_width = 0; }, false},
      {"crop past the picture", [](qrtPicture* s, qrtPicture*) { s->crop_x = 2; }, false},
      {"target narrower", [](qrtPicture*, qrtPicture* t) { t->width = 30; }, false},
      {"target shorter", [](qrtPicture*, qrtPicture* t) { t->height = 14; }, false},
      {"short luma stride", [](qrtPicture* s, qrtPicture*) { s->stride[0] = 31; }, false},
      {"negative chroma stride", [](qrtPicture*, qrtPicture* t) { t->stride[1] = -16; }, false},
      {"luma plane too small", [](qrtPicture* s, qrtPicture*) { s->size[0] -= 1; }, false},
      {"V plane too small", [](qrtPicture*, qrtPicture* t) { t->size[2] -= 1; }, false},
      {"oversized picture", [](qrtPicture* s, qrtPicture*) { s->width = 20000; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OwnedPicture s(32, 16), t(32, 16);
    s.Fill(2);
    c.spoil(&s.pic, &t.pic);
    const std::vector<uint8_t> before = t.y;
    EXPECT_EQ(f_.Process(s.pic, t.pic),
              c.null_plane ? ns_status::kSharpenNullPlane : ns_status::kSharpenSize);
    EXPECT_EQ(contrast.Process(s.pic, t.pic),
              c.null_plane ? ns_status::kContrastNullPlane : ns_status::kContrastOddSize);
    EXPECT_EQ(t.y, before);
  }
}

// Random pictures, odd sizes for sharpening, crops at the picture's far edges and padded strides:
// each level writes what the plain filters write.
TEST_P(SharpenTest, EveryLevelWritesThePlainResult) {
  qrtCContrastEnhance contrast(GetParam()), contrast_plain(0);
  qrtCSharpen sharpen_plain(0);
  struct Case {
    int w, h, pad, cx, cy, cw, ch;
  } cases[] = {{64, 48, 0, 0, 0, 64, 48},
               {97, 33, 3, 0, 0, 97, 33},
               {130, 40, 5, 34, 8, 96, 32},
               {50, 36, 1, 2, 4, 48, 32},
               {31, 7, 2, 0, 0, 31, 7}};
  for (const auto& c : cases) {
    for (int which = 0; which < 2; ++which) {
      OwnedPicture s(c.w, c.h, kQrtI420, c.pad), t(c.w, c.h, kQrtI420, c.pad),
          u(c.w, c.h, kQrtI420, c.pad);
      s.Fill(static_cast<uint32_t>(c.w * 7 + which));
      // A narrow band of levels, so the stretch has work to do.
      for (auto& b : s.y) b = static_cast<uint8_t>(60 + b % 100);
      s.pic.crop_x = c.cx, s.pic.crop_y = c.cy, s.pic.crop_width = c.cw, s.pic.crop_height = c.ch;
      t.Fill(1), u.Fill(1);
      qrtIVppAlgoBase& level = which ? static_cast<qrtIVppAlgoBase&>(contrast) : f_;
      qrtIVppAlgoBase& plain =
          which ? static_cast<qrtIVppAlgoBase&>(contrast_plain) : sharpen_plain;
      const qrtStatus st = plain.Process(s.pic, u.pic);
      ASSERT_EQ(level.Process(s.pic, t.pic), st) << c.w << "x" << c.h;
      EXPECT_EQ(st, which && ((c.cw | c.ch) & 1) ? ns_status::kContrastOddSize : 0);
      EXPECT_EQ(t.y, u.y) << which << " " << c.w << "x" << c.h;
      EXPECT_EQ(t.u, u.u);
      EXPECT_EQ(t.v, u.v);
    }
  }
}

QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(ContrastTest);
QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(SharpenTest);

// The processing object creates both filters by their ids.
TEST(ContrastSharpenVpp, CreatedByTheirIds) {
  auto vpp = qrtCVppWrapper::Create();
  OwnedPicture s(64, 32), t(64, 32);
  s.Fill(4);
  for (uint32_t id : {qrtCContrastEnhance::kId, qrtCSharpen::kId}) {
    t.Fill(9);
    ASSERT_EQ(vpp->Process(id, &s.pic, &t.pic), 0) << id;
    EXPECT_EQ(t.y[0], s.y[0]) << id;
    EXPECT_EQ(t.u, s.u) << id;
  }
}

}  // namespace
}  // namespace ns_vpp
