// DCC upscaling: sizes, the placement of source pixels, edges kept sharp, the 1.15 rule, the
// processor test and the running timing with a fake clock.
#include "codec/vpp/filters/qrt_dcc.h"
#include "codec/base/qrt_status_codes.h"

#include <gtest/gtest.h>

#include <cstring>

#include "codec/base/qrt_cpu_features.h"
#include "codec/vpp/filters/qrt_test_pictures.h"

namespace ns_vpp {
namespace {

using ns_util::qrtCpuFacts;
using test::OwnedPicture;

qrtCpuFacts Facts(int cores, float ghz, uint32_t features, const char* brand = nullptr) {
  qrtCpuFacts f;
  f.cores = cores, f.ghz = ghz, f.features = features;
  if (brand) {
    f.has_brand = true;
    std::strncpy(f.brand, brand, 48);
  }
  return f;
}

constexpr uint32_t kSse = ns_util::kQrtCpuSse2 | ns_util::kQrtCpuSse41;

class DccTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  qrtCDCC f_{GetParam(), Facts(4, 3.0f, kSse)};
};

TEST_P(DccTest, SizeChecks) {
  struct Case {
    int w, h, tw, th;
    qrtStatus want;
  } cases[] = {
      {24, 16, 48, 32, ns_status::kDccSize},
      {32, 17, 64, 34, ns_status::kDccSize},
      {32, 2, 64, 4, ns_status::kDccSize},
      {0, 16, 16, 32, ns_status::kDccSize},
      {32, 16, 62, 32, ns_status::kDccSize},
      {32, 16, 64, 30, ns_status::kDccSize},
      {16, 4, 32, 8, 0},
      {32, 6, 64, 12, 0},
  };
  for (const Case& c : cases) {
    OwnedPicture s(c.w > 0 ? c.w : 16, c.h), t(c.tw, c.th);
    s.pic.crop_width = c.w;
    EXPECT_EQ(f_.Process(s.pic, t.pic), c.want)
        << c.w << "x" << c.h << " -> " << c.tw << "x" << c.th;
  }
}

TEST_P(DccTest, SourcePixelsStayAndFlatStaysFlat) {
  for (int h : {4, 6, 8, 12, 30}) {
    OwnedPicture s(48, h), t(96, 2 * h);
    s.Fill(static_cast<uint32_t>(h));
    ASSERT_EQ(f_.Process(s.pic, t.pic), 0);
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < 48; ++c)
        ASSERT_EQ(t.Y(2 * r, 2 * c), s.Y(r, c)) << h << ": " << r << "," << c;
    OwnedPicture flat(48, h), out(96, 2 * h);
    for (auto* p : {&flat.y, &flat.u, &flat.v}) std::fill(p->begin(), p->end(), uint8_t{93});
    ASSERT_EQ(f_.Process(flat.pic, out.pic), 0);
    for (auto* p : {&out.y, &out.u, &out.v})
      for (uint8_t b : *p) ASSERT_EQ(b, 93);
  }
}

// A diagonal edge: the pixels between four source pixels follow the edge instead of blurring it.
TEST_P(DccTest, DiagonalEdgesStaySharp) {
  for (int dir : {1, -1}) {
    OwnedPicture s(32, 24), t(64, 48);
    for (int r = 0; r < 24; ++r)
      for (int c = 0; c < 32; ++c) s.Y(r, c) = (dir > 0 ? c > r : c + r > 31) ? 200 : 50;
    ASSERT_EQ(f_.Process(s.pic, t.pic), 0);
    for (int a = 2; a < 20; ++a)
      for (int b = 2; b < 28; ++b) {
        const int v = dir > 0 ? s.Y(a, b) : s.Y(a, b + 1);
        if (dir > 0 && s.Y(a, b) != s.Y(a + 1, b + 1)) continue;
        if (dir < 0 && s.Y(a, b + 1) != s.Y(a + 1, b)) continue;
        ASSERT_EQ(t.Y(2 * a + 1, 2 * b + 1), v) << dir << ": " << a << "," << b;
      }
  }
}

