#pragma once
// Kernels of the post-deblocking filter (filter 128). The plain functions define every result;
// the vector kernels take any width and alignment the plain ones take and give the same bytes.
//
// Smooth: for each of `rows` rows (pointers at the first row of the range; the two rows above
// and below it are read), a thresholded 5-tap mean (weights 1 1 4 1 1) down the column, then
// the same along the row on those results for columns 2 .. w - 3. A sample whose four taps are
// all within `d` of it becomes (4 + sum) >> 3, any other stays. w <= kQrtPostDeblockMaxWidth.
//
// FlatH / FlatV: in place, each sample at positions 8 .. n - 9 of a line of n samples (a row for
// FlatH, a column for FlatV) whose 15-sample window (7 either side, unfiltered values) has
// 15 * Q - S * S < t (S sum, Q sum of squares) becomes (sample + S + 8) >> 4.
// FlatH: p at column 0 of the first row, `rows` rows of n samples. FlatV: p at row 0, every
// column of w holds n samples.

#include <cstddef>
#include <cstdint>

namespace ns_vpp {

inline constexpr int kQrtPostDeblockMaxWidth = 16384;

using qrtPostDeblockSmoothFn = void (*)(const uint8_t* src, uint8_t* dst, ptrdiff_t ss,
                                        ptrdiff_t ds, int rows, int w, int d);
using qrtPostDeblockFlatHFn = void (*)(uint8_t* p, ptrdiff_t stride, int rows, int n, int t);
using qrtPostDeblockFlatVFn = void (*)(uint8_t* p, ptrdiff_t stride, int n, int w, int t);

struct qrtPostDeblockKernels {
  qrtPostDeblockSmoothFn smooth;
  qrtPostDeblockFlatHFn flat_h;
  qrtPostDeblockFlatVFn flat_v;
};

void qrtInitPostDeblockKernels(qrtPostDeblockKernels* k, uint32_t features);

// Plain pieces the vector kernels finish their edges with.
// The 5-tap rule on taps a, b, (centre) m, e, f.
inline uint8_t qrtPostDeblockTap5(int a, int b, int m, int e, int f, int d) {
  auto far = [m, d](int x) { return x - m > d || m - x > d; };
  if (far(a) || far(b) || far(e) || far(f)) return static_cast<uint8_t>(m);
  return static_cast<uint8_t>((4 + a + b + 4 * m + e + f) >> 3);
}
// Flat-area filter of one line of n samples `step` bytes apart.
void qrtPostDeblockFlatLine(uint8_t* p, ptrdiff_t step, int n, int t);

}  // namespace ns_vpp

namespace ns_sse2 {
void qrtInitPostDeblockKernelsSse2(ns_vpp::qrtPostDeblockKernels* k);
// The SSE2 kernels themselves: the AVX2 ones hand them what is too narrow for a 32-byte step.
void qrtPostDeblockSmoothSse2(const uint8_t* src, uint8_t* dst, ptrdiff_t ss, ptrdiff_t ds,
                              int rows, int w, int d);
void qrtPostDeblockFlatHSse2(uint8_t* p, ptrdiff_t stride, int rows, int n, int t);
void qrtPostDeblockFlatVSse2(uint8_t* p, ptrdiff_t stride, int n, int w, int t);
}  // namespace ns_sse2
namespace ns_avx2 {
void qrtInitPostDeblockKernelsAvx2(ns_vpp::qrtPostDeblockKernels* k);
}  // namespace ns_avx2
