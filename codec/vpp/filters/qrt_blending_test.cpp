// Blending: the placement checks, the documented samples, the three scaling paths, and libyuv's
// BlendPlane / I420Blend as outside references for the mix.
#include "codec/vpp/filters/qrt_blending.h"
#include "codec/base/qrt_status_codes.h"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <cstdlib>

#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_test_pictures.h"

namespace ns_vpp {
namespace {

using test::OwnedPicture;

// Runs every test once for each processor feature level listed at the bottom, with a new filter
// each time.
class BlendingTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  std::unique_ptr<qrtCBlending> f_ = qrtCBlending::Create(GetParam());
};

// An overlay of w x h with constant alpha a and luma o.
void FillOverlay(OwnedPicture& s, int a, int o) {
  const int w = s.pic.width, h = s.pic.height;
  // Alpha fills the first h rows of plane 0 and luma row r sits at h + r; chroma is left as it
  // was.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c)
      s.Y(r, c) = static_cast<uint8_t>(a), s.Y(h + r, c) = static_cast<uint8_t>(o);
}

TEST_P(BlendingTest, PlacementAndFormatStatuses) {
  OwnedPicture s(16, 16, kQrtI420Alpha), t(64, 32);
  qrtBlendPlacement at;
  at.width = at.height = 16;
  // No placement block: nothing happens.
  t.Fill(1);
  // Keeps a copy of the target luma, since a status of 0 alone would not show that the picture
  // stayed unchanged.
  const auto before = t.y;
  EXPECT_EQ(f_->Process(s.pic, t.pic), 0);
  EXPECT_EQ(t.y, before);
  s.pic.aux = &at;
  // The outside cases overrun by little: 50 + 16 = 66 exceeds 64 columns and 18 + 16 = 34 exceeds
  // 32 rows. The last case ends exactly at column 64 and row 32 and must pass. The odd case fits
  // the target, so only its x of 1 can refuse it.
  struct Case {
    int x, y, w, h;
    uint32_t format;
    qrtStatus want;
  } cases[] = {
      {0, 0, 16, 16, kQrtI420Alpha | kQrtFormatBottomUp, ns_status::kBlendFormat},
      {0, 0, 16, 16, kQrtI420, ns_status::kBlendFormat},
      {1, 0, 10, 10, kQrtI420Alpha, ns_status::kBlendOddRect},
      {0, 0, 0, 10, kQrtI420Alpha, ns_status::kBlendEmptyRect},
      {0, 0, 10, -2, kQrtI420Alpha, ns_status::kBlendEmptyRect},
      {50, 0, 16, 16, kQrtI420Alpha, ns_status::kBlendRectOutside},
      {0, 18, 16, 16, kQrtI420Alpha, ns_status::kBlendRectOutside},
      {-2, 0, 16, 16, kQrtI420Alpha, ns_status::kBlendRectOutside},
      {48, 16, 16, 16, kQrtI420Alpha, 0},
  };
  for (const Case& c : cases) {
    // The source's aux already points at this block, so changing it in place is enough.
    at.x = c.x, at.y = c.y, at.width = c.w, at.height = c.h;
    s.pic.format = c.format;
    EXPECT_EQ(f_->Process(s.pic, t.pic), c.want) << c.x << "," << c.y << " " << c.w << "x" << c.h;
  }
}

TEST_P(BlendingTest, RecordsThatDoNotHoldTheirRowsAreRefused) {
  OwnedPicture s(16, 16, kQrtI420Alpha), t(32, 32);
  qrtBlendPlacement at;
  at.width = at.height = 16;
  s.pic.aux = &at;
  // Copying a record shares the planes; only the description changes, which is what the checks
  // look at.
  qrtPicture short_alpha = s.pic;
  // Sixteen alpha rows and sixteen luma rows of 16 bytes need 512 bytes, and this leaves 256.
  short_alpha.size[0] = 16 * 16;  // the luma rows after the alpha plane are missing
  EXPECT_EQ(f_->Process(short_alpha, t.pic), ns_status::kBlendRectOutside);
  qrtPicture short_stride = t.pic;
  // One byte less than a 32-sample row.
  short_stride.stride[0] = 31;
  EXPECT_EQ(f_->Process(s.pic, short_stride), ns_status::kBlendRectOutside);
  qrtPicture huge = s.pic;
  // The width and crop agree with each other, so it is the unchanged stride and plane size that
  // must cause the refusal.
  huge.width = huge.crop_width = 20000;
  EXPECT_EQ(f_->Process(huge, t.pic), ns_status::kBlendRectOutside);
}

TEST_P(BlendingTest, DocumentedSamples) {
  // The exact mix for the first case is 16 + 219 * 128 / 255, about 125.9, and the expected value
  // is 125, not 126. Alpha 0 must keep the target exactly and alpha 255 must give the overlay
  // exactly, whatever the target held.
  struct Case {
    int alpha, overlay, target, want;
  } cases[] = {{128, 235, 16, 125},
               {0, 235, 77, 77},
               {255, 235, 3, 235},
               {255, 235, 250, 235},
               {0, 0, 0, 0}};
  for (const Case& c : cases) {
    OwnedPicture s(8, 8, kQrtI420Alpha), t(8, 8);
    FillOverlay(s, c.alpha, c.overlay);
    for (auto& b : t.y) b = static_cast<uint8_t>(c.target);
    qrtBlendPlacement at;
    at.width = at.height = 8;
    s.pic.aux = &at;
    ASSERT_EQ(f_->Process(s.pic, t.pic), 0);
    // The planes are flat and nothing is scaled, so one luma sample stands for the whole picture.
    EXPECT_EQ(t.Y(3, 5), c.want) << c.alpha << " " << c.overlay << " " << c.target;
  }
}

// Every (target, overlay, alpha) luma triple against libyuv's BlendPlane.
TEST_P(BlendingTest, LumaWithinTwoOfLibyuvBlendPlane) {
  // Overlay luma varies by column, target luma by row and alpha by pass, giving 256 * 256 * 256
  // triples. Process blends in place, so t is refilled on each pass while tgt keeps the unblended
  // target for libyuv.
  OwnedPicture s(256, 256, kQrtI420Alpha), t(256, 256), ref(256, 256), tgt(256, 256);
  qrtBlendPlacement at;
  at.width = at.height = 256;
  s.pic.aux = &at;
  int worst = 0;
  for (int a = 0; a < 256; ++a) {
    for (int r = 0; r < 256; ++r)
      for (int c = 0; c < 256; ++c) {
        s.Y(r, c) = static_cast<uint8_t>(a);
        s.Y(256 + r, c) = static_cast<uint8_t>(c);
        t.Y(r, c) = tgt.Y(r, c) = static_cast<uint8_t>(r);
      }
    ASSERT_EQ(f_->Process(s.pic, t.pic), 0);
    // Overlay luma starts 256 * 256 bytes into plane 0, right behind the alpha rows.
    libyuv::BlendPlane(s.y.data() + 256 * 256, 256, tgt.y.data(), 256, s.y.data(), 256,
                       ref.y.data(), 256, 256, 256);
    for (size_t i = 0; i < t.y.size(); ++i) worst = std::max(worst, std::abs(t.y[i] - ref.y[i]));
  }
  EXPECT_LE(worst, 2);
}

TEST_P(BlendingTest, ChromaWithinTwoOfLibyuvI420Blend) {
  const int w = 96, h = 64;
  OwnedPicture s(w, h, kQrtI420Alpha), t(w, h), ref(w, h);
  s.Fill(7);
  t.Fill(8);
  // Alpha constant over each 2 x 2 block, as I420Blend's chroma assumes.
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) s.Y(r, c) = s.Y(r & ~1, c & ~1);
  // Must run before Process, which overwrites t, the background that both blends start from.
  libyuv::I420Blend(s.y.data() + w * h, w, s.u.data(), w / 2, s.v.data(), w / 2, t.y.data(), w,
                    t.u.data(), w / 2, t.v.data(), w / 2, s.y.data(), w, ref.y.data(), w,
                    ref.u.data(), w / 2, ref.v.data(), w / 2, w, h);
  qrtBlendPlacement at;
  at.width = w, at.height = h;
  s.pic.aux = &at;
  ASSERT_EQ(f_->Process(s.pic, t.pic), 0);
  int worst = 0;
  for (size_t i = 0; i < t.u.size(); ++i)
    worst = std::max({worst, std::abs(t.u[i] - ref.u[i]), std::abs(t.v[i] - ref.v[i])});
  EXPECT_LE(worst, 2);
}

