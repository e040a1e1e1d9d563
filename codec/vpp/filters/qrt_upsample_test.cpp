// The Catmull-Rom resampler: weight tables, identity, parameter range, statuses and layouts.
#include "codec/vpp/filters/qrt_upsample.h"
#include "codec/base/qrt_status_codes.h"

#include <gtest/gtest.h>

#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_test_pictures.h"

namespace ns_vpp {
namespace {

using test::OwnedPicture;

// The test parameter is a CPU feature mask, so each test body runs once per level that
// qrtCpuFeatureLevels lists. The filter is made afresh for each test, which is what lets a test
// count table builds from the start.
class UpsampleTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  std::unique_ptr<qrtCUpsample> f_ = qrtCUpsample::Create(GetParam());
};

// Row i holds the weights of target i and takes up taps consecutive entries: with 8 taps, row 2 is
// entries 16 to 23. The result is in fixed point, where 16384 stands for one.
int RowSum(const qrtCUpsample::Axis& a, int i) {
  int s = 0;
  for (int t = 0; t < a.taps; ++t) s += a.weights[i * a.taps + t];
  return s;
}

TEST_P(UpsampleTest, WeightTables) {
  // One call covers both directions: 40 to 80 columns enlarges, while 30 to 15 rows shrinks and so
  // needs a kernel twice as wide.
  OwnedPicture s(40, 30), t(80, 15);
  ASSERT_EQ(f_->Process(s.pic, t.pic), 0);
  const auto& h = f_->Horizontal();
  const auto& v = f_->Vertical();
  EXPECT_EQ(h.taps, 4);  // enlarging: radius 2
  EXPECT_EQ(v.taps, 8);  // halving: radius 4
  // Target 0 has centre 0.25: the range starting at -1 is clipped to sources 0 and 1.
  EXPECT_EQ(h.first[0], 0);
  // The end is exclusive, so first 0 and end 2 leave two sources in a row that has room for four
  // weights.
  EXPECT_EQ(h.end[0], 2);
  // Clipped rows at the borders must reach the full sum too, otherwise the picture's edges would
  // come out darker or brighter than its middle.
  for (int i = 0; i < 80; ++i) ASSERT_EQ(RowSum(h, i), 16384) << i;
  for (int i = 0; i < 15; ++i) ASSERT_EQ(RowSum(v, i), 16384) << i;
  EXPECT_DOUBLE_EQ(qrtCUpsample::Kernel(0), 1.0);
  EXPECT_DOUBLE_EQ(qrtCUpsample::Kernel(1), 0.0);
  EXPECT_DOUBLE_EQ(qrtCUpsample::Kernel(-2), 0.0);
  // From the Catmull-Rom polynomial below 1: 1.5 * 0.125 - 2.5 * 0.25 + 1 = 0.5625.
  EXPECT_DOUBLE_EQ(qrtCUpsample::Kernel(0.5), 0.5625);
}

TEST_P(UpsampleTest, EqualSizesReproduceThePicture) {
  // The source is built with pad 0 and then 7, the target with 3, so the two never share the same
  // value.
  for (int pad : {0, 7}) {
    OwnedPicture s(37, 23, kQrtI420, pad), t(37, 23, kQrtI420, 3);
    s.Fill(5);
    ASSERT_EQ(f_->Process(s.pic, t.pic), 0);
    for (int r = 0; r < 23; ++r)
      for (int c = 0; c < 37; ++c) ASSERT_EQ(t.Y(r, c), s.Y(r, c)) << r << "," << c;
    // Chroma of 37 x 23 is 18 x 11, as the odd column and row are dropped.
    for (int r = 0; r < 11; ++r)
      for (int c = 0; c < 18; ++c) ASSERT_EQ(t.U(r, c), s.U(r, c)) << r << "," << c;
  }
}

TEST_P(UpsampleTest, BlurRangeAndRebuilds) {
  OwnedPicture s(32, 32), t(64, 64);
  ASSERT_EQ(f_->Process(s.pic, t.pic), 0);
  EXPECT_EQ(f_->TableBuilds(), 1);
  // The blur is passed in hundredths, so 200 means 2. SetParam receives the address of an int32_t
  // rather than the number itself, which is why 0 is a null pointer below.
  int32_t v = 200;
  EXPECT_EQ(f_->SetParam(0, reinterpret_cast<intptr_t>(&v)), 0);
  ASSERT_EQ(f_->Process(s.pic, t.pic), 0);
  EXPECT_EQ(f_->TableBuilds(), 2);
  EXPECT_EQ(f_->Horizontal().taps, 8);  // blur 2 doubles the kernel
  // Setting the value already in force must not make the next Process rebuild the tables, so the
  // count stays at 2.
  EXPECT_EQ(f_->SetParam(0, reinterpret_cast<intptr_t>(&v)), 0);
  ASSERT_EQ(f_->Process(s.pic, t.pic), 0);
  EXPECT_EQ(f_->TableBuilds(), 2);
  // These values lie just outside 1 to 1000 or far from it. A refused value must leave the earlier
  // blur of 200 in place.
  for (int32_t bad : {0, -5, 1001, 1 << 30}) {
    EXPECT_EQ(f_->SetParam(0, reinterpret_cast<intptr_t>(&bad)), ns_status::kUpsampleParam) << bad;
    EXPECT_EQ(f_->Blur(), 200);
  }
  EXPECT_EQ(f_->SetParam(1, reinterpret_cast<intptr_t>(&v)), ns_status::kUpsampleParam);
  EXPECT_EQ(f_->SetParam(0, 0), ns_status::kUpsampleParamNull);
  // Blur 10 on a shrink from 300 to 7 gives a radius of about 2 * 42.9 * 10 = 857, far wider than
  // the source, so the ranges are clipped at both ends and must still work.
  int32_t widest = 1000;
  ASSERT_EQ(f_->SetParam(0, reinterpret_cast<intptr_t>(&widest)), 0);
  OwnedPicture big(300, 200), small(7, 5);
  big.Fill(2);
  EXPECT_EQ(f_->Process(big.pic, small.pic), 0);
}

TEST_P(UpsampleTest, Statuses) {
  OwnedPicture s(16, 16), t(32, 32);
  // Each case changes a copy of the picture description, so s and t stay valid for the cases after
  // it.
  qrtPicture fmt = t.pic;
  fmt.format = kQrtBgrx32;
  EXPECT_EQ(f_->Process(s.pic, fmt), ns_status::kUpsampleFormatsDiffer);
  qrtPicture zero = s.pic;
  zero.width = 0;
  EXPECT_EQ(f_->Process(zero, t.pic), ns_status::kUpsampleSize);
  qrtPicture a = s.pic, b = t.pic;
  // Both formats change together, so the answer comes from the unsupported format and not from a
  // mismatch.
  a.format = b.format = kQrtNv12;
  EXPECT_EQ(f_->Process(a, b), ns_status::kUpsampleFormat);
  qrtPicture short_stride = t.pic;
  // The chroma of a target 32 wide is 16 wide, so a stride of 15 is one byte short.
  short_stride.stride[1] = 15;
  EXPECT_EQ(f_->Process(s.pic, short_stride), ns_status::kUpsampleSize);
  qrtPicture crop_out = s.pic;
  // Offset 4 plus a crop 16 wide would end at column 20 of a picture that has 16.
  crop_out.crop_x = 4;
  EXPECT_EQ(f_->Process(crop_out, t.pic), ns_status::kUpsampleSize);
  qrtPicture huge = t.pic;
  // The buffer still has only 32 rows, so the size must be refused from the numbers alone, before
  // any row is touched.
  huge.height = huge.crop_height = 16385;
  EXPECT_EQ(f_->Process(s.pic, huge), ns_status::kUpsampleSize);
}

// Odd crop sizes and offsets: chroma planes take half the size (remainder dropped) and nothing
// outside the crop rectangle changes.
TEST_P(UpsampleTest, OddCropsAndPackedPixels) {
  OwnedPicture s(41, 33), t(90, 70);
  s.Fill(11);
  t.Fill(12);
  const auto before = t.y;
  s.pic.crop_x = 3, s.pic.crop_y = 5, s.pic.crop_width = 31, s.pic.crop_height = 27;
  t.pic.crop_x = 4, t.pic.crop_y = 2, t.pic.crop_width = 77, t.pic.crop_height = 61;
  ASSERT_EQ(f_->Process(s.pic, t.pic), 0);
  for (int r = 0; r < 70; ++r)
    for (int c = 0; c < 90; ++c) {
      // The target crop covers rows 2 to 62 (2 + 61 = 63) and columns 4 to 80 (4 + 77 = 81); luma
      // outside it must equal the copy taken before Process.
      if (r < 2 || r >= 63 || c < 4 || c >= 81) {
        ASSERT_EQ(t.Y(r, c), before[static_cast<size_t>(r) * 90 + c]);
      }
    }
  // Three bytes per pixel: each channel on its own; flat channels stay flat.
  std::vector<uint8_t> src(20 * 3 * 10), dst(33 * 3 * 17);
  // The channels hold 5, 35 and 65 throughout, so a filter that stepped by bytes instead of pixels
  // would mix them and show up at once.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(30 * (i % 3) + 5);
  qrtPicture ps, pt;
  ps.plane[0] = src.data(), pt.plane[0] = dst.data();
  ps.width = ps.crop_width = 20, ps.height = ps.crop_height = 10, ps.stride[0] = 60;
  pt.width = pt.crop_width = 33, pt.height = pt.crop_height = 17, pt.stride[0] = 99;
  ps.format = pt.format = kQrtBgr24;
  ASSERT_EQ(f_->Process(ps, pt), 0);
  for (size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst[i], 30 * (i % 3) + 5) << i;
}

// Whole pictures through the vector routines equal the plain filter's, enlarging and shrinking,
// I420 with odd sizes and packed pixels.
TEST(Upsample, EveryLevelMatchesPlain) {
  struct Case {
    int sw, sh, tw, th;
    uint32_t format;
  } cases[] = {{64, 36, 96, 54, kQrtI420},   {97, 61, 40, 30, kQrtI420},
               {50, 40, 51, 41, kQrtI420},   {33, 17, 80, 9, kQrtI420},
               {40, 30, 70, 20, kQrtBgrx32}, {41, 31, 19, 60, kQrtBgr24}};
  for (const Case& c : cases) {
    // The pictures are allocated with their width in bytes and then relabelled in pixels: 40
    // pixels of four bytes become 160 columns of storage with pic.width set back to 40.
    const int bpp = c.format == kQrtBgrx32 ? 4 : c.format == kQrtBgr24 ? 3 : 1;
    OwnedPicture s(c.sw * bpp, c.sh), ref(c.tw * bpp, c.th);
    s.Fill(static_cast<uint32_t>(c.sw));
    s.pic.width = s.pic.crop_width = c.sw;
    ref.pic.width = ref.pic.crop_width = c.tw;
    s.pic.format = ref.pic.format = c.format;
    // A feature mask of 0 selects the plain routines, whose output is the reference for each level
    // below.
    auto plain = qrtCUpsample::Create(0);
    ASSERT_EQ(plain->Process(s.pic, ref.pic), 0);
    for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
      OwnedPicture t(c.tw * bpp, c.th);
      t.pic.width = t.pic.crop_width = c.tw;
      t.pic.format = c.format;
      auto k = qrtCUpsample::Create(f);
      ASSERT_EQ(k->Process(s.pic, t.pic), 0);
      // The comparison is exact, so a vector routine must round just as the plain one does.
      EXPECT_EQ(t.y, ref.y) << ns_util::qrtCpuLevelName(f) << " " << c.sw << "x" << c.sh << "->"
                            << c.tw << "x" << c.th;
      EXPECT_EQ(t.u, ref.u) << ns_util::qrtCpuLevelName(f);
      EXPECT_EQ(t.v, ref.v) << ns_util::qrtCpuLevelName(f);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, UpsampleTest, ::testing::ValuesIn(ns_util::qrtCpuFeatureLevels()),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in these
                           // names and needs them to be unique, so the level names have to keep to
                           // that.
                           return std::string(ns_util::qrtCpuLevelName(info.param));
                         });

}  // namespace
}  // namespace ns_vpp
