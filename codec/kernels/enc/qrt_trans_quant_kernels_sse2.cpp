// SSE2 forward transform, quantisation and coefficient cost; unaligned loads and stores.
#include <emmintrin.h>

#include <cstring>

#include "codec/kernels/enc/qrt_trans_quant_kernels.h"

namespace ns_sse2 {

namespace {

inline __m128i Load4(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// Rows of differences: r0 = row 0 | row 1, r1 = row 2 | row 3 (16-bit lanes).
inline void Diffs(const uint8_t* s, int ss, const uint8_t* p, int ps, __m128i* r0, __m128i* r1) {
  const __m128i z = _mm_setzero_si128();
  const __m128i s01 = _mm_unpacklo_epi8(_mm_unpacklo_epi32(Load4(s), Load4(s + ss)), z);
  const __m128i s23 =
      _mm_unpacklo_epi8(_mm_unpacklo_epi32(Load4(s + 2 * ss), Load4(s + 3 * ss)), z);
  const __m128i p01 = _mm_unpacklo_epi8(_mm_unpacklo_epi32(Load4(p), Load4(p + ps)), z);
  const __m128i p23 =
      _mm_unpacklo_epi8(_mm_unpacklo_epi32(Load4(p + 2 * ps), Load4(p + 3 * ps)), z);
  *r0 = _mm_sub_epi16(s01, p01);
  *r1 = _mm_sub_epi16(s23, p23);
}

// One 1-D pass over four vectors x0..x3 (lane by lane): the core transform's rows.
inline void Pass(__m128i& x0, __m128i& x1, __m128i& x2, __m128i& x3) {
  const __m128i s03 = _mm_add_epi16(x0, x3), d03 = _mm_sub_epi16(x0, x3);
  const __m128i s12 = _mm_add_epi16(x1, x2), d12 = _mm_sub_epi16(x1, x2);
  x0 = _mm_add_epi16(s03, s12);
  x1 = _mm_add_epi16(_mm_add_epi16(d03, d03), d12);
  x2 = _mm_sub_epi16(s03, s12);
  x3 = _mm_sub_epi16(d03, _mm_add_epi16(d12, d12));
}

// Transposes the 4x4 words in the low halves of a..d.
inline void Transpose(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i ab = _mm_unpacklo_epi16(a, b), cd = _mm_unpacklo_epi16(c, d);
  const __m128i lo = _mm_unpacklo_epi32(ab, cd), hi = _mm_unpackhi_epi32(ab, cd);
  a = lo;
  b = _mm_srli_si128(lo, 8);
  c = hi;
  d = _mm_srli_si128(hi, 8);
}

}  // namespace

void qrtForward4x4_sse2(int16_t* coef, const uint8_t* src, int ss, const uint8_t* pred, int ps) {
  __m128i r01, r23;
  Diffs(src, ss, pred, ps, &r01, &r23);
  // Rows of d as vectors (lane j = column j). The transform is Cf x d x Cf^T, exact in 16 bits
  // in either order: columns first leaves the result's columns as vectors, which is the storage.
  __m128i a = r01, b = _mm_srli_si128(r01, 8), c = r23, d = _mm_srli_si128(r23, 8);
  Pass(a, b, c, d);       // down the columns: a..d rows 0..3 of Cf x d (lane j = column j)
  Transpose(a, b, c, d);  // a..d: its columns 0..3 (lane i = row i)
  Pass(a, b, c, d);       // along the rows: a..d columns 0..3 of the result (lane i = row i)
  _mm_storeu_si128(reinterpret_cast<__m128i*>(coef), _mm_unpacklo_epi64(a, b));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(coef + 8), _mm_unpacklo_epi64(c, d));
}

void qrtForward8x8_sse2(int16_t* coef, const uint8_t* src, int ss, const uint8_t* pred, int ps) {
  for (int b = 0; b < 4; ++b) {
    const int ox = (b & 1) * 4, oy = (b >> 1) * 4;
    qrtForward4x4_sse2(coef + 16 * b, src + oy * ss + ox, ss, pred + oy * ps + ox, ps);
  }
}

int qrtQuant4x4_sse2(int16_t* coef, const uint16_t* mf, const uint16_t* offset) {
  __m128i any = _mm_setzero_si128();
  for (int h = 0; h < 16; h += 8) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + h));
    const __m128i sign = _mm_srai_epi16(c, 15);
    const __m128i mag = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
    const __m128i sum =
        _mm_add_epi16(mag, _mm_loadu_si128(reinterpret_cast<const __m128i*>(offset + h)));
    const __m128i level =
        _mm_mulhi_epu16(sum, _mm_loadu_si128(reinterpret_cast<const __m128i*>(mf + h)));
    any = _mm_or_si128(any, level);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(coef + h),
                     _mm_sub_epi16(_mm_xor_si128(level, sign), sign));
  }
  any = _mm_or_si128(any, _mm_srli_si128(any, 8));
  any = _mm_or_si128(any, _mm_srli_si128(any, 4));
  any = _mm_or_si128(any, _mm_srli_si128(any, 2));
  return _mm_cvtsi128_si32(any) & 0xffff;
}

