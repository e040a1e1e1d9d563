#pragma once
// Eight-sample forms of the denoise filters in unsigned 16-bit lanes, shared by the SSE2 and AVX2
// files (each compiles them with its own instruction set). Every sum stays below 65536, so the
// wrapping 16-bit adds and products are exact.

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

namespace {

inline __m128i DenoiseLoad8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// Sigma filter of the eight samples at p, as eight 16-bit results.
inline __m128i DenoiseLuma8(const uint8_t* p, ptrdiff_t s) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i c8 = DenoiseLoad8(p);
  const __m128i c = _mm_unpacklo_epi8(c8, zero);
  const __m128i k32 = _mm_set1_epi16(32);
  __m128i weights = zero, sum = zero;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const __m128i n8 = DenoiseLoad8(p + dy * s + dx);
      const __m128i d =
          _mm_unpacklo_epi8(_mm_or_si128(_mm_subs_epu8(n8, c8), _mm_subs_epu8(c8, n8)), zero);
      const __m128i t = _mm_subs_epu16(k32, d);  // 0 from a difference of 32 on
      const __m128i g = _mm_srli_epi16(_mm_mullo_epi16(t, t), 5);
      weights = _mm_add_epi16(weights, g);
      sum = _mm_add_epi16(sum, _mm_mullo_epi16(_mm_unpacklo_epi8(n8, zero), g));
    }
  const __m128i centre = _mm_mullo_epi16(_mm_sub_epi16(_mm_set1_epi16(256), weights), c);
  return _mm_srli_epi16(_mm_add_epi16(sum, centre), 8);
}

// 5 x 5 average of the eight samples at p: per column offset the rows two apart (weight 1, 1, 2),
// one apart (1, 2, 4) and the centre row (2, 4, 20), as eight 16-bit results.
inline __m128i DenoiseChroma8(const uint8_t* p, ptrdiff_t s) {
  const __m128i zero = _mm_setzero_si128();
  const auto at = [&](int dy, int dx) {
    return _mm_unpacklo_epi8(DenoiseLoad8(p + dy * s + dx), zero);
  };
  __m128i total = zero;
  for (int dx = -2; dx <= 2; ++dx) {
    const __m128i outer = _mm_add_epi16(at(-2, dx), at(2, dx));
    const __m128i inner = _mm_add_epi16(at(-1, dx), at(1, dx));
    const __m128i mid = at(0, dx);
    __m128i col;
    if (dx == 0) {  // 2 outer + 4 inner + 20 mid
      col = _mm_add_epi16(_mm_slli_epi16(outer, 1), _mm_slli_epi16(inner, 2));
      col = _mm_add_epi16(col, _mm_add_epi16(_mm_slli_epi16(mid, 4), _mm_slli_epi16(mid, 2)));
    } else if (dx == -1 || dx == 1) {  // outer + 2 inner + 4 mid
      col = _mm_add_epi16(outer, _mm_add_epi16(_mm_slli_epi16(inner, 1), _mm_slli_epi16(mid, 2)));
    } else {  // outer + inner + 2 mid
      col = _mm_add_epi16(_mm_add_epi16(outer, inner), _mm_slli_epi16(mid, 1));
    }
    total = _mm_add_epi16(total, col);
  }
  return _mm_srli_epi16(total, 6);
}

inline void DenoiseStore8(uint8_t* dst, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(v, v));
}

}  // namespace
