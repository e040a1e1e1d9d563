// SSE2 loop-filter kernels. Strengths: saturating 16-bit vector differences against 3, coded
// flags tested as positive signed bytes. Edge filters run 16 luma lines or 2 x 8 chroma lines at
// once through the 8-line edge filters.
#include <emmintrin.h>

#include "h264/qrt_deblock_kernels.h"
#include "h264/qrt_h264_kernels.h"

namespace ns_sse2 {
namespace {

constexpr uint8_t kStrong[4] = {4, 4, 4, 4};

struct NormalEdge {
  uint8_t bs[4], tc0[4];
  explicit NormalEdge(const int8_t* t) {
    for (int k = 0; k < 4; ++k) {
      bs[k] = t[k] >= 0 ? 1 : 0;
      tc0[k] = static_cast<uint8_t>(t[k] >= 0 ? t[k] : 0);
    }
  }
};

// 0xff where a raster 4x4 block has coefficients.
inline __m128i CodedMask(const uint8_t* coded) {
  return _mm_cmpgt_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coded)), _mm_setzero_si128());
}

// One reference id per 4x4 block in raster order from the four quadrant ids.
inline __m128i BlockRefs(const uint8_t* ref) {
  const __m128i r = _mm_cvtsi32_si128(static_cast<int>(ref[0] | ref[1] << 8 | ref[2] << 16 | uint32_t{ref[3]} << 24));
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
  return _mm_or_si128(_mm_and_si128(coded, _mm_set1_epi8(2)), _mm_andnot_si128(coded, _mm_and_si128(moved, _mm_set1_epi8(1))));
}

inline __m128i LoadMv(const int16_t* mv, int row) { return _mm_load_si128(reinterpret_cast<const __m128i*>(mv + 8 * row)); }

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

void qrtDeblockBsInternalMotion_sse2(const uint8_t* coded, const int16_t* mv, const uint8_t* ref, uint8_t* bs_v,
                                     uint8_t* bs_h) {
  const __m128i nz = CodedMask(coded);
  const __m128i rb = BlockRefs(ref);
  __m128i m[4];
  for (int r = 0; r < 4; ++r) m[r] = LoadMv(mv, r);
  const __m128i mv_v = PackMotion(MotionDiffers(m[0], _mm_slli_si128(m[0], 4)), MotionDiffers(m[1], _mm_slli_si128(m[1], 4)),
                                  MotionDiffers(m[2], _mm_slli_si128(m[2], 4)), MotionDiffers(m[3], _mm_slli_si128(m[3], 4)));
  const __m128i mv_h = PackMotion(_mm_setzero_si128(), MotionDiffers(m[1], m[0]), MotionDiffers(m[2], m[1]),
                                  MotionDiffers(m[3], m[2]));
  const __m128i v = Combine(_mm_or_si128(nz, _mm_slli_si128(nz, 1)),
                            _mm_or_si128(mv_v, RefsDiffer(rb, _mm_slli_si128(rb, 1))));
  const __m128i h = Combine(_mm_or_si128(nz, _mm_slli_si128(nz, 4)),
                            _mm_or_si128(mv_h, RefsDiffer(rb, _mm_slli_si128(rb, 4))));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bs_v), Transpose4x4(v));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bs_h), h);
}

uint32_t qrtDeblockBsLeftEdge_sse2(const uint8_t* coded, const int16_t* mv, const uint8_t* ref, int distance) {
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

uint32_t qrtDeblockBsTopEdge_sse2(const uint8_t* coded, const int16_t* mv, const uint8_t* ref, int distance) {
  const __m128i nz_c = CodedMask(coded);
  const __m128i nz_n = _mm_srli_si128(CodedMask(coded - 24 * distance), 12);
  const __m128i rn = _mm_srli_si128(BlockRefs(ref - 4 * distance), 12);
  return EdgeResult(_mm_or_si128(nz_c, nz_n), RefsDiffer(BlockRefs(ref), rn),
                    MotionDiffers(LoadMv(mv, 0), LoadMv(mv - 32 * distance, 3)));
}

void qrtDeblockLumaVerticalStrong_sse2(uint8_t* q0, int stride, int alpha, int beta) {
  qrtLumaEdgeV_sse2(q0, 1, stride, kStrong, alpha, beta, kStrong);
}

void qrtDeblockLumaHorizontalStrong_sse2(uint8_t* q0, int stride, int alpha, int beta) {
  qrtLumaEdgeH_sse2(q0, stride, 1, kStrong, alpha, beta, kStrong);
}

void qrtDeblockLumaVertical_sse2(uint8_t* q0, int stride, int alpha, int beta, const int8_t* tc0) {
  const NormalEdge n(tc0);
  qrtLumaEdgeV_sse2(q0, 1, stride, n.bs, alpha, beta, n.tc0);
}

void qrtDeblockLumaHorizontal_sse2(uint8_t* q0, int stride, int alpha, int beta, const int8_t* tc0) {
  const NormalEdge n(tc0);
  qrtLumaEdgeH_sse2(q0, stride, 1, n.bs, alpha, beta, n.tc0);
}

void qrtDeblockChromaVerticalStrong_sse2(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta) {
  qrtChromaEdgeV_sse2(cb, 1, stride, kStrong, alpha, beta, kStrong);
  qrtChromaEdgeV_sse2(cr, 1, stride, kStrong, alpha, beta, kStrong);
}

void qrtDeblockChromaHorizontalStrong_sse2(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta) {
  qrtChromaEdgeH_sse2(cb, stride, 1, kStrong, alpha, beta, kStrong);
  qrtChromaEdgeH_sse2(cr, stride, 1, kStrong, alpha, beta, kStrong);
}

void qrtDeblockChromaVertical_sse2(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta, const int8_t* tc0) {
  const NormalEdge n(tc0);
  qrtChromaEdgeV_sse2(cb, 1, stride, n.bs, alpha, beta, n.tc0);
  qrtChromaEdgeV_sse2(cr, 1, stride, n.bs, alpha, beta, n.tc0);
}

void qrtDeblockChromaHorizontal_sse2(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta, const int8_t* tc0) {
  const NormalEdge n(tc0);
  qrtChromaEdgeH_sse2(cb, stride, 1, n.bs, alpha, beta, n.tc0);
  qrtChromaEdgeH_sse2(cr, stride, 1, n.bs, alpha, beta, n.tc0);
}

}  // namespace ns_sse2
