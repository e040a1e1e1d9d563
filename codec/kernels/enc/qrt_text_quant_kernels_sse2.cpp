// SSE2 line analysis of text blocks: column extremes by byte max/min over the rows, row extremes
// by folding interleaved rows (the same max/min down a transposing butterfly).
#include <emmintrin.h>

#include "codec/kernels/enc/qrt_text_quant_kernels.h"

namespace ns_sse2 {
namespace {

int Bits16(uint32_t v) {
  v = v - ((v >> 1) & 0x5555);
  v = (v & 0x3333) + ((v >> 2) & 0x3333);
  v = (v + (v >> 4)) & 0x0f0f;
  return static_cast<int>((v + (v >> 8)) & 0x1f);
}

__m128i Threshold(int threshold) {
  const unsigned t = static_cast<unsigned>(threshold);
  return _mm_set1_epi8(static_cast<char>(t > 255 ? 255 : t));
}

// Bit i set when byte i <= t (unsigned).
int AtMost(__m128i v, __m128i t) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, t), v));
}
int Zero(__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())); }

// Row extremes of 16 rows: byte i of the result is the extreme of row i.
template <bool kMax>
__m128i FoldRows16(const __m128i* r) {
  auto op = [](__m128i a, __m128i b) { return kMax ? _mm_max_epu8(a, b) : _mm_min_epu8(a, b); };
  __m128i m[8], n[4], p[2];
  for (int i = 0; i < 8; ++i)
    m[i] = op(_mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]), _mm_unpackhi_epi8(r[2 * i], r[2 * i + 1]));
  for (int i = 0; i < 4; ++i)
    n[i] =
        op(_mm_unpacklo_epi16(m[2 * i], m[2 * i + 1]), _mm_unpackhi_epi16(m[2 * i], m[2 * i + 1]));
  for (int i = 0; i < 2; ++i)
    p[i] =
        op(_mm_unpacklo_epi32(n[2 * i], n[2 * i + 1]), _mm_unpackhi_epi32(n[2 * i], n[2 * i + 1]));
  return op(_mm_unpacklo_epi64(p[0], p[1]), _mm_unpackhi_epi64(p[0], p[1]));
}

// Row extremes of 8 rows of 8 (low halves): bytes 0..7 of the result.
template <bool kMax>
__m128i FoldRows8(const __m128i* r) {
  auto op = [](__m128i a, __m128i b) { return kMax ? _mm_max_epu8(a, b) : _mm_min_epu8(a, b); };
  auto fold = [&](__m128i x) { return op(x, _mm_srli_si128(x, 8)); };
  __m128i m[4], n[2];
  for (int i = 0; i < 4; ++i) m[i] = fold(_mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]));
  for (int i = 0; i < 2; ++i) n[i] = fold(_mm_unpacklo_epi16(m[2 * i], m[2 * i + 1]));
  return fold(_mm_unpacklo_epi32(n[0], n[1]));
}

}  // namespace

uint32_t qrtRangeMask16x16_sse2(const uint8_t* src, int stride, int threshold, int32_t counts[2],
                                uint8_t* buf) {
  __m128i r[16];
  for (int i = 0; i < 16; ++i)
    r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * stride));
  __m128i cmax = r[0], cmin = r[0];
  for (int i = 1; i < 16; ++i) {
    cmax = _mm_max_epu8(cmax, r[i]);
    cmin = _mm_min_epu8(cmin, r[i]);
  }
  const __m128i cols = _mm_subs_epu8(cmax, cmin);
  const __m128i rows = _mm_subs_epu8(FoldRows16<true>(r), FoldRows16<false>(r));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(buf), rows);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(buf + 16), cols);
  const __m128i t = Threshold(threshold);
  counts[0] = Bits16(static_cast<uint32_t>(Zero(rows)));
  counts[1] = Bits16(static_cast<uint32_t>(Zero(cols)));
  return (static_cast<uint32_t>(AtMost(cols, t)) << 16) | static_cast<uint32_t>(AtMost(rows, t));
}

uint32_t qrtRangeMask8x8_sse2(const uint8_t* src, int stride, int threshold, int32_t counts[2],
                              uint8_t* buf) {
  __m128i r[8];
  for (int i = 0; i < 8; ++i)
    r[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i * stride));
  __m128i cmax = r[0], cmin = r[0];
  for (int i = 1; i < 8; ++i) {
    cmax = _mm_max_epu8(cmax, r[i]);
    cmin = _mm_min_epu8(cmin, r[i]);
  }
  const __m128i cols = _mm_subs_epu8(cmax, cmin);
  const __m128i rows = _mm_subs_epu8(FoldRows8<true>(r), FoldRows8<false>(r));
  const __m128i both = _mm_unpacklo_epi64(rows, cols);  // rows in bytes 0..7, columns 8..15
  _mm_storeu_si128(reinterpret_cast<__m128i*>(buf), both);
  const uint32_t le = static_cast<uint32_t>(AtMost(both, Threshold(threshold)));
  const uint32_t zero = static_cast<uint32_t>(Zero(both));
  counts[0] = Bits16(zero & 0xff);
  counts[1] = Bits16(zero >> 8);
  return ((le >> 8) << 16) | (le & 0xff);
}

namespace {
// min(v, t) + (v > t) per byte, summed per 8-byte half.
__m128i ClampedSums(__m128i v, int threshold) {
  const __m128i t = Threshold(threshold);
  const __m128i m = _mm_min_epu8(v, t);
  const __m128i above = _mm_xor_si128(_mm_cmpeq_epi8(m, v), _mm_set1_epi8(-1));
  return _mm_sad_epu8(_mm_sub_epi8(m, above), _mm_setzero_si128());
}
uint32_t Halves(__m128i s) {
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s) + _mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
}
}  // namespace

uint32_t qrtSumClampedRanges16_sse2(const uint8_t* buf, int threshold) {
  const uint32_t rows =
      Halves(ClampedSums(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)), threshold));
  const uint32_t cols =
      Halves(ClampedSums(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 16)), threshold));
  return (cols << 16) | rows;
}

uint32_t qrtSumClampedRanges8_sse2(const uint8_t* buf, int threshold) {
  const __m128i s = ClampedSums(_mm_loadu_si128(reinterpret_cast<const __m128i*>(buf)), threshold);
  const uint32_t rows = static_cast<uint32_t>(_mm_cvtsi128_si32(s));
  const uint32_t cols = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
  return (cols << 16) | rows;
}

}  // namespace ns_sse2
