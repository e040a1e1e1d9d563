// AVX2 colour-conversion kernels; each gives its plain function's bytes exactly.
#include <immintrin.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "codec/kernels/csc/qrt_csc_kernels.h"

namespace ns_avx2 {

namespace {

inline const uint8_t* Row(const uint8_t* p, int stride, int y) {
  return p + static_cast<ptrdiff_t>(y) * stride;
}
inline uint8_t* Row(uint8_t* p, int stride, int y) {
  return p + static_cast<ptrdiff_t>(y) * stride;
}

// Thirty-two pixels are held as two vectors of 16-bit lanes in "split" order: the first holds
// pixels 0-7 | 16-23, the second 8-15 | 24-31. That is the order in-lane unpacks produce, so
// neither the chroma nor the output needs a cross-lane shuffle.

// Luma of 32 pixels in split order.
inline void SplitY(const uint8_t* p, __m256i y[2]) {
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                z = _mm256_setzero_si256();
  y[0] = _mm256_unpacklo_epi8(b, z);
  y[1] = _mm256_unpackhi_epi8(b, z);
}

// R, G, B of one split vector by a rule of the kernel header; u and v are centred (the chroma
// sample minus 128).
template <int Rule>
inline void Rgb(__m256i y, __m256i u, __m256i v, __m256i* r, __m256i* g, __m256i* b) {
  constexpr ns_vpp::qrtCscRule c = ns_vpp::kQrtCscRules[Rule];
  const __m256i c64 = _mm256_set1_epi16(64);
  const __m256i gt =
      _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(u, _mm256_set1_epi16(c.gu)),
                                        _mm256_mullo_epi16(v, _mm256_set1_epi16(c.gv))),
                       c64);
  if constexpr (c.studio) {
    static_assert(c.bw == 2);
    const __m256i l = _mm256_mulhi_epi16(
        _mm256_add_epi16(_mm256_slli_epi16(_mm256_sub_epi16(y, _mm256_set1_epi16(16)), 7),
                         _mm256_set1_epi16(ns_vpp::kQrtStudioLumaRound)),
        _mm256_set1_epi16(ns_vpp::kQrtStudioLumaMul));
    *r = _mm256_add_epi16(
        l, _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(v, _mm256_set1_epi16(c.rv)), c64),
                             7));
    *g = _mm256_add_epi16(l, _mm256_srai_epi16(gt, 7));
    const __m256i bt =
        _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(u, _mm256_set1_epi16(c.bf)), c64), 7);
    *b = _mm256_add_epi16(_mm256_add_epi16(l, _mm256_add_epi16(u, u)), bt);
  } else {
    static_assert(c.bw == 0 && c.rv < 256 && c.bf < 256);
    // (c * x + 64) >> 7 equals the rounding multiply of 2x by 128c, one instruction.
    *r = _mm256_add_epi16(
        y, _mm256_mulhrs_epi16(_mm256_add_epi16(v, v), _mm256_set1_epi16(c.rv * 128)));
    *b = _mm256_add_epi16(
        y, _mm256_mulhrs_epi16(_mm256_add_epi16(u, u), _mm256_set1_epi16(c.bf * 128)));
    *g = _mm256_add_epi16(y, _mm256_srai_epi16(gt, 7));
  }
}

