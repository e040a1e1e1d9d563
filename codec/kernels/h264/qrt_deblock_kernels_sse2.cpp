// SSE2 loop-filter kernels. Strengths: saturating 16-bit vector differences against 3, coded
// flags tested as positive signed bytes. Edge filters: 16 luma lines or 8 Cb + 8 Cr lines per
// register, byte arithmetic except the bS 4 luma taps.
#include <emmintrin.h>

#include <cstring>

#include "codec/kernels/h264/qrt_deblock_kernels.h"

// The edge filters and transposes are inlined whole, so a kernel keeps its lines in registers.
#define QRT_INLINE inline __attribute__((always_inline))

namespace ns_sse2 {
namespace {

// 0xff where a raster 4x4 block has coefficients.
inline __m128i CodedMask(const uint8_t* coded) {
  return _mm_cmpgt_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coded)),
                        _mm_setzero_si128());
}

// One reference id per 4x4 block in raster order from the four quadrant ids.
inline __m128i BlockRefs(const uint8_t* ref) {
  const __m128i r = _mm_cvtsi32_si128(
      static_cast<int>(ref[0] | ref[1] << 8 | ref[2] << 16 | uint32_t{ref[3]} << 24));
  const __m128i d = _mm_unpacklo_epi8(r, r);
  return _mm_unpacklo_epi32(d, d);
}

// Byte 4j + i of the result is byte 4i + j of x.
inline __m128i Transpose4x4(__m128i x) {
  const __m128i a = _mm_unpacklo_epi8(x, _mm_srli_si128(x, 8));
  return _mm_unpacklo_epi8(a, _mm_srli_si128(a, 8));
}

// Non-zero int16 per vector where x or y differ by 4 or more.
inline __m128i MotionDiffers(__m128i a, __m128i b) {
  const __m128i d = _mm_max_epi16(_mm_subs_epi16(a, b), _mm_subs_epi16(b, a));
  return _mm_cmpgt_epi16(d, _mm_set1_epi16(3));
}

// Four vectors per register of differing-motion words to one 0/0xff byte per vector.
inline __m128i PackMotion(__m128i g0, __m128i g1, __m128i g2, __m128i g3) {
  const __m128i b = _mm_packs_epi16(_mm_packs_epi32(g0, g1), _mm_packs_epi32(g2, g3));
  return _mm_xor_si128(_mm_cmpeq_epi8(b, _mm_setzero_si128()), _mm_set1_epi8(-1));
}

// 2 where coded, else 1 where motion or reference differs, else 0.
inline __m128i Combine(__m128i coded, __m128i moved) {
  return _mm_or_si128(_mm_and_si128(coded, _mm_set1_epi8(2)),
                      _mm_andnot_si128(coded, _mm_and_si128(moved, _mm_set1_epi8(1))));
}

inline __m128i LoadMv(const int16_t* mv, int row) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(mv + 8 * row));
}

inline __m128i RefsDiffer(__m128i a, __m128i b) {
  return _mm_xor_si128(_mm_cmpeq_epi8(a, b), _mm_set1_epi8(-1));
}

inline uint32_t EdgeResult(__m128i coded, __m128i refs_differ, __m128i moved) {
  const __m128i z = _mm_setzero_si128();
  const __m128i m = _mm_or_si128(refs_differ, PackMotion(moved, z, z, z));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(Combine(coded, m)));
}

}  // namespace

void qrtDeblockBsInternalCoded_sse2(const uint8_t* coded, uint8_t* bs_v, uint8_t* bs_h) {
  const __m128i nz = CodedMask(coded);
  const __m128i two = _mm_set1_epi8(2);
  const __m128i v = Transpose4x4(_mm_or_si128(nz, _mm_slli_si128(nz, 1)));
  const __m128i h = _mm_or_si128(nz, _mm_slli_si128(nz, 4));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bs_v), _mm_and_si128(v, two));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bs_h), _mm_and_si128(h, two));
}

