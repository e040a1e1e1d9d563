/*
 * Reduces 8-bit planes in portable C++ by two routes and publishes the routines in a table of
 * function pointers. The bilinear routines step a fixed-point position across the source and blend
 * four neighbouring pixels, with fraction split and shifts set per plane kind, while the block
 * routines turn square source blocks into one, four or nine target pixels. Table set-up writes
 * these routines first and then lets SSE2 and AVX2 set-up overwrite slots. A second table, built
 * on first use without vector features, serves vector code for the pixels that do not fill a
 * vector.
 */
#include "codec/kernels/scale/qrt_bilinear_kernels.h"
#include "codec/base/qrt_status_codes.h"

#include "codec/base/qrt_cpu_features.h"

namespace ns_vpp {
namespace {

inline uint8_t Clip(int64_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Both neighbours are read even when their weight is 0, so the source must hold one column and one
// row past the last integer position.
void BilinearLuma(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int w, int h,
                  int64_t fx, int64_t fy, int64_t sx, int64_t sy) {
  for (int j = 0; j < h; ++j) {
    const int64_t y = fy + j * sy;
    const uint8_t* r0 = src + (y >> 15) * ss;
    const uint8_t* r1 = r0 + ss;
    const int c = 32767 - static_cast<int>(y & 32767), d = static_cast<int>(y & 32767);
    uint8_t* out = dst + j * ds;
    for (int i = 0; i < w; ++i) {
      const int64_t x = fx + i * sx;
      const int64_t col = x >> 16;
      const int a = 65535 - static_cast<int>(x & 65535), b = static_cast<int>(x & 65535);
      // The largest product, 32767 * 65535 = 2147385345, still fits a signed int. With y fraction
      // 0 and x fraction 16384 the top weights are 24574 and 8191, so pixels 100 and 200 give
      // (4095600 + 16384) >> 15 = 125.
      const int w00 = (c * a) >> 16, w01 = (c * b) >> 16, w10 = (d * a) >> 16, w11 = (d * b) >> 16;
      out[i] = Clip(
          (r0[col] * w00 + r0[col + 1] * w01 + r1[col] * w10 + r1[col + 1] * w11 + 16384) >> 15);
    }
  }
}

void BilinearChroma(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int w, int h,
                    int64_t fx, int64_t fy, int64_t sx, int64_t sy) {
  for (int j = 0; j < h; ++j) {
    const int64_t y = fy + j * sy;
    const uint8_t* r0 = src + (y >> 15) * ss;
    const uint8_t* r1 = r0 + ss;
    const int64_t c = 32767 - (y & 32767), d = y & 32767;
    uint8_t* out = dst + j * ds;
    for (int i = 0; i < w; ++i) {
      const int64_t x = fx + i * sx;
      const int64_t col = x >> 15;
      const int64_t a = 32767 - (x & 32767), b = x & 32767;
      // 255 * 32767 * 32767 needs 38 bits, hence the 64-bit operands. One shift of 30 removes both
      // 15-bit weights, so rounding happens once.
      const int64_t v = ((r0[col] * c + r1[col] * d) * a + (r0[col + 1] * c + r1[col + 1] * d) * b +
                         (int64_t{1} << 29)) >>
                        30;
      out[i] = Clip(v);
    }
  }
}

void BilinearPacked(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int w, int h,
                    int64_t fx, int64_t fy, int64_t sx, int64_t sy) {
  for (int j = 0; j < h; ++j) {
    const int64_t y = fy + j * sy;
    const uint8_t* r0 = src + (y >> 15) * ss;
    const uint8_t* r1 = r0 + ss;
    const int c = 32767 - static_cast<int>(y & 32767), d = static_cast<int>(y & 32767);
    uint8_t* out = dst + j * ds;
    for (int i = 0; i < w; ++i) {
      const int64_t x = fx + i * sx;
      const int64_t p = (x >> 15) * 4;
      const int a = 32767 - static_cast<int>(x & 32767), b = static_cast<int>(x & 32767);
      for (int ch = 0; ch < 4; ++ch) {
        // Dropping 8 bits here keeps a row mix at or below 255 * 32767 >> 8 = 32638, so the
        // vertical mix fits an int; the other 22 of the 30 weight bits go below. Where the bits
        // are dropped affects the result.
        const int top = (r0[p + ch] * a + r0[p + 4 + ch] * b) >> 8;
        const int bottom = (r1[p + ch] * a + r1[p + 4 + ch] * b) >> 8;
        out[i * 4 + ch] = Clip((top * c + bottom * d + (1 << 21)) >> 22);
      }
    }
  }
}

// Blocks of n x n source pixels to one target pixel, weights w (row-major), (sum + round) >> shift.
template <int n, int shift>
void WeightedBlock(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int bx, int by,
                   const int* w) {
  for (int j = 0; j < by; ++j)
    for (int i = 0; i < bx; ++i) {
      const uint8_t* s = src + j * n * ss + i * n;
      int sum = 0;
      for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c) sum += w[r * n + c] * s[r * ss + c];
      dst[j * ds + i] = Clip((sum + (1 << (shift - 1))) >> shift);
    }
}

constexpr int kFlat2[4] = {1, 1, 1, 1};
constexpr int kFlat4[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// This set and kW5 each add up to 32, matching the shift of 5 in Ratio3 and Ratio5, so a flat area
// keeps its value.
constexpr int kW3[9] = {3, 4, 3, 4, 4, 4, 3, 4, 3};
constexpr int kW5[25] = {1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 2, 4, 2, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1};

void Ratio2(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, int bx, int by) {
  WeightedBlock<2, 2>(s, ss, d, ds, bx, by, kFlat2);
}
void Ratio3(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, int bx, int by) {
  WeightedBlock<3, 5>(s, ss, d, ds, bx, by, kW3);
}
void Ratio4(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, int bx, int by) {
  WeightedBlock<4, 4>(s, ss, d, ds, bx, by, kFlat4);
}
void Ratio5(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, int bx, int by) {
  WeightedBlock<5, 5>(s, ss, d, ds, bx, by, kW5);
}
// No clip is needed: the largest sum gives (64 * 255 + 32) >> 6 = 255.
void Ratio8(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int bx, int by) {
  for (int j = 0; j < by; ++j)
    for (int i = 0; i < bx; ++i) {
      const uint8_t* s = src + j * 8 * ss + i * 8;
      int sum = 0;
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) sum += s[r * ss + c];
      dst[j * ds + i] = static_cast<uint8_t>((sum + 32) >> 6);
    }
}

// Blocks of n x n source pixels to e x e target pixels: target (i, j) mixes source rows i, i + 1
// and columns j, j + 1 with the weight pairs v; (sum of scale * v * v * p + round) >> shift.
template <int n, int e, int scale, int shift>
void OverlapBlock(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int bx, int by,
                  const int (*v)[2]) {
  for (int j = 0; j < by; ++j)
    for (int i = 0; i < bx; ++i) {
      const uint8_t* s = src + j * n * ss + i * n;
      uint8_t* d = dst + j * e * ds + i * e;
      for (int r = 0; r < e; ++r)
        for (int c = 0; c < e; ++c) {
          // c + 1 reaches at most e, and e is n - 1 in both uses, so the reads stay inside the
          // source block.
          const uint8_t* p = s + r * ss + c;
          const int sum = v[r][0] * (v[c][0] * p[0] + v[c][1] * p[1]) +
                          v[r][1] * (v[c][0] * p[ss] + v[c][1] * p[ss + 1]);
          d[r * ds + c] = Clip((scale * sum + (1 << (shift - 1))) >> shift);
        }
    }
}

// Each pair adds up to 4, so a target pixel's weights total 16; scale 16 with shift 8 and scale 1
// with shift 4 both divide by 16.
constexpr int kV4To3[3][2] = {{3, 1}, {2, 2}, {1, 3}};
constexpr int kU3To2[2][2] = {{3, 1}, {1, 3}};

void Ratio4To3(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, int bx, int by) {
  OverlapBlock<4, 3, 16, 8>(s, ss, d, ds, bx, by, kV4To3);
}
void Ratio3To2(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, int bx, int by) {
  OverlapBlock<3, 2, 1, 4>(s, ss, d, ds, bx, by, kU3To2);
}

}  // namespace

const qrtBilinearKernels& qrtBilinearPlainKernels() {
  // Features 0 keeps vector kernels out of this table. With them in it, a kernel that hands over
  // its tail would call itself with the same tail without end.
  static const qrtBilinearKernels k = [] {
    qrtBilinearKernels t;
    qrtInitBilinearKernels(&t, 0);
    return t;
  }();
  return k;
}

void qrtInitBilinearKernels(qrtBilinearKernels* k, uint32_t features) {
  k->bilinear[kQrtBilinearLuma] = BilinearLuma;
  k->bilinear[kQrtBilinearChroma] = BilinearChroma;
  k->bilinear[kQrtBilinearPacked] = BilinearPacked;
  k->ratio[kQrtRatio3] = Ratio3;
  k->ratio[kQrtRatio4] = Ratio4;
  k->ratio[kQrtRatio2] = Ratio2;
  k->ratio[kQrtRatio4To3] = Ratio4To3;
  k->ratio[kQrtRatio3To2] = Ratio3To2;
  k->ratio[kQrtRatio8] = Ratio8;
  k->ratio[kQrtRatio5] = Ratio5;
  k->ratio_mask = 0xffffffffu;
  if (features & ns_util::kQrtCpuSse2) {
    ns_sse2::qrtInitBilinearKernelsSse2(k);
    // Bits 0 to 6, one for each of the seven ratio slots.
    k->ratio_mask = 0x7f;
  }
  if (features & ns_util::kQrtCpuAvx2) ns_avx2::qrtInitBilinearKernelsAvx2(k);
}

}  // namespace ns_vpp
