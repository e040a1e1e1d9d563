// AVX2 guided-filter kernels. As in the SSE2 file, a vector step is taken only while every
// element it loads lies inside the row; the rest is done one element at a time.
#include <immintrin.h>

#include "codec/kernels/guided/qrt_guided_kernels.h"

namespace ns_avx2 {

namespace {

// Widening a[x] to Out first carries the sum in the wider type: three bytes reach 765, which needs
// uint16_t, and three 16-bit values need uint32_t.
template <typename In, typename Out>
Out GuidedCol3Avx2(const In* a, const In* r, const In* b, int x) {
  return static_cast<Out>(Out{a[x]} + r[x] + b[x]);
}

// Needs n >= 1, which both callers ensure by returning early. With n = 2 the two writes cover the
// whole row: out[0] = 2 c0 + c1 and out[1] = c0 + 2 c1.
template <typename In, typename Out>
void GuidedBoxEdgesAvx2(const In* a, const In* r, const In* b, Out* out, int n) {
  if (n == 1) {
    out[0] = static_cast<Out>(3 * GuidedCol3Avx2<In, Out>(a, r, b, 0));
    return;
  }
  out[0] = static_cast<Out>(2 * GuidedCol3Avx2<In, Out>(a, r, b, 0) + GuidedCol3Avx2<In, Out>(a, r, b, 1));
  out[n - 1] =
      static_cast<Out>(GuidedCol3Avx2<In, Out>(a, r, b, n - 2) + 2 * GuidedCol3Avx2<In, Out>(a, r, b, n - 1));
}

// Finishes the inner columns from where the vector loop stopped. It stops before n - 1 because x +
// 1 is read and the last column is already written; for n <= 2 it does nothing.
template <typename In, typename Out>
void GuidedBoxInsideAvx2(const In* a, const In* r, const In* b, Out* out, int from, int n) {
  for (int x = from; x < n - 1; ++x)
    out[x] = static_cast<Out>(GuidedCol3Avx2<In, Out>(a, r, b, x - 1) + GuidedCol3Avx2<In, Out>(a, r, b, x) +
                              GuidedCol3Avx2<In, Out>(a, r, b, x + 1));
}

// Column sums for x to x + 7, so the caller must keep x + 7 inside the row. Widening to 32 bits
// comes before the additions, as two 16-bit squares can already overflow 16 bits.
__m256i Col8x32(const uint16_t* a, const uint16_t* r, const uint16_t* b, int x) {
  auto ld = [](const uint16_t* p) {
    return _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  };
  return _mm256_add_epi32(_mm256_add_epi32(ld(a + x), ld(r + x)), ld(b + x));
}

uint8_t Clip255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

// Passing the same plane as both factors gives the squares, so there is a single loop to maintain.
void qrtSquarePlaneAvx2(const uint8_t* src, ptrdiff_t ss, uint16_t* dst, ptrdiff_t ds, int w, int h) {
  qrtMultiplyPlanesAvx2(src, ss, src, ss, dst, ds, w, h);
}

void qrtMultiplyPlanesAvx2(const uint8_t* u, ptrdiff_t us, const uint8_t* v, ptrdiff_t vs,
                           uint16_t* dst, ptrdiff_t ds, int w, int h) {
  for (int y = 0; y < h; ++y) {
    const uint8_t* ur = u + y * us;
    const uint8_t* vr = v + y * vs;
    uint16_t* d = dst + y * ds;
    int x = 0;
    for (; x + 16 <= w; x += 16) {
      const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ur + x)));
      const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(vr + x)));
      // The low half of the product is the whole product, since 255 x 255 = 65025 still fits an
      // unsigned 16-bit lane.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + x), _mm256_mullo_epi16(a, b));
    }
    for (; x < w; ++x) d[x] = static_cast<uint16_t>(ur[x] * vr[x]);
  }
}

void qrtBoxSum3x3U8Avx2(const uint8_t* a, const uint8_t* r, const uint8_t* b, uint16_t* out, int n) {
  if (n <= 0) return;
  GuidedBoxEdgesAvx2<uint8_t, uint16_t>(a, r, b, out, n);
  // Sixteen column sums starting at x. Nine bytes add up to at most 2295, so 16-bit lanes hold the
  // full window sum.
  auto col = [&](int x) {
    auto ld = [](const uint8_t* p) {
      return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    };
    return _mm256_add_epi16(_mm256_add_epi16(ld(a + x), ld(r + x)), ld(b + x));
  };
  int x = 1;
  // The bound is n - 1 because col(x + 1) reads one element beyond the last output. With n = 18
  // one step runs, writing outputs 1 to 16 and reading up to index 17; with n = 17 the scalar loop
  // does it all.
  for (; x + 16 <= n - 1; x += 16)  // loads reach x + 16
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        _mm256_add_epi16(_mm256_add_epi16(col(x - 1), col(x)), col(x + 1)));
  GuidedBoxInsideAvx2<uint8_t, uint16_t>(a, r, b, out, x, n);
}

void qrtBoxSum3x3U16Avx2(const uint16_t* a, const uint16_t* r, const uint16_t* b, uint32_t* out,
                         int n) {
  if (n <= 0) return;
  GuidedBoxEdgesAvx2<uint16_t, uint32_t>(a, r, b, out, n);
  int x = 1;
  // Same bound as the byte version with eight lanes: n = 10 is the shortest row that takes a
  // vector step, reading up to index 9.
  for (; x + 8 <= n - 1; x += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        _mm256_add_epi32(_mm256_add_epi32(Col8x32(a, r, b, x - 1), Col8x32(a, r, b, x)),
                                         Col8x32(a, r, b, x + 1)));
  GuidedBoxInsideAvx2<uint16_t, uint32_t>(a, r, b, out, x, n);
}

