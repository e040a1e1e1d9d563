// SSE2 row kernel of the blending filter, 8 samples at a time in 16-bit lanes. Both products
// have magnitudes below 2^16, so each division by 255 is the exact unsigned
// (x + 1 + (x >> 8)) >> 8 on the magnitude, the sign put back afterwards.
#include <emmintrin.h>

#include "codec/kernels/blend/qrt_blend_kernels.h"

namespace ns_sse2 {
namespace {

inline __m128i Div255(__m128i x) {
  return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)),
                        8);
}

// (v - z) * w / 255 truncated toward zero, for v - z in -255..255 and w in 0..255.
inline __m128i ScaledDiff(__m128i v, __m128i z, __m128i w) {
  const __m128i d = _mm_sub_epi16(v, z);
  const __m128i sign = _mm_srai_epi16(d, 15);
  const __m128i mag = _mm_sub_epi16(_mm_xor_si128(d, sign), sign);
  const __m128i q = Div255(_mm_mullo_epi16(mag, w));
  return _mm_sub_epi16(_mm_xor_si128(q, sign), sign);
}

void Row(uint8_t* t, const uint8_t* o, const uint8_t* a, int n, int zero, int step) {
  const __m128i zr = _mm_setzero_si128();
  const __m128i z = _mm_set1_epi16(static_cast<int16_t>(zero));
  const __m128i full = _mm_set1_epi16(255);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i tv =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(t + i)), zr);
    const __m128i ov =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(o + i)), zr);
    const __m128i av =
        step == 1
            ? _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i)), zr)
            : _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * i)), full);
    const __m128i r = _mm_add_epi16(
        _mm_add_epi16(ScaledDiff(tv, z, _mm_sub_epi16(full, av)), ScaledDiff(ov, z, av)), z);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(t + i), _mm_packus_epi16(r, r));
  }
  for (; i < n; ++i)
    t[i] = static_cast<uint8_t>(ns_vpp::qrtBlendSample(t[i], o[i], a[i * step], zero));
}

}  // namespace

void qrtInitBlendKernelsSse2(ns_vpp::qrtBlendKernels* k) { k->row = Row; }

}  // namespace ns_sse2
