/*
 * Measures each macroblock in two passes, because the strengths need the rounded means that the
 * first pass yields, and picks this plain form or the SSE2 one by a feature bit.
 */
#include <cstdlib>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_eval_kernels.h"

namespace ns_avc {

uint32_t qrtEvaluateMeasure_c(const uint8_t* a, const uint8_t* b, int stride, int w, int h,
                              uint64_t* sse) {
  uint64_t d = 0;
  uint32_t count = 0;
  for (int my = 0; my < h; ++my)
    for (int mx = 0; mx < w; ++mx) {
      const uint8_t* p = a + my * 16 * stride + mx * 16;
      const uint8_t* q = b + my * 16 * stride + mx * 16;
      int s1 = 0, s2 = 0;
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
          s1 += p[y * stride + x];
          s2 += q[y * stride + x];
        }
      const int m1 = (s1 + 128) >> 8, m2 = (s2 + 128) >> 8;
      int a1 = 0, a2 = 0;
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
          const int u = p[y * stride + x], v = q[y * stride + x];
          a1 += std::abs(u - m1);
          a2 += std::abs(v - m2);
          d += static_cast<uint64_t>((u - v) * (u - v));
        }
      // Cross-multiplying keeps the ratio test in integers: with a1 = 100, r is 25856, so a2 = 125
      // passes (25830 < r) while a2 = 126 fails (26035). The added 1 lets two flat blocks pass as
      // 205 < 256 < 320.
      const int r = 256 * (a1 + 1);
      count += 205 * (a2 + 1) < r && r < 320 * (a2 + 1);
    }
  *sse = d;
  return count;
}

qrtEvaluateMeasureFn qrtEvaluateMeasureFor(uint32_t f) {
  return (f & ns_util::kQrtCpuSse2) ? ns_sse2::qrtEvaluateMeasure_sse2 : qrtEvaluateMeasure_c;
}

}  // namespace ns_avc
