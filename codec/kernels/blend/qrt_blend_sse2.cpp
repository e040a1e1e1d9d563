// SSE2 row kernel of the blending filter, 16 samples at a time in 16-bit lanes. Both products
// have magnitudes below 2^16, so each division by 255 is the exact unsigned
// (x * 0x8081) >> 23 (the high half of the product, shifted by 7) on the magnitude, the sign put
// back afterwards.
#include <emmintrin.h>

#include "codec/kernels/blend/qrt_blend_kernels.h"

namespace ns_sse2 {
namespace {

// (v - z) * w / 255 truncated toward zero, for v - z in -255..255 and w in 0..255.
inline __m128i ScaledDiff(__m128i v, __m128i z, __m128i w, __m128i magic) {
  const __m128i d = _mm_sub_epi16(v, z);
  const __m128i sign = _mm_srai_epi16(d, 15);
  const __m128i mag = _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
  const __m128i q = _mm_srli_epi16(_mm_mulhi_epu16(_mm_mullo_epi16(mag, w), magic), 7);
  return _mm_sub_epi16(_mm_xor_si128(q, sign), sign);
}

inline __m128i Mix(__m128i tv, __m128i ov, __m128i av, __m128i z, __m128i full, __m128i magic) {
  return _mm_add_epi16(_mm_add_epi16(ScaledDiff(tv, z, _mm_sub_epi16(full, av), magic),
                                     ScaledDiff(ov, z, av, magic)),
                       z);
}

void Row(uint8_t* t, const uint8_t* o, const uint8_t* a, int n, int zero, int step) {
  const __m128i zr = _mm_setzero_si128();
  const __m128i z = _mm_set1_epi16(static_cast<int16_t>(zero));
  const __m128i full = _mm_set1_epi16(255);
  const __m128i magic = _mm_set1_epi16(static_cast<int16_t>(0x8081));
  int i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i tb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t + i));
    const __m128i ob = _mm_loadu_si128(reinterpret_cast<const __m128i*>(o + i));
    __m128i a0, a1;
    if (step == 1) {
      const __m128i ab = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      a0 = _mm_unpacklo_epi8(ab, zr), a1 = _mm_unpackhi_epi8(ab, zr);
    } else {
      a0 = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * i)), full);
      a1 = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * i + 16)), full);
    }
    const __m128i r0 =
        Mix(_mm_unpacklo_epi8(tb, zr), _mm_unpacklo_epi8(ob, zr), a0, z, full, magic);
    const __m128i r1 =
        Mix(_mm_unpackhi_epi8(tb, zr), _mm_unpackhi_epi8(ob, zr), a1, z, full, magic);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(t + i), _mm_packus_epi16(r0, r1));
  }
  for (; i < n; ++i)
    t[i] = static_cast<uint8_t>(ns_vpp::qrtBlendSample(t[i], o[i], a[i * step], zero));
}

}  // namespace

void qrtInitBlendKernelsSse2(ns_vpp::qrtBlendKernels* k) { k->row = Row; }

}  // namespace ns_sse2