inline void Store32At(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Thirty-two pixels in split order to four-byte pixels at d.
template <int F, int Rule>
inline void Pack32(const __m256i y[2], const __m256i u[2], const __m256i v[2], uint8_t* d) {
  __m256i r0, g0, b0, r1, g1, b1;
  Rgb<Rule>(y[0], u[0], v[0], &r0, &g0, &b0);
  Rgb<Rule>(y[1], u[1], v[1], &r1, &g1, &b1);
  // Bytes in pixel order within each lane: pixels 0-15 | 16-31.
  const __m256i r8 = _mm256_packus_epi16(r0, r1), g8 = _mm256_packus_epi16(g0, g1),
                b8 = _mm256_packus_epi16(b0, b1);
  const __m256i z = _mm256_setzero_si256();
  __m256i p0, p1, q0, q1;  // byte pairs of the first and second half of each lane
  if (F == 5) {
    p0 = _mm256_unpacklo_epi8(b8, g8), p1 = _mm256_unpacklo_epi8(r8, z);
    q0 = _mm256_unpackhi_epi8(b8, g8), q1 = _mm256_unpackhi_epi8(r8, z);
  } else if (F == 10) {
    p0 = _mm256_unpacklo_epi8(r8, g8), p1 = _mm256_unpacklo_epi8(b8, z);
    q0 = _mm256_unpackhi_epi8(r8, g8), q1 = _mm256_unpackhi_epi8(b8, z);
  } else if (F == 6) {
    p0 = _mm256_unpacklo_epi8(z, r8), p1 = _mm256_unpacklo_epi8(g8, b8);
    q0 = _mm256_unpackhi_epi8(z, r8), q1 = _mm256_unpackhi_epi8(g8, b8);
  } else {
    p0 = _mm256_unpacklo_epi8(z, b8), p1 = _mm256_unpacklo_epi8(g8, r8);
    q0 = _mm256_unpackhi_epi8(z, b8), q1 = _mm256_unpackhi_epi8(g8, r8);
  }
  const __m256i a = _mm256_unpacklo_epi16(p0, p1);  // pixels 0-3 | 16-19
  const __m256i b = _mm256_unpackhi_epi16(p0, p1);  // pixels 4-7 | 20-23
  const __m256i c = _mm256_unpacklo_epi16(q0, q1);  // pixels 8-11 | 24-27
  const __m256i e = _mm256_unpackhi_epi16(q0, q1);  // pixels 12-15 | 28-31
  Store32At(d, _mm256_permute2x128_si256(a, b, 0x20));
  Store32At(d + 32, _mm256_permute2x128_si256(c, e, 0x20));
  Store32At(d + 64, _mm256_permute2x128_si256(a, b, 0x31));
  Store32At(d + 96, _mm256_permute2x128_si256(c, e, 0x31));
}

inline __m256i Widen(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Vertical sums of one chroma row pair over the padded samples: s = 3 near + far, and
// t = 3 s + 8 - 2048 (the centre term of the horizontal 3:1 filter, with 128 << 4 taken off so
// the shifted sum is the centred chroma), for the upper and the lower row.
struct PairSums {
  int16_t* su;
  int16_t* tu;
  int16_t* sl;
  int16_t* tl;
};

inline void StoreSums(int16_t* s, int16_t* t, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(s), v);
  _mm256_storeu_si256(
      reinterpret_cast<__m256i*>(t),
      _mm256_add_epi16(_mm256_add_epi16(v, _mm256_slli_epi16(v, 1)), _mm256_set1_epi16(8 - 2048)));
}

void MakeSums(const uint8_t* a, const uint8_t* b, int n, const PairSums& p) {
  for (int i0 = 0; i0 < n; i0 += 16) {
    const int i = i0 + 16 <= n ? i0 : n - 16;
    const __m256i x = Widen(a + i), y = Widen(b + i);
    StoreSums(p.su + i, p.tu + i,
              _mm256_add_epi16(_mm256_add_epi16(x, _mm256_slli_epi16(x, 1)), y));
    StoreSums(p.sl + i, p.tl + i,
              _mm256_add_epi16(_mm256_add_epi16(y, _mm256_slli_epi16(y, 1)), x));
  }
}

inline __m256i Load16i(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Chroma of 32 pixels in split order from the even and odd outputs of samples k .. k + 15.
inline void SplitChroma(__m256i even, __m256i odd, __m256i out[2]) {
  out[0] = _mm256_unpacklo_epi16(even, odd);
  out[1] = _mm256_unpackhi_epi16(even, odd);
}

// 3:1 chroma of one row for samples k .. k + 15 (padded index k + 1) from its sums.
inline void Interp(const int16_t* s, const int16_t* t, int k, __m256i out[2]) {
  const __m256i c = Load16i(t + k + 1);
  SplitChroma(_mm256_srai_epi16(_mm256_add_epi16(c, Load16i(s + k)), 4),
              _mm256_srai_epi16(_mm256_add_epi16(c, Load16i(s + k + 2)), 4), out);
}

inline void Nearest(const uint8_t* c, int k, __m256i out[2]) {
  const __m256i v = _mm256_sub_epi16(Widen(c + k), _mm256_set1_epi16(128));
  SplitChroma(v, v, out);
}

void PadRow(uint8_t* dst, const uint8_t* src, int cw) {
  dst[0] = src[0];
  std::memcpy(dst + 1, src, static_cast<size_t>(cw));
  dst[cw + 1] = src[cw - 1];
}

// Thirty-two pixels at x with nearest chroma.
template <int F, int Rule>
inline void NearestBlock(const uint8_t* yr, const uint8_t* ur, const uint8_t* vr, int x,
                         uint8_t* d) {
  __m256i yy[2], u[2], v[2];
  SplitY(yr + x, yy);
  Nearest(ur, x / 2, u);
  Nearest(vr, x / 2, v);
  Pack32<F, Rule>(yy, u, v, d);
}

// The last eight pixels of a row take the nearest chroma.
template <int F, int Rule>
inline void RightEdge(const uint8_t* yr, const uint8_t* ur, const uint8_t* vr, int w, uint8_t* d) {
  alignas(32) uint8_t t[128];
  NearestBlock<F, Rule>(yr, ur, vr, w - 32, t);
  std::memcpy(d + 4 * (w - 8), t + 96, 32);
}

template <int F, int Rule>
void NearestRow(const uint8_t* yr, const uint8_t* ur, const uint8_t* vr, int w, uint8_t* d) {
  for (int x0 = 0; x0 < w; x0 += 32) {
    const int x = x0 + 32 <= w ? x0 : w - 32;
    NearestBlock<F, Rule>(yr, ur, vr, x, d + 4 * x);
  }
}

template <int F, int Rule>
void I420ToQuad(uint8_t* dst, int ds, const uint8_t* y, const uint8_t* u, const uint8_t* v, int w,
                int h, int ys, int cs, ns_vpp::qrtCscFromI420Fn narrow) {
  if (w < 64) {  // below two vector steps
    narrow(dst, ds, y, u, v, w, h, ys, cs);
    return;
  }
  const int cw = w / 2;
  const size_t pad = static_cast<size_t>(cw + 64);
  uint8_t* mem = static_cast<uint8_t*>(std::malloc(4 * pad + 8 * pad * sizeof(int16_t)));
  if (!mem) return;
  uint8_t *ua = mem, *ub = mem + pad, *va = mem + 2 * pad, *vb = mem + 3 * pad;
  int16_t* sums = reinterpret_cast<int16_t*>(mem + 4 * pad);
  const PairSums us{sums, sums + pad, sums + 2 * pad, sums + 3 * pad};
  const PairSums vs{sums + 4 * pad, sums + 5 * pad, sums + 6 * pad, sums + 7 * pad};
  NearestRow<F, Rule>(y, u, v, w, dst);
  // Rows 2j + 1 and 2j + 2 interpolate between chroma rows j and j + 1.
  for (int j = 0; 2 * j + 2 <= h - 2; ++j) {
    const uint8_t *u0 = Row(u, cs, j), *u1 = Row(u, cs, j + 1), *v0 = Row(v, cs, j),
                  *v1 = Row(v, cs, j + 1);
    PadRow(ua, u0, cw);
    PadRow(ub, u1, cw);
    PadRow(va, v0, cw);
    PadRow(vb, v1, cw);
    MakeSums(ua, ub, cw + 2, us);
    MakeSums(va, vb, cw + 2, vs);
    const uint8_t* y1 = Row(y, ys, 2 * j + 1);
    const uint8_t* y2 = Row(y, ys, 2 * j + 2);
    uint8_t* d1 = Row(dst, ds, 2 * j + 1);
    uint8_t* d2 = Row(dst, ds, 2 * j + 2);
    for (int x0 = 0; x0 < w; x0 += 32) {
      const int x = x0 + 32 <= w ? x0 : w - 32;  // the last group ends exactly at the width
      // One row at a time keeps fewer vectors live.
      __m256i uu[2], vu[2], ya[2];
      Interp(us.su, us.tu, x / 2, uu);
      Interp(vs.su, vs.tu, x / 2, vu);
      SplitY(y1 + x, ya);
      Pack32<F, Rule>(ya, uu, vu, d1 + 4 * x);
      __m256i ul[2], vl[2], yb[2];
      Interp(us.sl, us.tl, x / 2, ul);
      Interp(vs.sl, vs.tl, x / 2, vl);
      SplitY(y2 + x, yb);
      Pack32<F, Rule>(yb, ul, vl, d2 + 4 * x);
    }
    RightEdge<F, Rule>(y1, u0, v0, w, d1);
    RightEdge<F, Rule>(y2, u1, v1, w, d2);
  }
  NearestRow<F, Rule>(Row(y, ys, h - 1), Row(u, cs, h / 2 - 1), Row(v, cs, h / 2 - 1), w,
                      Row(dst, ds, h - 1));
  std::free(mem);
}

// ---- 4-byte RGB to I420 ------------------------------------------------------------------------

template <int F>
struct Pos;
template <>
struct Pos<10> {
  static constexpr int R = 0, G = 1, B = 2;
};
template <>
struct Pos<5> {
  static constexpr int R = 2, G = 1, B = 0;
};
template <>
struct Pos<6> {
  static constexpr int R = 1, G = 2, B = 3;
};
template <>
struct Pos<11> {
  static constexpr int R = 3, G = 2, B = 1;
};

// One channel of sixteen 4-byte pixels as 16-bit lanes in pixel order.
inline __m256i Channel(__m256i a, __m256i b, int byte) {
  const __m256i m = _mm256_set1_epi32(0xff);
  const __m256i ca = _mm256_and_si256(_mm256_srli_epi32(a, 8 * byte), m);
  const __m256i cb = _mm256_and_si256(_mm256_srli_epi32(b, 8 * byte), m);
  return _mm256_permute4x64_epi64(_mm256_packs_epi32(ca, cb), 0xd8);
}

template <bool Full>
inline __m128i Luma16(__m256i r, __m256i g, __m256i b) {
  __m256i y =
      _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(Full ? 77 : 66)),
                                        _mm256_mullo_epi16(g, _mm256_set1_epi16(Full ? 150 : 129))),
                       _mm256_add_epi16(_mm256_mullo_epi16(b, _mm256_set1_epi16(Full ? 29 : 25)),
                                        _mm256_set1_epi16(128)));
  y = _mm256_srli_epi16(y, 8);
  if (!Full) y = _mm256_add_epi16(y, _mm256_set1_epi16(16));
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(y, y), 0x08));
}

