#pragma once
// Line analysis of text blocks: per row and per column of a 16x16 or 8x8 block the range
// (maximum - minimum) and whether it stays within a tolerance, the sums of those ranges clamped
// just above the tolerance, and two 16-bit mask helpers. Every form gives the plain results on
// any input; the vector forms load rows and store the ranges unaligned.

#include <cstdint>

namespace ns_avc {

// Writes the row ranges to buf[0, n) and the column ranges to buf[n, 2n) (n = 16 or 8, buf
// holds 32 bytes); counts[0] = rows with range 0, counts[1] = columns with range 0. Returns
// (column mask << 16) | row mask, bit i set when line i's range <= threshold (0..255).
using qrtRangeMaskFn = uint32_t (*)(const uint8_t* src, int stride, int threshold,
                                    int32_t counts[2], uint8_t* buf);
// With c = threshold + 1 (threshold 0..255): (sum of min(column range, c) << 16) | sum of
// min(row range, c), over the n rows and n columns a range kernel left in buf.
using qrtSumClampedRangesFn = uint32_t (*)(const uint8_t* buf, int threshold);
// Set bits of the low 16 bits of mask.
using qrtPopcount16Fn = int (*)(uint32_t mask);
// Index of the lowest set bit of the low 16 bits, 255 when none is set.
using qrtLowestSetBit16Fn = int (*)(uint32_t mask);

uint32_t qrtRangeMask8x8_c(const uint8_t* src, int stride, int threshold, int32_t counts[2],
                           uint8_t* buf);
uint32_t qrtRangeMask16x16_c(const uint8_t* src, int stride, int threshold, int32_t counts[2],
                             uint8_t* buf);
uint32_t qrtSumClampedRanges8_c(const uint8_t* buf, int threshold);
uint32_t qrtSumClampedRanges16_c(const uint8_t* buf, int threshold);
int qrtPopcount16_c(uint32_t mask);
int qrtLowestSetBit16_c(uint32_t mask);
int qrtPopcount16_popcnt(uint32_t mask);
int qrtLowestSetBit16_bsf(uint32_t mask);

struct qrtTextQuantKernels {
  qrtRangeMaskFn range_mask8x8;
  qrtRangeMaskFn range_mask16x16;
  qrtSumClampedRangesFn sum_ranges8;
  qrtSumClampedRangesFn sum_ranges16;
  qrtPopcount16Fn popcount16;
  qrtLowestSetBit16Fn lowest_bit16;
};

// Plain first; on an x86 word the BSF lowest bit, then SSE2 (0x2) range and sum forms, SSE4.1
// (0x10) range forms and the POPCNT (0x100) count.
void qrtInitTextQuantKernels(qrtTextQuantKernels* k, uint32_t features);

}  // namespace ns_avc

namespace ns_sse2 {
uint32_t qrtRangeMask8x8_sse2(const uint8_t* src, int stride, int threshold, int32_t counts[2],
                              uint8_t* buf);
uint32_t qrtRangeMask16x16_sse2(const uint8_t* src, int stride, int threshold, int32_t counts[2],
                                uint8_t* buf);
uint32_t qrtSumClampedRanges8_sse2(const uint8_t* buf, int threshold);
uint32_t qrtSumClampedRanges16_sse2(const uint8_t* buf, int threshold);
}  // namespace ns_sse2

namespace ns_sse41 {
uint32_t qrtRangeMask8x8_sse41(const uint8_t* src, int stride, int threshold, int32_t counts[2],
                               uint8_t* buf);
uint32_t qrtRangeMask16x16_sse41(const uint8_t* src, int stride, int threshold, int32_t counts[2],
                                 uint8_t* buf);
}  // namespace ns_sse41
