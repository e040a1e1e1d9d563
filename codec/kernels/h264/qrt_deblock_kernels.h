#pragma once
// Loop-filter kernels: four boundary-strength slots and eight edge filters (luma or chroma,
// vertical or horizontal edge, strong filter for bS 4 or normal filter for bS 1-3). Every vector
// kernel gives the plain function's result.
//
// Strength inputs per macroblock, raster order of its 4x4 blocks: coded flags (24 bytes, only
// zero / non-zero of the first 16 matters; values stay below 128), motion vectors (16 x/y pairs
// of int16, 16-byte aligned) and reference ids (4 bytes, one per 8x8 quadrant). A strength
// record is 32 bytes: vertical edge e segment s at byte 4e + s, horizontal edges from byte 16.

#include <cstdint>

namespace ns_avc {

using qrtBsInternalCodedFn = void (*)(const uint8_t* coded, uint8_t* bs_v, uint8_t* bs_h);
using qrtBsInternalMotionFn = void (*)(const uint8_t* coded, const int16_t* mv, const uint8_t* ref,
                                       uint8_t* bs_v, uint8_t* bs_h);
// Strengths of the left (distance 1) or top (distance = width in macroblocks) edge against the
// neighbour at coded - 24 * distance, mv - 32 * distance, ref - 4 * distance; segment s in byte s.
using qrtBsEdgeFn = uint32_t (*)(const uint8_t* coded, const int16_t* mv, const uint8_t* ref,
                                 int distance);
// q0 is the first sample right of / below the edge; luma filters 16 lines, chroma 8 per plane.
using qrtLumaStrongFn = void (*)(uint8_t* q0, int stride, int alpha, int beta);
using qrtLumaNormalFn = void (*)(uint8_t* q0, int stride, int alpha, int beta, const int8_t* tc0);
using qrtChromaStrongFn = void (*)(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta);
using qrtChromaNormalFn = void (*)(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta,
                                   const int8_t* tc0);

// Slot order is fixed; tC0 is -1 for a segment that is not filtered.
struct qrtDeblockKernels {
  qrtBsInternalCodedFn bs_internal_coded;
  qrtBsInternalMotionFn bs_internal_motion;
  qrtLumaStrongFn luma_vertical_strong;
  qrtLumaStrongFn luma_horizontal_strong;
  qrtLumaNormalFn luma_vertical;
  qrtLumaNormalFn luma_horizontal;
  qrtChromaStrongFn chroma_vertical_strong;
  qrtChromaStrongFn chroma_horizontal_strong;
  qrtChromaNormalFn chroma_vertical;
  qrtChromaNormalFn chroma_horizontal;
  qrtBsEdgeFn bs_left_edge;
  qrtBsEdgeFn bs_top_edge;
};

// Plain functions; SSE2 kernels for all twelve slots when features has SSE2.
void qrtInitDeblockKernels(qrtDeblockKernels* k, uint32_t features);

void qrtDeblockBsInternalCoded_c(const uint8_t* coded, uint8_t* bs_v, uint8_t* bs_h);
void qrtDeblockBsInternalMotion_c(const uint8_t* coded, const int16_t* mv, const uint8_t* ref,
                                  uint8_t* bs_v, uint8_t* bs_h);
uint32_t qrtDeblockBsLeftEdge_c(const uint8_t* coded, const int16_t* mv, const uint8_t* ref,
                                int distance);
uint32_t qrtDeblockBsTopEdge_c(const uint8_t* coded, const int16_t* mv, const uint8_t* ref,
                               int distance);
void qrtDeblockLumaVerticalStrong_c(uint8_t* q0, int stride, int alpha, int beta);
void qrtDeblockLumaHorizontalStrong_c(uint8_t* q0, int stride, int alpha, int beta);
void qrtDeblockLumaVertical_c(uint8_t* q0, int stride, int alpha, int beta, const int8_t* tc0);
void qrtDeblockLumaHorizontal_c(uint8_t* q0, int stride, int alpha, int beta, const int8_t* tc0);
void qrtDeblockChromaVerticalStrong_c(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta);
void qrtDeblockChromaHorizontalStrong_c(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta);
void qrtDeblockChromaVertical_c(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta,
                                const int8_t* tc0);
void qrtDeblockChromaHorizontal_c(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta,
                                  const int8_t* tc0);

}  // namespace ns_avc

namespace ns_sse2 {
void qrtDeblockBsInternalCoded_sse2(const uint8_t* coded, uint8_t* bs_v, uint8_t* bs_h);
void qrtDeblockBsInternalMotion_sse2(const uint8_t* coded, const int16_t* mv, const uint8_t* ref,
                                     uint8_t* bs_v, uint8_t* bs_h);
uint32_t qrtDeblockBsLeftEdge_sse2(const uint8_t* coded, const int16_t* mv, const uint8_t* ref,
                                   int distance);
uint32_t qrtDeblockBsTopEdge_sse2(const uint8_t* coded, const int16_t* mv, const uint8_t* ref,
                                  int distance);
void qrtDeblockLumaVerticalStrong_sse2(uint8_t* q0, int stride, int alpha, int beta);
void qrtDeblockLumaHorizontalStrong_sse2(uint8_t* q0, int stride, int alpha, int beta);
void qrtDeblockLumaVertical_sse2(uint8_t* q0, int stride, int alpha, int beta, const int8_t* tc0);
void qrtDeblockLumaHorizontal_sse2(uint8_t* q0, int stride, int alpha, int beta, const int8_t* tc0);
void qrtDeblockChromaVerticalStrong_sse2(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta);
void qrtDeblockChromaHorizontalStrong_sse2(uint8_t* cb, uint8_t* cr, int stride, int alpha,
                                           int beta);
void qrtDeblockChromaVertical_sse2(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta,
                                   const int8_t* tc0);
void qrtDeblockChromaHorizontal_sse2(uint8_t* cb, uint8_t* cr, int stride, int alpha, int beta,
                                     const int8_t* tc0);
}  // namespace ns_sse2
