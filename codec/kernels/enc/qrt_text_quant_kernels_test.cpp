// Text-block line analysis: the edge blocks' exact values and every installed form equal to
// plain on random blocks at unaligned offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_text_quant_kernels.h"

namespace ns_avc {
namespace {

constexpr int kStride = 37;

struct Result {
  uint32_t mask;
  int32_t counts[2];
  uint8_t buf[32];
  uint32_t sums;
};

Result Analyse(const qrtTextQuantKernels& k, const uint8_t* src, int n, int threshold) {
  Result r;
  std::memset(r.buf, 0xAA, sizeof(r.buf));
  r.counts[0] = r.counts[1] = 77;  // every form stores, none adds
  r.mask =
      (n == 16 ? k.range_mask16x16 : k.range_mask8x8)(src, kStride, threshold, r.counts, r.buf);
  r.sums = (n == 16 ? k.sum_ranges16 : k.sum_ranges8)(r.buf, threshold);
  return r;
}

TEST(TextQuantKernels, EdgeBlocks) {
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    qrtTextQuantKernels k;
    qrtInitTextQuantKernels(&k, f);
    for (int n : {16, 8}) {
      const uint32_t all = (1u << n) - 1;
      std::vector<uint8_t> b(kStride * 17, 9);
      Result r = Analyse(k, b.data() + 1, n, 4);
      EXPECT_EQ(r.mask, (all << 16) | all) << "constant n=" << n;
      EXPECT_EQ(r.counts[0], n);
      EXPECT_EQ(r.counts[1], n);
      EXPECT_EQ(r.sums, 0u);
      for (int i = 0; i < 2 * n; ++i) EXPECT_EQ(r.buf[i], 0);

      // One sample 30 above the rest at row 2, column 5: that row and column alone are not flat.
      b[1 + 2 * kStride + 5] = 39;
      r = Analyse(k, b.data() + 1, n, 4);
      EXPECT_EQ(r.mask, ((all & ~(1u << 5)) << 16) | (all & ~(1u << 2))) << "n=" << n;
      EXPECT_EQ(r.counts[0], n - 1);
      EXPECT_EQ(r.buf[2], 30);
      EXPECT_EQ(r.buf[n + 5], 30);
      EXPECT_EQ(r.sums, (5u << 16) | 5u);  // min(30, 4 + 1) once each way

      // Threshold 0: a range of 1 is no longer flat.
      b[1 + 2 * kStride + 5] = 10;
      EXPECT_EQ(Analyse(k, b.data() + 1, n, 1).mask, (all << 16) | all);
      r = Analyse(k, b.data() + 1, n, 0);
      EXPECT_EQ(r.mask, ((all & ~(1u << 5)) << 16) | (all & ~(1u << 2)));
      EXPECT_EQ(r.sums, (1u << 16) | 1u);
    }
    EXPECT_EQ(k.popcount16(0), 0);
    EXPECT_EQ(k.popcount16(0xffff), 16);
    EXPECT_EQ(k.popcount16(0x8421), 4);
    EXPECT_EQ(k.lowest_bit16(0), 255) << "zero mask, f=" << f;
    EXPECT_EQ(k.lowest_bit16(0x8000), 15);
    EXPECT_EQ(k.lowest_bit16(0x0110), 4);
  }
}

TEST(TextQuantKernels, VectorFormsEqualPlain) {
  std::mt19937 rng(3);
  qrtTextQuantKernels plain;
  qrtInitTextQuantKernels(&plain, 0);
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    qrtTextQuantKernels k;
    qrtInitTextQuantKernels(&k, f);
    for (int t = 0; t < 3000; ++t) {
      std::vector<uint8_t> b(kStride * 17 + 16);
      // Few levels close together, so that flat and constant lines occur often; sometimes any.
      const int spread = t % 4 == 0 ? 256 : 1 + static_cast<int>(rng() % 6);
      const int base = static_cast<int>(rng() % 200);
      for (auto& s : b) s = static_cast<uint8_t>(base + static_cast<int>(rng() % spread) % 256);
      if (t % 3 == 0)
        for (int j = 0; j < 16; ++j) b[(t % 16) * kStride + j + 3] = 50;
      const int off = static_cast<int>(rng() % 16);
      const int threshold =
          t % 5 == 0 ? static_cast<int>(rng() % 256) : static_cast<int>(rng() % 25);
      for (int n : {16, 8}) {
        const Result a = Analyse(plain, b.data() + off, n, threshold);
        const Result v = Analyse(k, b.data() + off, n, threshold);
        ASSERT_EQ(a.mask, v.mask) << "n=" << n << " f=" << f << " t=" << t;
        ASSERT_EQ(a.counts[0], v.counts[0]);
        ASSERT_EQ(a.counts[1], v.counts[1]);
        ASSERT_EQ(0, std::memcmp(a.buf, v.buf, 2 * n));
        ASSERT_EQ(a.sums, v.sums) << "n=" << n << " f=" << f << " threshold=" << threshold;
      }
      const uint32_t m = rng() & 0xffff;
      ASSERT_EQ(plain.popcount16(m), k.popcount16(m));
      ASSERT_EQ(plain.lowest_bit16(m), k.lowest_bit16(m));
    }
  }
}

}  // namespace
}  // namespace ns_avc
