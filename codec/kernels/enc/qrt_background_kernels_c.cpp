/*
 * Computes the 8x8 block difference in portable code, keeping absolute and signed totals in one
 * pass, and selects between that function and the SSE2 one from a feature word.
 */
#include <cstdlib>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_background_kernels.h"

namespace ns_avc {

void qrtBlockDiff8x8_c(int* sad, int* abs_sum, const uint8_t* a, const uint8_t* b, int stride) {
  int s = 0, d = 0;
  for (int y = 0; y < 8; ++y, a += stride, b += stride)
    for (int x = 0; x < 8; ++x) {
      const int e = b[x] - a[x];
      s += std::abs(e);
      // Opposite differences cancel here: +10 and -10 add 20 to s but nothing to d.
      d += e;
    }
  *sad = s;
  *abs_sum = std::abs(d);
}

qrtBlockDiff8x8Fn qrtBlockDiff8x8For(uint32_t features) {
  return (features & ns_util::kQrtCpuSse2) ? ns_sse2::qrtBlockDiff8x8_sse2 : qrtBlockDiff8x8_c;
}

}  // namespace ns_avc
