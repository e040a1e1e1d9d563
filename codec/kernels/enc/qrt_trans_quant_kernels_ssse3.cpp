// SSSE3 zig-zag scan: two byte shuffles and a blend of the halves.
#include <tmmintrin.h>

#include "codec/kernels/enc/qrt_trans_quant_kernels.h"

namespace ns_ssse3 {

void qrtZigZag4x4_ssse3(int16_t* dst, const int16_t* src) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));  // coefficients 0-7
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 8));  // 8-15
  // Byte indices of each output word from the low half (-1: from the high half) and vice versa.
  alignas(16) static const int8_t kFromLo[2][16] = {
      {0, 1, 8, 9, 2, 3, 4, 5, 10, 11, -1, -1, -1, -1, -1, -1},  // outputs 0-7: 0 4 1 2 5 8 12 9
      {12, 13, 6, 7, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1,
       -1}};  // outputs 8-15: 6 3 7 10 13 14 11 15
  alignas(16) static const int8_t kFromHi[2][16] = {
      {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 8, 9, 2, 3},
      {-1, -1, -1, -1, -1, -1, 4, 5, 10, 11, 12, 13, 6, 7, 14, 15}};
  for (int h = 0; h < 2; ++h) {
    const __m128i a =
        _mm_shuffle_epi8(lo, _mm_load_si128(reinterpret_cast<const __m128i*>(kFromLo[h])));
    const __m128i b =
        _mm_shuffle_epi8(hi, _mm_load_si128(reinterpret_cast<const __m128i*>(kFromHi[h])));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 8 * h), _mm_or_si128(a, b));
  }
}

}  // namespace ns_ssse3
