/*
 * Checks the colour conversion against hand-computed samples, its refusal codes, row order and
 * plane copies, and the vector class against the plain one. Pictures own their memory and are laid
 * out by the library's own plane helper, so tests can look at samples through raw offsets or
 * through the plane pointers. A filter keeps its range and matrix between calls, so a test that
 * changes them and goes on with the same filter has to set them back. The comparison of the two
 * classes covers whole buffers, including bytes that a conversion should leave alone.
 */
#include "codec/vpp/filters/qrt_color_space_cvt.h"
#include "codec/base/qrt_status_codes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"

namespace ns_vpp {
namespace {

// A picture with its own memory laid with qrtSetPicturePlanes.
struct CscPic {
  // The planes in p point into this vector, so a copied CscPic would still address the original's
  // bytes.
  std::vector<uint8_t> mem;
  qrtPicture p;
  CscPic(int w, int h, uint32_t format, uint8_t fill = 0) {
    p.width = w, p.height = h, p.format = format;
    // The 64 spare bytes carry the fill too. Tests that compare the whole of mem therefore also
    // notice when one conversion writes just past the picture and the other does not.
    mem.assign(static_cast<size_t>(ns_util::qrtBytesPerPixel(format) * w * h) + 64, fill);
    EXPECT_EQ(ns_util::qrtSetPicturePlanes(&p, mem.data()), 1);
  }
  void Randomise(uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& b : mem) b = static_cast<uint8_t>(rng());
  }
};

qrtStatus Convert(qrtCColorSpaceCvt& f, CscPic& s, CscPic& d) { return f.Process(s.p, d.p); }

TEST(ColorSpaceCvt, NumericCases) {
  auto f = qrtCColorSpaceCvt::Create(0);
  // The target starts at 7, so the X byte of 0 checked below must have been written by the
  // conversion.
  CscPic grey(8, 2, kQrtI420, 128), bgrx(8, 2, kQrtBgrx32, 7);
  ASSERT_EQ(Convert(*f, grey, bgrx), 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bgrx.mem[static_cast<size_t>(4 * i)], 128);
  EXPECT_EQ(bgrx.mem[3], 0);  // X byte

  // A 2 x 2 I420 picture takes six bytes: four luma samples, then U at offset 4 and V at offset 5.
  CscPic white(2, 2, kQrtRgb24, 255), yuv(2, 2, kQrtI420);
  ASSERT_EQ(Convert(*f, white, yuv), 0);
  EXPECT_EQ(yuv.mem[0], 255);
  EXPECT_EQ(yuv.mem[4], 128);
  EXPECT_EQ(yuv.mem[5], 128);
  const int32_t studio = 0;
  ASSERT_EQ(f->SetParam(0, reinterpret_cast<intptr_t>(&studio)), 0);
  ASSERT_EQ(Convert(*f, white, yuv), 0);
  EXPECT_EQ(yuv.mem[0], 235);
  EXPECT_EQ(yuv.mem[4], 128);
  // Back to full range, since the blue and red figures below are full-range ones.
  const int32_t full = 1;
  ASSERT_EQ(f->SetParam(0, reinterpret_cast<intptr_t>(&full)), 0);

  // Blue is the third byte of each pixel here. In full range it gives Y = 0.114 * 255, about 29,
  // and V = 128 - 0.081 * 255, about 107.
  CscPic blue(2, 2, kQrtRgb24);
  for (int i = 0; i < 4; ++i) blue.mem[static_cast<size_t>(3 * i + 2)] = 255;
  ASSERT_EQ(Convert(*f, blue, yuv), 0);
  EXPECT_EQ(yuv.mem[0], 29);
  EXPECT_EQ(yuv.mem[4], 255);  // 256 clamped
  EXPECT_EQ(yuv.mem[5], 107);

  CscPic red565(2, 2, kQrtRgb565);
  // Byte 1 is the high half of the little-endian 16-bit pixel, so 0xf8 sets the five red bits. The
  // expected luma is 19224 >> 8 = 75; widening red to 255 would give 77.
  for (int i = 0; i < 4; ++i) red565.mem[static_cast<size_t>(2 * i + 1)] = 0xf8;
  ASSERT_EQ(Convert(*f, red565, yuv), 0);
  EXPECT_EQ(yuv.mem[0], (77 * 248 + 128) >> 8);  // red widened to 248, not 255
}

TEST(ColorSpaceCvt, Refusals) {
  auto f = qrtCColorSpaceCvt::Create(ns_util::qrtCpuFeatures());
  CscPic a(8, 4, kQrtI420), b(8, 4, kQrtBgrx32);
  // The width is odd and also differs from the target's 8, so this fixes which of the two refusals
  // comes first.
  a.p.crop_width = 3;
  EXPECT_EQ(Convert(*f, a, b), ns_status::kCscOddSize);
  CscPic c(8, 4, kQrtI420), d(8, 6, kQrtBgrx32);
  EXPECT_EQ(Convert(*f, c, d), ns_status::kCscSizesDiffer);
  CscPic e(8, 4, kQrtI420);
  qrtPicture p1024 = b.p;
  p1024.format = kQrtPacked422;
  EXPECT_EQ(f->Process(e.p, p1024), ns_status::kCscYuvLayoutUnsupported);
  qrtPicture bad = e.p;
  bad.crop_x = -2;
  bad.crop_width = 8;
  EXPECT_EQ(f->Process(bad, b.p), ns_status::kCscSourceOutside);
  // A missing plane is refused without being read.
  qrtPicture no_u = e.p;
  no_u.plane[1] = nullptr;
  EXPECT_EQ(f->Process(no_u, b.p), ns_status::kCscNullSource);
  qrtPicture no_y = e.p;
  no_y.plane[0] = nullptr;
  EXPECT_EQ(f->Process(no_y, b.p), ns_status::kCscNullSource);
  qrtPicture short_stride = b.p;
  // Eight pixels of four bytes need 32 bytes a row, so a stride of 8 cannot hold the target.
  short_stride.stride[0] = 8;
  EXPECT_EQ(f->Process(e.p, short_stride), ns_status::kCscTargetOutside);
  qrtPicture empty = b.p;
  // An empty target counts as success with nothing to do, even though the source crop is still 8
  // wide and the sizes differ.
  empty.crop_width = 0;
  EXPECT_EQ(f->Process(e.p, empty), 0);
  EXPECT_EQ(f->SetParam(0, 0), ns_status::kCscSetParamNull);
  const int32_t two = 2, minus = -1, one = 1;
  EXPECT_EQ(f->SetParam(2, reinterpret_cast<intptr_t>(&one)), ns_status::kCscSetParamType);
  EXPECT_EQ(f->SetParam(0, reinterpret_cast<intptr_t>(&two)), ns_status::kCscSetParamRange);
  EXPECT_EQ(f->SetParam(1, reinterpret_cast<intptr_t>(&two)), ns_status::kCscSetParamRange);
  EXPECT_EQ(f->SetParam(0, reinterpret_cast<intptr_t>(&minus)), ns_status::kCscSetParamRange);
  // The refusals below depend on the pair, not on one format alone: PlanarRgbOrders converts other
  // 32-bit layouts to planar RGB.
  CscPic x6(8, 4, kQrtXrgb32), planar(8, 4, kQrtPlanarRgb);
  EXPECT_EQ(Convert(*f, x6, planar), ns_status::kCscRgbToPlanarUnsupported);
  CscPic rgb24(8, 4, kQrtRgb24), i444(8, 4, kQrtI444);
  EXPECT_EQ(Convert(*f, rgb24, i444), ns_status::kCscRgbToI444Unsupported);
  CscPic rgbx(8, 4, kQrtRgbx32);
  EXPECT_EQ(Convert(*f, rgb24, rgbx), ns_status::kCscPairUnsupported);
}

TEST(ColorSpaceCvt, FlipAndCopies) {
  auto f = qrtCColorSpaceCvt::Create(0);
  CscPic src(8, 4, kQrtI420);
  src.Randomise(5);
  CscPic top(8, 4, kQrtBgrx32), bottom(8, 4, kQrtBgrx32 | kQrtFormatBottomUp);
  ASSERT_EQ(Convert(*f, src, top), 0);
  ASSERT_EQ(Convert(*f, src, bottom), 0);
  // A row is 8 * 4 = 32 bytes, and row y of the top-down picture must be row 3 - y of the
  // bottom-up one.
  for (int y = 0; y < 4; ++y)
    EXPECT_EQ(std::memcmp(&top.mem[static_cast<size_t>(y * 32)],
                          &bottom.mem[static_cast<size_t>((3 - y) * 32)], 32),
              0);
  CscPic copy(8, 4, kQrtI420);
  copy.p.stride[0] = 8;  // same layout: block copies
  ASSERT_EQ(Convert(*f, src, copy), 0);
  EXPECT_EQ(std::memcmp(copy.mem.data(), src.mem.data(), 48), 0);
  CscPic yv(8, 4, kQrtYv12);
  ASSERT_EQ(Convert(*f, src, yv), 0);
  EXPECT_EQ(std::memcmp(yv.p.plane[2], src.p.plane[1], 8), 0);  // U lands in plane 2
}

// The vector class gives the plain class's bytes for every pair it converts.
TEST(ColorSpaceCvt, VectorClassMatchesPlainForAllPairs) {
  // All ordered pairs are tried: 22 x 22 formats at 6 sizes under 4 rules make 11616 conversions
  // per level for each class.
  const uint32_t formats[] = {1,  2,  3,   4,   5,   6,    7,    8,    9,    10,   11,
                              12, 13, 256, 512, 768, 1280, 1536, 1792, 2048, 2304, 2560};
  // Widths 32 and 64 divide into whole 16-pixel blocks, 30, 36 and 70 leave a remainder, and 2 x 2
  // has a single chroma sample.
  const int sizes[][2] = {{32, 8}, {30, 8}, {64, 6}, {36, 16}, {70, 10}, {2, 2}};
  auto plain = qrtCColorSpaceCvt::Create(0);
  for (uint32_t level : ns_util::qrtCpuFeatureLevels()) {
    // Without SSE2 Create returns the plain class, which would only be compared with itself.
    if (!(level & ns_util::kQrtCpuSse2)) continue;
    auto vec = qrtCColorSpaceCvt::Create(level);
    for (int rule = 0; rule < 4; ++rule) {
      // Bit 0 selects the range, inverted, and bit 1 the matrix: rule 0 is full-range Rec. 601 and
      // rule 3 studio Rec. 709.
      const int32_t r = rule & 1 ? 0 : 1, m = rule >> 1;  // each range with each matrix
      plain->SetParam(0, reinterpret_cast<intptr_t>(&r));
      vec->SetParam(0, reinterpret_cast<intptr_t>(&r));
      plain->SetParam(1, reinterpret_cast<intptr_t>(&m));
      vec->SetParam(1, reinterpret_cast<intptr_t>(&m));
      for (uint32_t sf : formats)
        for (uint32_t tf : formats)
          for (const auto& sz : sizes) {
            CscPic s(sz[0], sz[1], sf);
            s.Randomise(sf * 7 + tf + static_cast<uint32_t>(sz[0]));
            // Both targets start with the same fill, so bytes that neither class writes compare
            // equal, and a stray write by one of them shows.
            CscPic a(sz[0], sz[1], tf, 0x5a), b(sz[0], sz[1], tf, 0x5a);
            // Some pairs are unsupported, so success is not demanded: both classes must return the
            // same status and leave the same bytes.
            const qrtStatus st1 = plain->Process(s.p, a.p), st2 = vec->Process(s.p, b.p);
            ASSERT_EQ(st1, st2) << sf << "->" << tf;
            ASSERT_EQ(a.mem, b.mem) << ns_util::qrtCpuLevelName(level) << " " << sf << "->" << tf
                                    << " " << sz[0] << "x" << sz[1];
          }
    }
  }
}

TEST(ColorSpaceCvt, PlanarRgbOrders) {
  auto f = qrtCColorSpaceCvt::Create(ns_util::qrtCpuFeatures());
  CscPic b5(8, 2, kQrtBgrx32), r10(8, 2, kQrtRgbx32);
  // Both pictures hold the same colours with red and blue in opposite byte order, so their planar
  // results must be identical. Pixel 3 is (3, 103, 203), which shows below that plane 0 is red and
  // plane 2 blue.
  for (int i = 0; i < 16; ++i) {
    const uint8_t r = static_cast<uint8_t>(i), g = static_cast<uint8_t>(100 + i),
                  b = static_cast<uint8_t>(200 + i);
    uint8_t* p = &b5.mem[static_cast<size_t>(4 * i)];
    p[0] = b, p[1] = g, p[2] = r;
    uint8_t* q = &r10.mem[static_cast<size_t>(4 * i)];
    q[0] = r, q[1] = g, q[2] = b;
  }
  CscPic pa(8, 2, kQrtPlanarRgb), pb(8, 2, kQrtPlanarRgb);
  ASSERT_EQ(Convert(*f, b5, pa), 0);
  ASSERT_EQ(Convert(*f, r10, pb), 0);
  EXPECT_EQ(pa.mem, pb.mem);
  EXPECT_EQ(pa.p.plane[0][3], 3);
  EXPECT_EQ(pa.p.plane[2][3], 203);
}

}  // namespace
}  // namespace ns_vpp
