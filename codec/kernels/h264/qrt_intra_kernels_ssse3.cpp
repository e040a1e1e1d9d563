// SSSE3 horizontal intra prediction: one byte broadcast by shuffle per row.
#include <tmmintrin.h>

#include "h264/qrt_intra_kernels.h"

namespace ns_ssse3 {

void qrtIntraPred16x16H_ssse3(uint8_t* dst, int stride, const uint8_t* left, int ls) {
  const __m128i z = _mm_setzero_si128();
  for (int y = 0; y < 16; ++y)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * stride), _mm_shuffle_epi8(_mm_cvtsi32_si128(left[y * ls]), z));
}

void qrtIntraPredChromaH_ssse3(uint8_t* dst, int stride, const uint8_t* left, int ls) {
  const __m128i z = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * stride), _mm_shuffle_epi8(_mm_cvtsi32_si128(left[y * ls]), z));
}

}  // namespace ns_ssse3
