// SSE2 guided-filter kernels. Vector loads stay inside the row: each loop takes a step only while
// every byte it loads lies before the row's end, and the rest is done one element at a time.
#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "codec/kernels/guided/qrt_guided_kernels.h"

namespace ns_sse2 {

namespace {

// Sums one column over the three rows. Widening the first term to Out makes the 16-bit form add in
// unsigned 32 bits; the byte form reaches at most 765.
template <typename In, typename Out>
Out GuidedCol3(const In* a, const In* r, const In* b, int x) {
  return static_cast<Out>(Out{a[x]} + r[x] + b[x]);
}

// Writes the two end columns, where the missing outer column is replaced by the edge column and so
// counts twice. The callers turn away n <= 0 first. With n = 2 these two writes are the whole row.
template <typename In, typename Out>
void GuidedBoxEdges(const In* a, const In* r, const In* b, Out* out, int n) {
  // Both neighbours are missing, so the only column counts three times. The general case below
  // would read column 1, which does not exist.
  if (n == 1) {
    out[0] = static_cast<Out>(3 * GuidedCol3<In, Out>(a, r, b, 0));
    return;
  }
  out[0] = static_cast<Out>(2 * GuidedCol3<In, Out>(a, r, b, 0) + GuidedCol3<In, Out>(a, r, b, 1));
  out[n - 1] = static_cast<Out>(GuidedCol3<In, Out>(a, r, b, n - 2) + 2 * GuidedCol3<In, Out>(a, r, b, n - 1));
}

// Finishes the inner columns from the point where the vector loop stopped. It reads x - 1 and x +
// 1, so from must be at least 1; for n of 2 or less it does nothing.
template <typename In, typename Out>
void GuidedBoxInside(const In* a, const In* r, const In* b, Out* out, int from, int n) {
  for (int x = from; x < n - 1; ++x)
    out[x] = static_cast<Out>(GuidedCol3<In, Out>(a, r, b, x - 1) + GuidedCol3<In, Out>(a, r, b, x) +
                              GuidedCol3<In, Out>(a, r, b, x + 1));
}

// One position for the odd column at a row's end. It performs the same double operations in the
// same order as the vector loop, including the multiplication by a rounded ninth, so a result does
// not depend on which path computed it.
void GuidedCoefficientOne(uint32_t sii, uint32_t sip, uint16_t si, uint16_t sp, int32_t* a,
                          int32_t* b) {
  // The 64-bit signed type matters because sii and sip are unsigned: cov is negative when the
  // input falls as the guide rises.
  const int64_t var = 9 * int64_t{sii} - int64_t{si} * si;
  const int64_t cov = 9 * int64_t{sip} - int64_t{si} * sp;
  // The added constant keeps the divisor positive for a flat window, where var is 0.
  const double av = 512.0 * static_cast<double>(cov) / (static_cast<double>(var) + 105.3405);
  const double bv = (512.0 * sp - av * si) * 0.1111111111111111;
  *a = static_cast<int32_t>(std::nearbyint(av));
  *b = static_cast<int32_t>(std::nearbyint(bv));
}

// Reads exactly four bytes, so the last pair of a row is not overrun, and memcpy allows an
// unaligned address. The two values are zero-extended into the low 32-bit lanes, the ones
// _mm_cvtepi32_pd converts.
__m128i LoadU16Pair(const uint16_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_unpacklo_epi16(_mm_cvtsi32_si128(v), _mm_setzero_si128());
}

}  // namespace

// Giving the same plane and stride twice turns the product into a square, so the range and row-end
// rules of the multiply loop apply unchanged.
void qrtSquarePlaneSse2(const uint8_t* src, ptrdiff_t ss, uint16_t* dst, ptrdiff_t ds, int w, int h) {
  qrtMultiplyPlanesSse2(src, ss, src, ss, dst, ds, w, h);
}

// Strides count elements of their own plane, so ds is in 16-bit units. Keeping just the low 16
// bits of each product loses nothing, since 255 x 255 = 65,025.
void qrtMultiplyPlanesSse2(const uint8_t* u, ptrdiff_t us, const uint8_t* v, ptrdiff_t vs,
                           uint16_t* dst, ptrdiff_t ds, int w, int h) {
  const __m128i z = _mm_setzero_si128();
  for (int y = 0; y < h; ++y) {
    const uint8_t* ur = u + y * us;
    const uint8_t* vr = v + y * vs;
    uint16_t* d = dst + y * ds;
    int x = 0;
    // A width of 37 takes two steps of 16 and leaves five elements for the scalar loop.
    for (; x + 16 <= w; x += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ur + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vr + x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x),
                       _mm_mullo_epi16(_mm_unpacklo_epi8(a, z), _mm_unpacklo_epi8(b, z)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x + 8),
                       _mm_mullo_epi16(_mm_unpackhi_epi8(a, z), _mm_unpackhi_epi8(b, z)));
    }
    for (; x < w; ++x) d[x] = static_cast<uint16_t>(ur[x] * vr[x]);
  }
}