int qrtQuant4x4x4_sse2(int16_t* coef, int* out, const uint16_t* mf, const uint16_t* offset) {
  int any = 0;
  for (int b = 0; b < 4; ++b) any |= out[b] = qrtQuant4x4_sse2(coef + 16 * b, mf, offset);
  return any;
}

int qrtForwardQuantOr16x16_sse2(const uint8_t* src, int ss, const uint8_t* pred, int ps,
                                const uint16_t* mf, const uint16_t* offset) {
  int any = 0;
  for (int q = 0; q < 4; ++q) {
    const int ox = (q & 1) * 8, oy = (q >> 1) * 8;
    alignas(16) int16_t coef[64];
    int out[4];
    qrtForward8x8_sse2(coef, src + oy * ss + ox, ss, pred + oy * ps + ox, ps);
    any |= qrtQuant4x4x4_sse2(coef, out, mf, offset);
  }
  return any;
}

int qrtForwardQuantOrAc8x8_sse2(const uint8_t* src, int ss, const uint8_t* pred, int ps,
                                const uint16_t* mf, const uint16_t* offset, int16_t* dc) {
  alignas(16) int16_t coef[64];
  int out[4];
  qrtForward8x8_sse2(coef, src, ss, pred, ps);
  for (int b = 0; b < 4; ++b) {
    dc[b] = coef[16 * b];
    coef[16 * b] = 0;
  }
  return qrtQuant4x4x4_sse2(coef, out, mf, offset);
}

namespace {

// Walks the non-zero mask: each set bit adds the cost of the zeros before it.
inline int CostFromMask(uint32_t mask) {
  static const uint8_t kRunCost[16] = {3, 2, 2, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  int sum = 0, prev = -1;
  while (mask) {
    const int i = __builtin_ctz(mask);
    sum += kRunCost[i - prev - 1];
    prev = i;
    mask &= mask - 1;
  }
  return sum & 0xff;
}

inline uint32_t NonZeroMask(const int16_t* coef) {
  const __m128i z = _mm_setzero_si128();
  const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef)), z);
  const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 8)), z);
  return ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b))) & 0xffffu;
}

// Of 15 coefficients: the second load overlaps the first by one coefficient, so nothing past the
// block is read.
inline uint32_t NonZeroMask15(const int16_t* coef) {
  const __m128i z = _mm_setzero_si128();
  const __m128i a = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef)), z);
  const __m128i b = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + 7)), z);
  const uint32_t m = ~static_cast<uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b))) & 0xffffu;
  return (m & 0xffu) | ((m >> 8) << 7);
}

// From the highest set bit of the non-zero mask downwards.
inline int RunLevelFromMask(int* levels, int* runs, int* last, const int16_t* coef, uint32_t mask) {
  levels[1] = levels[2] = 2;
  if (!mask) {
    *last = -1;
    return 0;
  }
  int i = 31 - __builtin_clz(mask);
  *last = i;
  int count = 0;
  for (;;) {
    levels[count] = coef[i];
    mask &= ~(1u << i);
    const int next = mask ? 31 - __builtin_clz(mask) : -1;
    runs[count++] = i - next - 1;  // below the lowest: the zeros down to index 0
    if (next < 0) return count;
    i = next;
  }
}

}  // namespace

int qrtRunLevel16_sse2(int* levels, int* runs, int* last, const int16_t* coef) {
  return RunLevelFromMask(levels, runs, last, coef, NonZeroMask(coef));
}

int qrtRunLevel15_sse2(int* levels, int* runs, int* last, const int16_t* coef) {
  return RunLevelFromMask(levels, runs, last, coef, NonZeroMask15(coef));
}

namespace {

inline void Butterfly4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i s01 = _mm_add_epi32(a, b), d01 = _mm_sub_epi32(a, b);
  const __m128i s23 = _mm_add_epi32(c, d), d23 = _mm_sub_epi32(c, d);
  a = _mm_add_epi32(s01, s23);  // a + b + c + d
  b = _mm_sub_epi32(s01, s23);  // a + b - c - d
  c = _mm_sub_epi32(d01, d23);  // a - b - c + d
  d = _mm_add_epi32(d01, d23);  // a - b + c - d
}

