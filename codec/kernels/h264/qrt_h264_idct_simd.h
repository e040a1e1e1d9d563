#pragma once
// Inverse transform steps shared by the vector kernels. The butterflies and transposes are written
// once over a lane-operations struct (32-bit lanes), so the SSE2, SSE4.1 and AVX2 files build
// them for their register width. Internal linkage: every file that includes this gets its own
// copy built for its instruction set.
#include <emmintrin.h>

#include <cstdint>

namespace ns_avc::idct {
namespace {

// Four 32-bit lanes.
struct Lanes128 {
  using V = __m128i;
  static V Add(V a, V b) { return _mm_add_epi32(a, b); }
  static V Sub(V a, V b) { return _mm_sub_epi32(a, b); }
  static V Sra(V a, int n) { return _mm_srai_epi32(a, n); }
  static V Lo32(V a, V b) { return _mm_unpacklo_epi32(a, b); }
  static V Hi32(V a, V b) { return _mm_unpackhi_epi32(a, b); }
  static V Lo64(V a, V b) { return _mm_unpacklo_epi64(a, b); }
  static V Hi64(V a, V b) { return _mm_unpackhi_epi64(a, b); }
};

// Transposes the 4x4 blocks of 32-bit values held in a .. d (one per 128-bit lane).
template <class L, class V>
inline void Transpose4(V& a, V& b, V& c, V& d) {
  const V t0 = L::Lo32(a, b), t1 = L::Lo32(c, d), t2 = L::Hi32(a, b), t3 = L::Hi32(c, d);
  a = L::Lo64(t0, t1);
  b = L::Hi64(t0, t1);
  c = L::Lo64(t2, t3);
  d = L::Hi64(t2, t3);
}

// The 1-D 4-point transform, lane by lane: x0 .. x3 hold inputs 0 .. 3 of independent lines.
template <class L, class V>
inline void Pass4(V& x0, V& x1, V& x2, V& x3) {
  const V e = L::Add(x0, x2), f = L::Sub(x0, x2);
  const V g = L::Sub(L::Sra(x1, 1), x3), h = L::Add(x1, L::Sra(x3, 1));
  x0 = L::Add(e, h);
  x1 = L::Add(f, g);
  x2 = L::Sub(f, g);
  x3 = L::Sub(e, h);
}

// Rows first, then columns: x0 .. x3 hold the rows of the block(s) before and after.
template <class L, class V>
inline void Idct4x4(V& x0, V& x1, V& x2, V& x3) {
  Transpose4<L>(x0, x1, x2, x3);  // registers hold columns: the row transform runs lane-wise
  Pass4<L>(x0, x1, x2, x3);
  Transpose4<L>(x0, x1, x2, x3);  // back to rows for the column transform
  Pass4<L>(x0, x1, x2, x3);
}

// The 1-D 8-point transform, lane by lane: x[k] holds input k of independent lines.
template <class L, class V>
inline void Pass8(V* x) {
  const V a0 = L::Add(x[0], x[4]), a4 = L::Sub(x[0], x[4]);
  const V a2 = L::Sub(L::Sra(x[2], 1), x[6]), a6 = L::Add(x[2], L::Sra(x[6], 1));
  const V b0 = L::Add(a0, a6), b2 = L::Add(a4, a2), b4 = L::Sub(a4, a2), b6 = L::Sub(a0, a6);
  const V d1 = x[1], d3 = x[3], d5 = x[5], d7 = x[7];
  const V a1 = L::Sub(L::Sub(L::Sub(d5, d3), d7), L::Sra(d7, 1));
  const V a3 = L::Sub(L::Sub(L::Add(d1, d7), d3), L::Sra(d3, 1));
  const V a5 = L::Add(L::Add(L::Sub(d7, d1), d5), L::Sra(d5, 1));
  const V a7 = L::Add(L::Add(L::Add(d3, d5), d1), L::Sra(d1, 1));
  const V b1 = L::Add(a1, L::Sra(a7, 2)), b7 = L::Sub(a7, L::Sra(a1, 2));
  const V b3 = L::Add(a3, L::Sra(a5, 2)), b5 = L::Sub(L::Sra(a3, 2), a5);
  x[0] = L::Add(b0, b7);
  x[1] = L::Add(b2, b5);
  x[2] = L::Add(b4, b3);
  x[3] = L::Add(b6, b1);
  x[4] = L::Sub(b6, b1);
  x[5] = L::Sub(b4, b3);
  x[6] = L::Sub(b2, b5);
  x[7] = L::Sub(b0, b7);
}

inline __m128i Load4(const uint8_t* p) {
  int v;
  __builtin_memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

inline void Store4(uint8_t* p, __m128i v) {
  const int x = _mm_cvtsi128_si32(v);
  __builtin_memcpy(p, &x, 4);
}

// dst = Clip1(dst + ((x + 32) >> 6)) for the four rows x0 .. x3 of a 4x4 block; the saturating
// packs and adds give the clip for every 32-bit residual.
inline void AddRows4(uint8_t* dst, int stride, __m128i x0, __m128i x1, __m128i x2, __m128i x3) {
  const __m128i r32 = _mm_set1_epi32(32), zero = _mm_setzero_si128();
  const __m128i res01 = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(x0, r32), 6),
                                        _mm_srai_epi32(_mm_add_epi32(x1, r32), 6));
  const __m128i res23 = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(x2, r32), 6),
                                        _mm_srai_epi32(_mm_add_epi32(x3, r32), 6));
  uint8_t* d1 = dst + stride;
  uint8_t* d2 = d1 + stride;
  uint8_t* d3 = d2 + stride;
  const __m128i p01 = _mm_unpacklo_epi8(_mm_unpacklo_epi32(Load4(dst), Load4(d1)), zero);
  const __m128i p23 = _mm_unpacklo_epi8(_mm_unpacklo_epi32(Load4(d2), Load4(d3)), zero);
  const __m128i out = _mm_packus_epi16(_mm_adds_epi16(p01, res01), _mm_adds_epi16(p23, res23));
  Store4(dst, out);
  Store4(d1, _mm_srli_si128(out, 4));
  Store4(d2, _mm_srli_si128(out, 8));
  Store4(d3, _mm_srli_si128(out, 12));
}

// The inverse transform of the scaled rows x0 .. x3 added to dst; the block's coefficients c cleared.
__attribute__((always_inline)) inline void TransformAdd4x4(uint8_t* dst, int stride, int32_t* c,
                                                           __m128i x0, __m128i x1, __m128i x2,
                                                           __m128i x3) {
  Idct4x4<Lanes128>(x0, x1, x2, x3);
  AddRows4(dst, stride, x0, x1, x2, x3);
  __m128i* pc = reinterpret_cast<__m128i*>(c);
  const __m128i zero = _mm_setzero_si128();
  for (int i = 0; i < 4; ++i) _mm_storeu_si128(pc + i, zero);
}

}  // namespace
}  // namespace ns_avc::idct
