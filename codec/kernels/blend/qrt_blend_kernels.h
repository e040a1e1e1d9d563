#pragma once
// Row kernel of the blending filter (64): t = (t - z)(255 - a) / 255 + a (o - z) / 255 + z, both
// divisions truncating toward zero, z = 16 for luma and 128 for chroma. The plain function
// defines the result; the vector kernels reproduce it exactly.

#include <cstdint>

namespace ns_vpp {

// One blended sample.
inline int qrtBlendSample(int t, int o, int a, int z) {
  return (t - z) * (255 - a) / 255 + a * (o - z) / 255 + z;
}

// n samples of t mixed with o; the alpha of sample i is a[i * alpha_step] (1 for luma, 2 for
// chroma, whose alpha is the top-left pixel of its 2 x 2 block).
using qrtBlendRowFn = void (*)(uint8_t* t, const uint8_t* o, const uint8_t* a, int n, int zero,
                               int alpha_step);

struct qrtBlendKernels {
  qrtBlendRowFn row;
};

void qrtInitBlendKernels(qrtBlendKernels* k, uint32_t features);

}  // namespace ns_vpp

namespace ns_sse2 {
void qrtInitBlendKernelsSse2(ns_vpp::qrtBlendKernels* k);
}  // namespace ns_sse2
namespace ns_avx2 {
void qrtInitBlendKernelsAvx2(ns_vpp::qrtBlendKernels* k);
}  // namespace ns_avx2