template <int F, bool Full>
void QuadToI420(const uint8_t* src, int ss, uint8_t* y, uint8_t* u, uint8_t* v, int w, int h,
                int ys, int cs) {
  const __m256i ub = _mm256_set1_epi16(Full ? 128 : 112), ug = _mm256_set1_epi16(Full ? -85 : -74),
                ur = _mm256_set1_epi16(Full ? -43 : -38);
  const __m256i vr = _mm256_set1_epi16(Full ? 128 : 112), vg = _mm256_set1_epi16(Full ? -107 : -94),
                vb = _mm256_set1_epi16(Full ? -21 : -18);
  const __m256i r512 = _mm256_set1_epi32(512), c128 = _mm256_set1_epi32(128);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (int j = 0; j < h / 2; ++j) {
    const uint8_t* s0 = Row(src, ss, 2 * j);
    const uint8_t* s1 = Row(src, ss, 2 * j + 1);
    uint8_t* y0 = Row(y, ys, 2 * j);
    uint8_t* y1 = Row(y, ys, 2 * j + 1);
    uint8_t* uo = Row(u, cs, j);
    uint8_t* vo = Row(v, cs, j);
    for (int x = 0; x + 16 <= w; x += 16) {
      auto load = [](const uint8_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      };
      const __m256i a0 = load(s0 + 4 * x), b0 = load(s0 + 4 * x + 32);
      const __m256i a1 = load(s1 + 4 * x), b1 = load(s1 + 4 * x + 32);
      const __m256i r0 = Channel(a0, b0, Pos<F>::R), g0 = Channel(a0, b0, Pos<F>::G),
                    bl0 = Channel(a0, b0, Pos<F>::B);
      const __m256i r1 = Channel(a1, b1, Pos<F>::R), g1 = Channel(a1, b1, Pos<F>::G),
                    bl1 = Channel(a1, b1, Pos<F>::B);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), Luma16<Full>(r0, g0, bl0));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), Luma16<Full>(r1, g1, bl1));
      const __m256i rs = _mm256_add_epi16(r0, r1), gs = _mm256_add_epi16(g0, g1),
                    bs = _mm256_add_epi16(bl0, bl1);
      // madd adds the two pixels of each block while applying the coefficient.
      __m256i uu =
          _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(bs, ub), _mm256_madd_epi16(gs, ug)),
                           _mm256_add_epi32(_mm256_madd_epi16(rs, ur), r512));
      __m256i vv =
          _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rs, vr), _mm256_madd_epi16(gs, vg)),
                           _mm256_add_epi32(_mm256_madd_epi16(bs, vb), r512));
      uu = _mm256_add_epi32(_mm256_srai_epi32(uu, 10), c128);
      vv = _mm256_add_epi32(_mm256_srai_epi32(vv, 10), c128);
      __m256i uv = _mm256_packs_epi32(uu, vv);  // u0-3 v0-3 | u4-7 v4-7
      uv = _mm256_packus_epi16(uv, uv);
      uv = _mm256_permutevar8x32_epi32(uv, order);  // u0-3 u4-7 v0-3 v4-7 ...
      const __m128i lo = _mm256_castsi256_si128(uv);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(uo + x / 2), lo);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(vo + x / 2), _mm_srli_si128(lo, 8));
    }
  }
  constexpr int pair = F == 10 ? 2 : F == 5 ? 3 : F == 6 ? 4 : 5;
  const int done = w & ~15;
  if (done < w)
    ns_vpp::qrtCscSse2Kernels().rgb_to_i420[2 * pair + Full](
        src + 4 * done, ss, y + done, u + done / 2, v + done / 2, w - done, h, ys, cs);
}

