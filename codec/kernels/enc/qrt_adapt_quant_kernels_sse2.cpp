// SSE2 variances, four macroblocks per step in 32-bit lanes: the total is widened before it is
// added, so pairs of large variances keep their carry (every count equals plain).
#include <emmintrin.h>

#include "codec/kernels/enc/qrt_adapt_quant_kernels.h"

namespace ns_sse2 {

namespace {

// v = ((ss >> 8) - m * m) mod 65536 for four lanes of m (below 32768) and ss; stores four words
// and returns them widened.
inline __m128i FinishFour(__m128i m, const int32_t* ss, uint16_t* v) {
  const __m128i sq = _mm_madd_epi16(m, m);  // m * m + 0 * 0 per 32-bit lane
  const __m128i s = _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ss)), 8);
  const __m128i d = _mm_srai_epi32(_mm_slli_epi32(_mm_sub_epi32(s, sq), 16), 16);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_packs_epi32(d, d));
  return _mm_and_si128(d, _mm_set1_epi32(0xffff));
}

inline uint32_t Sum4(__m128i x) {
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

uint32_t VarianceCurrent(const uint16_t* sums, const int32_t* ss, uint16_t* v, int count) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sums + i));
    const __m128i m = _mm_srli_epi32(_mm_unpacklo_epi16(w, zero), 8);
    acc = _mm_add_epi32(acc, FinishFour(m, ss + i, v + i));
  }
  return Sum4(acc) + ns_avc::qrtAqVarianceCurrent_c(sums + i, ss + i, v + i, count - i);
}

uint32_t VarianceDifference(const uint16_t* sad, const int32_t* ssd, uint16_t* v, int count) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = zero;
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sad + 4 * i));
    const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sad + 4 * i + 8));
    const __m128i a = _mm_unpacklo_epi16(x0, zero), b = _mm_unpackhi_epi16(x0, zero);
    const __m128i c = _mm_unpacklo_epi16(x1, zero), d = _mm_unpackhi_epi16(x1, zero);
    const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(a, b), _mm_unpackhi_epi32(a, b));
    const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(c, d), _mm_unpackhi_epi32(c, d));
    const __m128i s = _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
    acc = _mm_add_epi32(acc, FinishFour(_mm_srli_epi32(s, 8), ssd + i, v + i));
  }
  return Sum4(acc) + ns_avc::qrtAqVarianceDifference_c(sad + 4 * i, ssd + i, v + i, count - i);
}

}  // namespace

void qrtInitAdaptQuantSse2(ns_avc::qrtAdaptQuantKernels* k) {
  k->VarianceCurrent = VarianceCurrent;
  k->VarianceDifference = VarianceDifference;
}

}  // namespace ns_sse2
