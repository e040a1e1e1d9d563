#pragma once
// Building blocks of a guided image filter over 8-bit planes with a 3 x 3 window, in the fast
// form that works on half-resolution planes and upsamples by two: for each window p is fitted as
// a x I + b (a and b with 9 fractional bits) and the output is a x I + b. Nothing in the library
// calls them yet. Planes are (pointer to the first sample, stride in elements); a kernel writes
// width x height elements and reads nothing past the width of a row.

#include <cstddef>
#include <cstdint>

namespace ns_vpp {

// v^2 per element.
void qrtSquarePlane(const uint8_t* src, ptrdiff_t src_stride, uint16_t* dst, ptrdiff_t dst_stride,
                    int width, int height);
// u x v per element.
void qrtMultiplyPlanes(const uint8_t* u, ptrdiff_t u_stride, const uint8_t* v, ptrdiff_t v_stride,
                       uint16_t* dst, ptrdiff_t dst_stride, int width, int height);

// 3 x 3 sums of one row from the rows above, at and below it (the caller repeats edge rows as it
// likes); the edge columns count twice: out[0] = 2 s[0] + s[1], out[n - 1] = s[n - 2] + 2 s[n - 1].
// A row of one element gives 3 s[0].
void qrtBoxSum3x3U8(const uint8_t* above, const uint8_t* row, const uint8_t* below, uint16_t* out,
                    int n);
void qrtBoxSum3x3U16(const uint16_t* above, const uint16_t* row, const uint16_t* below,
                     uint32_t* out, int n);
// 9 x (3 x 3 sum of squares) - (3 x 3 sum of I)^2, from the rows of squares and the row of sums.
void qrtBoxVariance3x3(const uint16_t* sq_above, const uint16_t* sq_row, const uint16_t* sq_below,
                       const uint16_t* sum_i, int32_t* out, int n);

// 3 x 3 sum planes of one window grid: I^2 and I x p (32-bit), I and p (16-bit).
struct qrtGuidedSums {
  const uint32_t* ii;
  ptrdiff_t ii_stride;
  const uint32_t* ip;
  ptrdiff_t ip_stride;
  const uint16_t* i;
  ptrdiff_t i_stride;
  const uint16_t* p;
  ptrdiff_t p_stride;
};

// a = 512 cov / (var + 105.3405), b = (512 Sp - a SI) / 9 with the unrounded a; both rounded to
// nearest, ties to even.
void qrtGuidedCoefficients(const qrtGuidedSums& s, int32_t* a, ptrdiff_t a_stride, int32_t* b,
                           ptrdiff_t b_stride, int width, int height);
// clamp((I a + b + 256) >> 9, 0, 255).
void qrtGuidedApply(const uint8_t* guide, ptrdiff_t guide_stride, const int32_t* a,
                    ptrdiff_t a_stride, const int32_t* b, ptrdiff_t b_stride, uint8_t* out,
                    ptrdiff_t out_stride, int width, int height);
// Coefficients of the half-resolution window at (x, y) applied to the four guide pixels
// (2x .. 2x + 1, 2y .. 2y + 1); width and height are those of the sums.
void qrtGuidedApply2x(const qrtGuidedSums& s, const uint8_t* guide, ptrdiff_t guide_stride,
                      uint8_t* out, ptrdiff_t out_stride, int width, int height);

// n x m -> 2n x 2m: first and last rows doubled, rows between bilinear with weights 9, 3, 3, 1
// (edge columns 3, 1).
void qrtUpsample2xU8(const uint8_t* src, ptrdiff_t src_stride, uint8_t* dst, ptrdiff_t dst_stride,
                     int width, int height);
// Values of magnitude below 2^27, so that 16 times one fits 32 bits in the vector versions (the
// coefficient planes stay far below).
void qrtUpsample2xS32(const int32_t* src, ptrdiff_t src_stride, int32_t* dst, ptrdiff_t dst_stride,
                      int width, int height);

// Kernel table: the plain functions, then SSE2 and AVX2 versions that give the same values.
using qrtSquarePlaneFn = void (*)(const uint8_t*, ptrdiff_t, uint16_t*, ptrdiff_t, int, int);
using qrtMultiplyPlanesFn = void (*)(const uint8_t*, ptrdiff_t, const uint8_t*, ptrdiff_t,
                                     uint16_t*, ptrdiff_t, int, int);
using qrtBoxSum3x3U8Fn = void (*)(const uint8_t*, const uint8_t*, const uint8_t*, uint16_t*, int);
using qrtBoxSum3x3U16Fn = void (*)(const uint16_t*, const uint16_t*, const uint16_t*, uint32_t*,
                                   int);
using qrtBoxVariance3x3Fn = void (*)(const uint16_t*, const uint16_t*, const uint16_t*,
                                     const uint16_t*, int32_t*, int);
using qrtGuidedCoefficientsFn = void (*)(const qrtGuidedSums&, int32_t*, ptrdiff_t, int32_t*,
                                         ptrdiff_t, int, int);
using qrtUpsample2xU8Fn = void (*)(const uint8_t*, ptrdiff_t, uint8_t*, ptrdiff_t, int, int);
using qrtUpsample2xS32Fn = void (*)(const int32_t*, ptrdiff_t, int32_t*, ptrdiff_t, int, int);

struct qrtGuidedKernels {
  qrtSquarePlaneFn square;
  qrtMultiplyPlanesFn multiply;
  qrtBoxSum3x3U8Fn box_u8;
  qrtBoxSum3x3U16Fn box_u16;
  qrtBoxVariance3x3Fn variance;
  qrtGuidedCoefficientsFn coefficients;
  qrtUpsample2xU8Fn upsample_u8;
  qrtUpsample2xS32Fn upsample_s32;
};

void qrtInitGuidedKernels(qrtGuidedKernels* k, uint32_t features);

}  // namespace ns_vpp

