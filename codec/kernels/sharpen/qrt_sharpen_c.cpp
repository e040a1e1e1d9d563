/*
 * Supplies the plain blur, combine, stretch and histogram merge, and fills the kernel tables for a
 * given set of CPU features. Each initialiser first stores the plain functions, then lets the
 * supported levels overwrite entries in rising order, so the last one to set an entry wins. An
 * entry that a level does not set keeps its earlier function.
 */
#include <cstring>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/sharpen/qrt_sharpen_kernels.h"

namespace ns_vpp {

void qrtSharpenBlur_c(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w,
                      int rows) {
  for (int r = 0; r < rows; ++r) {
    // Rows -1 and rows of src are read too, so the caller must provide them.
    const uint8_t* a = src + (r - 1) * ss;
    const uint8_t* b = a + ss;
    const uint8_t* c = b + ss;
    uint8_t* o = dst + r * ds;
    o[0] = b[0];
    for (int x = 1; x < w - 1; ++x) o[x] = qrtSharpenBlurSample(a, b, c, x);
    if (w > 1) o[w - 1] = b[w - 1];
  }
}

void qrtSharpenCombine_c(uint8_t* pic, ptrdiff_t ps, const uint8_t* src, ptrdiff_t ss, int w,
                         int h) {
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x)
      pic[r * ps + x] = qrtSharpenCombineSample(src[r * ss + x], pic[r * ps + x]);
}

void qrtContrastStretch_c(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w,
                          int h, int lo, int hi) {
  // Tabulating all 256 levels once leaves one lookup per sample. With lo = 10 and hi = 20, level
  // 15 maps to 5 * 255 / 10 = 127.
  uint8_t map[256];
  for (int i = 0; i < 256; ++i) map[i] = qrtContrastLevel(i, lo, hi);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) dst[r * ds + x] = map[src[r * ss + x]];
}

void qrtContrastMergeHist_c(uint32_t* out, const uint32_t* in) {
  for (int i = 0; i < 256; ++i) out[i] = in[i] + in[256 + i] + in[512 + i] + in[768 + i];
}

void qrtInitSharpenKernels(qrtSharpenKernels* k, uint32_t features) {
  k->blur = qrtSharpenBlur_c;
  k->combine = qrtSharpenCombine_c;
  if (features & ns_util::kQrtCpuSse2) ns_sse2::qrtInitSharpenKernelsSse2(k);
  if (features & ns_util::kQrtCpuAvx2) ns_avx2::qrtInitSharpenKernelsAvx2(k);
}

void qrtInitContrastKernels(qrtContrastKernels* k, uint32_t features) {
  k->stretch = qrtContrastStretch_c;
  k->merge = qrtContrastMergeHist_c;
  if (features & ns_util::kQrtCpuSse2) ns_sse2::qrtInitContrastKernelsSse2(k);
  // This level replaces only stretch, so merge stays as set before.
  if (features & ns_util::kQrtCpuSsse3) ns_ssse3::qrtInitContrastKernelsSsse3(k);
  if (features & ns_util::kQrtCpuAvx2) ns_avx2::qrtInitContrastKernelsAvx2(k);
}

}  // namespace ns_vpp