void qrtBoxSum3x3U8Sse2(const uint8_t* a, const uint8_t* r, const uint8_t* b, uint16_t* out, int n) {
  if (n <= 0) return;
  GuidedBoxEdges<uint8_t, uint16_t>(a, r, b, out, n);
  const __m128i z = _mm_setzero_si128();
  // Gives the three-row sums of the eight columns from x to x + 7. Three such sums added together
  // reach 2295, well inside a 16-bit lane.
  auto col = [&](int x) {
    const __m128i va = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + x)), z);
    const __m128i vr = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + x)), z);
    const __m128i vb = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + x)), z);
    return _mm_add_epi16(_mm_add_epi16(va, vr), vb);
  };
  int x = 1;
  // With n = 10 the single step reads up to byte 9, the last one, and writes columns 1 to 8. With
  // n = 9 no step fits, and columns 1 to 7 are done by the scalar loop.
  for (; x + 8 <= n - 1; x += 8)  // loads reach x + 8
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                     _mm_add_epi16(_mm_add_epi16(col(x - 1), col(x)), col(x + 1)));
  GuidedBoxInside<uint8_t, uint16_t>(a, r, b, out, x, n);
}

void qrtBoxSum3x3U16Sse2(const uint16_t* a, const uint16_t* r, const uint16_t* b, uint32_t* out,
                         int n) {
  if (n <= 0) return;
  GuidedBoxEdges<uint16_t, uint32_t>(a, r, b, out, n);
  const __m128i z = _mm_setzero_si128();
  // Four columns per call, zero-extended because inputs may exceed 32,767. Nine values of 65,535
  // make 589,815, so 32-bit lanes have ample room.
  auto col = [&](int x) {
    const __m128i va = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + x)), z);
    const __m128i vr = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r + x)), z);
    const __m128i vb = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + x)), z);
    return _mm_add_epi32(_mm_add_epi32(va, vr), vb);
  };
  int x = 1;
  // Here col(x + 1) reads elements x + 1 to x + 4, so x + 4 must not pass n - 1. The shortest row
  // that takes a step is n = 6.
  for (; x + 4 <= n - 1; x += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x),
                     _mm_add_epi32(_mm_add_epi32(col(x - 1), col(x)), col(x + 1)));
  GuidedBoxInside<uint16_t, uint32_t>(a, r, b, out, x, n);
}

void qrtGuidedCoefficientsSse2(const ns_vpp::qrtGuidedSums& s, int32_t* a, ptrdiff_t as,
                               int32_t* b, ptrdiff_t bs, int w, int h) {
  const __m128d nine = _mm_set1_pd(9.0), k512 = _mm_set1_pd(512.0), reg = _mm_set1_pd(105.3405),
                ninth = _mm_set1_pd(0.1111111111111111);
  for (int y = 0; y < h; ++y) {
    const uint32_t* ii = s.ii + y * s.ii_stride;
    const uint32_t* ip = s.ip + y * s.ip_stride;
    const uint16_t* si = s.i + y * s.i_stride;
    const uint16_t* sp = s.p + y * s.p_stride;
    int32_t* ar = a + y * as;
    int32_t* br = b + y * bs;
    int x = 0;
    // A register holds two doubles, so each step handles two positions and at most one is left
    // over.
    for (; x + 2 <= w; x += 2) {
      // Sums of squares reach 9 x 65,025: exact as signed 32-bit and in double.
      const __m128d dii = _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ii + x)));
      const __m128d dip = _mm_cvtepi32_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(ip + x)));
      const __m128d di = _mm_cvtepi32_pd(LoadU16Pair(si + x));
      const __m128d dp = _mm_cvtepi32_pd(LoadU16Pair(sp + x));
      // These products and differences are whole numbers far below 2^53, so they are exact and
      // equal the 64-bit integer results of the scalar path.
      const __m128d var = _mm_sub_pd(_mm_mul_pd(nine, dii), _mm_mul_pd(di, di));
      const __m128d cov = _mm_sub_pd(_mm_mul_pd(nine, dip), _mm_mul_pd(di, dp));
      const __m128d av = _mm_div_pd(_mm_mul_pd(k512, cov), _mm_add_pd(var, reg));
      // bv uses av before it is rounded, as the scalar path does. Rounding first would change b.
      const __m128d bv = _mm_mul_pd(_mm_sub_pd(_mm_mul_pd(k512, dp), _mm_mul_pd(av, di)), ninth);
      // The conversion rounds by the current mode, by default to nearest with ties to even. The
      // store writes just two values, so it does not run into the next pair.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(ar + x), _mm_cvtpd_epi32(av));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(br + x), _mm_cvtpd_epi32(bv));
    }
    for (; x < w; ++x) GuidedCoefficientOne(ii[x], ip[x], si[x], sp[x], ar + x, br + x);
  }
}

