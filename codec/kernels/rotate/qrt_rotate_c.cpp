/*
 * Plain sample-by-sample turns that work for any plane size, and the table set-up that begins with
 * them and lets instruction-set versions replace slots.
 */
#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/rotate/qrt_rotate_kernels.h"

namespace ns_vpp {
namespace {

// With h = 32, the sample at row 0, column 5 lands at row 5, column 31.
void Rotate90C(const uint8_t* src, uint8_t* dst, int w, int h, ptrdiff_t ss, ptrdiff_t ds) {
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) dst[j * ds + (h - 1 - i)] = src[i * ss + j];
}

void Rotate180C(const uint8_t* src, uint8_t* dst, int w, int h, ptrdiff_t ss, ptrdiff_t ds) {
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) dst[(h - 1 - i) * ds + (w - 1 - j)] = src[i * ss + j];
}

void Rotate270C(const uint8_t* src, uint8_t* dst, int w, int h, ptrdiff_t ss, ptrdiff_t ds) {
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < w; ++j) dst[(w - 1 - j) * ds + i] = src[i * ss + j];
}

}  // namespace

void qrtInitRotateKernels(qrtRotateKernels* k, uint32_t features) {
  k->plane[0] = k->chroma[0] = Rotate90C;
  k->plane[1] = k->chroma[1] = Rotate180C;
  k->plane[2] = k->chroma[2] = Rotate270C;
  // Order matters: the SSSE3 step replaces only the mode 2 slots, which a later SSE2 step would
  // overwrite.
  if (features & ns_util::kQrtCpuSse2) ns_sse2::qrtInitRotateKernelsSse2(k);
  if (features & ns_util::kQrtCpuSsse3) ns_ssse3::qrtInitRotateKernelsSsse3(k);
}

}  // namespace ns_vpp
