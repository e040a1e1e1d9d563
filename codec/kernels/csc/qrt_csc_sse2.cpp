// SSE2 colour-conversion kernels; each gives its plain function's bytes exactly.
#include <emmintrin.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "codec/kernels/csc/qrt_csc_kernels.h"

namespace ns_sse2 {

namespace {

// The product is formed in ptrdiff_t, so a large stride times a large row number does not overflow
// int, and a negative stride steps upwards through memory.
inline const uint8_t* Row(const uint8_t* p, int stride, int y) {
  return p + static_cast<ptrdiff_t>(y) * stride;
}
inline uint8_t* Row(uint8_t* p, int stride, int y) {
  return p + static_cast<ptrdiff_t>(y) * stride;
}
// Reads exactly 8 bytes and zeroes the upper half of the register, so it can be used where fewer
// than 16 bytes remain.
inline __m128i Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
inline __m128i Load16(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline void Store16(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// ---- I420 to packed RGB with in-kernel chroma upsampling --------------------------------------

}  // namespace

// Doubles one chroma row to w samples. n is the nearer chroma row and f the farther one; f, pn and
// pf are used only when interp is set, so callers may pass a null f otherwise. pn and pf are
// scratch rows of at least w / 2 + 2 bytes. With interp the weights are 9/16 and 3/16 on n, 3/16
// and 1/16 on f. The closing loop starts at w - 8, so w must be at least 8.
void qrtCscUpsampleRowSse2(const uint8_t* n, const uint8_t* f, bool interp, uint8_t* pn,
                           uint8_t* pf, uint8_t* out, int w) {
  const int cw = w / 2;
  // Plain doubling: interleaving a register with itself writes each sample twice, for example 7 9
  // becomes 7 7 9 9.
  if (!interp) {
    int k = 0;
    for (; k + 8 <= cw; k += 8) {
      const __m128i c = Load8(n + k);
      Store16(out + 2 * k, _mm_unpacklo_epi8(c, c));
    }
    for (; k < cw; ++k) out[2 * k] = out[2 * k + 1] = n[k];
    return;
  }
  // Rows padded by one replicated sample each side, so s(-1) = s(0) and s(cw) = s(cw - 1).
  pn[0] = n[0];
  // The copy is shifted by one, so pn[k + 1] holds n[k], and the neighbours k - 1 and k + 1 can be
  // read at both ends without a special case.
  std::memcpy(pn + 1, n, static_cast<size_t>(cw));
  pn[cw + 1] = n[cw - 1];
  pf[0] = f[0];
  std::memcpy(pf + 1, f, static_cast<size_t>(cw));
  pf[cw + 1] = f[cw - 1];
  // The vector path steps its last group back to cw - 8, which would be negative here, so short
  // rows take the scalar form of the same sums.
  if (cw < 8) {
    for (int k = 0; k < cw; ++k) {
      // Vertical step first: each s is 3 * near + far, scaled by 4. sl, sc and sr belong to
      // samples k - 1, k and k + 1.
      const int sl = 3 * pn[k] + pf[k], sc = 3 * pn[k + 1] + pf[k + 1],
                sr = 3 * pn[k + 2] + pf[k + 2];
      // Horizontal step: the left output leans on the left neighbour, the right one on the right,
      // and 8 rounds the division by 16. With n all 100 and f all 20, every s is 320 and the
      // result is (960 + 320 + 8) >> 4 = 80.
      out[2 * k] = static_cast<uint8_t>((3 * sc + sl + 8) >> 4);
      out[2 * k + 1] = static_cast<uint8_t>((3 * sc + sr + 8) >> 4);
    }
  } else {
    // 16-bit lanes suffice: s is at most 4 * 255 = 1020, so the largest total is 4 * 1020 + 8 =
    // 4088.
    const __m128i zero = _mm_setzero_si128(), three = _mm_set1_epi16(3), eight = _mm_set1_epi16(8);
    auto sums = [&](int at) {  // s(k) for k = at - 1 .. at + 6 (padded index at)
      const __m128i a = _mm_unpacklo_epi8(Load8(pn + at), zero);
      const __m128i b = _mm_unpacklo_epi8(Load8(pf + at), zero);
      return _mm_add_epi16(_mm_mullo_epi16(a, three), b);
    };
    for (int k0 = 0; k0 < cw; k0 += 8) {
      // The last group is moved back to end at cw instead of running past it. For cw = 12 the
      // groups start at 0 and 4, and outputs 8 to 15 are written twice with equal values. sums(k +
      // 2) then reads up to index cw + 1, the last padded sample.
      const int k = k0 + 8 <= cw ? k0 : cw - 8;
      const __m128i sl = sums(k), sc = sums(k + 1), sr = sums(k + 2);
      const __m128i c3 = _mm_add_epi16(_mm_mullo_epi16(sc, three), eight);
      const __m128i even = _mm_srli_epi16(_mm_add_epi16(c3, sl), 4);
      const __m128i odd = _mm_srli_epi16(_mm_add_epi16(c3, sr), 4);
      const __m128i e8 = _mm_packus_epi16(even, even), o8 = _mm_packus_epi16(odd, odd);
      // Interleaving puts the left and right output of each chroma sample next to each other, 16
      // output samples per group.
      Store16(out + 2 * k, _mm_unpacklo_epi8(e8, o8));
    }
  }
  // The last eight outputs are overwritten with plain doubling of the near row, whatever the
  // interpolation gave. The path without interp returns earlier because its output already has
  // this form. Dropping this step would change the bytes at the right edge of interpolated rows.
  for (int x = w - 8; x < w; ++x) out[x] = n[x / 2];
}

namespace {

// Eight pixels: Y, U, V bytes to R, G, B 16-bit lanes by a rule of the kernel header.
template <int Rule>
inline void Convert8(__m128i y8, __m128i u8, __m128i v8, __m128i* r, __m128i* g, __m128i* b) {
  // The rule is a compile-time constant, so the branches on it below cost nothing per pixel. The
  // assertion holds because only a whole part of 0 or 2 for the blue factor is implemented.
  constexpr ns_vpp::qrtCscRule c = ns_vpp::kQrtCscRules[Rule];
  static_assert(c.bw == 0 || c.bw == 2);
  const __m128i zero = _mm_setzero_si128(), c128 = _mm_set1_epi16(128), c64 = _mm_set1_epi16(64);
  const __m128i y = _mm_unpacklo_epi8(y8, zero);
  // Chroma is centred on zero, giving -128 to 127, so signed 16-bit products can be used.
  const __m128i u = _mm_sub_epi16(_mm_unpacklo_epi8(u8, zero), c128);
  const __m128i v = _mm_sub_epi16(_mm_unpacklo_epi8(v8, zero), c128);
  __m128i l = y;
  if constexpr (c.studio) {
    // Fixed-point luma scaling: y - 16 is shifted up by 7 before the multiply, and mulhi keeps the
    // top 16 bits of the 32-bit product. The shift preserves precision and still fits, since (255
    // - 16) * 128 = 30592; luma below 16 becomes negative and is clamped later, in Pack8.
    l = _mm_mulhi_epi16(_mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(y, _mm_set1_epi16(16)), 7),
                                      _mm_set1_epi16(ns_vpp::kQrtStudioLumaRound)),
                        _mm_set1_epi16(ns_vpp::kQrtStudioLumaMul));
  }
  *r = _mm_add_epi16(
      l, _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(v, _mm_set1_epi16(c.rv)), c64), 7));
  // Both green products are added before the one rounding and shift; rounding them separately
  // could give a result that differs by one. The 64 is half of 128, so a sum of -100 gives (-100 +
  // 64) >> 7 = -1.
  const __m128i gt = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(u, _mm_set1_epi16(c.gu)),
                                                 _mm_mullo_epi16(v, _mm_set1_epi16(c.gv))),
                                   c64);
  *g = _mm_add_epi16(l, _mm_srai_epi16(gt, 7));
  __m128i bt = _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(u, _mm_set1_epi16(c.bf)), c64), 7);
  // The whole part of the blue factor is added as u + u after the shift. Folded into the
  // multiplier it would be 256 + bf, and with a positive bf the product at u = -128 would fall
  // below -32768 and wrap.
  if constexpr (c.bw == 2) bt = _mm_add_epi16(bt, _mm_add_epi16(u, u));
  *b = _mm_add_epi16(l, bt);
}

