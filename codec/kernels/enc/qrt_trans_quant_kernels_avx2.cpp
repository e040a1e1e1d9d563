// AVX2 quantisation: one 4x4 block per register; the result is the OR of the level magnitudes,
// as in the plain form.
#include <immintrin.h>

#include "codec/kernels/enc/qrt_trans_quant_kernels.h"

namespace ns_avx2 {

namespace {

inline __m256i QuantBlock(int16_t* coef, __m256i mf, __m256i off) {
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef));
  const __m256i level = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_abs_epi16(c), off), mf);
  // The sign of c, where a zero coefficient keeps its (rounding) level as the plain form does.
  const __m256i sign = _mm256_srai_epi16(c, 15);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef), _mm256_sub_epi16(_mm256_xor_si256(level, sign), sign));
  return level;
}

inline int OrWords(__m256i v) {
  __m128i x = _mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_or_si128(x, _mm_srli_si128(x, 8));
  x = _mm_or_si128(x, _mm_srli_si128(x, 4));
  x = _mm_or_si128(x, _mm_srli_si128(x, 2));
  return _mm_cvtsi128_si32(x) & 0xffff;
}

}  // namespace

int qrtQuant4x4_avx2(int16_t* coef, const uint16_t* mf, const uint16_t* offset) {
  const int r = OrWords(QuantBlock(coef, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mf)),
                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offset))));
  _mm256_zeroupper();
  return r;
}

int qrtQuant4x4x4_avx2(int16_t* coef, int* out, const uint16_t* mf, const uint16_t* offset) {
  const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mf));
  const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offset));
  int any = 0;
  for (int b = 0; b < 4; ++b) any |= out[b] = OrWords(QuantBlock(coef + 16 * b, m, o));
  _mm256_zeroupper();
  return any;
}

}  // namespace ns_avx2
