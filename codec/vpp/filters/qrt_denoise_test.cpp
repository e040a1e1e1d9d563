// Denoise: statuses (nothing written on a refusal), the border rows and columns, edges kept,
// writes limited to the region, bands that add up to the whole, and every CPU level's filter
// against the plain one on random pictures with odd regions and crops.
#include "codec/vpp/filters/qrt_denoise.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_cpu_levels_test_util.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/core/qrt_vpp_wrapper.h"
#include "codec/vpp/filters/qrt_test_pictures.h"

namespace ns_vpp {
namespace {

using test::OwnedPicture;

qrtStatus Denoise(qrtCDenoise& f, const qrtPicture& s, qrtPicture t, int x, int y, int w, int h) {
  int32_t region[4] = {x, y, w, h};
  t.aux = region;
  t.aux_size = 16;
  return f.Process(s, t);
}

qrtStatus RunWhole(qrtCDenoise& f, const qrtPicture& s, const qrtPicture& t) {
  return Denoise(f, s, t, t.crop_x, t.crop_y, t.crop_width, t.crop_height);
}

class DenoiseTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  std::unique_ptr<qrtCDenoise> f_ = qrtCDenoise::Create(GetParam());
};

TEST_P(DenoiseTest, RefusalsWriteNothing) {
  OwnedPicture s(32, 16), t(32, 16);
  s.Fill(1);
  t.Fill(2);
  const std::vector<uint8_t> y0 = t.y, u0 = t.u;
  qrtPicture no_region = t.pic;
  EXPECT_EQ(f_->Process(s.pic, no_region), ns_status::kDenoiseNoRegion);
  int32_t region[4] = {0, 0, 32, 16};
  no_region.aux = region;
  no_region.aux_size = 12;
  EXPECT_EQ(f_->Process(s.pic, no_region), ns_status::kDenoiseNoRegion);

  struct Case {
    const char* what;
    int x, y, w, h;
    qrtStatus expect;
  } regions[] = {
      {"odd x", 1, 0, 30, 16, ns_status::kDenoiseRegion},
      {"odd y", 0, 1, 32, 14, ns_status::kDenoiseRegion},
      {"past the right", 2, 0, 32, 16, ns_status::kDenoiseRegion},
      {"past the bottom", 0, 2, 32, 16, ns_status::kDenoiseRegion},
      {"left of the picture", -2, 0, 8, 16, ns_status::kDenoiseRegion},
      {"above the picture", 0, -2, 32, 8, ns_status::kDenoiseRegion},
      {"negative width", 4, 0, -2, 16, ns_status::kDenoiseRegion},
  };
  for (const Case& c : regions)
    EXPECT_EQ(Denoise(*f_, s.pic, t.pic, c.x, c.y, c.w, c.h), c.expect) << c.what;

  struct Record {
    const char* what;
    void (*spoil)(qrtPicture& src, qrtPicture& dst);
    qrtStatus expect;
  } records[] = {
      {"null source luma", [](qrtPicture& p, qrtPicture&) { p.plane[0] = nullptr; },
       ns_status::kDenoiseNullPlane},
      {"null target V", [](qrtPicture&, qrtPicture& p) { p.plane[2] = nullptr; },
       ns_status::kDenoiseNullPlane},
      {"narrower source", [](qrtPicture& p, qrtPicture&) { p.width = 30; },
       ns_status::kDenoiseRegion},
      {"shorter source", [](qrtPicture& p, qrtPicture&) { p.height = 8; },
       ns_status::kDenoiseRegion},
      {"short source chroma stride", [](qrtPicture& p, qrtPicture&) { p.stride[1] = 8; },
       ns_status::kDenoiseRegion},
      {"small target U plane", [](qrtPicture&, qrtPicture& p) { p.size[1] = 100; },
       ns_status::kDenoiseRegion},
      {"target crop outside", [](qrtPicture&, qrtPicture& p) { p.width = 16; },
       ns_status::kDenoiseRegion},
  };
  for (const Record& r : records) {
    qrtPicture src = s.pic, dst = t.pic;
    r.spoil(src, dst);
    EXPECT_EQ(RunWhole(*f_, src, dst), r.expect) << r.what;
  }
  EXPECT_EQ(t.y, y0);
  EXPECT_EQ(t.u, u0);
  EXPECT_EQ(Denoise(*f_, s.pic, t.pic, 4, 4, 0, 8), 0);  // an empty region is no work
  EXPECT_EQ(t.y, y0);
}

TEST_P(DenoiseTest, FlatStaysFlatBordersAreCopiedAndStrongEdgesKept) {
  // Odd width and height, a region width that leaves luma and chroma tails.
  OwnedPicture s(45, 23), t(45, 23);
  std::fill(s.y.begin(), s.y.end(), 90);
  std::fill(s.u.begin(), s.u.end(), 60);
  std::fill(s.v.begin(), s.v.end(), 200);
  ASSERT_EQ(RunWhole(*f_, s.pic, t.pic), 0);
  EXPECT_EQ(t.y, s.y);
  // The chroma region is the luma region halved: 22 of the 23 chroma columns.
  for (int r = 0; r < 11; ++r)
    for (int c = 0; c < 23; ++c) {
      ASSERT_EQ(t.U(r, c), c < 22 ? 60 : 128) << r << "," << c;
      ASSERT_EQ(t.V(r, c), c < 22 ? 200 : 128) << r << "," << c;
    }

  // Columns alternate in pairs between 40 and 40 + step: from a step of 27 on the neighbours
  // across the edge weigh nothing and both sides stay as they are.
  for (int step : {27, 60, 26}) {
    for (int r = 0; r < 23; ++r)
      for (int c = 0; c < 45; ++c) s.Y(r, c) = static_cast<uint8_t>((c / 2) % 2 ? 40 + step : 40);
    ASSERT_EQ(RunWhole(*f_, s.pic, t.pic), 0);
    bool same = true;
    for (int r = 0; r < 23; ++r)
      for (int c = 0; c <= 40; ++c) same = same && t.Y(r, c) == s.Y(r, c);  // the sigma columns
    EXPECT_EQ(same, step >= 27) << "step " << step;
  }

  // A noisy picture: the first and last luma row and the first two and last two chroma rows are
  // copied, the first and last column of every plane too.
  s.Fill(7);
  ASSERT_EQ(RunWhole(*f_, s.pic, t.pic), 0);
  for (int c = 0; c < 45; ++c) {
    EXPECT_EQ(t.Y(0, c), s.Y(0, c));
    EXPECT_EQ(t.Y(22, c), s.Y(22, c));
  }
  for (int r : {0, 1, 9, 10})
    for (int c = 0; c < 22; ++c) {
      EXPECT_EQ(t.U(r, c), s.U(r, c)) << r << "," << c;
      EXPECT_EQ(t.V(r, c), s.V(r, c)) << r << "," << c;
    }
  int changed = 0;
  for (int r = 1; r < 22; ++r) {
    EXPECT_EQ(t.Y(r, 0), s.Y(r, 0));
    EXPECT_EQ(t.Y(r, 44), s.Y(r, 44));
    for (int c = 1; c < 44; ++c) changed += t.Y(r, c) != s.Y(r, c);
  }
  EXPECT_GT(changed, 0);
}

TEST_P(DenoiseTest, WritesOnlyTheRegionAndBandsAddUp) {
  // A target with a crop: the region lies inside its visible area, left of nothing, odd sized.
  OwnedPicture s(64, 48, kQrtI420, 5), whole(64, 48, kQrtI420, 5), bands(64, 48, kQrtI420, 5);
  s.Fill(3);
  whole.Fill(4);
  bands.Fill(4);
  const std::vector<uint8_t> y0 = whole.y, u0 = whole.u;
  for (auto* p : {&whole, &bands}) {
    p->pic.crop_x = 4, p->pic.crop_y = 0, p->pic.crop_width = 56, p->pic.crop_height = 48;
  }
  ASSERT_EQ(Denoise(*f_, s.pic, whole.pic, 6, 0, 37, 48), 0);
  for (int y = 0; y < 48; y += 16) ASSERT_EQ(Denoise(*f_, s.pic, bands.pic, 6, y, 37, 16), 0);
  EXPECT_EQ(whole.y, bands.y);
  EXPECT_EQ(whole.u, bands.u);
  EXPECT_EQ(whole.v, bands.v);
  for (int r = 0; r < 48; ++r)
    for (int c = 0; c < 64; ++c)
      if (c < 6 || c >= 43) {
        ASSERT_EQ(whole.Y(r, c), y0[r * whole.pic.stride[0] + c]) << r << "," << c;
      }
  for (int r = 0; r < 24; ++r)
    for (int c = 0; c < 37; ++c)
      if (c < 3 || c >= 3 + 18) {
        ASSERT_EQ(whole.U(r, c), u0[r * whole.pic.stride[1] + c]) << r << "," << c;
      }
}

TEST_P(DenoiseTest, SameBytesAsThePlainFilter) {
  auto plain = qrtCDenoise::Create(0);
  std::mt19937 rng(GetParam() + 11);
  for (int trial = 0; trial < 40; ++trial) {
    const int w = 2 + static_cast<int>(rng() % 90), h = 2 + static_cast<int>(rng() % 20);
    OwnedPicture s(w, h, kQrtI420, static_cast<int>(rng() % 4));
    OwnedPicture a(w, h, kQrtI420, static_cast<int>(rng() % 4)), b(w, h, kQrtI420, 0);
    b.pic.stride[0] = a.pic.stride[0], b.pic.stride[1] = b.pic.stride[2] = a.pic.stride[1];
    b.y = a.y, b.u = a.u, b.v = a.v;
    b.pic.plane[0] = b.y.data(), b.pic.plane[1] = b.u.data(), b.pic.plane[2] = b.v.data();
    b.pic.size[0] = a.pic.size[0], b.pic.size[1] = a.pic.size[1], b.pic.size[2] = a.pic.size[2];
    s.Fill(static_cast<uint32_t>(trial));
    if (trial % 3 == 0)  // mostly within the sigma range
      for (auto& v : s.y) v = static_cast<uint8_t>(100 + v % 30);
    const int x = 2 * static_cast<int>(rng() % ((w + 1) / 2));
    const int y = 2 * static_cast<int>(rng() % ((h + 1) / 2));
    const int rw = static_cast<int>(rng() % (w - x + 1)),
              rh = static_cast<int>(rng() % (h - y + 1));
    ASSERT_EQ(Denoise(*plain, s.pic, a.pic, x, y, rw, rh), 0);
    ASSERT_EQ(Denoise(*f_, s.pic, b.pic, x, y, rw, rh), 0);
    ASSERT_EQ(a.y, b.y) << w << "x" << h << " region " << x << "," << y << " " << rw << "x" << rh;
    ASSERT_EQ(a.u, b.u) << w << "x" << h;
    ASSERT_EQ(a.v, b.v) << w << "x" << h;
  }
}

QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(DenoiseTest);

TEST(DenoiseFactory, ProcessingObjectCreatesTheFilterForItsCpuClass) {
  auto plain = qrtCreateVppFilter(qrtCDenoise::kId, 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->Id(), 8u);
  EXPECT_EQ(dynamic_cast<qrtCDenoiseX86*>(plain.get()), nullptr);
  auto x86 = qrtCreateVppFilter(qrtCDenoise::kId, ns_util::kQrtCpuX86 | ns_util::kQrtCpuSse2);
  auto* vec = dynamic_cast<qrtCDenoiseX86*>(x86.get());
  ASSERT_NE(vec, nullptr);
  EXPECT_EQ(vec->Kernels().luma_row, ns_sse2::qrtDenoiseLumaRow_sse2);

  // Through the processing object, whose row bands may run on worker threads.
  auto vpp = qrtCVppWrapper::Create();
  ASSERT_EQ(vpp->Init(nullptr, 0), 0);
  OwnedPicture s(320, 180), t(320, 180), ref(320, 180);
  s.Fill(9);
  ASSERT_EQ(vpp->Process(qrtCDenoise::kId, &s.pic, &t.pic), 0);
  ASSERT_EQ(RunWhole(*qrtCDenoise::Create(0), s.pic, ref.pic), 0);
  EXPECT_EQ(t.y, ref.y);
  EXPECT_EQ(t.u, ref.u);
  EXPECT_EQ(t.v, ref.v);
}

}  // namespace
}  // namespace ns_vpp
