// The processing object with its scaling and blending filters: the entry points, the filter
// table, and row bands on pools of several sizes.
#include <gtest/gtest.h>

#include <vector>

#include "codec/entry/qrt_codec.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/core/qrt_vpp_wrapper.h"
#include "codec/vpp/filters/qrt_blending.h"
#include "codec/vpp/filters/qrt_test_pictures.h"
#include "codec/vpp/util/qrt_thread_mgr.h"

namespace ns_vpp {
namespace {

using test::OwnedPicture;

// The source's first 16 Y rows are set to 255 and the next 16 to 200, and the target receives the
// 200: the alpha samples come first and the picture's own luma follows them. Placed at x 8, y 4,
// the picture puts its first sample at row 4, column 8, while row 3 above it keeps its zero.
TEST(VppEntry, CreateInitBlendRelease) {
  EXPECT_EQ(qrtCreateVpp(nullptr), ns_status::kCreateVppNullOut);
  qrtIVpp* vpp = nullptr;
  ASSERT_EQ(qrtCreateVpp(&vpp), 0);
  ASSERT_NE(vpp, nullptr);
  qrtInitParam init;
  ASSERT_EQ(vpp->Init(&init, 0), 0);
  OwnedPicture s(16, 16, kQrtI420Alpha), t(32, 32);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) s.Y(r, c) = 255, s.Y(16 + r, c) = 200;
  qrtBlendPlacement at;
  at.x = 8, at.y = 4, at.width = 16, at.height = 16;
  s.pic.aux = &at;
  ASSERT_EQ(vpp->Process(qrtCBlending::kId, &s.pic, &t.pic), 0);
  EXPECT_EQ(t.Y(4, 8), 200);
  EXPECT_EQ(t.Y(3, 8), 0);
  EXPECT_EQ(qrtReleaseObject(vpp), 0);
}

TEST(VppFilters, FactoryBuildsItsIds) {
  // With a feature word of 0 each of these ids must still get a filter, so none of them may depend
  // on a CPU extension being there.
  for (uint32_t id : {1u, 2u, 4u, 16u, 64u, 1024u, 2048u, 4096u, 0x8000u})
    EXPECT_NE(qrtCreateVppFilter(id, 0), nullptr) << id;
  // Ids are matched whole, not as bit sets: 3 does not give filter 1 or 2.
  for (uint32_t id : {3u, 0x4000u, 0x10000u}) EXPECT_EQ(qrtCreateVppFilter(id, 0), nullptr) << id;
  auto f = qrtCreateVppFilter(16, 0);
  EXPECT_EQ(f->Id(), 16u);
  EXPECT_EQ(qrtCreateVppFilter(4096, ns_util::qrtCpuFeatures())->Id(), 4096u);
  EXPECT_EQ(qrtCreateVppFilter(32, ns_util::qrtCpuFeatures())->Id(), 32u);
}

// Filter 4 refusing every band (target as wide as the source) is a failure, not success.
TEST(VppFilters, RefusedBandsFailTheCall) {
  auto vpp = qrtCVppWrapper::Create();
  // With fewer than two threads Process takes its direct path, and the band handling under test
  // would not run.
  if (vpp->Holder().ThreadCount() < 2) GTEST_SKIP() << "one core: no bands";
  OwnedPicture s(1280, 720), t(1280, 640);
  t.Fill(3);
  const auto before = t.y;
  EXPECT_EQ(vpp->Process(4, &s.pic, &t.pic), ns_status::kBilinearSize);
  // The whole luma plane is compared with a copy taken before the call, so a band that wrote even
  // one row before refusing would show.
  EXPECT_EQ(t.y, before);
}

// Bands on pools of 1, 2 and 8 threads write what one direct call writes, every row once.
TEST(VppFilters, BandsEqualOneCall) {
  // 720 target rows make 45 whole groups of 16. 562 rows make 36 groups with only 2 rows in the
  // last, which tests the clipping of the final band.
  struct Case {
    int sw, sh, tw, th;
  } cases[] = {{1920, 1080, 1280, 720}, {1280, 960, 960, 720}, {1920, 1080, 1000, 562}};
  for (const Case& c : cases) {
    OwnedPicture s(c.sw, c.sh), direct(c.tw, c.th);
    s.Fill(static_cast<uint32_t>(c.tw));
    auto f = qrtCreateVppFilter(4, ns_util::qrtCpuFeatures());
    // A direct call bypasses the processing object, which would otherwise fill in the region, so
    // the test must supply it.
    int32_t region[4] = {0, 0, c.tw, c.th};
    direct.pic.aux = region, direct.pic.aux_size = 16;
    ASSERT_EQ(f->Process(s.pic, direct.pic), 0);
    for (int threads : {1, 2, 8}) {
      auto vpp = qrtCVppWrapper::Create();
      auto pool = ns_util::qrtCreateThreadMgr(threads);
      ASSERT_EQ(vpp->Option(kQrtVppOptionOutsidePool, pool.get(), 0), 0);
      OwnedPicture t(c.tw, c.th);
      // A row that no band writes keeps its 7s and shows up in the comparison.
      for (auto* p : {&t.y, &t.u, &t.v}) std::fill(p->begin(), p->end(), uint8_t{7});
      ASSERT_EQ(vpp->Process(4, &s.pic, &t.pic), 0);
      EXPECT_EQ(t.y, direct.y) << c.tw << "x" << c.th << " on " << threads;
      EXPECT_EQ(t.u, direct.u) << c.tw << "x" << c.th << " on " << threads;
      EXPECT_EQ(t.v, direct.v) << c.tw << "x" << c.th << " on " << threads;
      // The pool is declared after vpp and is therefore destroyed first, so Uninit has to release
      // it from the holder while it still exists.
      vpp->Uninit();
    }
  }
}

}  // namespace
}  // namespace ns_vpp
