// The blending row kernel at every instruction-set level equals the formula for every (target,
// overlay, alpha) triple, luma and chroma zero levels, both alpha steps and ragged row ends.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/kernels/blend/qrt_blend_kernels.h"
#include "codec/base/qrt_cpu_features.h"

namespace ns_vpp {
namespace {

// The vector kernels divide 16-bit magnitudes by 255 as a multiply-high and a shift.
TEST(BlendKernels, DivisionBy255IdentityHoldsForEvery16BitValue) {
  for (uint32_t m = 0; m < 65536; ++m) ASSERT_EQ((m * 0x8081u) >> 23, m / 255) << m;
}

TEST(BlendKernels, EveryTripleExact) {
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    qrtBlendKernels k;
    qrtInitBlendKernels(&k, f);
    SCOPED_TRACE(ns_util::qrtCpuLevelName(f));
    std::vector<uint8_t> t(256), o(256), a(512);
    for (int z : {16, 128})
      for (int alpha = 0; alpha < 256; ++alpha)
        for (int target = 0; target < 256; ++target) {
          for (int i = 0; i < 256; ++i) {
            t[static_cast<size_t>(i)] = static_cast<uint8_t>(target);
            o[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
          }
          for (auto& x : a) x = static_cast<uint8_t>(alpha);
          k.row(t.data(), o.data(), a.data(), 256, z, 1);
          for (int i = 0; i < 256; ++i)
            ASSERT_EQ(t[static_cast<size_t>(i)], qrtBlendSample(target, i, alpha, z))
                << target << " " << i << " " << alpha;
        }
  }
}

TEST(BlendKernels, AlphaStepsAndRowEnds) {
  qrtBlendKernels plain;
  qrtInitBlendKernels(&plain, 0);
  std::mt19937 rng(9);
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    qrtBlendKernels k;
    qrtInitBlendKernels(&k, f);
    for (int n = 1; n <= 100; ++n)
      for (int step : {1, 2}) {
        std::vector<uint8_t> t(static_cast<size_t>(n) + 16), o(t.size()),
            a(static_cast<size_t>(2 * n));
        for (auto* v : {&t, &o, &a})
          for (auto& x : *v) x = static_cast<uint8_t>(rng());
        auto u = t;
        plain.row(t.data() + 1, o.data() + 3, a.data(), n, step == 1 ? 16 : 128, step);
        k.row(u.data() + 1, o.data() + 3, a.data(), n, step == 1 ? 16 : 128, step);
        ASSERT_EQ(t, u) << ns_util::qrtCpuLevelName(f) << " n " << n << " step " << step;
      }
  }
}

}  // namespace
}  // namespace ns_vpp