void qrtDeblockBsInternalMotion_sse2(const uint8_t* coded, const int16_t* mv, const uint8_t* ref,
                                     uint8_t* bs_v, uint8_t* bs_h) {
  const __m128i nz = CodedMask(coded);
  const __m128i rb = BlockRefs(ref);
  __m128i m[4];
  for (int r = 0; r < 4; ++r) m[r] = LoadMv(mv, r);
  const __m128i mv_v = PackMotion(
      MotionDiffers(m[0], _mm_slli_si128(m[0], 4)), MotionDiffers(m[1], _mm_slli_si128(m[1], 4)),
      MotionDiffers(m[2], _mm_slli_si128(m[2], 4)), MotionDiffers(m[3], _mm_slli_si128(m[3], 4)));
  const __m128i mv_h = PackMotion(_mm_setzero_si128(), MotionDiffers(m[1], m[0]),
                                  MotionDiffers(m[2], m[1]), MotionDiffers(m[3], m[2]));
  const __m128i v = Combine(_mm_or_si128(nz, _mm_slli_si128(nz, 1)),
                            _mm_or_si128(mv_v, RefsDiffer(rb, _mm_slli_si128(rb, 1))));
  const __m128i h = Combine(_mm_or_si128(nz, _mm_slli_si128(nz, 4)),
                            _mm_or_si128(mv_h, RefsDiffer(rb, _mm_slli_si128(rb, 4))));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bs_v), Transpose4x4(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bs_h), h);
}

uint32_t qrtDeblockBsLeftEdge_sse2(const uint8_t* coded, const int16_t* mv, const uint8_t* ref,
                                   int distance) {
  const int16_t* mn = mv - 32 * distance;
  // Columns become rows: column 0 of this macroblock in bytes 0-3, column 3 of the left one in 12-15.
  const __m128i nz_c = Transpose4x4(CodedMask(coded));
  const __m128i nz_n = _mm_srli_si128(Transpose4x4(CodedMask(coded - 24 * distance)), 12);
  const __m128i rc = Transpose4x4(BlockRefs(ref));
  const __m128i rn = _mm_srli_si128(Transpose4x4(BlockRefs(ref - 4 * distance)), 12);
  const __m128i col0 = _mm_unpacklo_epi64(_mm_unpacklo_epi32(LoadMv(mv, 0), LoadMv(mv, 1)),
                                          _mm_unpacklo_epi32(LoadMv(mv, 2), LoadMv(mv, 3)));
  const __m128i col3 = _mm_unpackhi_epi64(_mm_unpackhi_epi32(LoadMv(mn, 0), LoadMv(mn, 1)),
                                          _mm_unpackhi_epi32(LoadMv(mn, 2), LoadMv(mn, 3)));
  return EdgeResult(_mm_or_si128(nz_c, nz_n), RefsDiffer(rc, rn), MotionDiffers(col0, col3));
}

uint32_t qrtDeblockBsTopEdge_sse2(const uint8_t* coded, const int16_t* mv, const uint8_t* ref,
                                  int distance) {
  const __m128i nz_c = CodedMask(coded);
  const __m128i nz_n = _mm_srli_si128(CodedMask(coded - 24 * distance), 12);
  const __m128i rn = _mm_srli_si128(BlockRefs(ref - 4 * distance), 12);
  return EdgeResult(_mm_or_si128(nz_c, nz_n), RefsDiffer(BlockRefs(ref), rn),
                    MotionDiffers(LoadMv(mv, 0), LoadMv(mv - 32 * distance, 3)));
}

namespace {

// Edge filters on bytes: 16 lines of one luma edge, or 8 Cb and 8 Cr lines of a chroma edge, in
// the lanes of one register. Unsigned averages round up; AvgDown corrects them where a floor is
// needed. Exact for alpha and beta up to 255 and tC0 up to 25 (the tables' range).

inline __m128i Splat(int v) { return _mm_set1_epi8(static_cast<char>(v)); }

inline __m128i AbsDiff(__m128i a, __m128i b) {
  return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
}

// 0xff where x <= limit.
inline __m128i NotAbove(__m128i x, __m128i limit) {
  return _mm_cmpeq_epi8(_mm_subs_epu8(x, limit), _mm_setzero_si128());
}

// floor((a + b) / 2).
inline __m128i AvgDown(__m128i a, __m128i b) {
  return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), Splat(1)));
}

inline __m128i Select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Thresholds as inclusive limits (alpha - 1, beta - 1); both are at least 1 when used.
struct Limits {
  __m128i alpha, beta;
  Limits(int a, int b) : alpha(Splat(a - 1)), beta(Splat(b - 1)) {}
};