// Byte order of the four output bytes of a 4-byte pixel: 0 = zero, 1 = R, 2 = G, 3 = B.
template <int F>
inline void Pack8(uint8_t* d, __m128i r, __m128i g, __m128i b) {
  // The unsigned saturating pack is where colours are clamped: a lane of -20 becomes 0 and one of
  // 300 becomes 255. Convert8 leaves its results unclamped and relies on this.
  const __m128i r8 = _mm_packus_epi16(r, r), g8 = _mm_packus_epi16(g, g),
                b8 = _mm_packus_epi16(b, b);
  const __m128i z = _mm_setzero_si128();
  __m128i lo, hi;
  // lo receives output bytes 0 and 1 of each pixel and hi bytes 2 and 3; the 16-bit unpack below
  // joins them into whole pixels, four in p0 and four in p1.
  if (F == 5 || F == 4) {  // B G R 0
    lo = _mm_unpacklo_epi8(b8, g8);
    hi = _mm_unpacklo_epi8(r8, z);
  } else if (F == 10 || F == 9) {  // R G B 0
    lo = _mm_unpacklo_epi8(r8, g8);
    hi = _mm_unpacklo_epi8(b8, z);
  } else if (F == 6) {  // 0 R G B
    lo = _mm_unpacklo_epi8(z, r8);
    hi = _mm_unpacklo_epi8(g8, b8);
  } else {  // 11: 0 B G R
    lo = _mm_unpacklo_epi8(z, b8);
    hi = _mm_unpacklo_epi8(g8, r8);
  }
  const __m128i p0 = _mm_unpacklo_epi16(lo, hi), p1 = _mm_unpackhi_epi16(lo, hi);
  if (F == 4 || F == 9) {  // drop the fourth byte
    // Going through a buffer lets exactly 24 bytes reach d. Storing the registers directly would
    // write beyond the group and, at the right edge, beyond the row.
    alignas(16) uint8_t t[32];
    Store16(t, p0);
    Store16(t + 16, p1);
    for (int i = 0; i < 8; ++i) {
      d[3 * i] = t[4 * i];
      d[3 * i + 1] = t[4 * i + 1];
      d[3 * i + 2] = t[4 * i + 2];
    }
  } else {
    Store16(d, p0);
    Store16(d + 16, p1);
  }
}

// Converts row by row: both chroma rows are upsampled to full width in scratch memory, then
// Convert8 and Pack8 handle eight pixels at a time. Both the upsampler and the last group need w
// to be at least 8.
template <int F, int Rule>
void I420ToRgb(uint8_t* dst, int ds, const uint8_t* y, const uint8_t* u, const uint8_t* v, int w,
               int h, int ys, int cs) {
  constexpr int bpp = (F == 4 || F == 9) ? 3 : 4;
  // A padded row needs w / 2 + 2 bytes; the 16 leaves room to spare.
  const size_t pad = static_cast<size_t>(w / 2 + 16);
  // One block holds four rows in turn: pn and pf of pad bytes each, then the upsampled U and V
  // rows of w bytes each. If the allocation fails, the function returns with dst unwritten.
  uint8_t* mem = static_cast<uint8_t*>(std::malloc(2 * pad + 2 * static_cast<size_t>(w)));
  if (!mem) return;
  uint8_t *pn = mem, *pf = mem + pad, *uu = mem + 2 * pad, *vv = uu + w;
  for (int i = 0; i < h; ++i) {
    const int n = i / 2;
    // The first and last output rows lack a chroma row on their outer side, so they use plain
    // doubling and pass no far row.
    const bool interp = i >= 1 && i <= h - 2;
    // Odd rows lie nearer the chroma row below, even rows nearer the one above. For h = 6, row 1
    // takes near 0 and far 1, row 2 takes near 1 and far 0, and row 4 takes near 2 and far 1.
    const int f = (i & 1) ? n + 1 : n - 1;
    qrtCscUpsampleRowSse2(Row(u, cs, n), interp ? Row(u, cs, f) : nullptr, interp, pn, pf, uu, w);
    qrtCscUpsampleRowSse2(Row(v, cs, n), interp ? Row(v, cs, f) : nullptr, interp, pn, pf, vv, w);
    const uint8_t* yr = Row(y, ys, i);
    uint8_t* d = Row(dst, ds, i);
    for (int x0 = 0; x0 < w; x0 += 8) {
      // For w = 20 the groups start at 0, 8 and 12. Pixels 12 to 15 are computed twice from the
      // same inputs, so the second write leaves them unchanged.
      const int x = x0 + 8 <= w ? x0 : w - 8;  // the last group ends exactly at the width
      __m128i r, g, b;
      Convert8<Rule>(Load8(yr + x), Load8(uu + x), Load8(vv + x), &r, &g, &b);
      Pack8<F>(d + bpp * x, r, g, b);
    }
  }
  std::free(mem);
}

