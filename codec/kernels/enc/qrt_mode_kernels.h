#pragma once
// Kernels of the mode decision and the motion search: the 16x16 texture measure, the macroblock
// copy, the line searches along one row or column of the reference and the quarter-size picture
// of the coarse motion search. The table holds the plain
// functions, then the SSE2 and SSE4.1 forms the feature word allows; every form gives the plain
// result, so the bitstream never depends on the processor.

#include <cstdint>

#include "codec/kernels/enc/qrt_distortion.h"

namespace ns_avc {

// 16 x the variance of the sixteen 4x4 block means (each mean truncated), rounded down.
using qrtMbTextureFn = int (*)(const uint8_t* src, int stride);
// 16x16 luma and both 8x8 chroma blocks; chroma strides are half the luma ones.
using qrtCopyMbFn = void (*)(uint8_t* dst_y, const uint8_t* src_y, int dst_stride, int src_stride,
                             uint8_t* dst_u, const uint8_t* src_u, uint8_t* dst_v,
                             const uint8_t* src_v);
// Line search over positions of one row (count a multiple of 8: 0 .. count - 1 rightwards, or
// count + 1 .. 0 leftwards in groups of 8 from zero outwards) or one column (k = 0 .. count, either
// sign). cost = SAD of the block at ref + position + vector cost table[x_index + 4 * position] +
// table[y_index] (columns: table[x_index] + table[y_index + 4 * k]). A cost strictly below *best
// replaces it and its position goes to *offset (rows: the leftmost of a group's equal minima); the
// search stops once the best is at or below threshold (-1: never).
using qrtLineSearchFn = void (*)(int count, const uint8_t* src, int src_stride, const uint8_t* ref,
                                 int ref_stride, qrtBlockCostFn sad, const uint16_t* cost_table,
                                 int x_index, int y_index, int threshold, uint32_t* best,
                                 int* offset);

// Quarter size: each of the width x height samples of dst is the rounded mean of the 4x4 block of
// src below it ((sum + 8) >> 4); src holds 4 x width by 4 x height samples.
using qrtQuarterFn = void (*)(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride,
                              int width, int height);

struct qrtModeSearchKernels {
  qrtMbTextureFn MbTexture16x16;
  qrtCopyMbFn CopyMb;
  qrtLineSearchFn SearchRow;     // the SSE4.1 form serves 16x16 blocks (it ignores sad)
  qrtLineSearchFn SearchColumn;  // plain on every level
  qrtQuarterFn Quarter;
};

// row_search_16x16: whether the row-search slot may take the SSE4.1 16x16 form (the caller's
// blocks are 16x16).
void qrtInitModeSearchKernels(qrtModeSearchKernels* k, uint32_t features,
                              bool row_search_16x16 = true);

int qrtMbTexture16x16_c(const uint8_t* src, int stride);
void qrtCopyMb_c(uint8_t* dst_y, const uint8_t* src_y, int dst_stride, int src_stride,
                 uint8_t* dst_u, const uint8_t* src_u, uint8_t* dst_v, const uint8_t* src_v);
void qrtSearchRow_c(int count, const uint8_t* src, int src_stride, const uint8_t* ref,
                    int ref_stride, qrtBlockCostFn sad, const uint16_t* cost_table, int x_index,
                    int y_index, int threshold, uint32_t* best, int* offset);
void qrtQuarter_c(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                  int height);
void qrtSearchColumn_c(int count, const uint8_t* src, int src_stride, const uint8_t* ref,
                       int ref_stride, qrtBlockCostFn sad, const uint16_t* cost_table, int x_index,
                       int y_index, int threshold, uint32_t* best, int* offset);

}  // namespace ns_avc

namespace ns_sse2 {
int qrtMbTexture16x16_sse2(const uint8_t* src, int stride);
void qrtCopyMb_sse2(uint8_t* dst_y, const uint8_t* src_y, int dst_stride, int src_stride,
                    uint8_t* dst_u, const uint8_t* src_u, uint8_t* dst_v, const uint8_t* src_v);
void qrtQuarter_sse2(const uint8_t* src, int src_stride, uint8_t* dst, int dst_stride, int width,
                     int height);
}  // namespace ns_sse2

namespace ns_sse41 {
void qrtSearchRow16x16_sse41(int count, const uint8_t* src, int src_stride, const uint8_t* ref,
                             int ref_stride, ns_avc::qrtBlockCostFn sad, const uint16_t* cost_table,
                             int x_index, int y_index, int threshold, uint32_t* best, int* offset);
}  // namespace ns_sse41