// A vertical edge between source columns x0 (0) and x0 + 1 (200): the new column between them
// is 100 in every interior row, the new samples beside the source columns keep 0 and 200.
TEST_P(DccTest, VerticalEdgeSplitsEvenly) {
  const int x0 = 9;
  OwnedPicture s(32, 16), t(64, 32);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 32; ++c) s.Y(r, c) = c <= x0 ? 0 : 200;
  ASSERT_EQ(f_.Process(s.pic, t.pic), 0);
  for (int row = 0; row < 32; ++row) {
    EXPECT_EQ(t.Y(row, 2 * x0 + 1), 100) << row;
    EXPECT_EQ(t.Y(row, 2 * x0), 0) << row;
    EXPECT_EQ(t.Y(row, 2 * x0 + 2), 200) << row;
  }
}

TEST(Dcc, FifteenPercentRule) {
  EXPECT_FALSE(qrtDccStronger(115, 100));
  EXPECT_TRUE(qrtDccStronger(116, 100));
  EXPECT_FALSE(qrtDccStronger(0, 0));
  EXPECT_TRUE(qrtDccStronger(1, 0));
  // The vector kernels compare 20 a with 23 b: the same answer for every sum they can meet.
  for (int a = 0; a <= 2295; ++a)
    for (int b = 0; b <= 2295; ++b)
      ASSERT_EQ(20 * a > 23 * b, qrtDccStronger(a, b)) << a << " " << b;
}

TEST(Dcc, ProcessorTest) {
  struct Case {
    qrtCpuFacts facts;
    bool suitable;
  } cases[] = {
      {Facts(4, 2.4f, kSse), true},
      {Facts(4, 2.3f, kSse), false},
      {Facts(8, 3.5f, ns_util::kQrtCpuSse2), false},
      {Facts(2, 3.0f, kSse), false},
      {Facts(2, 1.0f, 0, "GenuineINTEL Core I7"), true},
      {Facts(2, 1.0f, 0, "Intel Core i5"), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qrtCDCC::ProcessorSuitable(c.facts), c.suitable) << c.facts.brand;
  qrtCDCC f(0, Facts(2, 1.0f, 0));
  int32_t use = -1;
  EXPECT_EQ(f.GetParam(0, &use), 0);
  EXPECT_EQ(use, 0);
  EXPECT_EQ(f.GetParam(0, nullptr), ns_status::kDccParamNull);
  EXPECT_EQ(f.GetParam(2, &use), ns_status::kDccParamType);
}

int64_t g_now = 0;
int64_t g_step = 0;
int64_t FakeClock() {
  const int64_t t = g_now;
  g_now += g_step;
  return t;
}

// 101 pictures, 11 of them slower than 3 ms: more than a tenth (10), so the filter says no.
TEST(Dcc, SlowPicturesTurnItOff) {
  for (int slow : {10, 11}) {
    qrtCDCC f(0, Facts(4, 3.0f, kSse));
    f.SetClock(FakeClock);
    OwnedPicture s(16, 4), t(32, 8);
    int32_t use = -1;
    for (int i = 0; i < 101; ++i) {
      g_step = i < slow ? 3001 : 3000;  // microseconds between the two reads of one picture
      ASSERT_EQ(f.Process(s.pic, t.pic), 0);
      ASSERT_EQ(f.GetParam(0, &use), 0);
      // Nothing is judged before the 101st picture.
      if (i < 100) {
        ASSERT_EQ(use, 1) << i;
      }
    }
    EXPECT_EQ(use, slow == 11 ? 0 : 1) << slow;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, DccTest, ::testing::ValuesIn(ns_util::qrtCpuFeatureLevels()),
                         [](const auto& info) {
                           return std::string(ns_util::qrtCpuLevelName(info.param));
                         });

}  // namespace
}  // namespace ns_vpp