// Lines whose samples pass |p0 - q0| < alpha, |p1 - p0| < beta and |q1 - q0| < beta.
inline __m128i EdgeMask(__m128i p1, __m128i p0, __m128i q0, __m128i q1, const Limits& l) {
  const __m128i m =
      _mm_and_si128(NotAbove(AbsDiff(p0, q0), l.alpha), NotAbove(AbsDiff(p1, p0), l.beta));
  return _mm_and_si128(m, NotAbove(AbsDiff(q1, q0), l.beta));
}

// p0 += Delta, q0 -= Delta with Delta = Clip3(-tc, tc, (((q0 - p0) << 2) + (p1 - q1) + 4) >> 3) and
// Clip1 on both; tc 0 leaves a line alone. Delta = floor((q0 - p0 + floor((p1 - q1) / 4) + 1) / 2),
// here as half + g - 160 with half = 128 + floor((q0 - p0) / 2) and g the rest.
inline void MoveP0Q0(__m128i p1, __m128i& p0, __m128i& q0, __m128i q1, __m128i tc) {
  const __m128i ff = _mm_set1_epi8(-1);
  const __m128i half = _mm_avg_epu8(q0, _mm_xor_si128(p0, ff));
  const __m128i e = _mm_avg_epu8(p1, _mm_xor_si128(q1, ff));  // 128 + floor((p1 - q1) / 2)
  const __m128i e4 = _mm_and_si128(_mm_srli_epi16(e, 1), Splat(0x7f));  // 64 + floor((p1 - q1) / 4)
  const __m128i odd = _mm_and_si128(_mm_xor_si128(p0, q0), Splat(1));
  const __m128i d = _mm_adds_epu8(half, _mm_avg_epu8(e4, odd));  // Delta + 160, saturated above tc
  const __m128i up = _mm_min_epu8(_mm_subs_epu8(d, Splat(160)), tc);
  const __m128i down = _mm_min_epu8(_mm_subs_epu8(Splat(160), d), tc);
  p0 = _mm_subs_epu8(_mm_adds_epu8(p0, up), down);
  q0 = _mm_subs_epu8(_mm_adds_epu8(q0, down), up);
}

// (2 x1 + x0 + y1 + 2) >> 2, the three-tap p0' (x = p, y = q) or q0' (x = q, y = p).
inline __m128i ThreeTap(__m128i x1, __m128i x0, __m128i y1) {
  return _mm_avg_epu8(x1, AvgDown(x0, y1));
}

// bS < 4 on p2 .. q2; tc0 per line, negative for lines of unfiltered segments. False when no
// line changes.
QRT_INLINE bool LumaNormal(__m128i p2, __m128i& p1, __m128i& p0, __m128i& q0, __m128i& q1,
                           __m128i q2, __m128i tc0, const Limits& l) {
  const __m128i mask =
      _mm_and_si128(EdgeMask(p1, p0, q0, q1, l), _mm_cmpgt_epi8(tc0, _mm_set1_epi8(-1)));
  if (_mm_movemask_epi8(mask) == 0) return false;
  const __m128i ap = _mm_and_si128(NotAbove(AbsDiff(p2, p0), l.beta), mask);
  const __m128i aq = _mm_and_si128(NotAbove(AbsDiff(q2, q0), l.beta), mask);
  const __m128i t = _mm_and_si128(tc0, mask);
  // p1 + Clip3(-tC0, tC0, (p2 + avg - 2 p1) >> 1) is floor((p2 + avg) / 2) clamped to p1 -+ tC0.
  const __m128i avg = _mm_avg_epu8(p0, q0);
  const __m128i tp = _mm_and_si128(t, ap), tq = _mm_and_si128(t, aq);
  const __m128i np1 =
      _mm_min_epu8(_mm_max_epu8(AvgDown(p2, avg), _mm_subs_epu8(p1, tp)), _mm_adds_epu8(p1, tp));
  const __m128i nq1 =
      _mm_min_epu8(_mm_max_epu8(AvgDown(q2, avg), _mm_subs_epu8(q1, tq)), _mm_adds_epu8(q1, tq));
  MoveP0Q0(p1, p0, q0, q1, _mm_sub_epi8(_mm_sub_epi8(t, ap), aq));  // masks are -1: tC0 + ap + aq
  p1 = np1;
  q1 = nq1;
  return true;
}

