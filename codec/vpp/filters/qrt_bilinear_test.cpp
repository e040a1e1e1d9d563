// Bilinear downscaling: statuses, the fixed-ratio kernels against libyuv's box filter, the
// general path against libyuv's bilinear filter on smooth pictures, and row bands.
#include "codec/vpp/filters/qrt_bilinear.h"
#include "codec/base/qrt_status_codes.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <cmath>
#include <cstdlib>

#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_test_pictures.h"

namespace ns_vpp {
namespace {

using test::OwnedPicture;

class BilinearTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  qrtStatus Run(const qrtPicture& s, qrtPicture& t) {
    int32_t region[4] = {t.crop_x, t.crop_y, t.crop_width, t.crop_height};
    t.aux = region;
    t.aux_size = 16;
    const qrtStatus st = f_->Process(s, t);
    t.aux = nullptr;
    return st;
  }
  std::unique_ptr<qrtCBilinear> f_ = qrtCBilinear::Create(GetParam());
};

int MaxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// A smooth picture: slow gradients, where one rounding against two is the only difference.
void Smooth(OwnedPicture& p) {
  for (int r = 0; r < p.pic.height; ++r)
    for (int c = 0; c < p.pic.width; ++c)
      p.Y(r, c) = static_cast<uint8_t>(128 + 100 * std::sin(r * 0.05) * std::cos(c * 0.037));
  for (int r = 0; r < (p.pic.height + 1) / 2; ++r)
    for (int c = 0; c < (p.pic.width + 1) / 2; ++c) {
      p.U(r, c) = static_cast<uint8_t>(128 + 60 * std::sin(c * 0.06));
      p.V(r, c) = static_cast<uint8_t>(128 + 60 * std::cos(r * 0.08));
    }
}

void LibyuvScale(OwnedPicture& s, OwnedPicture& t, libyuv::FilterMode mode) {
  libyuv::I420Scale(s.y.data(), s.pic.stride[0], s.u.data(), s.pic.stride[1], s.v.data(),
                    s.pic.stride[1], s.pic.width, s.pic.height, t.y.data(), t.pic.stride[0],
                    t.u.data(), t.pic.stride[1], t.v.data(), t.pic.stride[1], t.pic.width,
                    t.pic.height, mode);
}

TEST_P(BilinearTest, Statuses) {
  OwnedPicture s(64, 64), t(32, 32), same(64, 32);
  qrtPicture no_region = t.pic;
  EXPECT_EQ(f_->Process(s.pic, no_region), ns_status::kBilinearNoRegion);
  EXPECT_EQ(Run(s.pic, same.pic), ns_status::kBilinearSize);  // equal width
  qrtPicture other = t.pic;
  other.format = kQrtI444;
  EXPECT_EQ(Run(s.pic, other), ns_status::kBilinearFormatsDiffer);
  qrtPicture rgb565s = s.pic, rgb565t = t.pic;
  rgb565s.format = rgb565t.format = 1;
  EXPECT_EQ(Run(rgb565s, rgb565t), ns_status::kBilinearFormat);
  int32_t odd[4] = {0, 0, 32, 15};
  qrtPicture r = t.pic;
  r.aux = odd, r.aux_size = 16;
  EXPECT_EQ(f_->Process(s.pic, r), ns_status::kBilinearRegion);
  int32_t outside[4] = {2, 0, 32, 16};
  r.aux = outside;
  EXPECT_EQ(f_->Process(s.pic, r), ns_status::kBilinearRegion);
  qrtPicture short_stride = s.pic;
  short_stride.stride[0] = 63;
  EXPECT_EQ(Run(short_stride, t.pic), ns_status::kBilinearSize);
  qrtPicture small_plane = s.pic;
  small_plane.size[1] = 100;
  EXPECT_EQ(Run(small_plane, t.pic), ns_status::kBilinearSize);
  qrtPicture huge = s.pic;
  huge.width = huge.crop_width = 16386;
  EXPECT_EQ(Run(huge, t.pic), ns_status::kBilinearSize);
}

// Ratios 2 and 4 are libyuv's box filter byte for byte; 8 within one.
TEST_P(BilinearTest, IntegerRatiosMatchLibyuvBox) {
  struct Case {
    int ratio, tolerance;
  } cases[] = {{2, 0}, {4, 0}, {8, 1}};
  for (const Case& c : cases) {
    OwnedPicture s(32 * c.ratio, 16 * c.ratio), t(32, 16), ref(32, 16);
    s.Fill(static_cast<uint32_t>(c.ratio));
    ASSERT_EQ(Run(s.pic, t.pic), 0);
    LibyuvScale(s, ref, libyuv::kFilterBox);
    EXPECT_LE(MaxDiff(t.y, ref.y), c.tolerance) << c.ratio;
    EXPECT_LE(MaxDiff(t.u, ref.u), c.tolerance) << c.ratio;
    EXPECT_LE(MaxDiff(t.v, ref.v), c.tolerance) << c.ratio;
  }
}

// The block kernels' documented weights, seen through single bright pixels.
TEST_P(BilinearTest, BlockKernelWeights) {
  struct Case {
    int sw, tw;        // ratio sw / tw on both axes
    int sr, sc;        // the bright source pixel
    int tr, tc, want;  // a target sample and its value for 255 there and 0 elsewhere
  } cases[] = {
      {24, 18, 0, 0, 0, 0, (144 * 255 + 128) >> 8},  // 4/3: corner weight 144
      {24, 18, 0, 1, 0, 0, (48 * 255 + 128) >> 8},   // right neighbour 48
      {24, 18, 1, 1, 0, 0, (16 * 255 + 128) >> 8},   // diagonal 16
      {24, 18, 1, 1, 1, 1, (64 * 255 + 128) >> 8},   // centre target, four times 64
      {24, 16, 0, 0, 0, 0, (9 * 255 + 8) >> 4},      // 3/2: 3 x 3
      {24, 16, 1, 1, 0, 0, (1 * 255 + 8) >> 4},
      {24, 8, 1, 1, 0, 0, (4 * 255 + 16) >> 5},  // 3: centre weight 4
      {24, 8, 0, 0, 0, 0, (3 * 255 + 16) >> 5},
      {40, 8, 2, 2, 0, 0, (4 * 255 + 16) >> 5},  // 5: centre weight 4
      {40, 8, 0, 4, 0, 0, (1 * 255 + 16) >> 5},
  };
  for (const Case& c : cases) {
    OwnedPicture s(c.sw, c.sw), t(c.tw, c.tw);
    for (auto& b : s.y) b = 0;
    s.Y(c.sr, c.sc) = 255;
    ASSERT_EQ(Run(s.pic, t.pic), 0);
    EXPECT_EQ(t.Y(c.tr, c.tc), c.want) << c.sw << "/" << c.tw << " at " << c.sr << "," << c.sc;
  }
}

// The general path and the overlapping block kernels sample where libyuv's bilinear filter
// samples; on smooth pictures only the rounding differs.
TEST_P(BilinearTest, GeneralPathNearLibyuvBilinear) {
  struct Case {
    int sw, sh, tw, th, tolerance;
  } cases[] = {{96, 72, 64, 48, 1}, {200, 120, 90, 70, 2}, {640, 360, 426, 240, 2}};
  for (const Case& c : cases) {
    OwnedPicture s(c.sw, c.sh), t(c.tw, c.th), ref(c.tw, c.th);
    Smooth(s);
    ASSERT_EQ(Run(s.pic, t.pic), 0);
    LibyuvScale(s, ref, libyuv::kFilterBilinear);
    EXPECT_LE(MaxDiff(t.y, ref.y), c.tolerance) << c.sw << "x" << c.sh;
    EXPECT_LE(MaxDiff(t.u, ref.u), c.tolerance) << c.sw << "x" << c.sh;
  }
}

TEST_P(BilinearTest, PackedAndPlanarLayouts) {
  // Packed 4-byte: all four bytes are interpolated, the fourth included.
  std::vector<uint8_t> src(64 * 4 * 32), dst(24 * 4 * 12, 0);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(10 + 40 * (i % 4));
  qrtPicture s, t;
  s.plane[0] = src.data(), t.plane[0] = dst.data();
  s.width = s.crop_width = 64, s.height = s.crop_height = 32, s.stride[0] = 256;
  t.width = t.crop_width = 24, t.height = t.crop_height = 12, t.stride[0] = 96;
  s.format = t.format = kQrtBgrx32;
  ASSERT_EQ(Run(s, t), 0);
  for (size_t i = 0; i < dst.size(); ++i) ASSERT_NEAR(dst[i], 10 + 40 * (i % 4), 1) << i;
  // Planar 4:4:4: the second and third planes are full size and use the luma step.
  OwnedPicture ps(64, 32, kQrtI420), pt(32, 16, kQrtI420);
  std::vector<uint8_t> u(64 * 32), v(64 * 32), tu(32 * 16), tv(32 * 16);
  for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<uint8_t>(i % 64 * 2), v[i] = 77;
  qrtPicture a = ps.pic, b = pt.pic;
  a.plane[1] = u.data(), a.plane[2] = v.data(), a.stride[1] = 64, a.size[1] = a.size[2] = 64 * 32;
  b.plane[1] = tu.data(), b.plane[2] = tv.data(), b.stride[1] = 32, b.size[1] = b.size[2] = 32 * 16;
  a.format = b.format = kQrtI444;
  ASSERT_EQ(Run(a, b), 0);
  for (int c = 0; c < 32; ++c) EXPECT_NEAR(tu[static_cast<size_t>(5 * 32 + c)], 4 * c + 1, 1) << c;
  for (uint8_t x : tv) ASSERT_EQ(x, 77);
}

// A 4/3 band of target rows 16..31 writes the blocks that end in it: rows 15..29.
TEST_P(BilinearTest, RatioBandsWriteTheBlocksEndingInThem) {
  OwnedPicture s(64, 64), t(48, 48);
  s.Fill(9);
  for (auto& b : t.y) b = 1;
  int32_t region[4] = {0, 16, 48, 16};
  qrtPicture r = t.pic;
  r.aux = region, r.aux_size = 16;
  ASSERT_EQ(f_->Process(s.pic, r), 0);
  for (int row = 0; row < 48; ++row) {
    bool touched = false;
    for (int c = 0; c < 48; ++c) touched |= t.Y(row, c) != 1;
    EXPECT_EQ(touched, row >= 15 && row <= 29) << row;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, BilinearTest, ::testing::ValuesIn(ns_util::qrtCpuFeatureLevels()),
                         [](const auto& info) {
                           return std::string(ns_util::qrtCpuLevelName(info.param));
                         });

}  // namespace
}  // namespace ns_vpp