// Fills one rule's row of the table. The slots follow the format order 9, 4, 10, 5, 6, 11, and
// code that indexes the table depends on it.
template <int Rule>
void FillI420ToRgb(ns_vpp::qrtCscFromI420Fn* t) {
  t[0] = I420ToRgb<9, Rule>;
  t[1] = I420ToRgb<4, Rule>;
  t[2] = I420ToRgb<10, Rule>;
  t[3] = I420ToRgb<5, Rule>;
  t[4] = I420ToRgb<6, Rule>;
  t[5] = I420ToRgb<11, Rule>;
}

// ---- packed RGB to I420 and I444 --------------------------------------------------------------

// Byte positions of R, G, B in the 3- and 4-byte formats.
template <int F>
struct Pos;
template <>
struct Pos<9> {
  static constexpr int R = 0, G = 1, B = 2;
};
template <>
struct Pos<4> {
  static constexpr int R = 2, G = 1, B = 0;
};
// Same positions as format 9; the two differ only in pixel size, as Channel is not asked for the
// fourth byte.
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

// One channel of eight 4-byte pixels (four in a, four in b) as 16-bit lanes.
inline __m128i Channel(__m128i a, __m128i b, int byte) {
  // Lanes are little-endian, so byte k of a pixel sits at bits 8k to 8k + 7 of its 32-bit lane;
  // shift and mask leave a value of 0 to 255.
  const __m128i m = _mm_set1_epi32(0xff);
  __m128i ca, cb;
  switch (byte) {
    case 0:
      ca = _mm_and_si128(a, m), cb = _mm_and_si128(b, m);
      break;
    case 1:
      ca = _mm_and_si128(_mm_srli_epi32(a, 8), m), cb = _mm_and_si128(_mm_srli_epi32(b, 8), m);
      break;
    case 2:
      ca = _mm_and_si128(_mm_srli_epi32(a, 16), m), cb = _mm_and_si128(_mm_srli_epi32(b, 16), m);
      break;
    default:
      // The logical shift by 24 already clears everything above the byte, so no mask is needed.
      ca = _mm_srli_epi32(a, 24), cb = _mm_srli_epi32(b, 24);
      break;
  }
  // The pack saturates as signed 16-bit, which cannot alter values of at most 255, and keeps pixel
  // order: a's four, then b's.
  return _mm_packs_epi32(ca, cb);
}

// Four 3-byte pixels from bytes 0-11 of t spread to 4-byte lanes (byte 3 of each lane is junk).
inline __m128i Spread3(__m128i t) {
  // Pixel k starts at byte 3k and must move to 4k, so it comes from the copy shifted left by k
  // bytes: pixel 2 goes from bytes 6-8 to 8-10. Each mask keeps only its pixel's three bytes,
  // which leaves byte 3 of every lane zero.
  const __m128i m0 = _mm_set_epi32(0, 0, 0, 0xffffff), m1 = _mm_slli_si128(m0, 4),
                m2 = _mm_slli_si128(m0, 8), m3 = _mm_slli_si128(m0, 12);
  return _mm_or_si128(_mm_or_si128(_mm_and_si128(t, m0), _mm_and_si128(_mm_slli_si128(t, 1), m1)),
                      _mm_or_si128(_mm_and_si128(_mm_slli_si128(t, 2), m2),
                                   _mm_and_si128(_mm_slli_si128(t, 3), m3)));
}

// Eight 3-byte pixels (exactly 24 bytes read) as two vectors of 4-byte lanes.
inline void Load3x8(const uint8_t* p, __m128i* a, __m128i* b) {
  *a = Spread3(Load16(p));
  *b = Spread3(_mm_srli_si128(Load16(p + 8), 4));
}

// Decoders: R, G, B of eight pixels starting at p as 16-bit lanes.
template <int F>
struct Bytes {
  // Source bytes per pixel; the converters use it to step through a row.
  static constexpr int kBytes = (F == 9 || F == 4) ? 3 : 4;
  static void Get8(const uint8_t* p, __m128i* r, __m128i* g, __m128i* b) {
    __m128i a0, a1;
    if (kBytes == 3) {
      // The second load in Load3x8 starts at byte 8 and drops its first 4 bytes, so pixels 4 to 7
      // (bytes 12 to 23) arrive without reading past byte 23.
      Load3x8(p, &a0, &a1);
    } else {
      a0 = Load16(p);
      a1 = Load16(p + 16);
    }
    *r = Channel(a0, a1, Pos<F>::R);
    *g = Channel(a0, a1, Pos<F>::G);
    *b = Channel(a0, a1, Pos<F>::B);
  }
};

