// AVX2 row kernel of the blending filter, 16 samples at a time; the arithmetic of the SSE2
// kernel (exact divisions by 255 on 16-bit magnitudes).
#include <immintrin.h>

#include "codec/kernels/blend/qrt_blend_kernels.h"

namespace ns_avx2 {
namespace {

inline __m256i Div255(__m256i x) {
  return _mm256_srli_epi16(
      _mm256_add_epi16(_mm256_add_epi16(x, _mm256_set1_epi16(1)), _mm256_srli_epi16(x, 8)), 8);
}

inline __m256i ScaledDiff(__m256i v, __m256i z, __m256i w) {
  const __m256i d = _mm256_sub_epi16(v, z);
  const __m256i sign = _mm256_srai_epi16(d, 15);
  const __m256i q = Div255(_mm256_mullo_epi16(_mm256_abs_epi16(d), w));
  return _mm256_sub_epi16(_mm256_xor_si256(q, sign), sign);
}

void Row(uint8_t* t, const uint8_t* o, const uint8_t* a, int n, int zero, int step) {
  const __m256i z = _mm256_set1_epi16(static_cast<int16_t>(zero));
  const __m256i full = _mm256_set1_epi16(255);
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i tv =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i)));
    const __m256i ov =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(o + i)));
    const __m256i av =
        step == 1 ? _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)))
                  : _mm256_and_si256(
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2 * i)), full);
    const __m256i r = _mm256_add_epi16(
        _mm256_add_epi16(ScaledDiff(tv, z, _mm256_sub_epi16(full, av)), ScaledDiff(ov, z, av)), z);
    const __m256i packed =
        _mm256_packus_epi16(r, r);  // lane-wise: bytes 0-7 and 16-23 hold the result
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t + i),
                     _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, 0x08)));
  }
  for (; i < n; ++i)
    t[i] = static_cast<uint8_t>(ns_vpp::qrtBlendSample(t[i], o[i], a[i * step], zero));
}

}  // namespace

void qrtInitBlendKernelsAvx2(ns_vpp::qrtBlendKernels* k) { k->row = Row; }

}  // namespace ns_avx2
