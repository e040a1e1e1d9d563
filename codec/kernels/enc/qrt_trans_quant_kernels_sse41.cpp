// SSE4.1 zig-zag scan: each output half is one byte shuffle of either input half, the two joined
// by a word blend.
#include <smmintrin.h>

#include "codec/kernels/enc/qrt_trans_quant_kernels.h"

namespace ns_sse41 {

void qrtZigZag4x4_sse41(int16_t* dst, const int16_t* src) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));  // coefficients 0-7
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8));  // 8-15
  // Outputs 0-7 are 0 4 1 2 5 | 8 12 9 and 8-15 are 6 3 7 | 10 13 14 11 15: one word index per
  // output serves both halves (k within the low half, 8 + k within the high one).
  const __m128i first = _mm_setr_epi8(0, 1, 8, 9, 2, 3, 4, 5, 10, 11, 0, 1, 8, 9, 2, 3);
  const __m128i second = _mm_setr_epi8(12, 13, 6, 7, 14, 15, 4, 5, 10, 11, 12, 13, 6, 7, 14, 15);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                   _mm_blend_epi16(_mm_shuffle_epi8(lo, first), _mm_shuffle_epi8(hi, first), 0xe0));
  _mm_storeu_si128(
      reinterpret_cast<__m128i*>(dst + 8),
      _mm_blend_epi16(_mm_shuffle_epi8(lo, second), _mm_shuffle_epi8(hi, second), 0xf8));
}

}  // namespace ns_sse41
