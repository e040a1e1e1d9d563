// SSE4.1 gradient statistics of 16x16 and 8x8 blocks. Differences are max - min of unsigned
// bytes; the sums and non-zero counts come from byte-wise SAD against zero, the maxima from the
// minimum-position search on complemented values.
#include <smmintrin.h>

#include "codec/kernels/enc/qrt_text_kernels.h"
#include "codec/kernels/enc/qrt_text_kernels_simd.h"

namespace ns_sse41 {

namespace {

struct Acc {
  __m128i sum = _mm_setzero_si128();
  __m128i count = _mm_setzero_si128();
  __m128i max = _mm_setzero_si128();
  void Add(__m128i a, __m128i b, __m128i keep) {
    const __m128i d = _mm_and_si128(_mm_sub_epi8(_mm_max_epu8(a, b), _mm_min_epu8(a, b)), keep);
    const __m128i zero = _mm_setzero_si128();
    sum = _mm_add_epi64(sum, _mm_sad_epu8(d, zero));
    count = _mm_add_epi64(count, _mm_sad_epu8(_mm_min_epu8(d, _mm_set1_epi8(1)), zero));
    max = _mm_max_epu8(max, d);
  }
  ns_avc::qrtGradientStats Result() const {
    return ns_avc::text_simd::GradientResult(sum, count, max);
  }
};

__m128i Load8x2(const uint8_t* a, const uint8_t* b) {
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)));
}

}  // namespace

void qrtGradientStats16x16_sse41(ns_avc::qrtGradientStats* h, ns_avc::qrtGradientStats* v,
                                 const uint8_t* block, int stride, int /*n*/) {
  Acc ah, av;
  // Byte i holds |s[i+1] - s[i]|; the 16th position has no right neighbour.
  const __m128i keep15 = _mm_srli_si128(_mm_set1_epi8(-1), 1);
  const __m128i all = _mm_set1_epi8(-1);
  __m128i prev = _mm_setzero_si128();
  for (int y = 0; y < 16; ++y) {
    const __m128i row = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + y * stride));
    ah.Add(row, _mm_srli_si128(row, 1), keep15);
    if (y > 0) av.Add(row, prev, all);
    prev = row;
  }
  *h = ah.Result();
  *v = av.Result();
}

void qrtGradientStats8x8_sse41(ns_avc::qrtGradientStats* h, ns_avc::qrtGradientStats* v,
                               const uint8_t* block, int stride, int /*n*/) {
  Acc ah, av;
  // Two rows per register; in each 8-byte half the last position has no right neighbour.
  const __m128i keep7 = _mm_set_epi8(0, -1, -1, -1, -1, -1, -1, -1, 0, -1, -1, -1, -1, -1, -1, -1);
  const __m128i all = _mm_set1_epi8(-1);
  const __m128i low = _mm_set_epi32(0, 0, -1, -1);
  for (int y = 0; y < 8; y += 2) {
    const uint8_t* r = block + y * stride;
    const __m128i rows = Load8x2(r, r + stride);
    ah.Add(rows, _mm_srli_epi64(rows, 8), keep7);
    // Vertical pairs (y, y+1) and (y+1, y+2); the last pair register has only (6, 7).
    if (y + 2 < 8)
      av.Add(rows, Load8x2(r + stride, r + 2 * stride), all);
    else
      av.Add(rows, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + stride)), low);
  }
  *h = ah.Result();
  *v = av.Result();
}

}  // namespace ns_sse41
