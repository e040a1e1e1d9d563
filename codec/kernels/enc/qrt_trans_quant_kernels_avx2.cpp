// AVX2 forward transform and quantisation: an 8x8 residual as rows r and r + 4 side by side in
// one register (a 16x16 one as strips of four rows), one 4x4 block per register for the
// quantisers, whose result is the OR of the level magnitudes, as in the plain form.
#include <immintrin.h>

#include "codec/kernels/enc/qrt_trans_quant_kernels.h"

namespace ns_avx2 {

namespace {

inline __m256i QuantBlock(int16_t* coef, __m256i mf, __m256i off) {
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef));
  const __m256i level = _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_abs_epi16(c), off), mf);
  // The sign of c, where a zero coefficient keeps its (rounding) level as the plain form does.
  const __m256i sign = _mm256_srai_epi16(c, 15);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef),
                      _mm256_sub_epi16(_mm256_xor_si256(level, sign), sign));
  return level;
}

inline int OrWords(__m256i v) {
  __m128i x = _mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  x = _mm_or_si128(x, _mm_srli_si128(x, 8));
  x = _mm_or_si128(x, _mm_srli_si128(x, 4));
  x = _mm_or_si128(x, _mm_srli_si128(x, 2));
  return _mm_cvtsi128_si32(x) & 0xffff;
}

// Rows r and r + 4 of an 8-wide block, widened to 16 bits, in the low and high lanes.
inline __m256i Rows(const uint8_t* p, int stride, int r) {
  const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + r * stride));
  const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + (r + 4) * stride));
  return _mm256_cvtepu8_epi16(_mm_unpacklo_epi64(a, b));
}

// The core transform's 1-D pass lane by lane over x0..x3.
inline void Pass(__m256i& x0, __m256i& x1, __m256i& x2, __m256i& x3) {
  const __m256i s03 = _mm256_add_epi16(x0, x3), d03 = _mm256_sub_epi16(x0, x3);
  const __m256i s12 = _mm256_add_epi16(x1, x2), d12 = _mm256_sub_epi16(x1, x2);
  x0 = _mm256_add_epi16(s03, s12);
  x1 = _mm256_add_epi16(_mm256_add_epi16(d03, d03), d12);
  x2 = _mm256_sub_epi16(s03, s12);
  x3 = _mm256_sub_epi16(d03, _mm256_add_epi16(d12, d12));
}

// The transform of four 4x4 residual blocks, x[r] holding row r of blocks 0 and 1 (words 0-3
// and 4-7) and of blocks 2 and 3 (high lane): c[k] gets coefficient column k (word i = row i)
// of each block where x held its rows.
inline void TransformRows(__m256i x[4], __m256i c[4]) {
  Pass(x[0], x[1], x[2], x[3]);  // vertical: x_i holds output row i of every column
  // Transpose each 4x4 group: L01 = columns 0 | 1 of the left block (word i = row i), and so on.
  const __m256i ab_l = _mm256_unpacklo_epi16(x[0], x[1]), ab_r = _mm256_unpackhi_epi16(x[0], x[1]);
  const __m256i cd_l = _mm256_unpacklo_epi16(x[2], x[3]), cd_r = _mm256_unpackhi_epi16(x[2], x[3]);
  const __m256i l01 = _mm256_unpacklo_epi32(ab_l, cd_l), l23 = _mm256_unpackhi_epi32(ab_l, cd_l);
  const __m256i r01 = _mm256_unpacklo_epi32(ab_r, cd_r), r23 = _mm256_unpackhi_epi32(ab_r, cd_r);
  // Column j of the left block beside column j of the right block.
  c[0] = _mm256_unpacklo_epi64(l01, r01);
  c[1] = _mm256_unpackhi_epi64(l01, r01);
  c[2] = _mm256_unpacklo_epi64(l23, r23);
  c[3] = _mm256_unpackhi_epi64(l23, r23);
  Pass(c[0], c[1], c[2], c[3]);  // horizontal
}

// An 8x8 residual: rows r and r + 4 side by side, so the bottom blocks are in the high lane.
inline void Transform8x8(const uint8_t* src, int ss, const uint8_t* pred, int ps, __m256i c[4]) {
  __m256i x[4];
#pragma GCC unroll 4
  for (int r = 0; r < 4; ++r) x[r] = _mm256_sub_epi16(Rows(src, ss, r), Rows(pred, ps, r));
  TransformRows(x, c);
}