inline void Transpose32(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  const __m128i t0 = _mm_unpacklo_epi32(a, b), t1 = _mm_unpacklo_epi32(c, d);
  const __m128i t2 = _mm_unpackhi_epi32(a, b), t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t1);
  b = _mm_unpackhi_epi64(t0, t1);
  c = _mm_unpacklo_epi64(t2, t3);
  d = _mm_unpackhi_epi64(t2, t3);
}

inline __m128i Widen(const int16_t* p) {
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
}

}  // namespace

// The Hadamard in 32-bit lanes (sums reach 65280), halved, then quantised in 16 bits like
// Quant4x4 (after halving |x| + offset stays below 65536 for DCs of 8-bit residuals).
int qrtDcHadamard4x4Quant_sse2(int16_t* dc, int mf, int offset) {
  __m128i c0 = Widen(dc), c1 = Widen(dc + 4), c2 = Widen(dc + 8), c3 = Widen(dc + 12);
  Butterfly4(c0, c1, c2, c3);  // stage one: lane r = row r
  Transpose32(c0, c1, c2, c3);
  Butterfly4(c0, c1, c2, c3);   // stage two: output i, lane k = stage-one output k
  Transpose32(c0, c1, c2, c3);  // back to vector k, lane i
  const __m128i one = _mm_set1_epi32(1);
  c0 = _mm_srai_epi32(_mm_add_epi32(c0, one), 1);
  c1 = _mm_srai_epi32(_mm_add_epi32(c1, one), 1);
  c2 = _mm_srai_epi32(_mm_add_epi32(c2, one), 1);
  c3 = _mm_srai_epi32(_mm_add_epi32(c3, one), 1);
  const __m128i lo = _mm_packs_epi32(c0, c1), hi = _mm_packs_epi32(c2, c3);
  alignas(16) uint16_t mfs[16], offs[16];
  for (int i = 0; i < 16; ++i) {
    mfs[i] = static_cast<uint16_t>(mf);
    offs[i] = static_cast<uint16_t>(offset);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dc), lo);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dc + 8), hi);
  return qrtQuant4x4_sse2(dc, mfs, offs);
}

// The 2x2 transform as two multiply-adds on the duplicated DCs, quantised in 16 bits like
// Quant4x4 (sums of chroma DCs of 8-bit residuals reach 16320, so |x| + offset fits).
int qrtDcHadamard2x2Quant_sse2(int16_t* dc, int mf, int offset) {
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(dc));
  // c0 + c1, c2 + c3, c0 - c1, c2 - c3 in 32-bit lanes.
  const __m128i s =
      _mm_madd_epi16(_mm_unpacklo_epi64(v, v), _mm_setr_epi16(1, 1, 1, 1, 1, -1, 1, -1));
  const __m128i a = _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 0, 2, 0));  // s0 d0 s0 d0
  const __m128i b = _mm_shuffle_epi32(s, _MM_SHUFFLE(3, 1, 3, 1));  // s1 d1 s1 d1
  const __m128i neg = _mm_setr_epi32(0, 0, -1, -1);
  // f0 = s0 + s1, f1 = d0 + d1, f2 = s0 - s1, f3 = d0 - d1: the plain order of the four outputs.
  const __m128i f = _mm_add_epi32(a, _mm_sub_epi32(_mm_xor_si128(b, neg), neg));
  const __m128i c = _mm_packs_epi32(f, f);
  const __m128i sign = _mm_srai_epi16(c, 15);
  const __m128i mag = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
  const __m128i level =
      _mm_mulhi_epu16(_mm_add_epi16(mag, _mm_set1_epi16(static_cast<int16_t>(offset))),
                      _mm_set1_epi16(static_cast<int16_t>(mf)));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dc), _mm_sub_epi16(_mm_xor_si128(level, sign), sign));
  __m128i any = _mm_or_si128(level, _mm_srli_si128(level, 4));
  any = _mm_or_si128(any, _mm_srli_si128(any, 2));
  return _mm_cvtsi128_si32(any) & 0xffff;
}

int qrtCoeffCost16_sse2(const int16_t* coef) { return CostFromMask(NonZeroMask(coef)); }

int qrtCoeffCost15_sse2(const int16_t* coef) { return CostFromMask(NonZeroMask15(coef)); }

}  // namespace ns_sse2
