// Adaptive quantisation kernels: every feature level equals the plain form for every count, on
// random statistics and on the edge values.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_adapt_quant_kernels.h"

namespace ns_avc {
namespace {

using namespace ns_util;

// Each word adds a vector set to the x86 bit: SSE2 alone, SSE4.1 alone, then both, so the choice
// made when two sets apply is exercised too.
const uint32_t kLevels[] = {kQrtCpuX86 | kQrtCpuSse2, kQrtCpuX86 | kQrtCpuSse41,
                            kQrtCpuX86 | kQrtCpuSse2 | kQrtCpuSse41};

// One entry of sums, sum_sq and ssd stands for a macroblock, while sad holds four per macroblock.
// The threshold arrays have eight slots preset to 65535; Random overwrites the first six and
// leaves the last two as padding.
struct Stats {
  std::vector<uint16_t> sums, sad, vc, vd, tc = std::vector<uint16_t>(8, 65535),
                                           td = std::vector<uint16_t>(8, 65535);
  std::vector<int32_t> sum_sq, ssd;
};

// Consistent statistics of random macroblocks (each of a flat level plus noise), thresholds
// among the variances.
Stats Random(int n, std::mt19937* rng) {
  Stats s;
  for (int i = 0; i < n; ++i) {
    const int level = static_cast<int>((*rng)() % 256), noise = static_cast<int>((*rng)() % 128);
    int64_t sum = 0, sq = 0, sad = 0, ssd = 0;
    for (int k = 0; k < 256; ++k) {
      // The remainder is cast to int before noise is subtracted, so offsets run from -noise to
      // +noise; with noise 0 the modulus is 1 and the sample equals level.
      const int x =
          std::clamp(level + static_cast<int>((*rng)() % (2 * noise + 1)) - noise, 0, 255);
      const int dd = static_cast<int>((*rng)() % (noise + 1));
      // The totals fit their narrower types: at most 256 * 255 = 65280 for sum and 256 * 65025 =
      // 16646400 for sq.
      sum += x, sq += x * x, sad += dd, ssd += dd * dd;
    }
    s.sums.push_back(static_cast<uint16_t>(sum));
    s.sum_sq.push_back(static_cast<int32_t>(sq));
    // The total is spread evenly over the four entries and the division drops up to 3.
    for (int b = 0; b < 4; ++b) s.sad.push_back(static_cast<uint16_t>(sad / 4));
    s.ssd.push_back(static_cast<int32_t>(ssd));
  }
  // The thresholds are at least 1 and are not sorted.
  for (int j = 0; j < 6; ++j) {
    s.tc[static_cast<size_t>(j)] = static_cast<uint16_t>(1 + (*rng)() % 5000);
    s.td[static_cast<size_t>(j)] = static_cast<uint16_t>(1 + (*rng)() % 1000);
  }
  s.vc.resize(static_cast<size_t>(n) + 8);
  s.vd.resize(static_cast<size_t>(n) + 8);
  return s;
}

TEST(AdaptQuantKernels, EveryLevelEqualsPlain) {
  std::mt19937 rng(11);
  // Counts from 0 to 41 cover the empty run and every remainder modulo 8 and 16, so vector loops
  // and their tails are both reached.
  for (int n = 0; n <= 41; ++n) {
    Stats s = Random(n, &rng);
    qrtAdaptQuantKernels plain;
    qrtInitAdaptQuantKernels(&plain, 0);
    // The eight spare elements start at zero and take part in the whole-vector comparisons below,
    // so a level that leaves different values past n fails.
    std::vector<uint16_t> pv(static_cast<size_t>(n) + 8), pd(static_cast<size_t>(n) + 8);
    const uint32_t tv = plain.VarianceCurrent(s.sums.data(), s.sum_sq.data(), pv.data(), n);
    const uint32_t td = plain.VarianceDifference(s.sad.data(), s.ssd.data(), pd.data(), n);
    std::vector<int8_t> po(static_cast<size_t>(n) + 8), pi(static_cast<size_t>(n) + 8);
    const int32_t si = plain.ClassifyIntra(pv.data(), pi.data(), s.tc.data(), n);
    const int32_t se =
        plain.ClassifyInter(pv.data(), pd.data(), po.data(), s.tc.data(), s.td.data(), n);
    for (uint32_t f : kLevels) {
      SCOPED_TRACE("count " + std::to_string(n) + " features " + std::to_string(f));
      qrtAdaptQuantKernels k;
      qrtInitAdaptQuantKernels(&k, f);
      std::vector<uint16_t> v(static_cast<size_t>(n) + 8), d(static_cast<size_t>(n) + 8);
      EXPECT_EQ(k.VarianceCurrent(s.sums.data(), s.sum_sq.data(), v.data(), n), tv);
      EXPECT_EQ(k.VarianceDifference(s.sad.data(), s.ssd.data(), d.data(), n), td);
      EXPECT_EQ(v, pv);
      EXPECT_EQ(d, pd);
      std::vector<int8_t> o(static_cast<size_t>(n) + 8), i8(static_cast<size_t>(n) + 8);
      // Classification runs on this level's own variances, so a variance mismatch above can also
      // show up here.
      EXPECT_EQ(k.ClassifyIntra(v.data(), i8.data(), s.tc.data(), n), si);
      EXPECT_EQ(k.ClassifyInter(v.data(), d.data(), o.data(), s.tc.data(), s.td.data(), n), se);
      EXPECT_EQ(i8, pi);
      EXPECT_EQ(o, po);
    }
  }
}

TEST(AdaptQuantKernels, EdgeValues) {
  for (uint32_t f : {0u, kLevels[2]}) {
    qrtAdaptQuantKernels k;
    qrtInitAdaptQuantKernels(&k, f);
    // Zero variances against thresholds of 1: -3 intra, -6 inter.
    std::vector<uint16_t> zero(13 + 8, 0);
    const uint16_t ones[8] = {1, 1, 1, 1, 1, 1, 65535, 65535};
    std::vector<int8_t> o(13 + 8, 0);
    // No threshold is reached, so each of the 13 entries gives -3 and the sum is 13 * -3 = -39;
    // o[12] checks the entry left over after a group of eight.
    EXPECT_EQ(k.ClassifyIntra(zero.data(), o.data(), ones, 13), -39);
    EXPECT_EQ(o[12], -3);
    EXPECT_EQ(k.ClassifyInter(zero.data(), zero.data(), o.data(), ones, ones, 1), -6);
    // The largest variance reaches every real threshold, never the two padding ones.
    const uint16_t top[8] = {65025, 65025, 65025, 65025, 65025, 65025, 65025, 65025};
    const uint16_t t[8] = {1, 2, 3, 4, 5, 65025, 65535, 65535};
    // Each entry reaches six thresholds and scores 3, giving 8 * 3 = 24. The sixth equals the
    // variance, so equality counts as reached, and 65025 exceeds the signed 16-bit range, so the
    // comparison has to act as unsigned.
    EXPECT_EQ(k.ClassifyIntra(top, o.data(), t, 8), 24);
    // Variances 40000 and 30000 (and more such pairs) add up without losing a carry.
    std::vector<uint16_t> sums(16, 0);
    std::vector<int32_t> sq(16);
    // With zero sums the variance is the square sum divided by 256, so the shift by 8 yields
    // exactly 40000 or 30000.
    for (size_t i = 0; i < 16; ++i) sq[i] = (i % 2 ? 30000 : 40000) << 8;
    std::vector<uint16_t> v(16 + 8);
    EXPECT_EQ(k.VarianceCurrent(sums.data(), sq.data(), v.data(), 16), 8u * 70000u) << f;
    std::vector<uint16_t> sad(64, 0);
    // Only the first two entries of sq are used: 40000 + 30000 = 70000, which a 16-bit addition
    // would wrap to 4464.
    EXPECT_EQ(k.VarianceDifference(sad.data(), sq.data(), v.data(), 2), 70000u) << f;
  }
}

}  // namespace
}  // namespace ns_avc