// ---- I420 to packed 4:2:2 and interleaved chroma ------------------------------------------------

inline __m256i Load32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void Store32(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Interleaves 32 bytes of a and b into 64 bytes a0 b0 a1 b1 ...
inline void Zip(__m256i a, __m256i b, uint8_t* out) {
  const __m256i lo = _mm256_unpacklo_epi8(a, b), hi = _mm256_unpackhi_epi8(a, b);
  Store32(out, _mm256_permute2x128_si256(lo, hi, 0x20));
  Store32(out + 32, _mm256_permute2x128_si256(lo, hi, 0x31));
}

// Y at byte YOff of each pair; the first chroma of a group of four is U when UOff is 0.
template <int YOff, int UOff>
void I420ToPacked(uint8_t* dst, int ds, const uint8_t* y, const uint8_t* u, const uint8_t* v, int w,
                  int h, int ys, int cs) {
  const ns_vpp::qrtCscFromI420Fn tail = ns_vpp::qrtCscSse2Kernels().i420_to_packed[YOff   ? 2
                                                                                   : UOff ? 1
                                                                                          : 0];
  const int done = w & ~63;
  for (int j = 0; j < h; ++j) {
    uint8_t* d = Row(dst, ds, j);
    const uint8_t* yr = Row(y, ys, j);
    const uint8_t* c0 = Row(UOff == 0 ? u : v, cs, j / 2);
    const uint8_t* c1 = Row(UOff == 0 ? v : u, cs, j / 2);
    for (int x = 0; x < done; x += 64) {
      alignas(32) uint8_t cc[64];
      Zip(Load32(c0 + x / 2), Load32(c1 + x / 2), cc);  // chroma pairs for 64 pixels
      const __m256i y0 = Load32(yr + x), y1 = Load32(yr + x + 32);
      const __m256i ca = Load32(cc), cb = Load32(cc + 32);
      if (YOff) {
        Zip(ca, y0, d + 2 * x);
        Zip(cb, y1, d + 2 * x + 64);
      } else {
        Zip(y0, ca, d + 2 * x);
        Zip(y1, cb, d + 2 * x + 64);
      }
    }
  }
  if (done < w) tail(dst + 2 * done, ds, y + done, u + done / 2, v + done / 2, w - done, h, ys, cs);
}

// Packed 4:2:2 to I420: Y at byte YOff of each pair, chroma rows of a pair averaged.
template <int YOff, int UOff>
void PackedToI420(const uint8_t* src, int ss, uint8_t* y, uint8_t* u, uint8_t* v, int w, int h,
                  int ys, int cs) {
  const __m256i lo = _mm256_set1_epi16(0xff);
  const int done = w & ~31;
  for (int j = 0; j < h / 2; ++j) {
    const uint8_t* s0 = Row(src, ss, 2 * j);
    const uint8_t* s1 = Row(src, ss, 2 * j + 1);
    uint8_t* y0 = Row(y, ys, 2 * j);
    uint8_t* y1 = Row(y, ys, 2 * j + 1);
    uint8_t* c0 = Row(UOff == 0 ? u : v, cs, j);
    uint8_t* c1 = Row(UOff == 0 ? v : u, cs, j);
    for (int x = 0; x < done; x += 32) {
      const __m256i a0 = Load32(s0 + 2 * x), a1 = Load32(s0 + 2 * x + 32);
      const __m256i b0 = Load32(s1 + 2 * x), b1 = Load32(s1 + 2 * x + 32);
      auto luma = [&](__m256i p) {
        return YOff ? _mm256_srli_epi16(p, 8) : _mm256_and_si256(p, lo);
      };
      auto chroma = [&](__m256i p) {
        return YOff ? _mm256_and_si256(p, lo) : _mm256_srli_epi16(p, 8);
      };
      Store32(y0 + x, _mm256_permute4x64_epi64(_mm256_packus_epi16(luma(a0), luma(a1)), 0xd8));
      Store32(y1 + x, _mm256_permute4x64_epi64(_mm256_packus_epi16(luma(b0), luma(b1)), 0xd8));
      // Chroma bytes of both rows, averaged with (a + b + 1) >> 1, alternate first, second.
      const __m256i ca =
          _mm256_permute4x64_epi64(_mm256_packus_epi16(chroma(a0), chroma(a1)), 0xd8);
      const __m256i cb =
          _mm256_permute4x64_epi64(_mm256_packus_epi16(chroma(b0), chroma(b1)), 0xd8);
      const __m256i avg = _mm256_avg_epu8(ca, cb);
      const __m256i first = _mm256_permute4x64_epi64(
          _mm256_packus_epi16(_mm256_and_si256(avg, lo), _mm256_setzero_si256()), 0xd8);
      const __m256i second = _mm256_permute4x64_epi64(
          _mm256_packus_epi16(_mm256_srli_epi16(avg, 8), _mm256_setzero_si256()), 0xd8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(c0 + x / 2), _mm256_castsi256_si128(first));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(c1 + x / 2), _mm256_castsi256_si128(second));
    }
  }
  if (done < w)
    ns_vpp::qrtCscSse2Kernels().packed_to_i420[YOff   ? 2
                                               : UOff ? 1
                                                      : 0](
        src + 2 * done, ss, y + done, u + done / 2, v + done / 2, w - done, h, ys, cs);
}

