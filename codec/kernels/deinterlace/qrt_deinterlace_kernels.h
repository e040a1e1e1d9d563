#pragma once
// Row kernel of the deinterlacing filter (1024): a vertical 1-2-1 blend with two roundings up,
// out = (((a + c + 1) >> 1) + b + 1) >> 1, a, b and c the samples of the rows above, at and
// below the row written. The plain function defines the result; the vector kernel reproduces it.

#include <cstddef>
#include <cstdint>

namespace ns_vpp {

inline uint8_t qrtDeinterlaceSample(int a, int b, int c) {
  return static_cast<uint8_t>((((a + c + 1) >> 1) + b + 1) >> 1);
}

// Writes width samples of dst from the source rows above (at above), at (above + stride) and
// below (above + 2 x stride).
using qrtDeinterlaceRowFn = void (*)(const uint8_t* above, uint8_t* dst, ptrdiff_t stride,
                                     int width);

struct qrtDeinterlaceKernels {
  qrtDeinterlaceRowFn row;
};

void qrtInitDeinterlaceKernels(qrtDeinterlaceKernels* k, uint32_t features);

}  // namespace ns_vpp

namespace ns_sse2 {
void qrtInitDeinterlaceKernelsSse2(ns_vpp::qrtDeinterlaceKernels* k);
}  // namespace ns_sse2
