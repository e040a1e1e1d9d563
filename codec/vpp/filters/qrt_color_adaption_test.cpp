// Colour adaption filter: both directions on the visible areas of source and target (each with its
// own crop), plain and vector kernels giving the same pictures, the direction kept between calls,
// and every refusal as a status with nothing written. Planes are vectors of exactly the bytes the
// records describe, so an ASan build catches any access outside them.
#include "codec/vpp/filters/qrt_color_adaption.h"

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

void SetDirection(qrtCColorAdaption& f, int32_t d) {
  ASSERT_EQ(f.SetParam(0, reinterpret_cast<intptr_t>(&d)), 0);
}

// Random 70 x 36 sources with their visible areas at different crops in source and target: the
// target's visible area holds the formula of the source's, everything else keeps its fill, and
// the plain and the vector filters agree.
TEST(ColorAdaption, BothDirectionsMapTheVisibleAreaOnly) {
  for (int32_t direction : {0, 1, -7}) {
    std::vector<uint8_t> first;
    for (uint32_t features : {0u, ns_util::qrtCpuFeatures()}) {
      auto f = qrtCColorAdaption::Create(features);
      SetDirection(*f, direction);
      OwnedPicture s(74, 40, kQrtI420, 3), d(72, 38, kQrtI420, 5);
      s.Fill(direction + 100);
      for (auto* p : {&d.y, &d.u, &d.v}) p->assign(p->size(), 0x5A);
      s.pic.crop_x = 4, s.pic.crop_y = 2, s.pic.crop_width = 70, s.pic.crop_height = 36;
      d.pic.crop_x = 2, d.pic.crop_y = 2, d.pic.crop_width = 70, d.pic.crop_height = 36;
      ASSERT_EQ(f->Process(s.pic, d.pic), 0);
      const bool studio = direction == 0;
      for (int r = 0; r < 38; ++r)
        for (int c = 0; c < 72; ++c) {
          const bool in = r >= 2 && c >= 2;
          const int v = s.Y(r - 2 + 2, c - 2 + 4);
          const int want = !in ? 0x5A : studio ? qrtLumaToStudio(v) : qrtLumaToFull(v);
          ASSERT_EQ(d.Y(r, c), want) << r << "," << c;
        }
      for (int r = 0; r < 19; ++r)
        for (int c = 0; c < 36; ++c) {
          const bool in = r >= 1 && c >= 1;
          const int u = s.U(r, c + 1), v = s.V(r, c + 1);
          auto map = studio ? qrtChromaToStudio : qrtChromaToFull;
          ASSERT_EQ(d.U(r, c), in ? map(u) : 0x5A) << r << "," << c;
          ASSERT_EQ(d.V(r, c), in ? map(v) : 0x5A) << r << "," << c;
        }
      if (first.empty())
        first = All(d);
      else
        EXPECT_EQ(All(d), first) << "direction " << direction;
    }
  }
}

TEST(ColorAdaption, SpecialValuesAndRoundTrip) {
  auto f = qrtCColorAdaption::Create(ns_util::qrtCpuFeatures());
  OwnedPicture s(256, 2), studio(256, 2), back(256, 2);
  for (int c = 0; c < 256; ++c) s.Y(0, c) = s.Y(1, c) = static_cast<uint8_t>(c);
  for (int c = 0; c < 128; ++c) s.U(0, c) = static_cast<uint8_t>(2 * c), s.V(0, c) = 255;
  ASSERT_EQ(f->Process(s.pic, studio.pic), 0);  // direction 0 from the start
  EXPECT_EQ(studio.Y(0, 0), 16);
  EXPECT_EQ(studio.Y(1, 255), 235);
  EXPECT_EQ(studio.U(0, 0), 16);
  EXPECT_EQ(studio.U(0, 64), 128);
  EXPECT_EQ(studio.V(0, 5), 240);
  SetDirection(*f, 1);
  ASSERT_EQ(f->Process(studio.pic, back.pic), 0);
  // Full to studio and back: both directions round off, so a sample may come back one off.
  for (int c = 0; c < 256; ++c) ASSERT_NEAR(back.Y(0, c), c, 1) << c;
  for (int c = 0; c < 128; ++c) ASSERT_NEAR(back.U(0, c), 2 * c, 1) << c;
  // The direction stays for later calls.
  ASSERT_EQ(f->Process(studio.pic, back.pic), 0);
  EXPECT_EQ(back.Y(0, 0), 0);
}