// The strong p0', p1', p2' (or q side) of eight lines in 16-bit lanes; t = x1 + x0 + y0.
inline void StrongSide8(__m128i x3, __m128i x2, __m128i t, __m128i y1, __m128i* out) {
  const __m128i two = _mm_set1_epi16(2), four = _mm_set1_epi16(4);
  out[0] = _mm_srli_epi16(
      _mm_add_epi16(_mm_add_epi16(x2, y1), _mm_add_epi16(_mm_slli_epi16(t, 1), four)), 3);
  out[1] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x2, t), two), 2);
  out[2] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_add_epi16(x3, x2), 1), x2),
                                        _mm_add_epi16(t, four)),
                          3);
}

// The strong p0', p1', p2' (x = p, y = q) or q0', q1', q2' of 16 lines.
QRT_INLINE void StrongSide(__m128i x3, __m128i x2, __m128i x1, __m128i x0, __m128i y0, __m128i y1,
                           __m128i* out) {
  const __m128i z = _mm_setzero_si128();
  __m128i lo[3], hi[3];
  const __m128i t_lo = _mm_add_epi16(
      _mm_add_epi16(_mm_unpacklo_epi8(x1, z), _mm_unpacklo_epi8(x0, z)), _mm_unpacklo_epi8(y0, z));
  const __m128i t_hi = _mm_add_epi16(
      _mm_add_epi16(_mm_unpackhi_epi8(x1, z), _mm_unpackhi_epi8(x0, z)), _mm_unpackhi_epi8(y0, z));
  StrongSide8(_mm_unpacklo_epi8(x3, z), _mm_unpacklo_epi8(x2, z), t_lo, _mm_unpacklo_epi8(y1, z),
              lo);
  StrongSide8(_mm_unpackhi_epi8(x3, z), _mm_unpackhi_epi8(x2, z), t_hi, _mm_unpackhi_epi8(y1, z),
              hi);
#pragma GCC unroll 16
  for (int i = 0; i < 3; ++i) out[i] = _mm_packus_epi16(lo[i], hi[i]);
}

// bS 4 on the eight lines p3 .. q3 (x[0] .. x[7]). False when no line changes.
QRT_INLINE bool LumaStrong(__m128i* x, int alpha, const Limits& l) {
  const __m128i p3 = x[0], p2 = x[1], p1 = x[2], p0 = x[3], q0 = x[4], q1 = x[5], q2 = x[6],
                q3 = x[7];
  const __m128i mask = EdgeMask(p1, p0, q0, q1, l);
  if (_mm_movemask_epi8(mask) == 0) return false;
  const __m128i close = _mm_and_si128(NotAbove(AbsDiff(p0, q0), Splat((alpha >> 2) + 1)), mask);
  const __m128i sp = _mm_and_si128(NotAbove(AbsDiff(p2, p0), l.beta), close);
  const __m128i sq = _mm_and_si128(NotAbove(AbsDiff(q2, q0), l.beta), close);
  const __m128i wp0 = Select(mask, ThreeTap(p1, p0, q1), p0);
  const __m128i wq0 = Select(mask, ThreeTap(q1, q0, p1), q0);
  if (_mm_movemask_epi8(_mm_or_si128(sp, sq)) == 0) {
    x[3] = wp0;
    x[4] = wq0;
    return true;
  }
  __m128i sp_out[3], sq_out[3];
  StrongSide(p3, p2, p1, p0, q0, q1, sp_out);
  StrongSide(q3, q2, q1, q0, p0, p1, sq_out);
  x[3] = Select(sp, sp_out[0], wp0);
  x[2] = Select(sp, sp_out[1], p1);
  x[1] = Select(sp, sp_out[2], p2);
  x[4] = Select(sq, sq_out[0], wq0);
  x[5] = Select(sq, sq_out[1], q1);
  x[6] = Select(sq, sq_out[2], q2);
  return true;
}

// Chroma: only p0 and q0 change.
QRT_INLINE bool ChromaNormal(__m128i p1, __m128i& p0, __m128i& q0, __m128i q1, __m128i tc0,
                             const Limits& l) {
  const __m128i mask =
      _mm_and_si128(EdgeMask(p1, p0, q0, q1, l), _mm_cmpgt_epi8(tc0, _mm_set1_epi8(-1)));
  if (_mm_movemask_epi8(mask) == 0) return false;
  MoveP0Q0(p1, p0, q0, q1, _mm_and_si128(_mm_sub_epi8(tc0, _mm_set1_epi8(-1)), mask));
  return true;
}