// Split: a[i] = p[2i + First], b[i] = p[2i + 1 - First], p the interleaved row.
template <int First>
void Split(uint8_t* a, uint8_t* b, const uint8_t* c, const uint8_t* d, int cw, int ch, int abs,
           int cds, int dir) {
  const __m256i lo = _mm256_set1_epi16(0xff);
  const uint8_t* p = First == 0 ? c : d;
  const int done = cw & ~31;
  for (int j = 0; j < ch; ++j) {
    const uint8_t* s = Row(p, cds, j);
    uint8_t* ar = Row(a, abs, j);
    uint8_t* br = Row(b, abs, j);
    for (int i = 0; i < done; i += 32) {
      const __m256i x0 = Load32(s + 2 * i), x1 = Load32(s + 2 * i + 32);
      const __m256i ev = _mm256_permute4x64_epi64(
          _mm256_packus_epi16(_mm256_and_si256(x0, lo), _mm256_and_si256(x1, lo)), 0xd8);
      const __m256i od = _mm256_permute4x64_epi64(
          _mm256_packus_epi16(_mm256_srli_epi16(x0, 8), _mm256_srli_epi16(x1, 8)), 0xd8);
      Store32(ar + i, First == 0 ? ev : od);
      Store32(br + i, First == 0 ? od : ev);
    }
  }
  if (done < cw)
    ns_vpp::qrtCscSse2Kernels().chroma[First](a + done, b + done, c + 2 * done, d + 2 * done,
                                              cw - done, ch, abs, cds, dir);
}

