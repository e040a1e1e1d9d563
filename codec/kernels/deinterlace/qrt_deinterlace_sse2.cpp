// SSE2 row kernel of the deinterlacing filter: two byte averages that round up, first of the
// rows above and below, then with the row itself, 16 samples at a time; the remaining samples
// one by one.
#include <emmintrin.h>

#include "codec/kernels/deinterlace/qrt_deinterlace_kernels.h"

namespace ns_sse2 {
namespace {

void Row(const uint8_t* above, uint8_t* dst, ptrdiff_t stride, int width) {
  const uint8_t* at = above + stride;
  const uint8_t* below = above + 2 * stride;
  int i = 0;
  for (; i + 16 <= width; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(above + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(below + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_avg_epu8(_mm_avg_epu8(a, c), b));
  }
  for (; i < width; ++i) dst[i] = ns_vpp::qrtDeinterlaceSample(above[i], at[i], below[i]);
}

}  // namespace

void qrtInitDeinterlaceKernelsSse2(ns_vpp::qrtDeinterlaceKernels* k) { k->row = Row; }

}  // namespace ns_sse2