QRT_INLINE bool ChromaStrong(__m128i p1, __m128i& p0, __m128i& q0, __m128i q1, const Limits& l) {
  const __m128i mask = EdgeMask(p1, p0, q0, q1, l);
  if (_mm_movemask_epi8(mask) == 0) return false;
  const __m128i np0 = Select(mask, ThreeTap(p1, p0, q1), p0);
  q0 = Select(mask, ThreeTap(q1, q0, p1), q0);
  p0 = np0;
  return true;
}

// tC0 of segment i / 4 in lane i.
inline __m128i LumaTc0(const int8_t* tc0) {
  uint32_t w;
  std::memcpy(&w, tc0, 4);
  const __m128i b = _mm_cvtsi32_si128(static_cast<int>(w));
  const __m128i d = _mm_unpacklo_epi8(b, b);
  return _mm_unpacklo_epi16(d, d);
}

inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
// Eight Cb samples in lanes 0-7, eight Cr samples in lanes 8-15.
inline __m128i LoadPair(const uint8_t* cb, const uint8_t* cr) {
  return _mm_unpacklo_epi64(Load8(cb), Load8(cr));
}
inline void StorePair(uint8_t* cb, uint8_t* cr, __m128i v) {
  Store8(cb, v);
  Store8(cr, _mm_unpackhi_epi64(v, v));
}

// Samples p3 .. q3 of 16 rows (from q0 - 4) as eight 16-lane columns.
QRT_INLINE void LoadColumns(const uint8_t* p, int stride, __m128i* cols) {
  __m128i b[8], c[8], d[8];
#pragma GCC unroll 16
  for (int i = 0; i < 8; ++i)
    b[i] = _mm_unpacklo_epi8(Load8(p + 2 * i * stride), Load8(p + (2 * i + 1) * stride));
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) {
    c[2 * i] = _mm_unpacklo_epi16(b[2 * i], b[2 * i + 1]);
    c[2 * i + 1] = _mm_unpackhi_epi16(b[2 * i], b[2 * i + 1]);
  }
#pragma GCC unroll 16
  for (int h = 0; h < 2; ++h) {
    d[4 * h + 0] = _mm_unpacklo_epi32(c[4 * h], c[4 * h + 2]);
    d[4 * h + 1] = _mm_unpackhi_epi32(c[4 * h], c[4 * h + 2]);
    d[4 * h + 2] = _mm_unpacklo_epi32(c[4 * h + 1], c[4 * h + 3]);
    d[4 * h + 3] = _mm_unpackhi_epi32(c[4 * h + 1], c[4 * h + 3]);
  }
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) {
    cols[2 * i] = _mm_unpacklo_epi64(d[i], d[4 + i]);
    cols[2 * i + 1] = _mm_unpackhi_epi64(d[i], d[4 + i]);
  }
}

// Eight columns back into 16 rows of eight samples.
QRT_INLINE void StoreColumns(uint8_t* p, int stride, const __m128i* cols) {
#pragma GCC unroll 16
  for (int h = 0; h < 2; ++h) {
    __m128i e[4];
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i)
      e[i] = h ? _mm_unpackhi_epi8(cols[2 * i], cols[2 * i + 1])
               : _mm_unpacklo_epi8(cols[2 * i], cols[2 * i + 1]);
    const __m128i f0 = _mm_unpacklo_epi16(e[0], e[1]), f1 = _mm_unpackhi_epi16(e[0], e[1]);
    const __m128i f2 = _mm_unpacklo_epi16(e[2], e[3]), f3 = _mm_unpackhi_epi16(e[2], e[3]);
    const __m128i g[4] = {_mm_unpacklo_epi32(f0, f2), _mm_unpackhi_epi32(f0, f2),
                          _mm_unpacklo_epi32(f1, f3), _mm_unpackhi_epi32(f1, f3)};
#pragma GCC unroll 16
    for (int i = 0; i < 4; ++i) {
      uint8_t* row = p + (8 * h + 2 * i) * stride;
      Store8(row, g[i]);
      Store8(row + stride, _mm_unpackhi_epi64(g[i], g[i]));
    }
  }
}