// Merge: p[2i + First] = c[i], p[2i + 1 - First] = d[i], p the interleaved row (a or b).
template <int First>
void Merge(uint8_t* a, uint8_t* b, const uint8_t* c, const uint8_t* d, int cw, int ch, int abs,
           int cds, int dir) {
  uint8_t* p = First == 0 ? a : b;
  const int done = cw & ~31;
  for (int j = 0; j < ch; ++j) {
    uint8_t* o = Row(p, abs, j);
    const uint8_t* first = Row(First == 0 ? c : d, cds, j);
    const uint8_t* second = Row(First == 0 ? d : c, cds, j);
    for (int i = 0; i < done; i += 32) Zip(Load32(first + i), Load32(second + i), o + 2 * i);
  }
  if (done < cw)
    ns_vpp::qrtCscSse2Kernels().chroma[2 + First](a + 2 * done, b + 2 * done, c + done, d + done,
                                                  cw - done, ch, abs, cds, dir);
}

// Packed pixels of N bytes to three planes, sixteen at a time: gather16(p, &a, &b) leaves per lane
// the dwords of plane 0, 1, 2 (a: pixels 0-3 | 4-7, b: 8-11 | 12-15). The rest goes to tail.
template <int N, typename Gather16>
void ToPlanes(uint8_t* p0, uint8_t* p1, uint8_t* p2, int ps, const uint8_t* src, int ss, int w,
              int h, Gather16 gather16, ns_vpp::qrtCscToPlanarFn tail) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const int done = w & ~15;
  for (int j = 0; j < h; ++j) {
    const uint8_t* s = Row(src, ss, j);
    uint8_t* r0 = Row(p0, ps, j);
    uint8_t* r1 = Row(p1, ps, j);
    uint8_t* r2 = Row(p2, ps, j);
    for (int x = 0; x < done; x += 16) {
      __m256i a, b;
      gather16(s + N * x, &a, &b);
      const __m256i p01 = _mm256_permutevar8x32_epi32(_mm256_unpacklo_epi32(a, b), order);
      const __m256i p2x = _mm256_permutevar8x32_epi32(_mm256_unpackhi_epi32(a, b), order);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(r0 + x), _mm256_castsi256_si128(p01));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(r1 + x), _mm256_extracti128_si256(p01, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(r2 + x), _mm256_castsi256_si128(p2x));
    }
  }
  if (done < w) tail(p0 + done, p1 + done, p2 + done, ps, src + N * done, ss, w - done, h);
}

