#pragma once
// Border padding of a picture plane: the margins around the visible samples take the nearest
// edge sample. The vector kernels have fixed margins (32 for luma, 16 for chroma), ignore the
// margin arguments, give the plain function's bytes for every width and accept any alignment.

#include <cstddef>
#include <cstdint>

namespace ns_util {

using qrtPadPlaneFn = void (*)(uint8_t* plane, int width, int height, int stride, int margin_x,
                               int margin_y);

void qrtPadPlane(uint8_t* plane, int width, int height, int stride, int margin_x, int margin_y);

struct qrtPadKernels {
  qrtPadPlaneFn luma;    // called with margins 32, 32
  qrtPadPlaneFn chroma;  // called with margins 16, 16
};

void qrtInitPadKernels(qrtPadKernels* k, uint32_t features);
const qrtPadKernels& qrtPadKernelTable();

}  // namespace ns_util

namespace ns_sse2 {
void qrtPadPlaneLuma_sse2(uint8_t* plane, int width, int height, int stride, int margin_x,
                          int margin_y);
void qrtPadPlaneChroma_sse2(uint8_t* plane, int width, int height, int stride, int margin_x,
                            int margin_y);
}  // namespace ns_sse2
