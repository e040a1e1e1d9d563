// Colour conversion against libyuv where both follow the same arithmetic.
#include <gtest/gtest.h>
#include <libyuv.h>

#include <cmath>
#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_color_space_cvt.h"

namespace ns_vpp {
namespace {

// The width of 98 is no multiple of 16 or 32, so rows taken in blocks of either size leave a
// remainder. Both sizes are even, as 4:2:0 needs, and give chroma planes of 49 x 17, an odd width.
constexpr int kW = 98, kH = 34;

// Tightly packed planes: kW / 2 * kH / 2 is 49 * 34 / 2 = 833, exactly 49 x 17, so the chroma
// stride is kW / 2 with no padding.
struct Planes420 {
  std::vector<uint8_t> y, u, v;
  Planes420() : y(kW * kH), u(kW / 2 * kH / 2), v(kW / 2 * kH / 2) {}
};

// The seed fixes the sequence, so a failing comparison repeats with the same bytes on the next
// run.
std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  std::mt19937 rng(seed);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// The record only points into mem, so the vector must outlive it and must not be resized while it
// is in use. The crop covers the whole picture, and rows follow each other without padding.
qrtPicture Packed(std::vector<uint8_t>& mem, uint32_t format, int bpp) {
  qrtPicture p;
  p.plane[0] = mem.data();
  p.width = p.crop_width = kW;
  p.height = p.crop_height = kH;
  p.stride[0] = kW * bpp;
  p.format = format;
  return p;
}

qrtPicture I420(Planes420& pl) {
  qrtPicture p;
  p.plane[0] = pl.y.data(), p.plane[1] = pl.u.data(), p.plane[2] = pl.v.data();
  p.width = p.crop_width = kW;
  p.height = p.crop_height = kH;
  p.stride[0] = kW, p.stride[1] = p.stride[2] = kW / 2;
  p.format = kQrtI420;
  return p;
}

// Largest difference between samples at the same index. The bytes are promoted to int before the
// subtraction, so negative differences survive until abs. The loop runs over a, so b must be at
// least as long.
int LibyuvMaxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// Each test gets a new filter for the feature word under test, so a range or matrix set in one
// test does not reach the next. Within a test the settings last from one Process call to the next.
class CscLibyuv : public ::testing::TestWithParam<uint32_t> {
 protected:
  std::unique_ptr<qrtCColorSpaceCvt> f_ = qrtCColorSpaceCvt::Create(GetParam());
};

TEST_P(CscLibyuv, BgrxToI420StudioAndFull) {
  auto argb = RandomBytes(static_cast<size_t>(kW * kH * 4), 1);
  for (size_t i = 3; i < argb.size(); i += 4) argb[i] = 255;  // libyuv reads alpha-free formulas
  for (int full = 0; full < 2; ++full) {
    const int32_t range = full;
    ASSERT_EQ(f_->SetParam(0, reinterpret_cast<intptr_t>(&range)), 0);
    Planes420 ours, ref;
    qrtPicture src = Packed(argb, kQrtBgrx32, 4), dst = I420(ours);
    ASSERT_EQ(f_->Process(src, dst), 0);
    if (full)
      libyuv::ARGBToJ420(argb.data(), kW * 4, ref.y.data(), kW, ref.u.data(), kW / 2, ref.v.data(),
                         kW / 2, kW, kH);
    else
      libyuv::ARGBToI420(argb.data(), kW * 4, ref.y.data(), kW, ref.u.data(), kW / 2, ref.v.data(),
                         kW / 2, kW, kH);
    // Luma must be identical, while chroma, where four pixels are reduced to one sample, may be
    // off by one level.
    EXPECT_EQ(LibyuvMaxDiff(ours.y, ref.y), 0) << "luma, full " << full;
    EXPECT_LE(LibyuvMaxDiff(ours.u, ref.u), 1) << "U, full " << full;
    EXPECT_LE(LibyuvMaxDiff(ours.v, ref.v), 1) << "V, full " << full;
  }
}

TEST_P(CscLibyuv, PackedAndSemiPlanarRepacks) {
  // YUY2 / UYVY to I420 and back, NV12 to I420, split and merge.
  for (int uyvy = 0; uyvy < 2; ++uyvy) {
    // Going from 4:2:2 to 4:2:0 halves the chroma rows. libyuv averages each pair of rows, so the
    // exact comparisons below also pin down how the filter rounds that average.
    auto packed = RandomBytes(static_cast<size_t>(kW * kH * 2), 2 + static_cast<uint32_t>(uyvy));
    Planes420 ours, ref;
    qrtPicture src = Packed(packed, uyvy ? kQrtUyvy : kQrtYuy2, 2), dst = I420(ours);
    ASSERT_EQ(f_->Process(src, dst), 0);
    if (uyvy)
      libyuv::UYVYToI420(packed.data(), kW * 2, ref.y.data(), kW, ref.u.data(), kW / 2,
                         ref.v.data(), kW / 2, kW, kH);
    else
      libyuv::YUY2ToI420(packed.data(), kW * 2, ref.y.data(), kW, ref.u.data(), kW / 2,
                         ref.v.data(), kW / 2, kW, kH);
    EXPECT_EQ(ours.y, ref.y);
    EXPECT_EQ(ours.u, ref.u);
    EXPECT_EQ(ours.v, ref.v);
    // The way back is checked against libyuv's repack of the same planes and not against packed,
    // because the chroma detail of single rows was lost in the first conversion.
    std::vector<uint8_t> back(packed.size()), ref_back(packed.size());
    qrtPicture out = Packed(back, uyvy ? kQrtUyvy : kQrtYuy2, 2);
    qrtPicture in = I420(ours);
    ASSERT_EQ(f_->Process(in, out), 0);
    if (uyvy)
      libyuv::I420ToUYVY(ours.y.data(), kW, ours.u.data(), kW / 2, ours.v.data(), kW / 2,
                         ref_back.data(), kW * 2, kW, kH);
    else
      libyuv::I420ToYUY2(ours.y.data(), kW, ours.u.data(), kW / 2, ours.v.data(), kW / 2,
                         ref_back.data(), kW * 2, kW, kH);
    EXPECT_EQ(back, ref_back);
  }
  Planes420 src = {};
  src.y = RandomBytes(src.y.size(), 9);
  auto uv = RandomBytes(static_cast<size_t>(kW * kH / 2), 10);
  qrtPicture nv;
  // NV12 keeps U and V interleaved in one plane, so V starts one byte after U and both step by the
  // full stride: 49 pairs of 2 bytes make 98.
  nv.plane[0] = src.y.data(), nv.plane[1] = uv.data(), nv.plane[2] = uv.data() + 1;
  nv.width = nv.crop_width = kW, nv.height = nv.crop_height = kH;
  nv.stride[0] = nv.stride[1] = nv.stride[2] = kW;
  nv.format = kQrtNv12;
  Planes420 ours, ref;
  qrtPicture dst = I420(ours);
  ASSERT_EQ(f_->Process(nv, dst), 0);
  libyuv::NV12ToI420(src.y.data(), kW, uv.data(), kW, ref.y.data(), kW, ref.u.data(), kW / 2,
                     ref.v.data(), kW / 2, kW, kH);
  EXPECT_EQ(ours.y, ref.y);
  EXPECT_EQ(ours.u, ref.u);
  EXPECT_EQ(ours.v, ref.v);
  std::vector<uint8_t> merged(uv.size()), ref_merged(uv.size());
  // The expected interleaved plane is built from the U and V planes that were just checked against
  // libyuv.
  libyuv::MergeUVPlane(ours.u.data(), kW / 2, ours.v.data(), kW / 2, ref_merged.data(), kW, kW / 2,
                       kH / 2);
  // Geometry and format are taken over from nv, then all three pointers are redirected so that the
  // conversion does not write over the NV12 input.
  qrtPicture to_nv = nv;
  std::vector<uint8_t> y2(src.y.size());
  to_nv.plane[0] = y2.data(), to_nv.plane[1] = merged.data(), to_nv.plane[2] = merged.data() + 1;
  qrtPicture from = I420(ours);
  ASSERT_EQ(f_->Process(from, to_nv), 0);
  EXPECT_EQ(merged, ref_merged);
}

// Each range with each matrix against libyuv's conversion of that range and matrix.
TEST_P(CscLibyuv, I420ToBgrxCloseToLibyuvInEveryRangeAndMatrix) {
  // The ramps stay inside the studio limits, so no case depends on clipping of out-of-range input:
  // luma runs from 40 to 40 + 97 + 66 = 203, U from 90 to 138 and V from 160 down to 128.
  Planes420 in;
  // A smooth picture, as chroma upsampling filters differ between the two.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      in.y[static_cast<size_t>(y * kW + x)] = static_cast<uint8_t>(40 + x + 2 * y);
  for (int y = 0; y < kH / 2; ++y)
    for (int x = 0; x < kW / 2; ++x) {
      in.u[static_cast<size_t>(y * kW / 2 + x)] = static_cast<uint8_t>(90 + x);
      in.v[static_cast<size_t>(y * kW / 2 + x)] = static_cast<uint8_t>(160 - 2 * y);
    }
  // The libyuv constants must agree with the pair in front of them: JPEG is full-range Rec. 601,
  // I601 studio Rec. 601, F709 full-range Rec. 709 and H709 studio Rec. 709.
  const struct {
    int32_t range, matrix;  // the filter's type 0 and type 1 parameters
    const libyuv::YuvConstants* constants;
  } cases[] = {{1, 0, &libyuv::kYuvJPEGConstants},
               {0, 0, &libyuv::kYuvI601Constants},
               {1, 1, &libyuv::kYuvF709Constants},
               {0, 1, &libyuv::kYuvH709Constants}};
  for (const auto& c : cases) {
    const int full = c.range, matrix = c.matrix;
    // Both parameters are set for every case, as the filter would otherwise keep the value of the
    // case before.
    ASSERT_EQ(f_->SetParam(0, reinterpret_cast<intptr_t>(&c.range)), 0);
    ASSERT_EQ(f_->SetParam(1, reinterpret_cast<intptr_t>(&c.matrix)), 0);
    std::vector<uint8_t> ours(static_cast<size_t>(kW * kH * 4)), ref(ours.size());
    qrtPicture src = I420(in), dst = Packed(ours, kQrtBgrx32, 4);
    ASSERT_EQ(f_->Process(src, dst), 0);
    libyuv::I420ToARGBMatrix(in.y.data(), kW, in.u.data(), kW / 2, in.v.data(), kW / 2, ref.data(),
                             kW * 4, c.constants, kW, kH);
    double se = 0;
    size_t n = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      if (i % 4 == 3) continue;  // X byte vs alpha
      const double d = ours[i] - ref[i];
      se += d * d;
      ++n;
    }
    // Identical pictures get a fixed 99, which avoids dividing by zero. The limit of 40 dB allows
    // a mean squared error of 65025 / 10000, about 6.5, or roughly 2.5 levels per colour sample.
    const double psnr =
        se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(n)));
    EXPECT_GT(psnr, 40.0) << "full " << full << ", matrix " << matrix;
  }
}

std::vector<uint32_t> Levels() {
  std::vector<uint32_t> out;
  for (uint32_t l : ns_util::qrtCpuFeatureLevels()) out.push_back(l);
  return out;
}

// gtest builds the test names from this, so each level's name must be unique and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Levels, CscLibyuv, ::testing::ValuesIn(Levels()), [](const auto& info) {
  return std::string(ns_util::qrtCpuLevelName(info.param));
});

}  // namespace
}  // namespace ns_vpp