void qrtBoxVariance3x3Avx2(const uint16_t* sa, const uint16_t* sr, const uint16_t* sb,
                           const uint16_t* si, int32_t* out, int n) {
  if (n <= 0) return;
  // The sums of squares are parked in out and then replaced in place, so no scratch row is needed.
  // Viewing int32_t storage as uint32_t is permitted aliasing.
  qrtBoxSum3x3U16Avx2(sa, sr, sb, reinterpret_cast<uint32_t*>(out), n);
  int x = 0;
  // This pass reads no neighbours, so it starts at 0 and may run right up to n.
  for (; x + 8 <= n; x += 8) {
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + x));
    const __m256i i = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(si + x)));
    // Nine times s is formed as 8 s + s. For 8-bit samples both terms reach at most 5267025, well
    // inside 32 bits. A flat window of 10s gives 9 x 900 - 90 x 90 = 0.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        _mm256_sub_epi32(_mm256_add_epi32(_mm256_slli_epi32(s, 3), s),
                                         _mm256_mullo_epi32(i, i)));
  }
  for (; x < n; ++x) out[x] = 9 * out[x] - int32_t{si[x]} * si[x];
}

void qrtUpsample2xU8Avx2(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int n, int m) {
  if (n <= 0 || m <= 0) return;
  // Row 0 and row 2m - 1 have no source row beyond them, so they only repeat samples. For m = 1
  // these two rows are the entire output and the loop over y never runs.
  for (int x = 0; x < n; ++x) {
    dst[2 * x] = dst[2 * x + 1] = src[x];
    uint8_t* last = dst + (2 * m - 1) * ds;
    last[2 * x] = last[2 * x + 1] = src[(m - 1) * ss + x];
  }
  const __m256i eight = _mm256_set1_epi16(8);
  auto ld = [](const uint8_t* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  };
  // Multiplying by 3 and 9 with shifts and adds stays in 16 bits: the weights total 16, so the
  // largest sum with rounding is 16 x 255 + 8 = 4088.
  auto t3 = [](__m256i v) { return _mm256_add_epi16(_mm256_slli_epi16(v, 1), v); };
  auto t9 = [](__m256i v) { return _mm256_add_epi16(_mm256_slli_epi16(v, 3), v); };
  // Pairs (p, q) of sixteen lanes each, interleaved into 32 bytes in order.
  auto store = [](uint8_t* o, __m256i p, __m256i q) {
    // Unpack and pack both work within 128-bit lanes, so their effects cancel: the low lane ends
    // with pairs 0-7 and the high lane with pairs 8-15, and no permute is needed.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                        _mm256_packus_epi16(_mm256_unpacklo_epi16(p, q), _mm256_unpackhi_epi16(p, q)));
  };
  // Each pair of neighbouring source rows yields output rows 2y + 1 and 2y + 2, the first nearer
  // r0 and the second nearer r1.
  for (int y = 0; y + 1 < m; ++y) {
    const uint8_t* r0 = src + y * ss;
    const uint8_t* r1 = r0 + ss;
    uint8_t* o0 = dst + (2 * y + 1) * ds;
    uint8_t* o1 = o0 + ds;
    o0[0] = static_cast<uint8_t>((3 * r0[0] + r1[0] + 2) >> 2);
    o1[0] = static_cast<uint8_t>((r0[0] + 3 * r1[0] + 2) >> 2);
    int x = 0;
    // With n = 17 one step writes output bytes 1 to 32 of 34; bytes 0 and 33 are the edge columns,
    // written separately.
    for (; x + 17 <= n; x += 16) {  // loads reach x + 16
      const __m256i a = ld(r0 + x), b = ld(r0 + x + 1), c = ld(r1 + x), d = ld(r1 + x + 1);
      auto mix = [&](__m256i wa, __m256i wb, __m256i wc, __m256i wd) {
        return _mm256_srli_epi16(
            _mm256_add_epi16(_mm256_add_epi16(_mm256_add_epi16(wa, wb), _mm256_add_epi16(wc, wd)), eight), 4);
      };
      // The first mix is the output nearer column x, the second the one nearer x + 1; store
      // interleaves them from byte 2x + 1 on.
      store(o0 + 2 * x + 1, mix(t9(a), t3(b), t3(c), d), mix(t3(a), t9(b), c, t3(d)));
      store(o1 + 2 * x + 1, mix(t3(a), b, t9(c), t3(d)), mix(a, t3(b), t3(c), t9(d)));
    }
    for (; x + 1 < n; ++x) {
      const int a = r0[x], b = r0[x + 1], c = r1[x], d = r1[x + 1];
      // Must match the vector arithmetic exactly. For a, b, c, d = 10, 20, 30, 40 the four outputs
      // are 18, 23, 28 and 33.
      o0[2 * x + 1] = Clip255((9 * a + 3 * b + 3 * c + d + 8) >> 4);
      o0[2 * x + 2] = Clip255((3 * a + 9 * b + c + 3 * d + 8) >> 4);
      o1[2 * x + 1] = Clip255((3 * a + b + 9 * c + 3 * d + 8) >> 4);
      o1[2 * x + 2] = Clip255((a + 3 * b + 3 * c + 9 * d + 8) >> 4);
    }
    // The last column has no right neighbour, so it blends vertically only, 3 to 1, like column 0.
    o0[2 * n - 1] = static_cast<uint8_t>((3 * r0[n - 1] + r1[n - 1] + 2) >> 2);
    o1[2 * n - 1] = static_cast<uint8_t>((r0[n - 1] + 3 * r1[n - 1] + 2) >> 2);
  }
}

}  // namespace ns_avx2