// A field of the 16-bit formats: Bits wide at Shift, widened by a left shift to 8 bits.
template <int Shift, int Bits>
inline __m128i Field(__m128i w) {
  // The mask is needed because fields above this one remain after the shift.
  const __m128i f = _mm_and_si128(_mm_srli_epi16(w, Shift), _mm_set1_epi16((1 << Bits) - 1));
  // The low bits stay zero and are not filled from the high ones, so a full 5-bit field gives 31
  // << 3 = 248, a 6-bit one 252 and a 4-bit one 240.
  return _mm_slli_epi16(f, 8 - Bits);
}

// Decoder for pixels held in one little-endian 16-bit word. Each colour is given as a shift and a
// width, and one 16-byte load supplies all eight pixels.
template <int RS, int RB, int GS, int GB, int BS, int BB>
struct Words {
  static constexpr int kBytes = 2;
  static void Get8(const uint8_t* p, __m128i* r, __m128i* g, __m128i* b) {
    const __m128i w = Load16(p);
    *r = Field<RS, RB>(w);
    *g = Field<GS, GB>(w);
    *b = Field<BS, BB>(w);
  }
};

// Formats without a specialisation fall back to the byte decoder; the 2-byte formats below
// override it, so the converters can use Dec<F> for either kind.
template <int F>
struct Dec : Bytes<F> {};
template <>
struct Dec<7> : Words<0, 5, 5, 6, 11, 5> {};
// Three 5-bit fields fill bits 0 to 14; bit 15 is ignored.
template <>
struct Dec<8> : Words<0, 5, 5, 5, 10, 5> {};
template <>
struct Dec<1> : Words<11, 5, 5, 6, 0, 5> {};
template <>
struct Dec<2> : Words<10, 5, 5, 5, 0, 5> {};
// Bits 12 to 15 are ignored.
template <>
struct Dec<3> : Words<8, 4, 4, 4, 0, 4> {};
template <>
struct Dec<12> : Words<0, 4, 4, 4, 8, 4> {};

// Index of a format in the rgb_to_i420 (and, for 4-byte formats, rgb_to_i444) pair order.
constexpr int I420Pair(int f) {
  for (int i = 0; i < 12; ++i)
    if (ns_vpp::kQrtCscI420Formats[i] == f) return i;
  return -1;
}
constexpr int I444Pair(int f) {
  for (int i = 0; i < 4; ++i)
    if (ns_vpp::kQrtCscI444Formats[i] == f) return i;
  return -1;
}

// Weighted luma with a scale of 256. Full-range weights add up to 256, so white gives 65408 >> 8 =
// 255. The others add up to 220, so white gives 56228 >> 8 = 219, and adding 16 makes 235.
template <bool Full>
inline __m128i Luma8(__m128i r, __m128i g, __m128i b) {
  const __m128i cr = _mm_set1_epi16(Full ? 77 : 66), cg = _mm_set1_epi16(Full ? 150 : 129),
                cb = _mm_set1_epi16(Full ? 29 : 25);
  // Unsigned 16-bit: the sum peaks at 65408, so the logical shift is exact.
  __m128i y = _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(r, cr), _mm_mullo_epi16(g, cg)),
                            _mm_add_epi16(_mm_mullo_epi16(b, cb), _mm_set1_epi16(128)));
  y = _mm_srli_epi16(y, 8);
  if (!Full) y = _mm_add_epi16(y, _mm_set1_epi16(16));
  return _mm_packus_epi16(y, y);
}

// Takes two source rows at a time: each row yields its own luma, and the summed rows yield one U
// and one V per 2x2 block. Columns past the last multiple of eight go to the plain kernel.
template <int F, bool Full>
void RgbToI420(const uint8_t* src, int ss, uint8_t* y, uint8_t* u, uint8_t* v, int w, int h, int ys,
               int cs) {
  constexpr int n = Dec<F>::kBytes;
  // Each set of chroma weights adds up to zero (128 - 85 - 43, 112 - 74 - 38), so grey pixels give
  // exactly 128. A changed weight must keep that balance.
  const __m128i ub = _mm_set1_epi16(Full ? 128 : 112), ug = _mm_set1_epi16(Full ? -85 : -74),
                ur = _mm_set1_epi16(Full ? -43 : -38);
  const __m128i vr = _mm_set1_epi16(Full ? 128 : 112), vg = _mm_set1_epi16(Full ? -107 : -94),
                vb = _mm_set1_epi16(Full ? -21 : -18);
  // Four pixels are summed under weights scaled by 256, so the divisor is 1024 and 512 is half of
  // it.
  const __m128i r512 = _mm_set1_epi32(512), c128 = _mm_set1_epi32(128);
  for (int j = 0; j < h / 2; ++j) {
    const uint8_t* s0 = Row(src, ss, 2 * j);
    const uint8_t* s1 = Row(src, ss, 2 * j + 1);
    uint8_t* y0 = Row(y, ys, 2 * j);
    uint8_t* y1 = Row(y, ys, 2 * j + 1);
    uint8_t* uo = Row(u, cs, j);
    uint8_t* vo = Row(v, cs, j);
    for (int x = 0; x + 8 <= w; x += 8) {
      __m128i r0, g0, bl0, r1, g1, bl1;
      Dec<F>::Get8(s0 + n * x, &r0, &g0, &bl0);
      Dec<F>::Get8(s1 + n * x, &r1, &g1, &bl1);
      Store8(y0 + x, Luma8<Full>(r0, g0, bl0));
      Store8(y1 + x, Luma8<Full>(r1, g1, bl1));
      // Adding the rows first gives at most 510 per lane, well within the signed 16-bit input that
      // madd takes.
      const __m128i rs = _mm_add_epi16(r0, r1), gs = _mm_add_epi16(g0, g1),
                    bs = _mm_add_epi16(bl0, bl1);
      // madd adds the two pixels of each block while applying the coefficient.
      __m128i uu = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(bs, ub), _mm_madd_epi16(gs, ug)),
                                 _mm_add_epi32(_mm_madd_epi16(rs, ur), r512));
      __m128i vv = _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(rs, vr), _mm_madd_epi16(gs, vg)),
                                 _mm_add_epi32(_mm_madd_epi16(bs, vb), r512));
      // A full-range block of pure blue gives 1020 * 128 + 512 = 131072, shifted to 128, plus 128
      // = 256, which the packs below clamp to 255. The sum exceeds 16 bits, hence the 32-bit
      // lanes.
      uu = _mm_add_epi32(_mm_srai_epi32(uu, 10), c128);
      vv = _mm_add_epi32(_mm_srai_epi32(vv, 10), c128);
      // After both packs, bytes 0-3 hold the four U samples and bytes 4-7 the four V samples.
      __m128i uv = _mm_packs_epi32(uu, vv);
      uv = _mm_packus_epi16(uv, uv);
      const int ul = _mm_cvtsi128_si32(uv), vl = _mm_cvtsi128_si32(_mm_srli_si128(uv, 4));
      // Copies exactly the four samples of this group, with no alignment demand on the chroma
      // rows.
      std::memcpy(uo + x / 2, &ul, 4);
      std::memcpy(vo + x / 2, &vl, 4);
    }
  }
  // For w = 22, done is 16: the plain kernel gets the last 6 columns, with luma starting at 16 and
  // chroma at 8. Halving done is exact because it is a multiple of 8.
  const int done = w & ~7;
  if (done < w)
    ns_vpp::qrtCscPlainKernels().rgb_to_i420[2 * I420Pair(F) + Full](
        src + n * done, ss, y + done, u + done / 2, v + done / 2, w - done, h, ys, cs);
}

