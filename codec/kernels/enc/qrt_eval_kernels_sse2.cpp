// SSE2 evaluation measure: per macroblock the sums and strengths by SAD against zero and the
// broadcast mean, the squared differences by multiply-add of the widened absolute differences.
#include <emmintrin.h>

#include "codec/kernels/enc/qrt_eval_kernels.h"

namespace ns_sse2 {
namespace {

// Adds the two 64-bit sums that _mm_sad_epu8 leaves, one per 8 bytes. Reading the low 32 bits of
// each is enough: 16 rows give at most 16 * 8 * 255 = 32640 per half.
inline int Halves(__m128i s) {
  return _mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8));
}

}  // namespace

uint32_t qrtEvaluateMeasure_sse2(const uint8_t* a, const uint8_t* b, int stride, int w, int h,
                                 uint64_t* sse) {
  const __m128i zero = _mm_setzero_si128();
  uint64_t d = 0;
  uint32_t count = 0;
  for (int my = 0; my < h; ++my)
    for (int mx = 0; mx < w; ++mx) {
      const uint8_t* p = a + my * 16 * stride + mx * 16;
      const uint8_t* q = b + my * 16 * stride + mx * 16;
      __m128i s1 = zero, s2 = zero, sq = zero;
      for (int y = 0; y < 16; ++y) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + y * stride));
        const __m128i z = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + y * stride));
        s1 = _mm_add_epi64(s1, _mm_sad_epu8(x, zero));
        s2 = _mm_add_epi64(s2, _mm_sad_epu8(z, zero));
        // Unsigned saturation turns the negative direction into 0, so the OR yields the absolute
        // difference: 40 and 43 give 0 and 3, hence 3. It fits a byte, and squaring makes the lost
        // sign irrelevant.
        const __m128i diff = _mm_or_si128(_mm_subs_epu8(x, z), _mm_subs_epu8(z, x));
        const __m128i lo = _mm_unpacklo_epi8(diff, zero), hi = _mm_unpackhi_epi8(diff, zero);
        // At most 16 x 2 x 65025 per lane over the block: 32 bits hold it.
        sq = _mm_add_epi32(sq, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
      }
      // The rounded mean is at most 255. The cast to char may make it negative, but the bit
      // pattern stays, and the SAD below reads bytes as unsigned.
      const __m128i m1 = _mm_set1_epi8(static_cast<char>((Halves(s1) + 128) >> 8));
      const __m128i m2 = _mm_set1_epi8(static_cast<char>((Halves(s2) + 128) >> 8));
      __m128i t1 = zero, t2 = zero;
      for (int y = 0; y < 16; ++y) {
        t1 = _mm_add_epi64(
            t1,
            _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + y * stride)), m1));
        t2 = _mm_add_epi64(
            t2,
            _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + y * stride)), m2));
      }
      const int a1 = Halves(t1), a2 = Halves(t2);
      // Folds the four 32-bit lanes into the lowest one: first the upper pair onto the lower, then
      // lane 1 onto lane 0. The block total is at most 256 * 65025 = 16646400, so it still fits
      // before it joins the 64-bit sum.
      sq = _mm_add_epi32(sq, _mm_srli_si128(sq, 8));
      sq = _mm_add_epi32(sq, _mm_srli_si128(sq, 4));
      d += static_cast<uint32_t>(_mm_cvtsi128_si32(sq));
      // Must stay the same integer test as in the plain form, since both have to return equal
      // counts.
      const int r = 256 * (a1 + 1);
      count += 205 * (a2 + 1) < r && r < 320 * (a2 + 1);
    }
  *sse = d;
  return count;
}

}  // namespace ns_sse2