// A 16x4 strip of residual: the left 8 columns in the low lane, the right 8 in the high lane.
inline void Transform16x4(const uint8_t* src, int ss, const uint8_t* pred, int ps, __m256i c[4]) {
  __m256i x[4];
#pragma GCC unroll 4
  for (int r = 0; r < 4; ++r) {
    const __m256i a =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r * ss)));
    const __m256i b =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pred + r * ps)));
    x[r] = _mm256_sub_epi16(a, b);
  }
  TransformRows(x, c);
}

// Positions 4k .. 4k + 3 of a 16-entry row in every 64-bit group (the layout of c[k]).
inline __m256i RowColumn(const uint16_t* row, int k) {
  int64_t v;
  __builtin_memcpy(&v, row + 4 * k, sizeof v);
  return _mm256_set1_epi64x(v);
}

// The OR of the levels of transformed columns c[k] quantised with multiplier and offset
// columns mf[k], off[k] (RowColumn).
inline __m256i LevelsOr(const __m256i c[4], const __m256i mf[4], const __m256i off[4]) {
  __m256i any = _mm256_setzero_si256();
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k)
    any = _mm256_or_si256(
        any, _mm256_mulhi_epu16(_mm256_add_epi16(_mm256_abs_epi16(c[k]), off[k]), mf[k]));
  return any;
}

}  // namespace

void qrtForward8x8_avx2(int16_t* coef, const uint8_t* src, int ss, const uint8_t* pred, int ps) {
  __m256i c[4];
  Transform8x8(src, ss, pred, ps, c);
  const __m256i c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
  // Column-major storage per block: columns 0-3 of the left block, then of the right block.
  const __m256i l_lo = _mm256_unpacklo_epi64(c0, c1), l_hi = _mm256_unpacklo_epi64(c2, c3);
  const __m256i r_lo = _mm256_unpackhi_epi64(c0, c1), r_hi = _mm256_unpackhi_epi64(c2, c3);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef),
                      _mm256_permute2x128_si256(l_lo, l_hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 16),
                      _mm256_permute2x128_si256(r_lo, r_hi, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 32),
                      _mm256_permute2x128_si256(l_lo, l_hi, 0x31));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 48),
                      _mm256_permute2x128_si256(r_lo, r_hi, 0x31));
  _mm256_zeroupper();
}

int qrtForwardQuantOr16x16_avx2(const uint8_t* src, int ss, const uint8_t* pred, int ps,
                                const uint16_t* mf, const uint16_t* offset) {
  __m256i m[4], o[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    m[k] = RowColumn(mf, k);
    o[k] = RowColumn(offset, k);
  }
  __m256i any = _mm256_setzero_si256();
  for (int y = 0; y < 16; y += 4) {
    __m256i c[4];
    Transform16x4(src + y * ss, ss, pred + y * ps, ps, c);
    any = _mm256_or_si256(any, LevelsOr(c, m, o));
  }
  const int r = OrWords(any);
  _mm256_zeroupper();
  return r;
}

int qrtForwardQuantOrAc8x8_avx2(const uint8_t* src, int ss, const uint8_t* pred, int ps,
                                const uint16_t* mf, const uint16_t* offset, int16_t* dc) {
  __m256i c[4], m[4], o[4];
#pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    m[k] = RowColumn(mf, k);
    o[k] = RowColumn(offset, k);
  }
  Transform8x8(src, ss, pred, ps, c);
  // The DCs are words 0 and 4 of each lane of column 0.
  const __m128i top = _mm256_castsi256_si128(c[0]), bottom = _mm256_extracti128_si256(c[0], 1);
  dc[0] = static_cast<int16_t>(_mm_extract_epi16(top, 0));
  dc[1] = static_cast<int16_t>(_mm_extract_epi16(top, 4));
  dc[2] = static_cast<int16_t>(_mm_extract_epi16(bottom, 0));
  dc[3] = static_cast<int16_t>(_mm_extract_epi16(bottom, 4));
  c[0] = _mm256_blend_epi16(c[0], _mm256_setzero_si256(), 0x11);
  const int r = OrWords(LevelsOr(c, m, o));
  _mm256_zeroupper();
  return r;
}

int qrtQuant4x4_avx2(int16_t* coef, const uint16_t* mf, const uint16_t* offset) {
  const int r = OrWords(QuantBlock(coef, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mf)),
                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offset))));
  _mm256_zeroupper();
  return r;
}

int qrtQuant4x4x4_avx2(int16_t* coef, int* out, const uint16_t* mf, const uint16_t* offset) {
  const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mf));
  const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offset));
  int any = 0;
  for (int b = 0; b < 4; ++b) any |= out[b] = OrWords(QuantBlock(coef + 16 * b, m, o));
  _mm256_zeroupper();
  return any;
}

}  // namespace ns_avx2