// lo in the even 16-bit lanes, hi in the odd ones.
inline __m128i Pair16(int lo, int hi) {
  // lo is masked so that the sign bits of a negative value do not spill into hi, and the shift is
  // done unsigned. Pair16(128, -85) gives 0xFFAB0080.
  return _mm_set1_epi32(
      static_cast<int>((static_cast<uint32_t>(lo) & 0xffffu) | (static_cast<uint32_t>(hi) << 16)));
}

// One chroma sample per pixel: (c0 * p + c1 * q + c2 * s + 128) >> 8, plus 128, clamped.
inline __m128i Chroma444(__m128i p, __m128i q, __m128i s, __m128i pq, __m128i s1) {
  // Pairing s with ones lets a single madd compute c2 * s + 1 * 128, so the rounding term needs no
  // addition of its own.
  const __m128i one = _mm_set1_epi16(1);
  const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(p, q), pq),
                                   _mm_madd_epi16(_mm_unpacklo_epi16(s, one), s1));
  const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(p, q), pq),
                                   _mm_madd_epi16(_mm_unpackhi_epi16(s, one), s1));
  const __m128i c128 = _mm_set1_epi32(128);
  // 32-bit sums are needed: pure blue at full range gives 128 * 255 + 128 = 32768, one more than a
  // signed 16-bit lane holds. It becomes 128 + 128 = 256 and is clamped to 255. Packing lo before
  // hi restores the pixel order that the unpacks split.
  const __m128i c = _mm_packs_epi32(_mm_add_epi32(_mm_srai_epi32(lo, 8), c128),
                                    _mm_add_epi32(_mm_srai_epi32(hi, 8), c128));
  return _mm_packus_epi16(c, c);
}

// Like RgbToI420 but with one U and one V for every pixel, so rows are independent and nothing is
// averaged.
template <int F, bool Full>
void RgbToI444(const uint8_t* src, int ss, uint8_t* y, uint8_t* u, uint8_t* v, int w, int h, int ys,
               int cs) {
  constexpr int n = Dec<F>::kBytes;
  // Pair vectors: (B, G) and (R, rounding) for U; (R, G) and (B, rounding) for V.
  const __m128i ubg = Pair16(Full ? 128 : 112, Full ? -85 : -74),
                ur1 = Pair16(Full ? -43 : -38, 128);
  const __m128i vrg = Pair16(Full ? 128 : 112, Full ? -107 : -94),
                vb1 = Pair16(Full ? -21 : -18, 128);
  const int done = w & ~7;
  for (int j = 0; j < h; ++j) {
    const uint8_t* s = Row(src, ss, j);
    uint8_t* yr = Row(y, ys, j);
    uint8_t* uo = Row(u, cs, j);
    uint8_t* vo = Row(v, cs, j);
    for (int x = 0; x < done; x += 8) {
      __m128i r, g, b;
      Dec<F>::Get8(s + n * x, &r, &g, &b);
      Store8(yr + x, Luma8<Full>(r, g, b));
      Store8(uo + x, Chroma444(b, g, r, ubg, ur1));
      Store8(vo + x, Chroma444(r, g, b, vrg, vb1));
    }
  }
  // Chroma has full width here, so u and v advance by done and not by half of it.
  if (done < w)
    ns_vpp::qrtCscPlainKernels().rgb_to_i444[2 * I444Pair(F) + Full](
        src + n * done, ss, y + done, u + done, v + done, w - done, h, ys, cs);
}

// ---- packed 4:2:2 <-> I420 ---------------------------------------------------------------------