// Each source sample becomes two by two outputs, where n and m are the source width and height.
// Source rows y and y + 1 produce output rows 2y + 1 and 2y + 2, blending the four nearest samples
// 9:3:3:1, so the first and last output rows have to be filled separately.
void qrtUpsample2xS32Sse2(const int32_t* src, ptrdiff_t ss, int32_t* dst, ptrdiff_t ds, int n,
                          int m) {
  if (n <= 0 || m <= 0) return;
  // The outer rows have no second source row to blend with and just repeat their samples. For m =
  // 1 these two rows are the whole output.
  for (int x = 0; x < n; ++x) {
    dst[2 * x] = dst[2 * x + 1] = src[x];
    int32_t* last = dst + (2 * m - 1) * ds;
    last[2 * x] = last[2 * x + 1] = src[(m - 1) * ss + x];
  }
  const __m128i eight = _mm_set1_epi32(8);
  // SSE2 has no instruction for the low half of a 32-bit multiply, so the factors are built from a
  // shift and an add. The weights sum to 16, so source values must stay below 2^27 in size to keep
  // the sums in range.
  auto times3 = [](__m128i v) { return _mm_add_epi32(_mm_slli_epi32(v, 1), v); };
  auto times9 = [](__m128i v) { return _mm_add_epi32(_mm_slli_epi32(v, 3), v); };
  for (int y = 0; y + 1 < m; ++y) {
    const int32_t* r0 = src + y * ss;
    const int32_t* r1 = r0 + ss;
    int32_t* o0 = dst + (2 * y + 1) * ds;
    int32_t* o1 = o0 + ds;
    // Column 0 has no left neighbour, so only the two rows are blended, 3:1. Samples 0 and 32 give
    // 34 >> 2 = 8 here and 98 >> 2 = 24 in the row below.
    o0[0] = (3 * r0[0] + r1[0] + 2) >> 2;
    o1[0] = (r0[0] + 3 * r1[0] + 2) >> 2;
    int x = 0;
    // Four neighbour pairs give eight outputs per row. With n = 5 one step covers outputs 1 to 8,
    // leaving only the first and last columns to the scalar code.
    for (; x + 5 <= n; x += 4) {  // loads reach x + 4
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + x + 1));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + x));
      const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + x + 1));
      // p0 leans toward a, q0 toward b, p1 toward c and q1 toward d, each giving its nearest
      // sample the weight 9. The arithmetic shift rounds negative sums down, matching >> in the
      // tail.
      const __m128i p0 = _mm_srai_epi32(
          _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(times9(a), times3(b)), _mm_add_epi32(times3(c), d)), eight), 4);
      const __m128i q0 = _mm_srai_epi32(
          _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(times3(a), times9(b)), _mm_add_epi32(c, times3(d))), eight), 4);
      const __m128i p1 = _mm_srai_epi32(
          _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(times3(a), b), _mm_add_epi32(times9(c), times3(d))), eight), 4);
      const __m128i q1 = _mm_srai_epi32(
          _mm_add_epi32(_mm_add_epi32(_mm_add_epi32(a, times3(b)), _mm_add_epi32(times3(c), times9(d))), eight), 4);
      // For each pair the p value belongs at 2x + 1 and the q value at 2x + 2, so interleaving the
      // two registers restores left-to-right order.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o0 + 2 * x + 1), _mm_unpacklo_epi32(p0, q0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o0 + 2 * x + 5), _mm_unpackhi_epi32(p0, q0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o1 + 2 * x + 1), _mm_unpacklo_epi32(p1, q1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o1 + 2 * x + 5), _mm_unpackhi_epi32(p1, q1));
    }
    // Samples 0, 16 above 32, 48 give 12 and 20 in the upper output row and 28 and 36 in the
    // lower.
    for (; x + 1 < n; ++x) {
      const int32_t a = r0[x], b = r0[x + 1], c = r1[x], d = r1[x + 1];
      o0[2 * x + 1] = (9 * a + 3 * b + 3 * c + d + 8) >> 4;
      o0[2 * x + 2] = (3 * a + 9 * b + c + 3 * d + 8) >> 4;
      o1[2 * x + 1] = (3 * a + b + 9 * c + 3 * d + 8) >> 4;
      o1[2 * x + 2] = (a + 3 * b + 3 * c + 9 * d + 8) >> 4;
    }
    // The last column has no right neighbour and is blended vertically only. For n = 1 this is
    // output column 1, equal to column 0.
    o0[2 * n - 1] = (3 * r0[n - 1] + r1[n - 1] + 2) >> 2;
    o1[2 * n - 1] = (r0[n - 1] + 3 * r1[n - 1] + 2) >> 2;
  }
}

}  // namespace ns_sse2