// Four rows of four samples from v.
inline void Store4x4(uint8_t* p, int stride, __m128i v) {
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) {
    const uint32_t w = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    std::memcpy(p + i * stride, &w, 4);
    v = _mm_srli_si128(v, 4);
  }
}

// Columns p1 p0 q0 q1 back into 16 rows (from q0 - 2).
QRT_INLINE void StoreInnerColumns(uint8_t* p, int stride, __m128i p1, __m128i p0, __m128i q0,
                                  __m128i q1) {
  const __m128i e0 = _mm_unpacklo_epi8(p1, p0), e1 = _mm_unpackhi_epi8(p1, p0);
  const __m128i e2 = _mm_unpacklo_epi8(q0, q1), e3 = _mm_unpackhi_epi8(q0, q1);
  Store4x4(p, stride, _mm_unpacklo_epi16(e0, e2));
  Store4x4(p + 4 * stride, stride, _mm_unpackhi_epi16(e0, e2));
  Store4x4(p + 8 * stride, stride, _mm_unpacklo_epi16(e1, e3));
  Store4x4(p + 12 * stride, stride, _mm_unpackhi_epi16(e1, e3));
}

inline __m128i Load4x4(const uint8_t* p, int stride) {
  int32_t w[4];
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) std::memcpy(&w[i], p + i * stride, 4);
  return _mm_setr_epi32(w[0], w[1], w[2], w[3]);
}

// p1 p0 q0 q1 of the eight Cb and eight Cr rows around a vertical edge as four columns; lanes
// hold rows 0 2 4 6 1 3 5 7 of Cb, then the same of Cr.
QRT_INLINE void LoadChromaColumns(const uint8_t* cb, const uint8_t* cr, int stride, __m128i* cols) {
  const __m128i x[4] = {Load4x4(cb, stride), Load4x4(cb + 4 * stride, stride), Load4x4(cr, stride),
                        Load4x4(cr + 4 * stride, stride)};
  __m128i w[4];
#pragma GCC unroll 16
  for (int k = 0; k < 2; ++k) {
    const __m128i y0 = _mm_unpacklo_epi8(x[2 * k], x[2 * k + 1]),
                  y1 = _mm_unpackhi_epi8(x[2 * k], x[2 * k + 1]);
    const __m128i z0 = _mm_unpacklo_epi8(y0, y1), z1 = _mm_unpackhi_epi8(y0, y1);
    w[2 * k] = _mm_unpacklo_epi32(z0, z1);
    w[2 * k + 1] = _mm_unpackhi_epi32(z0, z1);
  }
  cols[0] = _mm_unpacklo_epi64(w[0], w[2]);
  cols[1] = _mm_unpackhi_epi64(w[0], w[2]);
  cols[2] = _mm_unpacklo_epi64(w[1], w[3]);
  cols[3] = _mm_unpackhi_epi64(w[1], w[3]);
}

// New p0 q0 pairs back into the rows of one plane; pairs lanes as LoadChromaColumns gives them.
inline void StoreChromaPairs(uint8_t* p, int stride, __m128i pairs) {
  alignas(16) uint16_t w[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(w), pairs);
#pragma GCC unroll 16
  for (int i = 0; i < 4; ++i) {
    std::memcpy(p + 2 * i * stride, &w[i], 2);
    std::memcpy(p + (2 * i + 1) * stride, &w[4 + i], 2);
  }
}

inline void StoreChromaColumns(uint8_t* cb, uint8_t* cr, int stride, __m128i p0, __m128i q0) {
  StoreChromaPairs(cb, stride, _mm_unpacklo_epi8(p0, q0));
  StoreChromaPairs(cr, stride, _mm_unpackhi_epi8(p0, q0));
}

}  // namespace

void qrtDeblockLumaVerticalStrong_sse2(uint8_t* q0, int stride, int alpha, int beta) {
  if (alpha <= 0 || beta <= 0) return;
  __m128i x[8];
  LoadColumns(q0 - 4, stride, x);
  if (LumaStrong(x, alpha, Limits(alpha, beta))) StoreColumns(q0 - 4, stride, x);
}