// Y at byte YOff (0 or 1) of each pair of bytes; chroma at the other byte, U first at UOff (0 or 2)
// within each group of four.
template <int YOff, int UOff>
void PackedToI420(const uint8_t* src, int ss, uint8_t* y, uint8_t* u, uint8_t* v, int w, int h,
                  int ys, int cs) {
  // Selects the low byte of each 16-bit lane, which is the byte at the even address; a shift by 8
  // selects the odd one. YOff decides which of the two is luma.
  const __m128i lo = _mm_set1_epi16(0xff);
  for (int j = 0; j < h / 2; ++j) {
    const uint8_t* s0 = Row(src, ss, 2 * j);
    const uint8_t* s1 = Row(src, ss, 2 * j + 1);
    uint8_t* y0 = Row(y, ys, 2 * j);
    uint8_t* y1 = Row(y, ys, 2 * j + 1);
    uint8_t* uo = Row(u, cs, j);
    uint8_t* vo = Row(v, cs, j);
    for (int x = 0; x + 8 <= w; x += 8) {
      // Sixteen bytes per row are eight pixels: eight luma samples and four chroma pairs.
      const __m128i a = Load16(s0 + 2 * x), b = Load16(s1 + 2 * x);
      const __m128i ya = YOff ? _mm_srli_epi16(a, 8) : _mm_and_si128(a, lo);
      const __m128i yb = YOff ? _mm_srli_epi16(b, 8) : _mm_and_si128(b, lo);
      Store8(y0 + x, _mm_packus_epi16(ya, ya));
      Store8(y1 + x, _mm_packus_epi16(yb, yb));
      const __m128i ca = YOff ? _mm_and_si128(a, lo) : _mm_srli_epi16(a, 8);
      const __m128i cb = YOff ? _mm_and_si128(b, lo) : _mm_srli_epi16(b, 8);
      const __m128i c8 = _mm_packus_epi16(ca, cb);  // row 0 chroma (8), row 1 chroma (8)
      // Chroma already has half width, so only the two rows are averaged, with halves rounded up:
      // 10 and 13 give 12.
      const __m128i avg = _mm_avg_epu8(c8, _mm_srli_si128(c8, 8));  // (a + b + 1) >> 1
      // avg bytes 0..7 alternate first, second chroma of each pair.
      const __m128i w16 = _mm_unpacklo_epi8(avg, _mm_setzero_si128());
      // Each 32-bit lane now holds one chroma pair, the first sample in its low half and the
      // second in its high half.
      const __m128i first = _mm_and_si128(w16, _mm_set1_epi32(0xffff));
      const __m128i second = _mm_srli_epi32(w16, 16);
      const __m128i f8 = _mm_packus_epi16(_mm_packs_epi32(first, first), _mm_setzero_si128());
      const __m128i s8 = _mm_packus_epi16(_mm_packs_epi32(second, second), _mm_setzero_si128());
      const int fv = _mm_cvtsi128_si32(f8), sv = _mm_cvtsi128_si32(s8);
      // UOff says which of the two samples is U; the other goes to the V plane.
      std::memcpy(UOff == 0 ? uo + x / 2 : vo + x / 2, &fv, 4);
      std::memcpy(UOff == 0 ? vo + x / 2 : uo + x / 2, &sv, 4);
    }
  }
  // The index of the plain kernel used for the remaining columns follows the order in which
  // qrtInitCscKernelsSse2 installs these variants: <0, 0>, <0, 2>, <1, 0>.
  const int done = w & ~7;
  if (done < w)
    ns_vpp::qrtCscPlainKernels().packed_to_i420[YOff   ? 2
                                                : UOff ? 1
                                                       : 0](
        src + 2 * done, ss, y + done, u + done / 2, v + done / 2, w - done, h, ys, cs);
}

// Inverse of PackedToI420. Each chroma row serves two output rows unchanged, so nothing is
// interpolated. w is expected to be even, as the tail writes pixels in pairs.
template <int YOff, int UOff>
void I420ToPacked(uint8_t* dst, int ds, const uint8_t* y, const uint8_t* u, const uint8_t* v, int w,
                  int h, int ys, int cs) {
  for (int j = 0; j < h; ++j) {
    uint8_t* d = Row(dst, ds, j);
    const uint8_t* yr = Row(y, ys, j);
    const uint8_t* ur = Row(u, cs, j / 2);
    const uint8_t* vr = Row(v, cs, j / 2);
    // c0 is the chroma sample stored first in each group of four bytes, c1 the second.
    const uint8_t* c0 = UOff == 0 ? ur : vr;
    const uint8_t* c1 = UOff == 0 ? vr : ur;
    int x = 0;
    for (; x + 16 <= w; x += 16) {
      const __m128i yy = Load16(yr + x);
      const __m128i cc = _mm_unpacklo_epi8(Load8(c0 + x / 2), Load8(c1 + x / 2));  // c0 c1 pairs
      const __m128i p0 = YOff ? _mm_unpacklo_epi8(cc, yy) : _mm_unpacklo_epi8(yy, cc);
      const __m128i p1 = YOff ? _mm_unpackhi_epi8(cc, yy) : _mm_unpackhi_epi8(yy, cc);
      Store16(d + 2 * x, p0);
      Store16(d + 2 * x + 16, p1);
    }
    // Finishes up to 14 pixels, one group of four bytes at a time. With YOff = 1 the bytes are c0,
    // y0, c1, y1; with YOff = 0 they are y0, c0, y1, c1.
    for (; x < w; x += 2) {
      uint8_t* q = d + 2 * x;
      q[YOff] = yr[x];
      q[YOff + 2] = yr[x + 1];
      q[1 - YOff] = c0[x / 2];
      q[3 - YOff] = c1[x / 2];
    }
  }
}

// ---- interleaved chroma ------------------------------------------------------------------------

// Split: a[i] = p[2i + First], b[i] = p[2i + 1 - First] (p the interleaved row).
template <int First>
void Split(uint8_t* a, uint8_t* b, const uint8_t* c, const uint8_t* d, int cw, int ch, int abs,
           int cds, int) {
  // Only this pointer is read. With First = 1 the row starts at d, so a takes the odd bytes and b
  // the even ones.
  const uint8_t* p = First == 0 ? c : d;  // the pointer at the row's first byte
  const __m128i lo = _mm_set1_epi16(0xff);
  for (int j = 0; j < ch; ++j) {
    const uint8_t* s = Row(p, cds, j);
    uint8_t* ar = Row(a, abs, j);
    uint8_t* br = Row(b, abs, j);
    int i = 0;
    for (; i + 16 <= cw; i += 16) {
      const __m128i x0 = Load16(s + 2 * i), x1 = Load16(s + 2 * i + 16);
      // Masked or shifted lanes are at most 255, so the saturating packs only narrow them. Source
      // bytes 0 1 2 3 put 0 and 2 in ev, 1 and 3 in od.
      const __m128i ev = _mm_packus_epi16(_mm_and_si128(x0, lo), _mm_and_si128(x1, lo));
      const __m128i od = _mm_packus_epi16(_mm_srli_epi16(x0, 8), _mm_srli_epi16(x1, 8));
      Store16(ar + i, First == 0 ? ev : od);
      Store16(br + i, First == 0 ? od : ev);
    }
    for (; i < cw; ++i) {
      ar[i] = s[2 * i + First];
      br[i] = s[2 * i + 1 - First];
    }
  }
}

