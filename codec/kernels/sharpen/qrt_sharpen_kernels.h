#pragma once
// Kernels of the sharpening (filter 512) and contrast-enhancement (filter 256) filters: the 3 x 3
// binomial blur, the unsharp-mask combination with its dead zone, the level stretch and the
// merge of the four partial histograms. Every level gives the plain results.

#include <cstddef>
#include <cstdint>

namespace ns_vpp {

// Source samples closer than this to their blur keep their value when sharpened.
inline constexpr int kQrtSharpenDeadZone = 3;

// rows rows of w samples: dst row r is the (1 2 1 / 2 4 2 / 1 2 1) >> 4 blur of source rows
// r - 1, r and r + 1 (all three are read); columns 0 and w - 1 are copied.
using qrtSharpenBlurFn = void (*)(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss,
                                  int w, int rows);
// In place on pic, which holds the blur b of src: |o - b| > 3 gives clamp(2 o - b), else o.
using qrtSharpenCombineFn = void (*)(uint8_t* pic, ptrdiff_t ps, const uint8_t* src, ptrdiff_t ss,
                                     int w, int h);
// x <= lo: 0, x >= hi: 255, else floor((x - lo) * 255 / (hi - lo)); 0 <= lo < hi <= 255.
using qrtContrastStretchFn = void (*)(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss,
                                      int w, int h, int lo, int hi);
// out[i] = in[i] + in[256 + i] + in[512 + i] + in[768 + i]; both 32-byte aligned.
using qrtContrastMergeFn = void (*)(uint32_t* out, const uint32_t* in);

struct qrtSharpenKernels {
  qrtSharpenBlurFn blur;
  qrtSharpenCombineFn combine;
};

struct qrtContrastKernels {
  qrtContrastStretchFn stretch;
  qrtContrastMergeFn merge;
};

void qrtInitSharpenKernels(qrtSharpenKernels* k, uint32_t features);
void qrtInitContrastKernels(qrtContrastKernels* k, uint32_t features);

// One blurred sample at column x of row b, between rows a and c.
inline uint8_t qrtSharpenBlurSample(const uint8_t* a, const uint8_t* b, const uint8_t* c, int x) {
  return static_cast<uint8_t>((a[x - 1] + 2 * a[x] + a[x + 1] + 2 * (b[x - 1] + b[x + 1]) +
                               4 * b[x] + c[x - 1] + 2 * c[x] + c[x + 1]) >>
                              4);
}

// One sharpened sample from its source o and blur b.
inline uint8_t qrtSharpenCombineSample(int o, int b) {
  if (o - b <= kQrtSharpenDeadZone && b - o <= kQrtSharpenDeadZone) return static_cast<uint8_t>(o);
  const int v = 2 * o - b;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The plain level mapping of the stretch (also what every vector kernel computes).
inline uint8_t qrtContrastLevel(int x, int lo, int hi) {
  if (x <= lo) return 0;
  if (x >= hi) return 255;
  return static_cast<uint8_t>((x - lo) * 255 / (hi - lo));
}

void qrtSharpenBlur_c(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w,
                      int rows);
void qrtSharpenCombine_c(uint8_t* pic, ptrdiff_t ps, const uint8_t* src, ptrdiff_t ss, int w,
                         int h);
void qrtContrastStretch_c(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w,
                          int h, int lo, int hi);
void qrtContrastMergeHist_c(uint32_t* out, const uint32_t* in);

}  // namespace ns_vpp

namespace ns_sse2 {
void qrtInitSharpenKernelsSse2(ns_vpp::qrtSharpenKernels* k);
void qrtInitContrastKernelsSse2(ns_vpp::qrtContrastKernels* k);
}  // namespace ns_sse2
namespace ns_ssse3 {
void qrtInitContrastKernelsSsse3(ns_vpp::qrtContrastKernels* k);
}  // namespace ns_ssse3
namespace ns_avx2 {
void qrtInitSharpenKernelsAvx2(ns_vpp::qrtSharpenKernels* k);
void qrtInitContrastKernelsAvx2(ns_vpp::qrtContrastKernels* k);
}  // namespace ns_avx2
