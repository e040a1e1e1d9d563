#include <emmintrin.h>

#include <cstdlib>
#include <cstring>

#include "codec/kernels/enc/qrt_background_kernels.h"

namespace ns_sse2 {

// One 8-sample row of each block per step: SAD by psadbw, the signed sum from the two sample
// sums (an 8x8 sum lies within -16320..16320).
void qrtBlockDiff8x8_sse2(int* sad, int* abs_sum, const uint8_t* a, const uint8_t* b, int stride) {
  const __m128i zero = _mm_setzero_si128();
  __m128i s = zero, sa = zero, sb = zero;
  for (int y = 0; y < 8; ++y, a += stride, b += stride) {
    const __m128i ra = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
    const __m128i rb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b));
    s = _mm_add_epi64(s, _mm_sad_epu8(ra, rb));
    sa = _mm_add_epi64(sa, _mm_sad_epu8(ra, zero));
    sb = _mm_add_epi64(sb, _mm_sad_epu8(rb, zero));
  }
  *sad = _mm_cvtsi128_si32(s);
  *abs_sum = std::abs(_mm_cvtsi128_si32(sb) - _mm_cvtsi128_si32(sa));
}

}  // namespace ns_sse2