// Merge: p[2i + First] = a-source, p[2i + 1 - First] = b-source.
template <int First>
void Merge(uint8_t* a, uint8_t* b, const uint8_t* c, const uint8_t* d, int cw, int ch, int abs,
           int cds, int) {
  // Only the pointer at the start of the interleaved row is written through; the other output
  // pointer is not used. With First = 1 the row starts at b and the samples of d come first.
  uint8_t* p = First == 0 ? a : b;
  for (int j = 0; j < ch; ++j) {
    uint8_t* o = Row(p, abs, j);
    const uint8_t* first = Row(First == 0 ? c : d, cds, j);
    const uint8_t* second = Row(First == 0 ? d : c, cds, j);
    int i = 0;
    for (; i + 16 <= cw; i += 16) {
      const __m128i f = Load16(first + i), s = Load16(second + i);
      Store16(o + 2 * i, _mm_unpacklo_epi8(f, s));
      Store16(o + 2 * i + 16, _mm_unpackhi_epi8(f, s));
    }
    for (; i < cw; ++i) {
      o[2 * i] = first[i];
      o[2 * i + 1] = second[i];
    }
  }
}

// ---- 4:4:4 chroma to 4:2:0, planar RGB ----------------------------------------------------------

void Chroma444To420(const uint8_t* src, int ss, uint8_t* dst, int ds, int w, int h) {
  // w and h are the size of the output; the source is read over 2 * w columns and 2 * h rows.
  const __m128i lo = _mm_set1_epi16(0xff), two = _mm_set1_epi16(2);
  const int done = w & ~7;
  for (int j = 0; j < h; ++j) {
    const uint8_t* s0 = Row(src, ss, 2 * j);
    const uint8_t* s1 = Row(src, ss, 2 * j + 1);
    uint8_t* d = Row(dst, ds, j);
    for (int x = 0; x < done; x += 8) {
      const __m128i a = Load16(s0 + 2 * x), b = Load16(s1 + 2 * x);
      // Even and odd bytes of each row are added as 16-bit lanes, so every lane holds the sum of
      // one 2x2 block, at most 1020.
      const __m128i sum = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a, lo), _mm_srli_epi16(a, 8)),
                                        _mm_add_epi16(_mm_and_si128(b, lo), _mm_srli_epi16(b, 8)));
      // Rounds once over all four samples. Chained byte averages would round up twice: for 0, 1,
      // 0, 0 they give 1, whereas (1 + 2) >> 2 is 0.
      const __m128i avg = _mm_srli_epi16(_mm_add_epi16(sum, two), 2);
      Store8(d + x, _mm_packus_epi16(avg, avg));
    }
  }
  if (done < w)
    ns_vpp::qrtCscPlainKernels().chroma_444_to_420(src + 2 * done, ss, dst + done, ds, w - done, h);
}

// Bytes 0, 1, 2 of 4-byte pixels to three planes.
void QuadToPlanar(uint8_t* p0, uint8_t* p1, uint8_t* p2, int ps, const uint8_t* src, int ss, int w,
                  int h) {
  // Eight pixels are split per step by shifting each 32-bit lane to the wanted byte and masking
  // it; the fourth byte of a pixel is dropped.
  const __m128i m = _mm_set1_epi32(0xff);
  const int done = w & ~7;
  for (int j = 0; j < h; ++j) {
    const uint8_t* s = Row(src, ss, j);
    uint8_t* out[3] = {Row(p0, ps, j), Row(p1, ps, j), Row(p2, ps, j)};
    for (int x = 0; x < done; x += 8) {
      const __m128i a = Load16(s + 4 * x), b = Load16(s + 4 * x + 16);
      for (int c = 0; c < 3; ++c) {
        const __m128i ca = _mm_and_si128(_mm_srli_epi32(a, 8 * c), m),
                      cb = _mm_and_si128(_mm_srli_epi32(b, 8 * c), m);
        const __m128i w16 = _mm_packs_epi32(ca, cb);
        Store8(out[c] + x, _mm_packus_epi16(w16, w16));
      }
    }
  }
  if (done < w)
    ns_vpp::qrtCscPlainKernels().quad_to_planar(p0 + done, p1 + done, p2 + done, ps, src + 4 * done,
                                                ss, w - done, h);
}

// 3-byte pixels to three planes; plane 0 takes byte B0 and plane 2 byte 2 - B0.
template <int B0>
void Rgb24ToPlanar(uint8_t* p0, uint8_t* p1, uint8_t* p2, int ps, const uint8_t* src, int ss, int w,
                   int h) {
  const int done = w & ~7;
  for (int j = 0; j < h; ++j) {
    const uint8_t* s = Row(src, ss, j);
    uint8_t* out[3] = {Row(p0, ps, j), Row(p1, ps, j), Row(p2, ps, j)};
    for (int x = 0; x < done; x += 8) {
      __m128i a, b;
      Load3x8(s + 3 * x, &a, &b);
      for (int c = 0; c < 3; ++c) {
        // The middle byte goes to plane 1 in both variants; B0 only swaps the outer two. With B0 =
        // 2, plane 0 takes byte 2 and plane 2 takes byte 0.
        const __m128i w16 = Channel(a, b, c == 1 ? 1 : c == 0 ? B0 : 2 - B0);
        Store8(out[c] + x, _mm_packus_epi16(w16, w16));
      }
    }
  }
  // The plain kernel has to be the one with the same byte order as B0, or planes 0 and 2 would
  // swap in the last columns.
  if (done < w) {
    const auto& plain = ns_vpp::qrtCscPlainKernels();
    (B0 == 2 ? plain.bgr24_to_planar : plain.rgb24_to_planar)(p0 + done, p1 + done, p2 + done, ps,
                                                              src + 3 * done, ss, w - done, h);
  }
}

