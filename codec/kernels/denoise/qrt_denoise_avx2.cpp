// AVX2 denoise kernels: groups of sixteen in 256-bit registers, then one group of eight in 128-bit
// ones when eight or more samples remain; row tails go to the plain blur.
#include <immintrin.h>

#include "codec/kernels/denoise/qrt_denoise_kernels.h"
#include "codec/kernels/denoise/qrt_denoise_lanes.h"

namespace ns_avx2 {

namespace {

inline __m256i Load16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

inline void Store16(uint8_t* dst, __m256i v) {
  // The halves are packed low first because the 256-bit pack works within each half and would
  // leave the samples out of order. Both filters give lanes of at most 255, so the saturation
  // alters nothing.
  const __m128i packed =
      _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), packed);
}

__m256i Luma16(const uint8_t* p, ptrdiff_t s) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i c = Load16(p);
  const __m256i k32 = _mm256_set1_epi16(32);
  __m256i weights = zero, sum = zero;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      if (dx == 0 && dy == 0) continue;
      const __m256i n = Load16(p + dy * s + dx);
      // One of the two saturating differences is 0, so the OR yields |n - c| without signed lanes.
      const __m256i d = _mm256_or_si256(_mm256_subs_epu16(n, c), _mm256_subs_epu16(c, n));
      // Saturation gives 0 from a difference of 32 on, which replaces the plain code's skip; a
      // wrapping subtraction would square to a false weight. A difference of 16 gives 16 * 16 >> 5
      // = 8.
      const __m256i t = _mm256_subs_epu16(k32, d);
      const __m256i g = _mm256_srli_epi16(_mm256_mullo_epi16(t, t), 5);
      weights = _mm256_add_epi16(weights, g);
      sum = _mm256_add_epi16(sum, _mm256_mullo_epi16(n, g));
    }
  // Eight neighbours weigh at most 32 each, so the centre's share cannot go below 0. The shares
  // add up to 256, which bounds the final sum by 256 * 255 = 65280; that can pass 32767, so the
  // shift below must be a logical one.
  const __m256i centre = _mm256_mullo_epi16(_mm256_sub_epi16(_mm256_set1_epi16(256), weights), c);
  return _mm256_srli_epi16(_mm256_add_epi16(sum, centre), 8);
}

__m256i Chroma16(const uint8_t* p, ptrdiff_t s) {
  const auto at = [&](int dy, int dx) { return Load16(p + dy * s + dx); };
  __m256i total = _mm256_setzero_si256();
  for (int dx = -2; dx <= 2; ++dx) {
    const __m256i outer = _mm256_add_epi16(at(-2, dx), at(2, dx));
    const __m256i inner = _mm256_add_epi16(at(-1, dx), at(1, dx));
    const __m256i mid = at(0, dx);
    __m256i col;
    if (dx == 0) {
      col = _mm256_add_epi16(_mm256_slli_epi16(outer, 1), _mm256_slli_epi16(inner, 2));
      col = _mm256_add_epi16(
          col, _mm256_add_epi16(_mm256_slli_epi16(mid, 4), _mm256_slli_epi16(mid, 2)));
    } else if (dx == -1 || dx == 1) {
      col = _mm256_add_epi16(
          outer, _mm256_add_epi16(_mm256_slli_epi16(inner, 1), _mm256_slli_epi16(mid, 2)));
    } else {
      col = _mm256_add_epi16(_mm256_add_epi16(outer, inner), _mm256_slli_epi16(mid, 1));
    }
    total = _mm256_add_epi16(total, col);
  }
  return _mm256_srli_epi16(total, 6);
}

}  // namespace

void qrtDenoiseLumaBlock8_avx2(const uint8_t* src, uint8_t* dst, ptrdiff_t s) {
  DenoiseStore8(dst, DenoiseLuma8(src, s));
}

void qrtDenoiseChromaBlock8_avx2(const uint8_t* src, uint8_t* dst, ptrdiff_t s) {
  DenoiseStore8(dst, DenoiseChroma8(src, s));
}

// A group reads one column to either side, so dst must not be the source row: the next group still
// needs the unfiltered sample on its left.
void qrtDenoiseLumaRun16_avx2(const uint8_t* src, uint8_t* dst, ptrdiff_t s, int count) {
  for (int g = 0; g < count; ++g) Store16(dst + 16 * g, Luma16(src + 16 * g, s));
}

void qrtDenoiseChromaRun16_avx2(const uint8_t* src, uint8_t* dst, ptrdiff_t s, int count) {
  for (int g = 0; g < count; ++g) Store16(dst + 16 * g, Chroma16(src + 16 * g, s));
}

void qrtDenoiseLumaRow_avx2(const uint8_t* src, uint8_t* dst, ptrdiff_t s, int w) {
  dst[0] = src[0];
  const int wide = (w - 2) / 16;
  qrtDenoiseLumaRun16_avx2(src + 1, dst + 1, s, wide);
  // Fewer than 16 interior samples remain, so one group of eight is enough. Width 27 has 25:
  // sixteen from column 1, eight from 17, then column 25 for the blur.
  if ((w - 2) - 16 * wide >= 8)
    qrtDenoiseLumaBlock8_avx2(src + 1 + 16 * wide, dst + 1 + 16 * wide, s);
  // Counted in eights over the whole interior, this lands just past the last group whether or not
  // the eight-wide one ran.
  const int first = 8 * ((w - 2) / 8) + 1;
  ns_vpp::qrtDenoiseBinomial_c(src + first, dst + first, s, w - 1 - first);
  dst[w - 1] = src[w - 1];
}

void qrtDenoiseChromaRow_avx2(const uint8_t* src, uint8_t* dst, ptrdiff_t s, int w) {
  dst[0] = src[0], dst[1] = src[1];
  const int wide = (w - 4) / 16;
  qrtDenoiseChromaRun16_avx2(src + 2, dst + 2, s, wide);
  // Width 13 has 9 interior samples: eight from column 2, then column 10 for the blur. Width 36
  // has 32, which two wide groups cover, so this step is skipped and the blur gets a count of 0.
  if ((w - 4) - 16 * wide >= 8)
    qrtDenoiseChromaBlock8_avx2(src + 2 + 16 * wide, dst + 2 + 16 * wide, s);
  const int first = 8 * ((w - 4) / 8) + 2;
  ns_vpp::qrtDenoiseBinomial_c(src + first, dst + first, s, w - 2 - first);
  dst[w - 2] = src[w - 2], dst[w - 1] = src[w - 1];
}

}  // namespace ns_avx2
