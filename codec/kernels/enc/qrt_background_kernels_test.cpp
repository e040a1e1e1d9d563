// The block-difference kernel: the plain values on the edge blocks, SSE2 equal to plain.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_background_kernels.h"

namespace ns_avc {
namespace {

TEST(BackgroundKernels, BlockDiff) {
  constexpr int kStride = 24;
  struct Case {
    const char* what;
    int a, b;  // fill values; b < 0: alternate +10 / -10 around a
    int sad, abs_sum;
  };
  // Over 64 samples, 255 against 0 gives 64 * 255 = 16320 with a negative signed sum, which checks
  // the final absolute value; alternating tens give 640 and cancel to 0.
  const Case cases[] = {
      {"identical", 77, 77, 0, 0},
      {"255 against 0", 255, 0, 16320, 16320},
      {"half +10, half -10", 100, -1, 640, 0},
  };
  for (uint32_t f : {0u, uint32_t{ns_util::kQrtCpuSse2}}) {
    const qrtBlockDiff8x8Fn fn = qrtBlockDiff8x8For(f);
    for (const Case& c : cases) {
      std::vector<uint8_t> a(8 * kStride, static_cast<uint8_t>(c.a)), b(8 * kStride);
      // The stride is even, so the parity of i is the column's parity and every row holds four +10
      // and four -10.
      for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<uint8_t>(c.b >= 0 ? c.b : c.a + (i % 2 ? 10 : -10));
      // No expected result is -1, so an output left unwritten fails.
      int sad = -1, sum = -1;
      fn(&sad, &sum, a.data(), b.data(), kStride);
      EXPECT_EQ(sad, c.sad) << c.what << " features " << f;
      EXPECT_EQ(sum, c.abs_sum) << c.what << " features " << f;
    }
    std::mt19937 rng(3);
    for (int t = 0; t < 200; ++t) {
      std::vector<uint8_t> a(8 * kStride), b(8 * kStride);
      for (auto& x : a) x = static_cast<uint8_t>(rng());
      // About half the samples of b are forced to 255, which favours large differences.
      for (auto& x : b) x = static_cast<uint8_t>(rng() % 2 ? rng() : 255);
      int s0, d0, s1, d1;
      // Offsets 3 and 5 give the two blocks different alignments; the last sample read is at 7 *
      // 24 + 5 + 7 = 180, inside the 192 bytes.
      qrtBlockDiff8x8_c(&s0, &d0, a.data() + 3, b.data() + 5, kStride);
      fn(&s1, &d1, a.data() + 3, b.data() + 5, kStride);
      ASSERT_EQ(s0, s1);
      ASSERT_EQ(d0, d1);
    }
  }
}

}  // namespace
}  // namespace ns_avc