// Three planes to 4-byte pixels with 255 in byte 3.
void PlanarToRgbx(const uint8_t* p0, const uint8_t* p1, const uint8_t* p2, int ps, uint8_t* dst,
                  int ds, int w, int h) {
  const __m128i ff = _mm_set1_epi8(static_cast<char>(0xff));
  // Groups are 16 pixels here, not 8, so up to 15 columns are left over: for w = 40, done is 32
  // and the plain kernel writes 8.
  const int done = w & ~15;
  for (int j = 0; j < h; ++j) {
    uint8_t* d = Row(dst, ds, j);
    for (int x = 0; x < done; x += 16) {
      const __m128i r = Load16(Row(p0, ps, j) + x), g = Load16(Row(p1, ps, j) + x),
                    b = Load16(Row(p2, ps, j) + x);
      // The byte unpacks build pairs (p0, p1) and (p2, 255); the 16-bit unpacks then join them
      // into pixels, and the four stores cover pixels 0-3, 4-7, 8-11 and 12-15 in order.
      const __m128i rg_lo = _mm_unpacklo_epi8(r, g), rg_hi = _mm_unpackhi_epi8(r, g);
      const __m128i bf_lo = _mm_unpacklo_epi8(b, ff), bf_hi = _mm_unpackhi_epi8(b, ff);
      Store16(d + 4 * x, _mm_unpacklo_epi16(rg_lo, bf_lo));
      Store16(d + 4 * x + 16, _mm_unpackhi_epi16(rg_lo, bf_lo));
      Store16(d + 4 * x + 32, _mm_unpacklo_epi16(rg_hi, bf_hi));
      Store16(d + 4 * x + 48, _mm_unpackhi_epi16(rg_hi, bf_hi));
    }
  }
  if (done < w)
    ns_vpp::qrtCscPlainKernels().planar_to_rgbx(p0 + done, p1 + done, p2 + done, ps, dst + 4 * done,
                                                ds, w - done, h);
}

}  // namespace

}  // namespace ns_sse2

namespace ns_vpp {

// Writes the SSE2 kernels into k without running any, and leaves entries it does not name as they
// were. The CPU must support SSE2 before a kernel from the table is called.
void qrtInitCscKernelsSse2(qrtCscKernels* k) {
  using namespace ns_sse2;
  // The rule is both the template argument and the table index, so the two have to agree on each
  // line.
  FillI420ToRgb<ns_vpp::kQrtCscFull601>(k->i420_to_rgb[ns_vpp::kQrtCscFull601]);
  FillI420ToRgb<ns_vpp::kQrtCscStudio601>(k->i420_to_rgb[ns_vpp::kQrtCscStudio601]);
  FillI420ToRgb<ns_vpp::kQrtCscFull709>(k->i420_to_rgb[ns_vpp::kQrtCscFull709]);
  FillI420ToRgb<ns_vpp::kQrtCscStudio709>(k->i420_to_rgb[ns_vpp::kQrtCscStudio709]);
  // Two entries per format, Full = false before Full = true. The format order has to match the
  // pair order that I420Pair looks up, since the remaining columns are handed over by that index.
  const qrtCscToYuvFn i420[24] = {
      RgbToI420<9, false>,  RgbToI420<9, true>,  RgbToI420<4, false>,  RgbToI420<4, true>,
      RgbToI420<10, false>, RgbToI420<10, true>, RgbToI420<5, false>,  RgbToI420<5, true>,
      RgbToI420<6, false>,  RgbToI420<6, true>,  RgbToI420<11, false>, RgbToI420<11, true>,
      RgbToI420<7, false>,  RgbToI420<7, true>,  RgbToI420<8, false>,  RgbToI420<8, true>,
      RgbToI420<1, false>,  RgbToI420<1, true>,  RgbToI420<2, false>,  RgbToI420<2, true>,
      RgbToI420<3, false>,  RgbToI420<3, true>,  RgbToI420<12, false>, RgbToI420<12, true>,
  };
  // Only the 4-byte formats appear here, in the pair order used by I444Pair.
  const qrtCscToYuvFn i444[8] = {RgbToI444<10, false>, RgbToI444<10, true>, RgbToI444<5, false>,
                                 RgbToI444<5, true>,   RgbToI444<6, false>, RgbToI444<6, true>,
                                 RgbToI444<11, false>, RgbToI444<11, true>};
  for (int i = 0; i < 24; ++i) k->rgb_to_i420[i] = i420[i];
  for (int i = 0; i < 8; ++i) k->rgb_to_i444[i] = i444[i];
  // PackedToI420 picks its plain counterpart by these same slot numbers, so reordering them means
  // changing that choice too.
  k->packed_to_i420[0] = PackedToI420<0, 0>;
  k->packed_to_i420[1] = PackedToI420<0, 2>;
  k->packed_to_i420[2] = PackedToI420<1, 0>;
  k->i420_to_packed[0] = I420ToPacked<0, 0>;
  k->i420_to_packed[1] = I420ToPacked<0, 2>;
  k->i420_to_packed[2] = I420ToPacked<1, 0>;
  // Slots 0 and 1 split interleaved chroma and slots 2 and 3 merge it; within each pair the second
  // variant has the two samples swapped.
  k->chroma[0] = Split<0>;
  k->chroma[1] = Split<1>;
  k->chroma[2] = Merge<0>;
  k->chroma[3] = Merge<1>;
  k->chroma_444_to_420 = Chroma444To420;
  k->quad_to_planar = QuadToPlanar;
  k->bgr24_to_planar = Rgb24ToPlanar<2>;
  k->rgb24_to_planar = Rgb24ToPlanar<0>;
  k->planar_to_rgbx = PlanarToRgbx;
}

}  // namespace ns_vpp
