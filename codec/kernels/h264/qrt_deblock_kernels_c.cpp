/*
 * Provides the plain loop-filter kernels and fills the table through which either these or the
 * SSE2 set are called. Strengths come first in the data path: coded flags, motion vectors and
 * reference ids become a 0, 1 or 2 per four-sample segment. The edge filters then take alpha, beta
 * and, for normal edges, one clipping value per segment, and pass them to generic luma and chroma
 * edge functions, where a swap of the two step arguments turns a vertical edge into a horizontal
 * one. The functions keep no state between calls.
 */
#include "codec/kernels/h264/qrt_deblock_kernels.h"

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/h264/qrt_h264_kernels.h"

namespace ns_avc {
namespace {

// Strength 4 for all four segments. The strong filters also pass it in the clipping position, just
// to fill that argument.
constexpr uint8_t kStrong[4] = {4, 4, 4, 4};

// Per-segment strengths and clipping values of the generic edge filters for a normal edge.
struct NormalEdge {
  // Splits the signed clipping values into the two arrays the generic filters take. Input -1, 0,
  // 3, 5 gives bs 0, 1, 1, 1 and tc0 0, 0, 3, 5. A zero therefore still marks a filtered segment;
  // only a negative value switches one off.
  uint8_t bs[4], tc0[4];
  explicit NormalEdge(const int8_t* t) {
    for (int k = 0; k < 4; ++k) {
      bs[k] = t[k] >= 0 ? 1 : 0;
      tc0[k] = static_cast<uint8_t>(t[k] >= 0 ? t[k] : 0);
    }
  }
};

inline int DeblockAbs(int v) { return v < 0 ? -v : v; }

// bS 1 / 0 rule between two inter blocks without coefficients.
inline uint8_t MotionBs(const int16_t* mv, int a, const int16_t* mv_n, int b, uint8_t ref_a,
                        uint8_t ref_b) {
  if (ref_a != ref_b) return 1;
  // A difference of 4 in either component is enough: (3, 3) gives 0 and (4, 0) gives 1. The
  // subtraction is done in int, so opposite 16-bit extremes do not wrap.
  return DeblockAbs(mv[2 * a] - mv_n[2 * b]) >= 4 || DeblockAbs(mv[2 * a + 1] - mv_n[2 * b + 1]) >= 4;
}

// Maps a raster 4x4 block to its 8x8 quadrant. Block 6 is row 1, column 2 and gives 1; block 9 is
// row 2, column 1 and gives 2.
inline int Quadrant(int blk) { return ((blk >> 3) << 1) | ((blk & 3) >> 1); }

inline uint8_t PairBs(const uint8_t* c, const int16_t* mv, const uint8_t* ref, int a,
                      const uint8_t* c_n, const int16_t* mv_n, const uint8_t* ref_n, int b) {
  // Coefficients on either side decide the strength before motion is looked at, so a 2 is never
  // lowered by matching vectors.
  if (c[a] || c_n[b]) return 2;
  return MotionBs(mv, a, mv_n, b, ref[Quadrant(a)], ref_n[Quadrant(b)]);
}

}  // namespace

void qrtDeblockBsInternalCoded_c(const uint8_t* coded, uint8_t* bs_v, uint8_t* bs_h) {
  // Edges start at 1, so bytes 0 to 3 of both outputs keep what the caller had there. They belong
  // to the macroblock's outer edges, which the left and top edge functions handle.
  for (int e = 1; e < 4; ++e)
    for (int s = 0; s < 4; ++s) {
      // For e = 1, s = 2 the vertical edge lies between blocks 8 and 9, and the horizontal one
      // between blocks 2 and 6. Both results go to byte 6.
      bs_v[4 * e + s] = (coded[4 * s + e - 1] || coded[4 * s + e]) ? 2 : 0;
      bs_h[4 * e + s] = (coded[4 * (e - 1) + s] || coded[4 * e + s]) ? 2 : 0;
    }
}

void qrtDeblockBsInternalMotion_c(const uint8_t* coded, const int16_t* mv, const uint8_t* ref,
                                  uint8_t* bs_v, uint8_t* bs_h) {
  for (int e = 1; e < 4; ++e)
    for (int s = 0; s < 4; ++s) {
      // Both sides lie in the same macroblock, so the same arrays are passed twice. The rule is
      // symmetric, and the order of the two blocks does not affect the result.
      bs_v[4 * e + s] = PairBs(coded, mv, ref, 4 * s + e, coded, mv, ref, 4 * s + e - 1);
      bs_h[4 * e + s] = PairBs(coded, mv, ref, 4 * e + s, coded, mv, ref, 4 * (e - 1) + s);
    }
}

// Compares column 0 of this macroblock with column 3 of the neighbour. Segment 2 pairs block 8
// with the neighbour's block 11 and lands in bits 16 to 23.
uint32_t qrtDeblockBsLeftEdge_c(const uint8_t* coded, const int16_t* mv, const uint8_t* ref,
                                int distance) {
  // The neighbour is read without a check, so the caller must ask only for an edge whose neighbour
  // is present in all three arrays.
  const uint8_t* cn = coded - 24 * distance;
  const int16_t* mn = mv - 32 * distance;
  const uint8_t* rn = ref - 4 * distance;
  uint32_t r = 0;
  for (int s = 0; s < 4; ++s)
    r |= uint32_t{PairBs(coded, mv, ref, 4 * s, cn, mn, rn, 4 * s + 3)} << (8 * s);
  return r;
}

// Pairs the top row of blocks with the neighbour's bottom row, so segment s compares block s with
// block 12 + s.
uint32_t qrtDeblockBsTopEdge_c(const uint8_t* coded, const int16_t* mv, const uint8_t* ref,
                               int distance) {
  const uint8_t* cn = coded - 24 * distance;
  const int16_t* mn = mv - 32 * distance;
  const uint8_t* rn = ref - 4 * distance;
  uint32_t r = 0;
  for (int s = 0; s < 4; ++s)
    r |= uint32_t{PairBs(coded, mv, ref, s, cn, mn, rn, 12 + s)} << (8 * s);
  return r;
}

// The first step argument crosses the edge and the second runs along it, so a vertical edge uses 1
// and then stride.
void qrtDeblockLumaVerticalStrong_c(uint8_t* q0, int stride, int alpha, int beta) {
  qrtLumaEdge_c(q0, 1, stride, kStrong, alpha, beta, kStrong);
}

void qrtDeblockLumaHorizontalStrong_c(uint8_t* q0, int stride, int alpha, int beta) {
  qrtLumaEdge_c(q0, stride, 1, kStrong, alpha, beta, kStrong);
}

void qrtDeblockLumaVertical_c(uint8_t* q0, int stride, int alpha, int beta, const int8_t* tc0) {
  const NormalEdge n(tc0);
  qrtLumaEdge_c(q0, 1, stride, n.bs, alpha, beta, n.tc0);
}

void qrtDeblockLumaHorizontal_c(uint8_t* q0, int stride, int alpha, int beta, const int8_t* tc0) {
  const NormalEdge n(tc0);
  qrtLumaEdge_c(q0, stride, 1, n.bs, alpha, beta, n.tc0);
}

void qrtDeblockChromaVerticalStrong_c(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta) {
  qrtChromaEdge_c(cb, 1, stride, kStrong, alpha, beta, kStrong);
  qrtChromaEdge_c(cr, 1, stride, kStrong, alpha, beta, kStrong);
}

void qrtDeblockChromaHorizontalStrong_c(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta) {
  qrtChromaEdge_c(cb, stride, 1, kStrong, alpha, beta, kStrong);
  qrtChromaEdge_c(cr, stride, 1, kStrong, alpha, beta, kStrong);
}

// One conversion serves both planes, so Cb and Cr are filtered with identical strengths and
// clipping values.
void qrtDeblockChromaVertical_c(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta,
                                const int8_t* tc0) {
  const NormalEdge n(tc0);
  qrtChromaEdge_c(cb, 1, stride, n.bs, alpha, beta, n.tc0);
  qrtChromaEdge_c(cr, 1, stride, n.bs, alpha, beta, n.tc0);
}

void qrtDeblockChromaHorizontal_c(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta,
                                  const int8_t* tc0) {
  const NormalEdge n(tc0);
  qrtChromaEdge_c(cb, stride, 1, n.bs, alpha, beta, n.tc0);
  qrtChromaEdge_c(cr, stride, 1, n.bs, alpha, beta, n.tc0);
}

// Both tables are filled by position, so their order must follow the struct. Several slots share a
// type, and swapping two of those would still compile.
void qrtInitDeblockKernels(qrtDeblockKernels* k, uint32_t features) {
  if (features & ns_util::kQrtCpuSse2) {
    *k = {ns_sse2::qrtDeblockBsInternalCoded_sse2,
          ns_sse2::qrtDeblockBsInternalMotion_sse2,
          ns_sse2::qrtDeblockLumaVerticalStrong_sse2,
          ns_sse2::qrtDeblockLumaHorizontalStrong_sse2,
          ns_sse2::qrtDeblockLumaVertical_sse2,
          ns_sse2::qrtDeblockLumaHorizontal_sse2,
          ns_sse2::qrtDeblockChromaVerticalStrong_sse2,
          ns_sse2::qrtDeblockChromaHorizontalStrong_sse2,
          ns_sse2::qrtDeblockChromaVertical_sse2,
          ns_sse2::qrtDeblockChromaHorizontal_sse2,
          ns_sse2::qrtDeblockBsLeftEdge_sse2,
          ns_sse2::qrtDeblockBsTopEdge_sse2};
    return;
  }
  *k = {qrtDeblockBsInternalCoded_c,      qrtDeblockBsInternalMotion_c,
        qrtDeblockLumaVerticalStrong_c,   qrtDeblockLumaHorizontalStrong_c,
        qrtDeblockLumaVertical_c,         qrtDeblockLumaHorizontal_c,
        qrtDeblockChromaVerticalStrong_c, qrtDeblockChromaHorizontalStrong_c,
        qrtDeblockChromaVertical_c,       qrtDeblockChromaHorizontal_c,
        qrtDeblockBsLeftEdge_c,           qrtDeblockBsTopEdge_c};
}

}  // namespace ns_avc
