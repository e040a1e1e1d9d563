#pragma once
// Kernel table of the bilinear downscaler (filter 4). The plain functions define every result;
// the vector kernels reproduce them bit for bit for any width, alignment and stride.

#include <cstddef>
#include <cstdint>

namespace ns_vpp {

// (source at the integer part of the first position, source stride, target, target stride,
// width, height in target pixels, fraction of the first x and y position, x and y step). The
// fraction bits are those of the plane kind (luma 16/15, chroma 15/15, packed 15/15).
using qrtBilinearFn = void (*)(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst,
                               ptrdiff_t dst_stride, int width, int height, int64_t fx, int64_t fy,
                               int64_t step_x, int64_t step_y);
// Fixed-ratio block kernel: (source, source stride, target, target stride, blocks across, blocks
// down).
using qrtRatioFn = void (*)(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst,
                            ptrdiff_t dst_stride, int blocks_x, int blocks_y);

enum qrtBilinearKind : int { kQrtBilinearLuma = 0, kQrtBilinearChroma = 1, kQrtBilinearPacked = 2 };

// Ratio kernels in the order of their mask bits.
enum qrtRatioKernel : int {
  kQrtRatio3 = 0,
  kQrtRatio4 = 1,
  kQrtRatio2 = 2,
  kQrtRatio4To3 = 3,
  kQrtRatio3To2 = 4,
  kQrtRatio8 = 5,
  kQrtRatio5 = 6,
  kQrtRatioCount = 7,
};

struct qrtBilinearKernels {
  qrtBilinearFn bilinear[3];         // by qrtBilinearKind
  qrtRatioFn ratio[kQrtRatioCount];  // by qrtRatioKernel
  uint32_t ratio_mask;               // bit d set: ratio[d] may be used
};

// Source block size n and target block size e of each ratio kernel.
inline constexpr int kQrtRatioSourceBlock[kQrtRatioCount] = {3, 4, 2, 4, 3, 8, 5};
inline constexpr int kQrtRatioTargetBlock[kQrtRatioCount] = {1, 1, 1, 3, 2, 1, 1};

// Plain functions in every slot (mask all ones), then the vector kernels for features.
void qrtInitBilinearKernels(qrtBilinearKernels* k, uint32_t features);
// The plain table, built once: vector kernels finish row tails through it.
const qrtBilinearKernels& qrtBilinearPlainKernels();

}  // namespace ns_vpp

namespace ns_sse2 {
void qrtInitBilinearKernelsSse2(ns_vpp::qrtBilinearKernels* k);
}  // namespace ns_sse2
namespace ns_avx2 {
void qrtInitBilinearKernelsAvx2(ns_vpp::qrtBilinearKernels* k);
}  // namespace ns_avx2
