/*
 * Plain post-deblocking kernels and the choice of kernel set. Smoothing filters each row
 * vertically into the destination, then horizontally over that result; flat-area filtering works
 * in place on single lines, along rows or down columns, replacing a sample by a local mean where
 * its 15-sample window varies little. The selector fills the table with these functions first,
 * then lets vector versions replace them.
 */
#include <cstring>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/post_deblock/qrt_post_deblock_kernels.h"

namespace ns_vpp {

void qrtPostDeblockFlatLine(uint8_t* p, ptrdiff_t step, int n, int t) {
  if (n < 17) return;
  // The window reads unfiltered samples: the last fifteen originals are kept in a ring.
  uint8_t ring[16];
  int s = 0, q = 0;
  for (int i = 1; i < 15; ++i) {  // window of position 8 without its entering sample 15
    const int x = p[i * step];
    ring[i & 15] = static_cast<uint8_t>(x);
    s += x, q += x * x;
  }
  for (int c = 8; c <= n - 9; ++c) {
    const int in = p[(c + 7) * step];
    ring[(c + 7) & 15] = static_cast<uint8_t>(in);
    s += in, q += in * in;
    const int centre = ring[c & 15];
    // Fourteen samples of 10 and one of 12 give s = 152 and q = 1544, so 23160 - 23104 = 56 and
    // the centre changes only if t exceeds 56.
    if (15 * q - s * s < t) p[c * step] = static_cast<uint8_t>((centre + s + 8) >> 4);
    const int out = ring[(c - 7) & 15];
    s -= out, q -= out * out;
  }
}

namespace {

void SmoothC(const uint8_t* src, uint8_t* dst, ptrdiff_t ss, ptrdiff_t ds, int rows, int w,
             int d) {
  for (int r = 0; r < rows; ++r) {
    const uint8_t* s = src + r * ss;
    uint8_t* o = dst + r * ds;
    for (int c = 0; c < w; ++c)
      o[c] = qrtPostDeblockTap5(s[c - 2 * ss], s[c - ss], s[c], s[c + ss], s[c + 2 * ss], d);
    if (w < 5) continue;
    // The row's taps are the vertical results: a sliding window of them, written behind it.
    int a = o[0], b = o[1], m = o[2], e = o[3];
    for (int c = 2; c <= w - 3; ++c) {
      const int f = o[c + 2];
      o[c] = qrtPostDeblockTap5(a, b, m, e, f, d);
      a = b, b = m, m = e, e = f;
    }
  }
}

void FlatHC(uint8_t* p, ptrdiff_t stride, int rows, int n, int t) {
  for (int r = 0; r < rows; ++r) qrtPostDeblockFlatLine(p + r * stride, 1, n, t);
}

void FlatVC(uint8_t* p, ptrdiff_t stride, int n, int w, int t) {
  for (int c = 0; c < w; ++c) qrtPostDeblockFlatLine(p + c, stride, n, t);
}

}  // namespace

void qrtInitPostDeblockKernels(qrtPostDeblockKernels* k, uint32_t features) {
  k->smooth = SmoothC;
  k->flat_h = FlatHC;
  k->flat_v = FlatVC;
  // Order matters: AVX2 comes last so that its entries win when both bits are set.
  if (features & ns_util::kQrtCpuSse2) ns_sse2::qrtInitPostDeblockKernelsSse2(k);
  if (features & ns_util::kQrtCpuAvx2) ns_avx2::qrtInitPostDeblockKernelsAvx2(k);
}

}  // namespace ns_vpp
