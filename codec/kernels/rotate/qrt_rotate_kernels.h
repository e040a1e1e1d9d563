#pragma once
// Quarter-turn kernels of the rotation filter (2). Each turns one plane of width x height
// samples into a destination of height x width (modes 1 and 3) or width x height (mode 2):
//   mode 1 (90 degrees clockwise):        source (row i, column j) -> row j, column h - 1 - i
//   mode 2 (180 degrees):                 source (row i, column j) -> row h - 1 - i, column w - 1 - j
//   mode 3 (90 degrees counter-clockwise): source (row i, column j) -> row w - 1 - j, column i
// Plane kernels take width and height in positive multiples of 16, chroma kernels in positive
// multiples of 8; the vector forms work in blocks of that size. The plain functions define every
// result; the vector kernels reproduce them exactly and read or write nothing outside the planes.

#include <cstddef>
#include <cstdint>

namespace ns_vpp {

using qrtRotateFn = void (*)(const uint8_t* src, uint8_t* dst, int width, int height,
                             ptrdiff_t src_stride, ptrdiff_t dst_stride);

struct qrtRotateKernels {
  qrtRotateFn plane[3];   // modes 1, 2, 3 on full-size planes
  qrtRotateFn chroma[3];  // modes 1, 2, 3 on half-size chroma planes
};

void qrtInitRotateKernels(qrtRotateKernels* k, uint32_t features);

}  // namespace ns_vpp

namespace ns_sse2 {
void qrtInitRotateKernelsSse2(ns_vpp::qrtRotateKernels* k);
}  // namespace ns_sse2
namespace ns_ssse3 {
void qrtInitRotateKernelsSsse3(ns_vpp::qrtRotateKernels* k);
}  // namespace ns_ssse3
