// Adaptive quantisation over hand-made statistics: flat pictures, QP offsets and repeated
// areas, the mode-1 ceiling of the inter offsets, refused modes and missing statistics.
#include "codec/avc/encoder/qrt_adapt_quant.h"

#include <gtest/gtest.h>

#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

namespace st = ns_status;

// Statistics of a 16x8-macroblock picture: each macroblock flat at `level` with `noise`
// variance (sum of squares raised by 256 x noise), its difference of `diff_var`.
struct Stats {
  std::vector<uint16_t> sum, sad;
  std::vector<int32_t> sum_sq, ssd;
  qrtPicStatsArrays a{};
  explicit Stats(int n) : sum(n), sad(4 * n), sum_sq(n), ssd(n) {
    a.pSum16x16 = sum.data();
    a.pSumSq16x16 = sum_sq.data();
    a.pSad8x8 = sad.data();
    a.pSsd16x16 = ssd.data();
  }
  void Set(int i, int level, int noise, int diff_var) {
    sum[i] = static_cast<uint16_t>(256 * level);
    sum_sq[i] = 256 * (level * level + noise);
    ssd[i] = 256 * diff_var;
  }
};

constexpr int kW = 256, kH = 128, kN = 128;

TEST(AdaptQuant, FlatPictureAndQpAndRepeatRules) {
  for (uint32_t cpu : {0u, ns_util::qrtCpuFeatures()}) {
    qrtStatus s = 0;
    auto aq = qrtCAdaptQuant::Create(cpu, &s);
    ASSERT_EQ(aq->Init(1, kW, kH), 0);
    EXPECT_EQ(aq->MaxQp(), 36);
    Stats flat(kN);
    for (int i = 0; i < kN; ++i) flat.Set(i, 100 + i, 0, 0);
    ASSERT_EQ(aq->Apply(1, 2, 30, 1, flat.a), 0);
    EXPECT_EQ(std::vector<int8_t>(aq->Offsets(), aq->Offsets() + kN), std::vector<int8_t>(kN, -3));
    EXPECT_EQ(aq->AverageOffset(), -3);
    EXPECT_EQ(aq->CurrentThresholds()[0], 1);

    // QP 23 and a repeat picture: no offsets; QP 24 applies them.
    ASSERT_EQ(aq->Apply(1, 2, 23, 1, flat.a), 0);
    EXPECT_EQ(aq->Offsets()[0], 0);
    EXPECT_EQ(aq->AverageOffset(), 0);
    ASSERT_EQ(aq->Apply(1, 2, 24, 1, flat.a), 0);
    EXPECT_EQ(aq->Offsets()[0], -3);
    ASSERT_EQ(aq->Apply(1, 4, 40, 1, flat.a), 0);
    EXPECT_EQ(aq->Offsets()[0], 0);
  }
}

TEST(AdaptQuant, InterOffsetsPerMode) {
  qrtStatus s = 0;
  auto aq = qrtCAdaptQuant::Create(ns_util::qrtCpuFeatures(), &s);
  Stats st(kN);
  for (int i = 0; i < kN; ++i) st.Set(i, 50, 10, 5);
  st.Set(3, 50, 60000, 60000);  // one busy, badly predicted macroblock
  ASSERT_EQ(aq->Init(1, kW, kH), 0);
  ASSERT_EQ(aq->Apply(0, 0, 30, 1, st.a), 0);
  // Mode 1: the upper three difference thresholds are never reached.
  EXPECT_EQ(aq->DifferenceThresholds()[3], 65535);
  EXPECT_EQ(aq->Offsets()[3], 3);
  EXPECT_LT(aq->Offsets()[0], 0);
  // Mode 2 (a new mode re-sizes the object): the difference reaches more thresholds.
  ASSERT_EQ(aq->Apply(0, 0, 30, 2, st.a), 0);
  EXPECT_EQ(aq->MaxQp(), 37);
  EXPECT_EQ(aq->Offsets()[3], 6);
  int sum = 0;
  for (int i = 0; i < kN; ++i) sum += aq->Offsets()[i];
  EXPECT_EQ(aq->AverageOffset(), sum / kN);
}

TEST(AdaptQuant, RefusesBadModesAndMissingStatistics) {
  qrtStatus s = 0;
  auto aq = qrtCAdaptQuant::Create(0, &s);
  EXPECT_EQ(aq->Init(3, kW, kH), st::kAqBadMode);
  EXPECT_EQ(aq->Mode(), 0);
  EXPECT_EQ(aq->Offsets(), nullptr);
  Stats st(kN);
  EXPECT_EQ(aq->Apply(0, 0, 30, 3, st.a), st::kAqBadMode);
  EXPECT_EQ(aq->Apply(0, 0, 30, 0, st.a), 0);  // off
  ASSERT_EQ(aq->Init(2, kW, kH), 0);
  qrtPicStatsArrays intra_only{};
  intra_only.pSum16x16 = st.sum.data();
  intra_only.pSumSq16x16 = st.sum_sq.data();
  EXPECT_EQ(aq->Apply(1, 2, 30, 2, intra_only), 0);
  EXPECT_EQ(aq->Apply(0, 0, 30, 2, intra_only), st::kAqNoStatistics);
  ASSERT_EQ(aq->Init(2, 0, 0), 0);
  EXPECT_EQ(aq->Apply(1, 2, 30, 2, intra_only), st::kAqNoMbsThresholds);
}

}  // namespace
}  // namespace ns_avc