void qrtDeblockLumaHorizontalStrong_sse2(uint8_t* q0, int stride, int alpha, int beta) {
  if (alpha <= 0 || beta <= 0) return;
  __m128i x[8];
#pragma GCC unroll 16
  for (int i = 0; i < 8; ++i) x[i] = Load(q0 + (i - 4) * stride);
  if (!LumaStrong(x, alpha, Limits(alpha, beta))) return;
#pragma GCC unroll 16
  for (int i = 1; i < 7; ++i) Store(q0 + (i - 4) * stride, x[i]);
}

void qrtDeblockLumaVertical_sse2(uint8_t* q0, int stride, int alpha, int beta, const int8_t* tc0) {
  if (alpha <= 0 || beta <= 0) return;
  __m128i x[8];
  LoadColumns(q0 - 4, stride, x);
  if (LumaNormal(x[1], x[2], x[3], x[4], x[5], x[6], LumaTc0(tc0), Limits(alpha, beta)))
    StoreInnerColumns(q0 - 2, stride, x[2], x[3], x[4], x[5]);
}

void qrtDeblockLumaHorizontal_sse2(uint8_t* q0, int stride, int alpha, int beta,
                                   const int8_t* tc0) {
  if (alpha <= 0 || beta <= 0) return;
  __m128i p1 = Load(q0 - 2 * stride), p0 = Load(q0 - stride), q = Load(q0), q1 = Load(q0 + stride);
  if (!LumaNormal(Load(q0 - 3 * stride), p1, p0, q, q1, Load(q0 + 2 * stride), LumaTc0(tc0),
                  Limits(alpha, beta)))
    return;
  Store(q0 - 2 * stride, p1);
  Store(q0 - stride, p0);
  Store(q0, q);
  Store(q0 + stride, q1);
}

void qrtDeblockChromaVerticalStrong_sse2(uint8_t* cb, uint8_t* cr, int stride, int alpha,
                                         int beta) {
  if (alpha <= 0 || beta <= 0) return;
  __m128i c[4];
  LoadChromaColumns(cb - 2, cr - 2, stride, c);
  if (ChromaStrong(c[0], c[1], c[2], c[3], Limits(alpha, beta)))
    StoreChromaColumns(cb - 1, cr - 1, stride, c[1], c[2]);
}

void qrtDeblockChromaHorizontalStrong_sse2(uint8_t* cb, uint8_t* cr, int stride, int alpha,
                                           int beta) {
  if (alpha <= 0 || beta <= 0) return;
  __m128i p0 = LoadPair(cb - stride, cr - stride), q0 = LoadPair(cb, cr);
  if (!ChromaStrong(LoadPair(cb - 2 * stride, cr - 2 * stride), p0, q0,
                    LoadPair(cb + stride, cr + stride), Limits(alpha, beta)))
    return;
  StorePair(cb - stride, cr - stride, p0);
  StorePair(cb, cr, q0);
}

void qrtDeblockChromaVertical_sse2(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta,
                                   const int8_t* tc0) {
  if (alpha <= 0 || beta <= 0) return;
  uint32_t w;
  std::memcpy(&w, tc0, 4);
  // Lane order of LoadChromaColumns: segments 0 1 2 3 0 1 2 3 in each plane.
  const __m128i t = _mm_shuffle_epi32(_mm_cvtsi32_si128(static_cast<int>(w)), 0);
  __m128i c[4];
  LoadChromaColumns(cb - 2, cr - 2, stride, c);
  if (ChromaNormal(c[0], c[1], c[2], c[3], t, Limits(alpha, beta)))
    StoreChromaColumns(cb - 1, cr - 1, stride, c[1], c[2]);
}

void qrtDeblockChromaHorizontal_sse2(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta,
                                     const int8_t* tc0) {
  if (alpha <= 0 || beta <= 0) return;
  uint32_t w;
  std::memcpy(&w, tc0, 4);
  const __m128i b = _mm_cvtsi32_si128(static_cast<int>(w));
  const __m128i d = _mm_unpacklo_epi8(b, b);
  __m128i p0 = LoadPair(cb - stride, cr - stride), q0 = LoadPair(cb, cr);
  if (!ChromaNormal(LoadPair(cb - 2 * stride, cr - 2 * stride), p0, q0,
                    LoadPair(cb + stride, cr + stride), _mm_unpacklo_epi64(d, d),
                    Limits(alpha, beta)))
    return;
  StorePair(cb - stride, cr - stride, p0);
  StorePair(cb, cr, q0);
}

}  // namespace ns_sse2

#undef QRT_INLINE