TEST(ColorAdaption, RefusalsAreStatusesAndWriteNothing) {
  auto f = qrtCColorAdaption::Create(ns_util::qrtCpuFeatures());
  struct Case {
    const char* name;
    void (*tweak)(qrtPicture& s, qrtPicture& d);
    qrtStatus want;
  };
  const Case cases[] = {
      {"target of another visible width", [](qrtPicture&, qrtPicture& d) { d.crop_width = 14; },
       st::kColorAdaptSize},
      {"bottom-up I420 source",
       [](qrtPicture& s, qrtPicture&) { s.format = kQrtI420 | kQrtFormatBottomUp; },
       st::kColorAdaptFormat},
      {"NV12 target", [](qrtPicture&, qrtPicture& d) { d.format = kQrtNv12; },
       st::kColorAdaptFormat},
      {"null source chroma", [](qrtPicture& s, qrtPicture&) { s.plane[2] = nullptr; },
       st::kColorAdaptNullPlane},
      {"null target luma", [](qrtPicture&, qrtPicture& d) { d.plane[0] = nullptr; },
       st::kColorAdaptNullPlane},
      {"zero visible size", [](qrtPicture& s, qrtPicture& d) { s.crop_width = d.crop_width = 0; },
       st::kColorAdaptSize},
      {"negative visible size",
       [](qrtPicture& s, qrtPicture& d) { s.crop_height = d.crop_height = -2; },
       st::kColorAdaptSize},
      {"source crop beyond its width",
       [](qrtPicture& s, qrtPicture& d) { s.crop_x = 2, d.crop_width = s.crop_width = 16; },
       st::kColorAdaptSize},
      {"negative target crop", [](qrtPicture&, qrtPicture& d) { d.crop_y = -2; },
       st::kColorAdaptSize},
      {"crop that wraps in 32 bits", [](qrtPicture& s, qrtPicture&) { s.crop_x = 0x7ffffffe; },
       st::kColorAdaptSize},
      {"picture over the size limit", [](qrtPicture& s, qrtPicture&) { s.width = 0x40000000; },
       st::kColorAdaptSize},
      {"luma stride short of crop plus width",
       [](qrtPicture& s, qrtPicture& d) {
         s.crop_x = 2, s.width = 18, d.crop_width = 14, s.crop_width = 14;
         s.stride[0] = 15;
       },
       st::kColorAdaptSize},
      {"source luma plane short of its last row",
       [](qrtPicture& s, qrtPicture&) { s.size[0] -= 1; }, st::kColorAdaptSize},
      {"target V plane short of its last row", [](qrtPicture&, qrtPicture& d) { d.size[2] -= 1; },
       st::kColorAdaptSize},
      {"chroma stride short of a row", [](qrtPicture&, qrtPicture& d) { d.stride[1] = 7; },
       st::kColorAdaptSize},
  };
  for (const Case& c : cases) {
    OwnedPicture s(16, 8), d(16, 8);
    s.Fill(4);
    d.Fill(5);
    c.tweak(s.pic, d.pic);
    const auto before = All(d);
    EXPECT_EQ(f->Process(s.pic, d.pic), c.want) << c.name;
    EXPECT_EQ(All(d), before) << c.name;
  }
  int32_t v = 1;
  EXPECT_EQ(f->SetParam(0, 0), st::kColorAdaptParamNull);
  EXPECT_EQ(f->SetParam(1, 0), st::kColorAdaptParamNull);  // the pointer is checked first
  EXPECT_EQ(f->SetParam(1, reinterpret_cast<intptr_t>(&v)), st::kColorAdaptParamType);
}

TEST(ColorAdaption, ThroughTheProcessingObject) {
  auto vpp = qrtCVppWrapper::Create();
  OwnedPicture s(16, 4), d(16, 4);
  for (int c = 0; c < 16; ++c) s.Y(1, c) = 235;
  const int32_t to_full = 1;
  ASSERT_EQ(vpp->SetParam(qrtCColorAdaption::kId, reinterpret_cast<intptr_t>(&to_full)), 0);
  ASSERT_EQ(vpp->Process(qrtCColorAdaption::kId, &s.pic, &d.pic), 0);
  EXPECT_EQ(d.Y(1, 0), 255);
  EXPECT_EQ(d.Y(0, 0), 0);
  EXPECT_EQ(d.U(0, 0), 128);
}

}  // namespace
}  // namespace ns_vpp
