/*
 * Fills the deinterlacing row table: the sample-by-sample blend goes in first, so the slot is set
 * even when no SSE2 bit brings in the vector initialiser.
 */
#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/deinterlace/qrt_deinterlace_kernels.h"

namespace ns_vpp {
namespace {

void RowC(const uint8_t* above, uint8_t* dst, ptrdiff_t stride, int width) {
  for (int i = 0; i < width; ++i)
    dst[i] = qrtDeinterlaceSample(above[i], above[stride + i], above[2 * stride + i]);
}

}  // namespace

void qrtInitDeinterlaceKernels(qrtDeinterlaceKernels* k, uint32_t features) {
  k->row = RowC;
  if (features & ns_util::kQrtCpuSse2) ns_sse2::qrtInitDeinterlaceKernelsSse2(k);
}

}  // namespace ns_vpp
