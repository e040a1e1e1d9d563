// Evaluation measure: the edge macroblocks, every form equal to plain on random unaligned planes,
// and a 1080p sum of squares beyond 32 bits.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_eval_kernels.h"

namespace ns_avc {
namespace {

TEST(EvalKernels, EdgeMacroblocks) {
  constexpr int kStride = 9 * 16 + 3;
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    const qrtEvaluateMeasureFn fn = qrtEvaluateMeasureFor(f);
    std::vector<uint8_t> a(kStride * 16 + 64, 40), b(kStride * 16 + 64, 43);
    uint64_t d = 1;
    // Flat against flat of another level: strengths 0 and 0 keep their ratio.
    EXPECT_EQ(fn(a.data() + 1, b.data() + 1, kStride, 1, 1, &d), 1u);
    EXPECT_EQ(d, 256u * 9);
    // Flat against a block of strength 300 (75 samples 2 above the mean 43, 75 two below).
    for (int i = 0; i < 150; ++i) b[1 + (i / 16) * kStride + i % 16] = i % 2 ? 45 : 41;
    EXPECT_EQ(fn(a.data() + 1, b.data() + 1, kStride, 1, 1, &d), 0u);
    // Nine macroblocks in a row, only the last one flat against textured: eight count.
    std::mt19937 rng(4);
    for (auto& s : a) s = static_cast<uint8_t>(rng() % 200);
    b = a;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) b[1 + y * kStride + 8 * 16 + x] = 100;
    EXPECT_EQ(fn(a.data() + 1, b.data() + 1, kStride, 9, 1, &d), 8u) << "f=" << f;
    EXPECT_EQ(fn(a.data() + 1, b.data() + 1, kStride, 0, 1, &d), 0u);
    EXPECT_EQ(d, 0u);
    EXPECT_EQ(fn(a.data() + 1, b.data() + 1, kStride, 9, 0, &d), 0u);
    EXPECT_EQ(d, 0u);
  }
}

TEST(EvalKernels, VectorFormsEqualPlain) {
  std::mt19937 rng(6);
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    const qrtEvaluateMeasureFn fn = qrtEvaluateMeasureFor(f);
    for (int t = 0; t < 60; ++t) {
      const int w = 1 + t % 11, h = 1 + t % 3, stride = w * 16 + static_cast<int>(rng() % 9);
      // Exactly the macroblocks' bytes: a read past them is an ASan error.
      const size_t size = static_cast<size_t>(stride) * (h * 16 - 1) + w * 16;
      std::vector<uint8_t> a(size), b(size);
      const int spread = 1 + static_cast<int>(rng() % 256);
      for (size_t i = 0; i < size; ++i) {
        a[i] = static_cast<uint8_t>(rng() % spread);
        b[i] = rng() % 3 ? a[i] : static_cast<uint8_t>(rng() % spread);
      }
      uint64_t d0, d1;
      const uint32_t c0 = qrtEvaluateMeasure_c(a.data(), b.data(), stride, w, h, &d0);
      const uint32_t c1 = fn(a.data(), b.data(), stride, w, h, &d1);
      ASSERT_EQ(c0, c1) << "f=" << f << " t=" << t;
      ASSERT_EQ(d0, d1);
    }
  }
}

TEST(EvalKernels, SumOfSquaresOf1080pNeedsMoreThan32Bits) {
  const int w = 120, h = 68, stride = w * 16;
  std::vector<uint8_t> a(static_cast<size_t>(stride) * h * 16, 0), b(a.size(), 255);
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    uint64_t d;
    qrtEvaluateMeasureFor(f)(a.data(), b.data(), stride, w, h, &d);
    EXPECT_EQ(d, static_cast<uint64_t>(a.size()) * 255 * 255) << "f=" << f;
  }
}

}  // namespace
}  // namespace ns_avc
