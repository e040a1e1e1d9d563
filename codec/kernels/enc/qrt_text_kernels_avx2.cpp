// AVX2 gradient statistics of 16x16 blocks: the SSE4.1 method on two 128-bit lanes, two rows per
// register. (8x8 blocks stay with the SSE4.1 form: gathering four 8-byte rows costs more than it
// saves.)
#include <immintrin.h>

#include "codec/kernels/enc/qrt_text_kernels.h"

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
    const __m128i s4 = _mm_add_epi64(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
    const __m128i c4 =
        _mm_add_epi64(_mm256_castsi256_si128(count), _mm256_extracti128_si256(count, 1));
    const __m128i s = _mm_add_epi64(s4, _mm_srli_si128(s4, 8));
    const __m128i c = _mm_add_epi64(c4, _mm_srli_si128(c4, 8));
    // Largest byte: widen to 16 bits, complement, and take the minimum position's value.
    const __m128i m8 = _mm_max_epu8(_mm256_castsi256_si128(max), _mm256_extracti128_si256(max, 1));
    const __m128i zero = _mm_setzero_si128();
    const __m128i m16 = _mm_max_epu16(_mm_unpacklo_epi8(m8, zero), _mm_unpackhi_epi8(m8, zero));
    const __m128i inv = _mm_xor_si128(m16, _mm_set1_epi16(-1));
    const int largest = 0xffff - (_mm_cvtsi128_si32(_mm_minpos_epu16(inv)) & 0xffff);
    ns_avc::qrtGradientStats r;
    r.sum = static_cast<uint16_t>(_mm_cvtsi128_si32(s));
    r.count = static_cast<uint8_t>(_mm_cvtsi128_si32(c));
    r.max = static_cast<uint8_t>(largest);
    return r;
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
