// SSSE3 horizontal routine of the polyphase resampler (8 taps, one byte per pixel).
#include <tmmintrin.h>

#include "codec/kernels/scale/qrt_upsample_kernels.h"

namespace ns_ssse3 {

void qrtInitUpsampleKernelsSsse3(ns_vpp::qrtUpsampleKernels*) {}

}  // namespace ns_ssse3