// Alpha 255 replaces the rectangle by the scaled overlay: half size goes through the 2 x 2 block
// kernel, a wider one through the resampler, and the target outside the rectangle is untouched.
TEST_P(BlendingTest, ScaledOverlaysTakeTheirFilters) {
  OwnedPicture s(32, 16, kQrtI420Alpha), t(64, 48);
  s.Fill(3);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 32; ++c) s.Y(r, c) = 255;
  t.Fill(4);
  const auto before = t.y;
  qrtBlendPlacement at;
  // From 32 x 16 to 16 x 8 shrinks both ways, so the bilinear filter is chosen. The rectangle
  // covers rows 6 to 13 and columns 8 to 23.
  at.x = 8, at.y = 6, at.width = 16, at.height = 8;
  s.pic.aux = &at;
  ASSERT_EQ(f_->Process(s.pic, t.pic), 0);
  for (int r = 0; r < 48; ++r)
    for (int c = 0; c < 64; ++c) {
      const bool inside = r >= 6 && r < 14 && c >= 8 && c < 24;
      if (!inside) {
        ASSERT_EQ(t.Y(r, c), before[static_cast<size_t>(r) * 64 + c]);
        continue;
      }
      // Target sample (7, 10) comes from source rows 2 and 3, columns 4 and 5. The added 16 in the
      // row index skips the alpha rows, and the 2 rounds the mean of four.
      const int sr = 2 * (r - 6), sc = 2 * (c - 8);
      const int box =
          (s.Y(16 + sr, sc) + s.Y(16 + sr, sc + 1) + s.Y(17 + sr, sc) + s.Y(17 + sr, sc + 1) + 2) >>
          2;
      ASSERT_EQ(t.Y(r, c), qrtBlendSample(before[static_cast<size_t>(r) * 64 + c], box, 255, 16));
    }
  // Wider than the overlay, same height: the resampler; a flat overlay stays flat.
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 32; ++c) s.Y(16 + r, c) = 200;
  // Only U is made flat, so only U is checked for chroma below.
  for (auto& b : s.u) b = 90;
  // The height stays at 16, so the test for shrinking both ways fails and the resampler runs.
  // Alpha is still 255 from above, so the result must be the overlay's own value.
  at.x = 0, at.y = 0, at.width = 48, at.height = 16;
  ASSERT_EQ(f_->Process(s.pic, t.pic), 0);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 48; ++c) ASSERT_EQ(t.Y(r, c), 200);
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 24; ++c) ASSERT_EQ(t.U(r, c), 90);
}

INSTANTIATE_TEST_SUITE_P(Levels, BlendingTest, ::testing::ValuesIn(ns_util::qrtCpuFeatureLevels()),
                         [](const auto& info) {
                           // GoogleTest needs a distinct name for each parameter, made of letters,
                           // digits and underscores.
                           return std::string(ns_util::qrtCpuLevelName(info.param));
                         });

}  // namespace
}  // namespace ns_vpp
