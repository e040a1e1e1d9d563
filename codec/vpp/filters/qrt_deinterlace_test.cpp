// Deinterlacing filter: the 1-2-1 blend with two roundings up on combed rows, copied first and
// last rows in every plane, the smallest pictures, plain and vector row kernels giving the same
// pictures, and every refusal as a status with nothing written. Planes are vectors of exactly
// the bytes the records describe, so an ASan build catches any access outside them.
#include "codec/vpp/filters/qrt_deinterlace.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/core/qrt_vpp_wrapper.h"
#include "codec/vpp/filters/qrt_test_pictures.h"

namespace ns_vpp {
namespace {

namespace st = ns_status;
using test::OwnedPicture;

std::vector<uint8_t> All(const OwnedPicture& p) {
  std::vector<uint8_t> a = p.y;
  a.insert(a.end(), p.u.begin(), p.u.end());
  a.insert(a.end(), p.v.begin(), p.v.end());
  return a;
}

TEST(Deinterlace, CombedRowsBlendAndEdgeRowsCopy) {
  for (uint32_t features : {0u, ns_util::qrtCpuFeatures()}) {
    auto f = qrtCDeinterlace::Create(features);
    OwnedPicture s(34, 8), d(34, 8);
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 34; ++c) s.Y(r, c) = r & 1 ? 255 : 0;
    // Chroma rows above 1, at 0, below 0: one rounding up each step gives 1, not 0.
    for (int c = 0; c < 17; ++c) s.U(0, c) = 1, s.U(1, c) = 0, s.U(2, c) = 0, s.U(3, c) = 9;
    ASSERT_EQ(f->Process(s.pic, d.pic), 0);
    for (int c = 0; c < 34; ++c) {
      EXPECT_EQ(d.Y(0, c), 0);
      EXPECT_EQ(d.Y(7, c), 255);
      for (int r = 1; r < 7; ++r) ASSERT_EQ(d.Y(r, c), 128) << r << "," << c;
    }
    for (int c = 0; c < 17; ++c) {
      EXPECT_EQ(d.U(0, c), 1);
      EXPECT_EQ(d.U(1, c), 1);
      EXPECT_EQ(d.U(2, c), 3);  // (((0 + 9 + 1) >> 1) + 0 + 1) >> 1
      EXPECT_EQ(d.U(3, c), 9);
      EXPECT_EQ(d.V(1, c), 128);
    }
  }
}

// Random pictures of several sizes (chroma widths that leave single samples after the 16-sample
// steps, visible heights 2 and 4 whose chroma planes have one and two rows), padded strides and
// crop offsets (planes are read from their first row and column), through the plain and the
// vector kernels: the same target, built here from the formula, and stride padding untouched.
TEST(Deinterlace, EveryKernelGivesTheFormulaOnRandomPictures) {
  struct Size {
    int w, h, pad, cx, cy;
  } const sizes[] = {{2, 2, 0, 0, 0},   {34, 2, 3, 0, 0}, {34, 4, 0, 2, 2},
                     {66, 10, 5, 0, 4}, {18, 6, 1, 0, 0}, {64, 64, 16, 4, 6}};
  for (uint32_t features : {0u, ns_util::qrtCpuFeatures()}) {
    auto f = qrtCDeinterlace::Create(features);
    for (const Size& z : sizes) {
      SCOPED_TRACE(testing::Message() << z.w << "x" << z.h << " features " << features);
      OwnedPicture s(z.w + z.cx, z.h + z.cy, kQrtI420, z.pad),
          d(z.w + z.cx, z.h + z.cy, kQrtI420, z.pad + 2);
      s.Fill(static_cast<uint32_t>(z.w * 31 + z.h));
      d.Fill(7);
      for (OwnedPicture* p : {&s, &d}) {
        p->pic.crop_x = z.cx, p->pic.crop_y = z.cy;
        p->pic.crop_width = z.w, p->pic.crop_height = z.h;
      }
      std::vector<uint8_t> want[3] = {d.y, d.u, d.v};
      const std::vector<uint8_t>* src[3] = {&s.y, &s.u, &s.v};
      for (int i = 0; i < 3; ++i) {
        const int w = i ? z.w / 2 : z.w, h = i ? z.h / 2 : z.h;
        const int ss = s.pic.stride[i], ds = d.pic.stride[i];
        const auto at = [&](int r, int c) {
          return int{(*src[i])[static_cast<size_t>(r * ss + c)]};
        };
        for (int r = 0; r < h; ++r)
          for (int c = 0; c < w; ++c)
            want[i][static_cast<size_t>(r * ds + c)] =
                r == 0 || r == h - 1
                    ? static_cast<uint8_t>(at(r, c))
                    : static_cast<uint8_t>(
                          (((at(r - 1, c) + at(r + 1, c) + 1) >> 1) + at(r, c) + 1) >> 1);
      }
      ASSERT_EQ(f->Process(s.pic, d.pic), 0);
      EXPECT_EQ(d.y, want[0]);
      EXPECT_EQ(d.u, want[1]);
      EXPECT_EQ(d.v, want[2]);
    }
  }
}

TEST(Deinterlace, RefusalsAreStatusesAndWriteNothing) {
  auto f = qrtCDeinterlace::Create(ns_util::qrtCpuFeatures());
  struct Case {
    const char* name;
    void (*tweak)(qrtPicture& s, qrtPicture& d);
    qrtStatus want;
  };
  const Case cases[] = {
      {"target visible width 0 (no work)", [](qrtPicture&, qrtPicture& d) { d.crop_width = 0; }, 0},
      {"null source luma", [](qrtPicture& s, qrtPicture&) { s.plane[0] = nullptr; },
       st::kDeinterlaceNullSource},
      {"null source chroma", [](qrtPicture& s, qrtPicture&) { s.plane[2] = nullptr; },
       st::kDeinterlaceNullSource},
      {"null target luma", [](qrtPicture&, qrtPicture& d) { d.plane[0] = nullptr; },
       st::kDeinterlaceNullTarget},
      {"odd source height", [](qrtPicture& s, qrtPicture& d) { s.crop_height = d.crop_height = 7; },
       st::kDeinterlaceOddSize},
      {"odd source width", [](qrtPicture& s, qrtPicture&) { s.crop_width = 15; },
       st::kDeinterlaceOddSize},
      {"target of another visible size", [](qrtPicture&, qrtPicture& d) { d.crop_width = 14; },
       st::kDeinterlaceSizeDiffers},
      {"source crop beyond its width", [](qrtPicture& s, qrtPicture&) { s.crop_x = 2; },
       st::kDeinterlaceSourceArea},
      {"target crop beyond its height", [](qrtPicture&, qrtPicture& d) { d.crop_y = 2; },
       st::kDeinterlaceTargetArea},
      {"negative source crop", [](qrtPicture& s, qrtPicture&) { s.crop_x = -2; },
       st::kDeinterlaceSourceArea},
      {"source stride short of a row", [](qrtPicture& s, qrtPicture&) { s.stride[1] = 7; },
       st::kDeinterlaceSourceArea},
      {"target plane short of its rows", [](qrtPicture&, qrtPicture& d) { d.size[2] -= 1; },
       st::kDeinterlaceTargetArea},
      {"both sizes beyond their pictures",
       [](qrtPicture& s, qrtPicture& d) { s.crop_height = d.crop_height = 10; },
       st::kDeinterlaceSourceArea},
      {"NV12 source", [](qrtPicture& s, qrtPicture&) { s.format = kQrtNv12; },
       st::kDeinterlaceFormat},
      {"4:4:4 target", [](qrtPicture&, qrtPicture& d) { d.format = kQrtI444; },
       st::kDeinterlaceFormat},
  };
  for (const Case& c : cases) {
    OwnedPicture s(16, 8), d(16, 8);
    s.Fill(4);
    c.tweak(s.pic, d.pic);
    const auto before = All(d);
    EXPECT_EQ(f->Process(s.pic, d.pic), c.want) << c.name;
    EXPECT_EQ(All(d), before) << c.name;
  }
  // Bottom-up flag on I420 is still I420.
  OwnedPicture s(16, 8), d(16, 8);
  s.pic.format |= kQrtFormatBottomUp;
  EXPECT_EQ(f->Process(s.pic, d.pic), 0);
}

TEST(Deinterlace, ThroughTheProcessingObject) {
  auto vpp = qrtCVppWrapper::Create();
  OwnedPicture s(16, 4), d(16, 4);
  for (int c = 0; c < 16; ++c) s.Y(1, c) = 200;
  ASSERT_EQ(vpp->Process(qrtCDeinterlace::kId, &s.pic, &d.pic), 0);
  EXPECT_EQ(d.Y(1, 0), 100);  // (((0 + 0 + 1) >> 1) + 200 + 1) >> 1
  EXPECT_EQ(d.Y(2, 0), 50);   // (((200 + 0 + 1) >> 1) + 0 + 1) >> 1
}

}  // namespace
}  // namespace ns_vpp
