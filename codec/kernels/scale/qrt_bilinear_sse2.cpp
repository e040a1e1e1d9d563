// SSE2 kernels of the bilinear downscaler.
#include <emmintrin.h>

#include "codec/kernels/scale/qrt_bilinear_kernels.h"

namespace ns_sse2 {

void qrtInitBilinearKernelsSse2(ns_vpp::qrtBilinearKernels*) {}

}  // namespace ns_sse2
