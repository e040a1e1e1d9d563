/*
 * Blends a row one sample at a time and fills the kernel table according to the CPU features.
 */
#include "codec/kernels/blend/qrt_blend_kernels.h"

#include "codec/base/qrt_cpu_features.h"

namespace ns_vpp {
namespace {

void RowC(uint8_t* t, const uint8_t* o, const uint8_t* a, int n, int z, int step) {
  for (int i = 0; i < n; ++i)
    t[i] = static_cast<uint8_t>(qrtBlendSample(t[i], o[i], a[i * step], z));
}

}  // namespace

void qrtInitBlendKernels(qrtBlendKernels* k, uint32_t features) {
  k->row = RowC;
  // AVX2 is tried last so that its row kernel replaces the SSE2 one.
  if (features & ns_util::kQrtCpuSse2) ns_sse2::qrtInitBlendKernelsSse2(k);
  if (features & ns_util::kQrtCpuAvx2) ns_avx2::qrtInitBlendKernelsAvx2(k);
}

}  // namespace ns_vpp
