// SSE2 stage routines of the polyphase resampler.
#include <emmintrin.h>

#include "codec/kernels/scale/qrt_upsample_kernels.h"

namespace ns_sse2 {

void qrtInitUpsampleKernelsSse2(ns_vpp::qrtUpsampleKernels*) {}

}  // namespace ns_sse2
