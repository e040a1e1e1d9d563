// AVX2 ratio kernels of the bilinear downscaler.
#include <immintrin.h>

#include "codec/kernels/scale/qrt_bilinear_kernels.h"

namespace ns_avx2 {

void qrtInitBilinearKernelsAvx2(ns_vpp::qrtBilinearKernels*) {}

}  // namespace ns_avx2
