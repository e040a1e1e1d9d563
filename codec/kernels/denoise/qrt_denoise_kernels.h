#pragma once
// Kernel table of the denoise filter (filter 8). Luma: an edge-preserving 3 x 3 sigma filter (a
// neighbour within 31 of the centre weighs (32 - d)^2 >> 5, the centre takes the rest of 256).
// Chroma: a fixed 5 x 5 weighted average (weights sum to 64). Columns at the end of a row that do
// not fill a group of eight get a 3 x 3 binomial blur; the outermost one (luma) or two (chroma)
// columns are copied. The plain functions define every result; the vector kernels reproduce them
// bit for bit and read only the columns the plain ones read.

#include <cstddef>
#include <cstdint>

namespace ns_vpp {

// Eight samples of one row: (source at the first of them, target, source stride).
using qrtDenoiseBlockFn = void (*)(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride);
// One row of a region: (source at the row's first sample, target likewise, source stride, width).
// Luma rows need a width of at least 2, chroma rows at least 4.
using qrtDenoiseRowFn = void (*)(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride, int width);

struct qrtDenoiseKernels {
  qrtDenoiseBlockFn luma_block;    // sigma filter
  qrtDenoiseBlockFn chroma_block;  // 5 x 5 average
  qrtDenoiseRowFn luma_row;
  qrtDenoiseRowFn chroma_row;
};

inline constexpr int kQrtDenoiseLumaMinWidth = 2;
inline constexpr int kQrtDenoiseChromaMinWidth = 4;

// Plain functions in every slot, then the SSE2 and AVX2 ones for the feature word's bits.
void qrtInitDenoiseKernels(qrtDenoiseKernels* k, uint32_t features);

void qrtDenoiseLumaBlock_c(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride);
void qrtDenoiseChromaBlock_c(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride);
void qrtDenoiseLumaRow_c(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride, int width);
void qrtDenoiseChromaRow_c(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride, int width);
// The 3 x 3 binomial blur of count consecutive samples (the row tails of every level).
void qrtDenoiseBinomial_c(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride, int count);

}  // namespace ns_vpp

namespace ns_sse2 {
void qrtDenoiseLumaBlock8_sse2(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride);
void qrtDenoiseChromaBlock8_sse2(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride);
// count groups of eight; nothing for a count of 0 or less.
void qrtDenoiseLumaRun8_sse2(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride, int count);
void qrtDenoiseChromaRun8_sse2(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride, int count);
void qrtDenoiseLumaRow_sse2(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride, int width);
void qrtDenoiseChromaRow_sse2(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride, int width);
}  // namespace ns_sse2

namespace ns_avx2 {
void qrtDenoiseLumaBlock8_avx2(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride);
void qrtDenoiseChromaBlock8_avx2(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride);
// count groups of sixteen; nothing for a count of 0 or less.
void qrtDenoiseLumaRun16_avx2(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride, int count);
void qrtDenoiseChromaRun16_avx2(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride, int count);
void qrtDenoiseLumaRow_avx2(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride, int width);
void qrtDenoiseChromaRow_avx2(const uint8_t* src, uint8_t* dst, ptrdiff_t src_stride, int width);
}  // namespace ns_avx2
