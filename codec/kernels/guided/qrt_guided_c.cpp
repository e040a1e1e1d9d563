// Plain guided-filter kernels. Built without floating-point contraction (no fused multiply-add),
// so the coefficients round the same way on every processor.
#include <cmath>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/guided/qrt_guided_kernels.h"

namespace ns_vpp {

namespace {

// Slides a window of three column sums along the row, so each step computes just one new column.
// Columns 1, 2, 3, 4 give 4, 6, 9, 11.
template <typename In, typename Out>
void BoxSumRow(const In* above, const In* row, const In* below, Out* out, int n) {
  if (n <= 0) return;
  auto col = [&](int x) { return static_cast<Out>(above[x] + row[x] + below[x]); };
  if (n == 1) {
    // Handled apart because the general path reads col(1), which a row of one element lacks.
    out[0] = static_cast<Out>(3 * col(0));
    return;
  }
  Out left = col(0), mid = col(0), right = col(1);
  out[0] = static_cast<Out>(2 * mid + right);
  for (int x = 1; x < n - 1; ++x) {
    // The order of the shifts matters: each value must move left before its place is overwritten.
    left = mid, mid = right, right = col(x + 1);
    out[x] = static_cast<Out>(left + mid + right);
  }
  // After the loop mid and right hold columns n - 2 and n - 1. This also holds for n = 2, where
  // the loop is skipped and they keep their starting values.
  out[n - 1] = static_cast<Out>(mid + 2 * right);
}

// The fitted line of one window, in units of 1/512: a = 512 is a slope of one, and b = 512 is an
// offset of one grey level.
struct GuidedAb {
  int32_t a, b;
};

// Works on raw sums instead of means, so var and cov both carry a factor of 81 that cancels in the
// ratio. The 64-bit integers keep them exact until the division.
GuidedAb Coefficients(uint32_t sii, uint32_t sip, uint16_t si, uint16_t sp) {
  const int64_t var = 9 * int64_t{sii} - int64_t{si} * si;
  const int64_t cov = 9 * int64_t{sip} - int64_t{si} * sp;
  const double a = 512.0 * static_cast<double>(cov) / (static_cast<double>(var) + 105.3405);
  // Keep the multiplication by the reciprocal: dividing by 9 can round differently in the last
  // bit, and the vector versions are meant to give the same values.
  const double b = (512.0 * sp - a * si) * 0.1111111111111111;
  // nearbyint follows the current rounding mode, so ties go to even only while the default mode is
  // set.
  return {static_cast<int32_t>(std::nearbyint(a)), static_cast<int32_t>(std::nearbyint(b))};
}

// The product is taken in 64 bits, and adding 256, half of 512, rounds to nearest. The result can
// leave the byte range, hence the clamp: guide 0 with b = -300 gives -1, stored as 0.
uint8_t ApplyOne(int guide, int32_t a, int32_t b) {
  const int64_t v = (int64_t{guide} * a + b + 256) >> 9;
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Acc must hold 16 times a sample plus the rounding term: int does for bytes, while int32_t
// samples use int64_t.
template <typename T, typename Acc>
void Upsample2x(const T* src, ptrdiff_t ss, T* dst, ptrdiff_t ds, int n, int m) {
  if (n <= 0 || m <= 0) return;
  auto clip = [](Acc v) -> T {
    // Only bytes are clamped; 32-bit coefficients can be negative and must pass through unchanged.
    if constexpr (sizeof(T) == 1) return static_cast<T>(v < 0 ? 0 : v > 255 ? 255 : v);
    return static_cast<T>(v);
  };
  for (int x = 0; x < n; ++x) {
    dst[2 * x] = dst[2 * x + 1] = src[x];
    T* last = dst + (2 * m - 1) * ds;
    last[2 * x] = last[2 * x + 1] = src[(m - 1) * ss + x];
  }
  for (int y = 0; y + 1 < m; ++y) {
    const T* r0 = src + y * ss;
    const T* r1 = r0 + ss;
    T* o0 = dst + (2 * y + 1) * ds;
    T* o1 = o0 + ds;
    o0[0] = clip((3 * Acc{r0[0]} + r1[0] + 2) >> 2);
    o1[0] = clip((Acc{r0[0]} + 3 * Acc{r1[0]} + 2) >> 2);
    // Writes columns 2x + 1 and 2x + 2 of both rows, leaving columns 0 and 2n - 1 to the edge
    // lines. It does not run for n = 1.
    for (int x = 0; x + 1 < n; ++x) {
      const Acc a = r0[x], b = r0[x + 1], c = r1[x], d = r1[x + 1];
      // The weights total 16, so a constant area is preserved, negative ones too: four values of
      // -5 give (-80 + 8) >> 4 = -5.
      o0[2 * x + 1] = clip((9 * a + 3 * b + 3 * c + d + 8) >> 4);
      o0[2 * x + 2] = clip((3 * a + 9 * b + c + 3 * d + 8) >> 4);
      o1[2 * x + 1] = clip((3 * a + b + 9 * c + 3 * d + 8) >> 4);
      o1[2 * x + 2] = clip((a + 3 * b + 3 * c + 9 * d + 8) >> 4);
    }
    o0[2 * n - 1] = clip((3 * Acc{r0[n - 1]} + r1[n - 1] + 2) >> 2);
    o1[2 * n - 1] = clip((Acc{r0[n - 1]} + 3 * Acc{r1[n - 1]} + 2) >> 2);
  }
}

}  // namespace

void qrtSquarePlane(const uint8_t* src, ptrdiff_t ss, uint16_t* dst, ptrdiff_t ds, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      dst[y * ds + x] = static_cast<uint16_t>(src[y * ss + x] * src[y * ss + x]);
}

void qrtMultiplyPlanes(const uint8_t* u, ptrdiff_t us, const uint8_t* v, ptrdiff_t vs,
                       uint16_t* dst, ptrdiff_t ds, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) dst[y * ds + x] = static_cast<uint16_t>(u[y * us + x] * v[y * vs + x]);
}

void qrtBoxSum3x3U8(const uint8_t* above, const uint8_t* row, const uint8_t* below, uint16_t* out,
                    int n) {
  BoxSumRow<uint8_t, uint16_t>(above, row, below, out, n);
}

void qrtBoxSum3x3U16(const uint16_t* above, const uint16_t* row, const uint16_t* below,
                     uint32_t* out, int n) {
  BoxSumRow<uint16_t, uint32_t>(above, row, below, out, n);
}

void qrtBoxVariance3x3(const uint16_t* sq_above, const uint16_t* sq_row, const uint16_t* sq_below,
                       const uint16_t* sum_i, int32_t* out, int n) {
  // Two passes over the row: the sums of squares land in out first.
  BoxSumRow<uint16_t, int32_t>(sq_above, sq_row, sq_below, out, n);
  // Reads each sum from out before overwriting that same element, so the pass works in place.
  for (int x = 0; x < n; ++x) out[x] = 9 * out[x] - int32_t{sum_i[x]} * sum_i[x];
}

void qrtGuidedCoefficients(const qrtGuidedSums& s, int32_t* a, ptrdiff_t as, int32_t* b,
                           ptrdiff_t bs, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const GuidedAb c = Coefficients(s.ii[y * s.ii_stride + x], s.ip[y * s.ip_stride + x],
                                      s.i[y * s.i_stride + x], s.p[y * s.p_stride + x]);
      a[y * as + x] = c.a;
      b[y * bs + x] = c.b;
    }
}