// Bytes 0, 1, 2 of 4-byte pixels to three planes.
void QuadToPlanar(uint8_t* p0, uint8_t* p1, uint8_t* p2, int ps, const uint8_t* src, int ss, int w,
                  int h) {
  const __m256i gather = _mm256_broadcastsi128_si256(
      _mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
  ToPlanes<4>(
      p0, p1, p2, ps, src, ss, w, h,
      [&](const uint8_t* q, __m256i* a, __m256i* b) {
        *a = _mm256_shuffle_epi8(Load32(q), gather);
        *b = _mm256_shuffle_epi8(Load32(q + 32), gather);
      },
      ns_vpp::qrtCscSse2Kernels().quad_to_planar);
}

// Three planes to 4-byte pixels with 255 in byte 3.
void PlanarToRgbx(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int ps, uint8_t* dst,
                  int ds, int w, int h) {
  const __m256i ff = _mm256_set1_epi8(static_cast<char>(0xff));
  const int done = w & ~31;
  for (int j = 0; j < h; ++j) {
    uint8_t* d = Row(dst, ds, j);
    for (int x = 0; x < done; x += 32) {
      const __m256i r = Load32(Row(p0, ps, j) + x), g = Load32(Row(p1, ps, j) + x),
                    b = Load32(Row(p2, ps, j) + x);
      const __m256i rg_lo = _mm256_unpacklo_epi8(r, g), rg_hi = _mm256_unpackhi_epi8(r, g);
      const __m256i bf_lo = _mm256_unpacklo_epi8(b, ff), bf_hi = _mm256_unpackhi_epi8(b, ff);
      // In-lane unpacks: q0 holds pixels 0-3 | 16-19, q1 4-7 | 20-23, q2 8-11 | 24-27, q3 12-15 | 28-31.
      const __m256i q0 = _mm256_unpacklo_epi16(rg_lo, bf_lo),
                    q1 = _mm256_unpackhi_epi16(rg_lo, bf_lo);
      const __m256i q2 = _mm256_unpacklo_epi16(rg_hi, bf_hi),
                    q3 = _mm256_unpackhi_epi16(rg_hi, bf_hi);
      Store32(d + 4 * x, _mm256_permute2x128_si256(q0, q1, 0x20));
      Store32(d + 4 * x + 32, _mm256_permute2x128_si256(q2, q3, 0x20));
      Store32(d + 4 * x + 64, _mm256_permute2x128_si256(q0, q1, 0x31));
      Store32(d + 4 * x + 96, _mm256_permute2x128_si256(q2, q3, 0x31));
    }
  }
  if (done < w)
    ns_vpp::qrtCscSse2Kernels().planar_to_rgbx(p0 + done, p1 + done, p2 + done, ps, dst + 4 * done,
                                               ds, w - done, h);
}

// 3-byte pixels to three planes; plane 0 takes byte B0, plane 2 byte 2 - B0. Sixteen pixels are
// read as four 128-bit lanes of four pixels each, never past the 48 bytes they occupy.
template <int B0>
void Rgb24ToPlanar(uint8_t* p0, uint8_t* p1, uint8_t* p2, int ps, const uint8_t* src, int ss, int w,
                   int h) {
  // Within each lane: four bytes of plane 0, then plane 1, then plane 2; the last lane's pixels
  // start at byte 4 of its load.
  auto gather = [](int off) {
    alignas(16) int8_t m[16];
    for (int k = 0; k < 4; ++k) {
      m[k] = static_cast<int8_t>(off + 3 * k + B0);
      m[4 + k] = static_cast<int8_t>(off + 3 * k + 1);
      m[8 + k] = static_cast<int8_t>(off + 3 * k + 2 - B0);
      m[12 + k] = -1;
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(m));
  };
  const __m256i g0 = _mm256_broadcastsi128_si256(gather(0)),
                g1 = _mm256_set_m128i(gather(4), gather(0));
  const auto& sse2 = ns_vpp::qrtCscSse2Kernels();
  ToPlanes<3>(
      p0, p1, p2, ps, src, ss, w, h,
      [&](const uint8_t* q, __m256i* a, __m256i* b) {
        auto load = [](const uint8_t* at) {
          return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        };
        *a = _mm256_shuffle_epi8(_mm256_set_m128i(load(q + 12), load(q)), g0);  // pixels 0-3 | 4-7
        *b = _mm256_shuffle_epi8(_mm256_set_m128i(load(q + 32), load(q + 24)), g1);  // 8-11 | 12-15
      },
      B0 == 2 ? sse2.bgr24_to_planar : sse2.rgb24_to_planar);
}

// Table entry `entry` (format F); narrow pictures go to the SSE2 kernel of the same entry.
template <int F, int Entry, int Rule>
void I420ToQuadEntry(uint8_t* d, int ds, const uint8_t* y, const uint8_t* u, const uint8_t* v,
                     int w, int h, int ys, int cs) {
  const auto& sse2 = ns_vpp::qrtCscSse2Kernels();
  I420ToQuad<F, Rule>(d, ds, y, u, v, w, h, ys, cs, sse2.i420_to_rgb[Rule][Entry]);
}

template <int Rule>
void FillI420ToQuad(ns_vpp::qrtCscFromI420Fn* t) {
  t[2] = I420ToQuadEntry<10, 2, Rule>;
  t[3] = I420ToQuadEntry<5, 3, Rule>;
  t[4] = I420ToQuadEntry<6, 4, Rule>;
  t[5] = I420ToQuadEntry<11, 5, Rule>;
}

}  // namespace

}  // namespace ns_avx2

