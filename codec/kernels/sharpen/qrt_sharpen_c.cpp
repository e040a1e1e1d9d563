#include <cstring>

#include "codec/kernels/sharpen/qrt_sharpen_kernels.h"

namespace ns_vpp {

void qrtSharpenBlur_c(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w,
                      int rows) {
  for (int r = 0; r < rows; ++r) {
    const uint8_t* a = src + (r - 1) * ss;
    const uint8_t* b = a + ss;
    const uint8_t* c = b + ss;
    uint8_t* o = dst + r * ds;
    o[0] = b[0];
    for (int x = 1; x < w - 1; ++x)
      o[x] = static_cast<uint8_t>((a[x - 1] + 2 * a[x] + a[x + 1] + 2 * (b[x - 1] + b[x + 1]) +
                                   4 * b[x] + c[x - 1] + 2 * c[x] + c[x + 1]) >>
                                  4);
    if (w > 1) o[w - 1] = b[w - 1];
  }
}

void qrtSharpenCombine_c(uint8_t* pic, ptrdiff_t ps, const uint8_t* src, ptrdiff_t ss, int w,
                         int h) {
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) {
      const int o = src[r * ss + x], b = pic[r * ps + x];
      int v = o;
      if (o - b > kQrtSharpenDeadZone || b - o > kQrtSharpenDeadZone) {
        v = 2 * o - b;
        v = v < 0 ? 0 : v > 255 ? 255 : v;
      }
      pic[r * ps + x] = static_cast<uint8_t>(v);
    }
}

void qrtContrastStretch_c(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w,
                          int h, int lo, int hi) {
  uint8_t map[256];
  for (int i = 0; i < 256; ++i) map[i] = qrtContrastLevel(i, lo, hi);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) dst[r * ds + x] = map[src[r * ss + x]];
}

void qrtContrastMergeHist_c(uint32_t* out, const uint32_t* in) {
  for (int i = 0; i < 256; ++i) out[i] = in[i] + in[256 + i] + in[512 + i] + in[768 + i];
}

void qrtInitSharpenKernels(qrtSharpenKernels* k, uint32_t /*features*/) {
  k->blur = qrtSharpenBlur_c;
  k->combine = qrtSharpenCombine_c;
}

void qrtInitContrastKernels(qrtContrastKernels* k, uint32_t /*features*/) {
  k->stretch = qrtContrastStretch_c;
  k->merge = qrtContrastMergeHist_c;
}

}  // namespace ns_vpp
