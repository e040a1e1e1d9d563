/*
 * Checks the conversions on small pictures built in memory. The FrameConvertTest cases use routes
 * that need no colour converter, so they pass null, and cover exact pixel values, row order,
 * refused rectangles and the alignment rules. The LimitedRangeCscTest cases run the same entry
 * point through a real CRenderCsc and compare against a floating-point formula or a second
 * conversion. Frame and Target wrap the test's vectors without copying them.
 */
#include "engine/render/frame_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/render/render_csc.h"

namespace Morvia {
namespace {

// The frame only points into data, so the vector must outlive it and must not be resized
// meanwhile. The crop is set to the whole picture.
RenderFrame Frame(int32_t format, int32_t w, int32_t h, const std::vector<uint8_t>& data) {
  RenderFrame f;
  f.data = data.data();
  f.length = data.size();
  f.format = format;
  f.width = w;
  f.height = h;
  f.crop_width = w;
  f.crop_height = h;
  return f;
}

// Fills plane 0 only, which is enough for packed targets. The extent is the vector's real size, so
// the range check guards the actual buffer.
ConvertTarget Target(std::vector<uint8_t>& out, int32_t pitch) {
  ConvertTarget t;
  t.plane[0] = out.data();
  t.pitch[0] = pitch;
  t.size[0] = out.size();
  return t;
}

TEST(FrameConvertTest, RowRoutinesFollowThePixelRules) {
  // Blue 0x40, green 0x80, red 0xFF.
  std::vector<uint8_t> rgb32 = {0x40, 0x80, 0xFF, 0x00};
  std::vector<uint8_t> out(2);
  int32_t fail = -1;
  ASSERT_TRUE(ConvertFrameRect(nullptr, ConvertTo::kRgb565, Frame(kRenderRgb32, 1, 1, rgb32), 0, 0,
                               1, 1, Target(out, 2), &fail));
  EXPECT_EQ(fail, 0);
  // Red FF keeps 31 and gives F800, green 80 keeps 32 of 64 steps and gives 0400, and blue 40
  // gives 8.
  EXPECT_EQ(out[0] | out[1] << 8, 0xFC08);
  ASSERT_TRUE(ConvertFrameRect(nullptr, ConvertTo::kRgb555, Frame(kRenderRgb32, 1, 1, rgb32), 0, 0,
                               1, 1, Target(out, 2), &fail));
  // Green now has five bits: 16 << 5 is 0200. With 7C00 for red, 8 for blue and the set top bit
  // 8000 the sum is FE08.
  EXPECT_EQ(out[0] | out[1] << 8, 0xFE08);

  std::vector<uint8_t> rgb24 = {0x40, 0x80, 0xFF, 0x00};  // one pixel, row padded to 4
  std::vector<uint8_t> out32(4);
  ASSERT_TRUE(ConvertFrameRect(nullptr, ConvertTo::kRgb32, Frame(kRenderRgb24, 1, 1, rgb24), 0, 0,
                               1, 1, Target(out32, 4), &fail));
  EXPECT_EQ(out32, (std::vector<uint8_t>{0x40, 0x80, 0xFF, 0xFF}));

  std::vector<uint8_t> yuy2 = {0x10, 0x80, 0x20, 0x90};
  std::vector<uint8_t> uyvy(4);
  ASSERT_TRUE(ConvertFrameRect(nullptr, ConvertTo::kUyvy, Frame(kRenderYuy2, 2, 1, yuy2), 0, 0, 2,
                               1, Target(uyvy, 4), &fail));
  EXPECT_EQ(uyvy, (std::vector<uint8_t>{0x80, 0x10, 0x90, 0x20}));
}

TEST(FrameConvertTest, BottomUpPicturesComeOutUpright) {
  // Two rows of one pixel: stored bottom row first.
  std::vector<uint8_t> rgb24 = {1, 1, 1, 0, 2, 2, 2, 0};
  RenderFrame f = Frame(kRenderRgb24, 1, 2, rgb24);
  f.bottom_up = true;
  std::vector<uint8_t> out(8);
  int32_t fail = 0;
  ASSERT_TRUE(ConvertFrameRect(nullptr, ConvertTo::kRgb32, f, 0, 0, 1, 2, Target(out, 4), &fail));
  EXPECT_EQ(out[0], 2);  // the displayed top row is the last one stored
  EXPECT_EQ(out[4], 1);
}

TEST(FrameConvertTest, OutOfRangeSourceOrDestinationSetsTheFlagAndWritesNothing) {
  std::vector<uint8_t> pic(16 * 16 * 4, 7);
  // All cases share this buffer, and it is compared with zeros once after the loop, so a write by
  // one of them would show there.
  std::vector<uint8_t> out(16 * 16 * 4, 0);
  struct Case {
    const char* name;
    uint64_t length;
    int32_t x, y, w, h;
    uint64_t dst_size;
  } cases[] = {
      {"short source", pic.size() - 1, 0, 0, 16, 16, out.size()},
      {"rectangle past the right edge", pic.size(), 8, 0, 9, 4, out.size()},
      {"negative start", pic.size(), -1, 0, 4, 4, out.size()},
      {"destination too small", pic.size(), 0, 0, 16, 16, out.size() - 4},
  };
  for (const Case& c : cases) {
    RenderFrame f = Frame(kRenderRgb32, 16, 16, pic);
    f.length = c.length;
    ConvertTarget t = Target(out, 64);
    t.size[0] = c.dst_size;
    int32_t fail = 0;
    EXPECT_FALSE(ConvertFrameRect(nullptr, ConvertTo::kRgb32, f, c.x, c.y, c.w, c.h, t, &fail))
        << c.name;
    EXPECT_EQ(fail, 1) << c.name;
  }
  EXPECT_EQ(out, std::vector<uint8_t>(out.size(), 0));
}

TEST(FrameConvertTest, ChromaAlignment) {
  int32_t ox, oy;
  RSize s;
  AlignCropForChroma(kRenderI420, RRect{3, 5, 100, 50}, &ox, &oy, &s);
  EXPECT_EQ(ox, 1);
  EXPECT_EQ(oy, 1);
  // Both starts are odd, so each side gains one pixel and is rounded up: 100 to 102 and 50 to 52.
  EXPECT_EQ(s, (RSize{102, 52}));
  AlignCropForChroma(kRenderRgb24, RRect{3, 5, 101, 51}, &ox, &oy, &s);
  EXPECT_EQ(ox, 0);
  EXPECT_EQ(s, (RSize{101, 51}));
  RSize size{5, 3};
  int32_t dx = 11, dy = 7, sx = 3, sy = 1;
  // One subsampled format of the two is enough. Width 5 becomes 6 when the start moves from 3 to 2
  // and is then already even; height 3 becomes 4 in the same way.
  AlignConvertRect(&size, &dx, &dy, &sx, &sy, kRenderYuy2, kRenderRgb32);
  EXPECT_EQ(sx, 2);
  EXPECT_EQ(dx, 10);
  EXPECT_EQ(size, (RSize{6, 4}));
}

// Limited-range BT.601 as the GL shaders compute it.
void Expected(int y, int u, int v, int rgb[3]) {
  // Works on values scaled to 0..1, with 0.0625 standing for the luma offset of 16 and 0.5 for the
  // chroma centre. Results are clamped before scaling back, and come in the order red, green,
  // blue.
  double Y = 1.164 * (y / 255.0 - 0.0625), U = u / 255.0 - 0.5, V = v / 255.0 - 0.5;
  double r = Y + 1.596 * V, g = Y - 0.392 * U - 0.813 * V, b = Y + 2.017 * U;
  double c[3] = {r, g, b};
  for (int i = 0; i < 3; ++i) rgb[i] = int(std::lround(std::clamp(c[i], 0.0, 1.0) * 255));
}

TEST(LimitedRangeCscTest, FlatColoursMatchTheShaderMatrix) {
  CRenderCsc csc;
  // Triples of Y, U and V: the two ends of the luma range, then strong colours, then a mid grey.
  const int samples[][3] = {{16, 128, 128}, {235, 128, 128}, {81, 90, 240},   {145, 54, 34},
                            {41, 240, 110}, {170, 166, 16},  {106, 202, 222}, {126, 128, 128}};
  for (const auto& s : samples) {
    const int w = 16, h = 16;
    std::vector<uint8_t> i420(w * h * 3 / 2);
    std::fill(i420.begin(), i420.begin() + w * h, uint8_t(s[0]));
    std::fill(i420.begin() + w * h, i420.begin() + w * h * 5 / 4, uint8_t(s[1]));
    std::fill(i420.begin() + w * h * 5 / 4, i420.end(), uint8_t(s[2]));
    std::vector<uint8_t> out(w * h * 4);
    int32_t fail = 0;
    ASSERT_TRUE(ConvertFrameRect(&csc, ConvertTo::kRgb32, Frame(kRenderI420, w, h, i420), 0, 0, w,
                                 h, Target(out, w * 4), &fail));
    int rgb[3];
    Expected(s[0], s[1], s[2], rgb);
    // Looks at pixel (8, 8), in the middle. The output is stored blue first, so p[2] is compared
    // with red. A tolerance of 2 leaves room for rounding.
    const uint8_t* p = out.data() + (8 * w + 8) * 4;
    EXPECT_NEAR(p[2], rgb[0], 2) << s[0] << "," << s[1] << "," << s[2];
    EXPECT_NEAR(p[1], rgb[1], 2) << s[0] << "," << s[1] << "," << s[2];
    EXPECT_NEAR(p[0], rgb[2], 2) << s[0] << "," << s[1] << "," << s[2];
  }
}

// Bottom-up planes (negative pitches) are copied before the library converts them: the picture
// comes out as the same picture stored top-down does.
TEST(LimitedRangeCscTest, BottomUpI420ConvertsAsTopDown) {
  CRenderCsc csc;
  const int w = 64, h = 8;
  std::vector<uint8_t> top(w * h * 3 / 2), bottom(top.size());
  // Values run from 16 to 235 and repeat only after 220 bytes, so rows differ and a wrong row
  // order would change the output.
  for (size_t i = 0; i < top.size(); ++i) top[i] = uint8_t(16 + (i * 37) % 220);
  // Each plane is flipped on its own, because bottom_up reverses the rows within a plane and not
  // the order of the planes.
  auto flip = [&](int offset, int pw, int ph) {
    for (int r = 0; r < ph; ++r) {
      std::copy_n(top.begin() + offset + r * pw, pw, bottom.begin() + offset + (ph - 1 - r) * pw);
    }
  };
  flip(0, w, h);
  flip(w * h, w / 2, h / 2);
  flip(w * h * 5 / 4, w / 2, h / 2);
  std::vector<uint8_t> a(w * h * 4), b(a.size());
  int32_t fail = 0;
  ASSERT_TRUE(ConvertFrameRect(&csc, ConvertTo::kRgb32, Frame(kRenderI420, w, h, top), 0, 0, w, h,
                               Target(a, w * 4), &fail));
  RenderFrame f = Frame(kRenderI420, w, h, bottom);
  f.bottom_up = true;
  ASSERT_TRUE(ConvertFrameRect(&csc, ConvertTo::kRgb32, f, 0, 0, w, h, Target(b, w * 4), &fail));
  EXPECT_EQ(a, b);
}

TEST(LimitedRangeCscTest, OddHeightPacked422Converts) {
  CRenderCsc csc;
  const int w = 4, h = 3;
  std::vector<uint8_t> yuy2(w * h * 2);
  for (size_t i = 0; i < yuy2.size(); i += 2) {
    yuy2[i] = 235;
    yuy2[i + 1] = 128;
  }
  std::vector<uint8_t> out(w * h * 4, 0);
  int32_t fail = 0;
  ASSERT_TRUE(ConvertFrameRect(&csc, ConvertTo::kRgb32, Frame(kRenderYuy2, w, h, yuy2), 0, 0, w, h,
                               Target(out, w * 4), &fail));
  // This is the blue byte of the last pixel in the third row. The buffer started at 0, so 255
  // shows that the unpaired row was converted too.
  EXPECT_EQ(out[(2 * w + 3) * 4], 255);
}

}  // namespace
}  // namespace Morvia