namespace ns_sse2 {
void qrtSquarePlaneSse2(const uint8_t* src, ptrdiff_t ss, uint16_t* dst, ptrdiff_t ds, int w, int h);
void qrtMultiplyPlanesSse2(const uint8_t* u, ptrdiff_t us, const uint8_t* v, ptrdiff_t vs,
                           uint16_t* dst, ptrdiff_t ds, int w, int h);
void qrtBoxSum3x3U8Sse2(const uint8_t* a, const uint8_t* r, const uint8_t* b, uint16_t* out, int n);
void qrtBoxSum3x3U16Sse2(const uint16_t* a, const uint16_t* r, const uint16_t* b, uint32_t* out,
                         int n);
void qrtGuidedCoefficientsSse2(const ns_vpp::qrtGuidedSums& s, int32_t* a, ptrdiff_t as,
                               int32_t* b, ptrdiff_t bs, int w, int h);
void qrtUpsample2xS32Sse2(const int32_t* src, ptrdiff_t ss, int32_t* dst, ptrdiff_t ds, int w,
                          int h);
}  // namespace ns_sse2

namespace ns_avx2 {
void qrtSquarePlaneAvx2(const uint8_t* src, ptrdiff_t ss, uint16_t* dst, ptrdiff_t ds, int w, int h);
void qrtMultiplyPlanesAvx2(const uint8_t* u, ptrdiff_t us, const uint8_t* v, ptrdiff_t vs,
                           uint16_t* dst, ptrdiff_t ds, int w, int h);
void qrtBoxSum3x3U8Avx2(const uint8_t* a, const uint8_t* r, const uint8_t* b, uint16_t* out, int n);
void qrtBoxSum3x3U16Avx2(const uint16_t* a, const uint16_t* r, const uint16_t* b, uint32_t* out,
                         int n);
void qrtBoxVariance3x3Avx2(const uint16_t* sa, const uint16_t* sr, const uint16_t* sb,
                           const uint16_t* si, int32_t* out, int n);
void qrtUpsample2xU8Avx2(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int w, int h);
}  // namespace ns_avx2