namespace ns_vpp {

void qrtInitCscKernelsAvx2(qrtCscKernels* k) {
  using namespace ns_avx2;
  k->rgb_to_i420[4] = QuadToI420<10, false>;
  k->rgb_to_i420[5] = QuadToI420<10, true>;
  k->rgb_to_i420[6] = QuadToI420<5, false>;
  k->rgb_to_i420[7] = QuadToI420<5, true>;
  k->rgb_to_i420[8] = QuadToI420<6, false>;
  k->rgb_to_i420[9] = QuadToI420<6, true>;
  k->rgb_to_i420[10] = QuadToI420<11, false>;
  k->rgb_to_i420[11] = QuadToI420<11, true>;
  k->packed_to_i420[0] = PackedToI420<0, 0>;
  k->packed_to_i420[1] = PackedToI420<0, 2>;
  k->packed_to_i420[2] = PackedToI420<1, 0>;
  k->i420_to_packed[0] = I420ToPacked<0, 0>;
  k->i420_to_packed[1] = I420ToPacked<0, 2>;
  k->i420_to_packed[2] = I420ToPacked<1, 0>;
  k->chroma[0] = Split<0>;
  k->chroma[1] = Split<1>;
  k->chroma[2] = Merge<0>;
  k->chroma[3] = Merge<1>;
  k->bgr24_to_planar = Rgb24ToPlanar<2>;
  k->rgb24_to_planar = Rgb24ToPlanar<0>;
  k->quad_to_planar = QuadToPlanar;
  k->planar_to_rgbx = PlanarToRgbx;
  FillI420ToQuad<ns_vpp::kQrtCscFull601>(k->i420_to_rgb[ns_vpp::kQrtCscFull601]);
  FillI420ToQuad<ns_vpp::kQrtCscStudio601>(k->i420_to_rgb[ns_vpp::kQrtCscStudio601]);
  FillI420ToQuad<ns_vpp::kQrtCscFull709>(k->i420_to_rgb[ns_vpp::kQrtCscFull709]);
  FillI420ToQuad<ns_vpp::kQrtCscStudio709>(k->i420_to_rgb[ns_vpp::kQrtCscStudio709]);
}

}  // namespace ns_vpp
