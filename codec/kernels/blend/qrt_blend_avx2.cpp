// AVX2 row kernel of the blending filter, 32 samples at a time: the SSE2 kernel's arithmetic
// (exact divisions by 255 as (x * 0x8081) >> 23 on 16-bit magnitudes), with the sign taken off by
// abs and put back by sign. Bytes are widened and packed within each 128-bit lane, so the two
// reorderings cancel.
#include <immintrin.h>

#include "codec/kernels/blend/qrt_blend_kernels.h"

namespace ns_avx2 {
namespace {

// (v - z) * w / 255 truncated toward zero, for v - z in -255..255 and w in 0..255.
inline __m256i ScaledDiff(__m256i v, __m256i z, __m256i w, __m256i magic) {
  const __m256i d = _mm256_sub_epi16(v, z);
  const __m256i m = _mm256_mullo_epi16(_mm256_abs_epi16(d), w);
  return _mm256_sign_epi16(_mm256_srli_epi16(_mm256_mulhi_epu16(m, magic), 7), d);
}

inline __m256i Mix(__m256i tv, __m256i ov, __m256i av, __m256i z, __m256i full, __m256i magic) {
  return _mm256_add_epi16(_mm256_add_epi16(ScaledDiff(tv, z, _mm256_sub_epi16(full, av), magic),
                                           ScaledDiff(ov, z, av, magic)),
                          z);
}

void Row(uint8_t* t, const uint8_t* o, const uint8_t* a, int n, int zero, int step) {
  const __m256i zr = _mm256_setzero_si256();
  const __m256i z = _mm256_set1_epi16(static_cast<int16_t>(zero));
  const __m256i full = _mm256_set1_epi16(255);
  const __m256i magic = _mm256_set1_epi16(static_cast<int16_t>(0x8081));
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i tb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i));
    const __m256i ob = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(o + i));
    __m256i ab;
    if (step == 1) {
      ab = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    } else {
      // Even bytes of 64 alpha bytes, back in sample order.
      const __m256i e0 =
          _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2 * i)), full);
      const __m256i e1 = _mm256_and_si256(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2 * i + 32)), full);
      ab = _mm256_permute4x64_epi64(_mm256_packus_epi16(e0, e1), 0xd8);
    }
    const __m256i r0 = Mix(_mm256_unpacklo_epi8(tb, zr), _mm256_unpacklo_epi8(ob, zr),
                           _mm256_unpacklo_epi8(ab, zr), z, full, magic);
    const __m256i r1 = Mix(_mm256_unpackhi_epi8(tb, zr), _mm256_unpackhi_epi8(ob, zr),
                           _mm256_unpackhi_epi8(ab, zr), z, full, magic);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + i), _mm256_packus_epi16(r0, r1));
  }
  for (; i < n; ++i)
    t[i] = static_cast<uint8_t>(ns_vpp::qrtBlendSample(t[i], o[i], a[i * step], zero));
}

}  // namespace

void qrtInitBlendKernelsAvx2(ns_vpp::qrtBlendKernels* k) { k->row = Row; }

}  // namespace ns_avx2
