#pragma once
// The scene-change detector's block count: the number of 8x8 luma blocks whose sum of absolute
// differences between two planes exceeds a threshold. Partial blocks at the right and bottom are
// not counted. Every form returns the plain count, at any picture size.
// Macroblock equality: whether two macroblocks (16x16 luma, 8x8 U and V) hold the same samples,
// as the screen analysis, content detection and mode decision ask of nearly every macroblock.

#include <cstdint>

namespace ns_avc {

using qrtCountChangedBlocksFn = uint32_t (*)(int blocks_per_row, int block_rows, const uint8_t* cur,
                                             int cur_stride, const uint8_t* ref, int ref_stride,
                                             int threshold);

uint32_t qrtCountChangedBlocks8x8_c(int blocks_per_row, int block_rows, const uint8_t* cur,
                                    int cur_stride, const uint8_t* ref, int ref_stride,
                                    int threshold);

// Plain, then SSE2 on bit 0x2, then AVX2 on bit 0x80.
qrtCountChangedBlocksFn qrtCountChangedBlocksFor(uint32_t features);

// One macroblock's samples: the 16x16 luma block at y, the 8x8 chroma blocks at u and v (any
// address and stride).
struct qrtMbSamples {
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  intptr_t y_stride, u_stride, v_stride;
};

// True when all 384 samples are equal.
using qrtEqualMbFn = bool (*)(const qrtMbSamples& a, const qrtMbSamples& b);

bool qrtEqualMb_c(const qrtMbSamples& a, const qrtMbSamples& b);

// Plain, then SSE2 on bit 0x2.
qrtEqualMbFn qrtEqualMbFor(uint32_t features);

}  // namespace ns_avc

namespace ns_sse2 {
uint32_t qrtCountChangedBlocks8x8_sse2(int blocks_per_row, int block_rows, const uint8_t* cur,
                                       int cur_stride, const uint8_t* ref, int ref_stride,
                                       int threshold);
bool qrtEqualMb_sse2(const ns_avc::qrtMbSamples& a, const ns_avc::qrtMbSamples& b);
}  // namespace ns_sse2

namespace ns_avx2 {
uint32_t qrtCountChangedBlocks8x8_avx2(int blocks_per_row, int block_rows, const uint8_t* cur,
                                       int cur_stride, const uint8_t* ref, int ref_stride,
                                       int threshold);
}  // namespace ns_avx2