void qrtGuidedApply(const uint8_t* guide, ptrdiff_t gs, const int32_t* a, ptrdiff_t as,
                    const int32_t* b, ptrdiff_t bs, uint8_t* out, ptrdiff_t os, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) out[y * os + x] = ApplyOne(guide[y * gs + x], a[y * as + x], b[y * bs + x]);
}

// Fits and applies in one pass, without coefficient planes. The guide and out must cover 2w x 2h
// pixels, as w and h count windows.
void qrtGuidedApply2x(const qrtGuidedSums& s, const uint8_t* guide, ptrdiff_t gs, uint8_t* out,
                      ptrdiff_t os, int w, int h) {
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const GuidedAb c = Coefficients(s.ii[y * s.ii_stride + x], s.ip[y * s.ip_stride + x],
                                      s.i[y * s.i_stride + x], s.p[y * s.p_stride + x]);
      // All four pixels share the window's one fit, so a and b are computed once outside these
      // loops.
      for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
          const ptrdiff_t gy = 2 * y + dy, gx = 2 * x + dx;
          out[gy * os + gx] = ApplyOne(guide[gy * gs + gx], c.a, c.b);
        }
    }
}

void qrtUpsample2xU8(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int w, int h) {
  Upsample2x<uint8_t, int>(src, ss, dst, ds, w, h);
}

void qrtUpsample2xS32(const int32_t* src, ptrdiff_t ss, int32_t* dst, ptrdiff_t ds, int w, int h) {
  Upsample2x<int32_t, int64_t>(src, ss, dst, ds, w, h);
}

// Later blocks overwrite earlier ones, so the order sets the preference: AVX2, then SSE2, then
// plain. Filling in the plain functions first leaves no pointer unset, whatever the features.
void qrtInitGuidedKernels(qrtGuidedKernels* k, uint32_t features) {
  k->square = qrtSquarePlane;
  k->multiply = qrtMultiplyPlanes;
  k->box_u8 = qrtBoxSum3x3U8;
  k->box_u16 = qrtBoxSum3x3U16;
  k->variance = qrtBoxVariance3x3;
  k->coefficients = qrtGuidedCoefficients;
  k->upsample_u8 = qrtUpsample2xU8;
  k->upsample_s32 = qrtUpsample2xS32;
  // Variance and upsample_u8 are not replaced here and stay plain unless the AVX2 bit is set.
  if (features & ns_util::kQrtCpuSse2) {
    k->square = ns_sse2::qrtSquarePlaneSse2;
    k->multiply = ns_sse2::qrtMultiplyPlanesSse2;
    k->box_u8 = ns_sse2::qrtBoxSum3x3U8Sse2;
    k->box_u16 = ns_sse2::qrtBoxSum3x3U16Sse2;
    k->coefficients = ns_sse2::qrtGuidedCoefficientsSse2;
    k->upsample_s32 = ns_sse2::qrtUpsample2xS32Sse2;
  }
  // Coefficients and upsample_s32 keep their earlier choice, so with both bits set the table mixes
  // SSE2 and AVX2 kernels.
  if (features & ns_util::kQrtCpuAvx2) {
    k->square = ns_avx2::qrtSquarePlaneAvx2;
    k->multiply = ns_avx2::qrtMultiplyPlanesAvx2;
    k->box_u8 = ns_avx2::qrtBoxSum3x3U8Avx2;
    k->box_u16 = ns_avx2::qrtBoxSum3x3U16Avx2;
    k->variance = ns_avx2::qrtBoxVariance3x3Avx2;
    k->upsample_u8 = ns_avx2::qrtUpsample2xU8Avx2;
  }
}

}  // namespace ns_vpp
