#pragma once
// Kernels of the chroma upsampler (filter 2048) and of the DCC filter's chroma: 2 x 2 luma
// downsampling, the 2x bilinear upsample, the colourful-block test, the chroma-from-luma model
// with its 3 x 3 neighbourhood sums, and the 2 x 2 repeat. The plain functions define every
// result.

#include <cstddef>
#include <cstdint>

namespace ns_vpp {

// Work planes hold their samples at (1, 1) with a one-sample border; a block is at most 8 x 8.
inline constexpr int kQrtChromaBlock = 8;

// dst(i, j) = (Y(2i, 2j) + Y(2i, 2j + 1) + Y(2i + 1, 2j) + Y(2i + 1, 2j + 1) + 2) >> 2.
using qrtLumaDownFn = void (*)(const uint8_t* y, ptrdiff_t ys, uint8_t* dst, ptrdiff_t ds, int cw,
                               int ch);
// w x h samples to 2w x 2h: rows 0 and 2h - 1 nearest, the rest 3:1 / 9:3:3:1 interpolation,
// the outer columns 3:1 vertically only.
using qrtBilinear2xFn = void (*)(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss,
                                 int w, int h);
// Colourful: (max > 160 or min < 96) and max - min > 4.
using qrtClassifyFn = bool (*)(const uint8_t* c, ptrdiff_t cs, int l, int d);
// 3 x 3 sums around every sample of an l x d block: SL, SC, SLC, SLL, SCC (each l * d, row-major
// with row length 8).
struct qrtNeighbourSums {
  int32_t sl[64], sc[64], slc[64], sll[64], scc[64];
};
using qrtStatsFn = void (*)(const uint8_t* l, const uint8_t* c, ptrdiff_t ws, int w, int d,
                            qrtNeighbourSums* out);
// Predicts the 2l x 2d target from the luma y and the sums; final flags (keep and in range) per
// sample in flags[8 * i + j]; returns true when fewer than l * d samples kept their model.
using qrtModelFn = bool (*)(const qrtNeighbourSums& s, const uint8_t* y, ptrdiff_t ys, uint8_t* out,
                            ptrdiff_t os, int l, int d, uint8_t* flags);
// Replaces the four target samples of every sample whose flag is 0 by the bilinear ones.
using qrtMergeFn = void (*)(uint8_t* out, ptrdiff_t os, const uint8_t* bilinear, ptrdiff_t bs,
                            const uint8_t* flags, int l, int d);
// out(2i + a, 2j + b) = c(i, j).
using qrtRepeatFn = void (*)(const uint8_t* c, ptrdiff_t cs, uint8_t* out, ptrdiff_t os, int l,
                             int d);

struct qrtChromaUpKernels {
  qrtLumaDownFn luma_down;
  qrtBilinear2xFn bilinear2x;
  qrtClassifyFn classify;
  qrtModelFn model;
  qrtMergeFn merge;
  qrtRepeatFn repeat;
  qrtStatsFn stats_partial;
  qrtStatsFn stats_full;
};

void qrtInitChromaUpKernels(qrtChromaUpKernels* k, uint32_t features);
// The plain table, built once: vector kernels finish narrow pieces through it.
const qrtChromaUpKernels& qrtChromaUpPlainKernels();

}  // namespace ns_vpp

namespace ns_sse2 {
void qrtInitChromaUpKernelsSse2(ns_vpp::qrtChromaUpKernels* k);
}  // namespace ns_sse2
namespace ns_sse42 {
void qrtInitChromaUpKernelsSse42(ns_vpp::qrtChromaUpKernels* k);
}  // namespace ns_sse42
