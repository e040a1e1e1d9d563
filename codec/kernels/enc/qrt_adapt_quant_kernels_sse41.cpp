// SSE4.1 classification, eight macroblocks per step: each threshold is compared with eight
// variances at once (v >= t as max(v, t) == v); a remainder below eight runs in plain code.
#include <smmintrin.h>

#include "codec/kernels/enc/qrt_adapt_quant_kernels.h"

namespace ns_sse41 {

namespace {

// Per lane: the number of the six thresholds that v reaches.
inline __m128i Reached(__m128i v, const uint16_t* t) {
  __m128i n = _mm_setzero_si128();
  for (int j = 0; j < 6; ++j) {
    const __m128i tj = _mm_set1_epi16(static_cast<int16_t>(t[j]));
    n = _mm_sub_epi16(n, _mm_cmpeq_epi16(_mm_max_epu16(v, tj), v));
  }
  return n;
}

inline void StoreOffsets(__m128i off, int8_t* o, __m128i* acc) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_packs_epi16(off, off));
  *acc = _mm_add_epi32(*acc, _mm_madd_epi16(off, _mm_set1_epi16(1)));
}

inline int32_t Sum4(__m128i x) {
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(x);
}

int32_t ClassifyIntra(const uint16_t* v, int8_t* o, const uint16_t* t, int count) {
  __m128i acc = _mm_setzero_si128();
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
    StoreOffsets(_mm_sub_epi16(Reached(x, t), _mm_set1_epi16(3)), o + i, &acc);
  }
  return Sum4(acc) + ns_avc::qrtAqClassifyIntra_c(v + i, o + i, t, count - i);
}

int32_t ClassifyInter(const uint16_t* c, const uint16_t* d, int8_t* o, const uint16_t* tc,
                      const uint16_t* td, int count) {
  __m128i acc = _mm_setzero_si128();
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i xc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i));
    const __m128i xd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
    const __m128i n = _mm_add_epi16(Reached(xc, tc), Reached(xd, td));
    StoreOffsets(_mm_sub_epi16(n, _mm_set1_epi16(6)), o + i, &acc);
  }
  return Sum4(acc) + ns_avc::qrtAqClassifyInter_c(c + i, d + i, o + i, tc, td, count - i);
}

}  // namespace

void qrtInitAdaptQuantSse41(ns_avc::qrtAdaptQuantKernels* k) {
  k->ClassifyIntra = ClassifyIntra;
  k->ClassifyInter = ClassifyInter;
}

}  // namespace ns_sse41
