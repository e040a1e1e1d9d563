#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/scale/qrt_upsample_kernels.h"

namespace ns_vpp {
namespace {

void HorizontalC(const uint8_t* src, const int16_t* w, int16_t* out, int rows, ptrdiff_t ss, ptrdiff_t pitch, int bpp,
                 int taps) {
  for (int r = 0; r < rows; ++r) {
    const uint8_t* s = src + r * ss;
    for (int ch = 0; ch < bpp; ++ch) {
      int64_t sum = 0;
      for (int t = 0; t < taps; ++t) sum += w[t] * s[t * bpp + ch];
      out[r * pitch + ch] = static_cast<int16_t>((sum + 128) >> 8);
    }
  }
}

void VerticalC(const int16_t* in, const int16_t* w, uint8_t* out, int count, ptrdiff_t pitch, int taps) {
  for (int v = 0; v < count; ++v) {
    int64_t a = 1 << 19;
    for (int t = 0; t < taps; ++t) a += w[t] * in[t * pitch + v];
    out[v] = static_cast<uint8_t>(a < 0 ? 0 : a >= (1 << 28) ? 255 : a >> 20);
  }
}

}  // namespace

void qrtInitUpsampleKernels(qrtUpsampleKernels* k, uint32_t features) {
  for (auto& f : k->vertical) f = VerticalC;
  for (auto& f : k->horizontal) f = HorizontalC;
  k->vertical_generic = VerticalC;
  k->horizontal_generic = HorizontalC;
  if (features & ns_util::kQrtCpuSse2) ns_sse2::qrtInitUpsampleKernelsSse2(k);
  if (features & ns_util::kQrtCpuSsse3) ns_ssse3::qrtInitUpsampleKernelsSsse3(k);
}

}  // namespace ns_vpp
