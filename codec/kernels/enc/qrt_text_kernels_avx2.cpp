// AVX2 gradient statistics of 16x16 blocks: the SSE4.1 method on two 128-bit lanes, two rows per
// register. (8x8 blocks stay with the SSE4.1 form: gathering four 8-byte rows costs more than it
// saves.)
#include <immintrin.h>

#include "codec/kernels/enc/qrt_text_kernels.h"
#include "codec/kernels/enc/qrt_text_kernels_simd.h"

namespace ns_avx2 {

namespace {

struct Acc {
  __m256i sum = _mm256_setzero_si256();
  __m256i count = _mm256_setzero_si256();
  __m256i max = _mm256_setzero_si256();
  void Add(__m256i a, __m256i b, __m256i keep) {
    const __m256i d =
        _mm256_and_si256(_mm256_sub_epi8(_mm256_max_epu8(a, b), _mm256_min_epu8(a, b)), keep);
    const __m256i zero = _mm256_setzero_si256();
    sum = _mm256_add_epi64(sum, _mm256_sad_epu8(d, zero));
    count = _mm256_add_epi64(count, _mm256_sad_epu8(_mm256_min_epu8(d, _mm256_set1_epi8(1)), zero));
    max = _mm256_max_epu8(max, d);
  }
  ns_avc::qrtGradientStats Result() const {
    return ns_avc::text_simd::GradientResult(
        _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1)),
        _mm_add_epi64(_mm256_castsi256_si128(count), _mm256_extracti128_si256(count, 1)),
        _mm_max_epu8(_mm256_castsi256_si128(max), _mm256_extracti128_si256(max, 1)));
  }
};

// Row a in the low lane, row b in the high lane.
__m256i Load16x2(const uint8_t* a, const uint8_t* b) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}

}  // namespace

void qrtGradientStats16x16_avx2(ns_avc::qrtGradientStats* h, ns_avc::qrtGradientStats* v,
                                const uint8_t* block, int stride, int /*n*/) {
  Acc ah, av;
  // Byte i of a lane holds |s[i+1] - s[i]|; the 16th position has no right neighbour.
  const __m256i keep15 = _mm256_srli_si256(_mm256_set1_epi8(-1), 1);
  const __m256i all = _mm256_set1_epi8(-1);
  // Vertical pairs (y, y+1) and (y+1, y+2) per register, y even; the last register has (14, 15).
  const __m256i low = _mm256_set_epi64x(0, 0, -1, -1);
  for (int y = 0; y < 16; y += 2) {
    const uint8_t* r = block + y * stride;
    const __m256i rows = Load16x2(r, r + stride);
    ah.Add(rows, _mm256_srli_si256(rows, 1), keep15);
    if (y + 2 < 16) {
      av.Add(rows, Load16x2(r + stride, r + 2 * stride), all);
    } else {
      const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + stride));
      av.Add(rows, _mm256_zextsi128_si256(last), low);
    }
  }
  *h = ah.Result();
  *v = av.Result();
}

}  // namespace ns_avx2
