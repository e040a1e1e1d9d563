// SSE2 background-extraction kernels: eight pixels in 16-bit lanes, chroma^2 in 32-bit lanes. The
// distance is the single-precision root truncated and then moved to the nearer integer as the
// table does; the blend quotient of at most 73,440 by a divisor of at most 65,535 truncates
// exactly in single precision, so every result equals the plain one.
#include <emmintrin.h>

#include "codec/kernels/bg_key/qrt_bg_key_kernels.h"

namespace ns_sse2 {

namespace {

struct SpreadSse2 {
  __m128i lum, chroma2;  // |lum| in 16-bit lanes, chroma^2 (clamped) in two 32-bit halves
};

// SSE2 has no 32-bit signed minimum or maximum, so both are built from a compare mask that picks
// one operand per lane.
__m128i Min32(__m128i a, __m128i b) {
  const __m128i gt = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(gt, b), _mm_andnot_si128(gt, a));
}

__m128i Max32(__m128i a, __m128i b) {
  const __m128i gt = _mm_cmpgt_epi32(a, b);
  return _mm_or_si128(_mm_and_si128(gt, a), _mm_andnot_si128(gt, b));
}

// Chroma^2 of four lanes from interleaved parts, clamped to 65535.
__m128i Chroma2Half(__m128i crcg, __m128i cb0) {
  // Multiplying the interleaved pairs by themselves gives cr^2 + cg^2 in each 32-bit lane, and cb
  // paired with zero gives cb^2. The sum can pass 65535, so it must be clamped in 32 bits.
  const __m128i c2 = _mm_add_epi32(_mm_madd_epi16(crcg, crcg), _mm_madd_epi16(cb0, cb0));
  return Min32(c2, _mm_set1_epi32(65535));
}

// Differences dr, dg, db (16-bit lanes) -> lum (signed) and the chroma^2 halves.
void ColourDiff8(__m128i dr, __m128i dg, __m128i db, __m128i* lum, __m128i* lo, __m128i* hi) {
  // With differences in -255..255 the largest intermediate is 1022, so 16-bit lanes don't
  // overflow. The arithmetic shift rounds negative values just as the plain >> 2 does.
  const __m128i two = _mm_set1_epi16(2);
  *lum = _mm_srai_epi16(_mm_add_epi16(_mm_add_epi16(dr, dg), _mm_add_epi16(db, two)), 2);
  const __m128i cr = _mm_srai_epi16(
      _mm_add_epi16(_mm_sub_epi16(_mm_sub_epi16(_mm_add_epi16(dr, dr), dg), db), two), 2);
  const __m128i cg = _mm_srai_epi16(
      _mm_add_epi16(_mm_sub_epi16(_mm_sub_epi16(_mm_add_epi16(dg, dg), dr), db), two), 2);
  const __m128i cb = _mm_srai_epi16(
      _mm_add_epi16(_mm_sub_epi16(_mm_sub_epi16(_mm_add_epi16(db, db), dr), dg), two), 2);
  // The low halves hold pixels 0 to 3 and the high halves 4 to 7, so packing lo before hi later
  // restores pixel order.
  const __m128i z = _mm_setzero_si128();
  *lo = Chroma2Half(_mm_unpacklo_epi16(cr, cg), _mm_unpacklo_epi16(cb, z));
  *hi = Chroma2Half(_mm_unpackhi_epi16(cr, cg), _mm_unpackhi_epi16(cb, z));
}

// Nearest integer root (ties to the smaller) of four values 0..65535, not capped.
__m128i RoundRoot4(__m128i v) {
  // With f the truncated root, f + 1 is nearer when 2 * (v - f^2) > 2 * f + 1. For v = 3, f is 1
  // and 4 > 3, giving 2. For v = 65535, f is 255 and 1020 > 511, giving 256, so the caller has to
  // cap the result.
  const __m128i f = _mm_cvttps_epi32(_mm_sqrt_ps(_mm_cvtepi32_ps(v)));
  const __m128i rest = _mm_sub_epi32(v, _mm_mullo_epi16(f, f));  // f <= 255: f^2 fits 16 bits
  const __m128i up = _mm_cmpgt_epi32(_mm_add_epi32(rest, rest),
                                     _mm_add_epi32(_mm_add_epi32(f, f), _mm_set1_epi32(1)));
  // A true compare is -1 in its lane, so subtracting the mask adds one.
  return _mm_sub_epi32(f, up);
}

__m128i Abs16(__m128i v) {
  // s is 0 for a non-negative lane and -1 for a negative one, where flipping the bits and
  // subtracting -1 negates the value.
  const __m128i s = _mm_srai_epi16(v, 15);
  return _mm_sub_epi16(_mm_xor_si128(v, s), s);
}

// Truncated quotient of four 32-bit lanes; lanes with a zero divisor give 255.
__m128i Quotient4(__m128i num, __m128i den) {
  const __m128i q = _mm_cvttps_epi32(_mm_div_ps(_mm_cvtepi32_ps(num), _mm_cvtepi32_ps(den)));
  // Division by zero yields no usable integer, so those lanes are overwritten with 255, the value
  // the plain code picks for a zero divisor.
  const __m128i zero = _mm_cmpeq_epi32(den, _mm_setzero_si128());
  return _mm_or_si128(_mm_andnot_si128(zero, q), _mm_and_si128(zero, _mm_set1_epi32(255)));
}

// The choice is made bit by bit, so each mask lane must be all ones or all zeros.
__m128i Select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Key arguments repeated across all lanes, set up once per block. d_low and d_high hold 16-bit
// patterns that Alpha8 widens with zeros, which matches the plain uint16_t cast.
struct KeyConsts {
  __m128i bg[3], lo, hi, t, outer, outer_low, outer_high, d_low, d_high, hue_tol;
};

// Alpha of eight pixels given as 16-bit lanes.
template <bool kHueGate>
__m128i Alpha8(const __m128i px[3], const KeyConsts& k, const ns_vpp::qrtKeyParams& p) {
  __m128i l, c2lo, c2hi;
  ColourDiff8(_mm_sub_epi16(px[0], k.bg[0]), _mm_sub_epi16(px[1], k.bg[1]),
              _mm_sub_epi16(px[2], k.bg[2]), &l, &c2lo, &c2hi);
  // The roots are at most 256, so the signed pack keeps them intact, and the minimum then applies
  // the table's cap of 255.
  const __m128i q =
      _mm_min_epi16(_mm_packs_epi32(RoundRoot4(c2lo), RoundRoot4(c2hi)), _mm_set1_epi16(255));
  __m128i full = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(l, k.outer_low),
                                           _mm_cmpgt_epi16(l, k.outer_high)),
                              _mm_cmpgt_epi16(q, k.outer));
  if (kHueGate) {
    // No test for the key component being the largest is needed: the difference is then 0, which
    // never exceeds the tolerance. key_max indexes px, so it must be 0, 1 or 2.
    const __m128i mx = _mm_max_epi16(_mm_max_epi16(px[0], px[1]), px[2]);
    full = _mm_or_si128(full, _mm_cmpgt_epi16(_mm_sub_epi16(mx, px[p.key_max]), k.hue_tol));
  }
  const __m128i below = _mm_cmplt_epi16(l, k.lo);
  const __m128i above = _mm_cmpgt_epi16(l, k.hi);
  // Both andnot calls with all ones invert a mask: alpha is 0 where q is not above t, or where l
  // is neither below nor above the band.
  const __m128i none = _mm_or_si128(_mm_andnot_si128(_mm_cmpgt_epi16(q, k.t), _mm_set1_epi16(-1)),
                                    _mm_andnot_si128(_mm_or_si128(below, above), _mm_set1_epi16(-1)));
  // All lanes go through the blend arithmetic, including those that don't need it. Their e,
  // product and quotient may be meaningless, and the two selects at the end replace them.
  const __m128i e = Select(below, _mm_sub_epi16(k.lo, l), _mm_sub_epi16(l, k.hi));
  const __m128i den = Select(below, k.d_low, k.d_high);
  const __m128i prod = _mm_mullo_epi16(_mm_sub_epi16(q, k.t), e);  // at most 288 where used
  const __m128i z = _mm_setzero_si128();
  const __m128i n255 = _mm_set1_epi32(255);  // 16-bit pairs (255, 0): prod x 255 per lane
  // For q - t = 3, e = 10 and a divisor of 192, the lane holds 30 * 255 = 7650 and the quotient
  // truncates to 39.
  const __m128i num_lo = _mm_madd_epi16(_mm_unpacklo_epi16(prod, z), n255);
  const __m128i num_hi = _mm_madd_epi16(_mm_unpackhi_epi16(prod, z), n255);
  const __m128i blend =
      _mm_packs_epi32(Quotient4(num_lo, _mm_unpacklo_epi16(den, z)),
                      Quotient4(num_hi, _mm_unpackhi_epi16(den, z)));
  // A lane can be in both none and full, for example with q within the tolerance but l below
  // outer_low. Full must be applied last because the plain code tests it first.
  const __m128i a = Select(none, z, blend);
  return Select(full, _mm_set1_epi16(255), a);
}

template <bool kHueGate>
int KeyCompositeSse2(const ns_vpp::qrtKeyBlock& blk, const ns_vpp::qrtKeyParams& p) {
  KeyConsts k;
  for (int c = 0; c < 3; ++c) k.bg[c] = _mm_set1_epi16(p.bg[c]);
  k.lo = _mm_set1_epi16(p.lum_low);
  k.hi = _mm_set1_epi16(p.lum_high);
  k.t = _mm_set1_epi16(p.chroma_tol);
  k.outer = _mm_set1_epi16(p.chroma_outer);
  k.outer_low = _mm_set1_epi16(p.outer_low);
  k.outer_high = _mm_set1_epi16(p.outer_high);
  // The same narrowing as in the plain kernel, so both get equal divisors.
  const int g = static_cast<uint8_t>(p.chroma_outer - p.chroma_tol);
  k.d_low = _mm_set1_epi16(static_cast<int16_t>((p.lum_low - p.outer_low) * g));
  k.d_high = _mm_set1_epi16(static_cast<int16_t>((p.outer_high - p.lum_high) * g));
  k.hue_tol = _mm_set1_epi16(p.hue_tol);
  const __m128i z = _mm_setzero_si128();
  const __m128i c255 = _mm_set1_epi16(255), c128 = _mm_set1_epi16(128), c16 = _mm_set1_epi16(16);
  int background = 0;
  for (int y = 0; y < 16; ++y) {
    __m128i s8[3], r8[3];
    for (int c = 0; c < 3; ++c) {
      // Unaligned loads of exactly 16 bytes: rows may start at any address and nothing past the
      // block's width is read.
      s8[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk.src[c] + y * blk.src_stride));
      r8[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk.repl[c] + y * blk.repl_stride));
    }
    __m128i out[2][3];
    for (int half = 0; half < 2; ++half) {
      __m128i px[3], rp[3];
      for (int c = 0; c < 3; ++c) {
        px[c] = half ? _mm_unpackhi_epi8(s8[c], z) : _mm_unpacklo_epi8(s8[c], z);
        rp[c] = half ? _mm_unpackhi_epi8(r8[c], z) : _mm_unpacklo_epi8(r8[c], z);
      }
      const __m128i alpha = Alpha8<kHueGate>(px, k, p);
      const __m128i inv = _mm_sub_epi16(c255, alpha);
      // The weights add up to 255, so the sum is at most 65025 + 128 = 65153 and fits an unsigned
      // 16-bit lane. The shift must be logical, since sums above 32767 would count as negative in
      // an arithmetic one.
      for (int c = 0; c < 3; ++c)
        out[half][c] = _mm_srli_epi16(
            _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(rp[c], inv), _mm_mullo_epi16(px[c], alpha)),
                          c128),
            8);
      // The byte mask has two bits for each 16-bit lane, so the bit count is halved to count
      // pixels.
      background += __builtin_popcount(_mm_movemask_epi8(_mm_cmplt_epi16(alpha, c16))) >> 1;
    }
    // Results are at most 254, so the pack never saturates; it puts pixels 0 to 7 before 8 to 15.
    for (int c = 0; c < 3; ++c)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(blk.dst[c] + y * blk.dst_stride),
                       _mm_packus_epi16(out[0][c], out[1][c]));
  }
  return background;
}

}  // namespace

void qrtBlockMeanSse2(uint8_t* out, const uint8_t* plane, ptrdiff_t stride) {
  // The absolute difference against zero adds up eight bytes into each 64-bit half, and the two
  // halves are joined after the loop.
  __m128i sum = _mm_setzero_si128();
  const __m128i z = _mm_setzero_si128();
  for (int y = 0; y < 16; ++y)
    sum = _mm_add_epi64(
        sum, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + y * stride)), z));
  const unsigned total = static_cast<unsigned>(_mm_cvtsi128_si32(sum)) +
                         static_cast<unsigned>(_mm_cvtsi128_si32(_mm_srli_si128(sum, 8)));
  *out = static_cast<uint8_t>((total + 128) >> 8);
}

void qrtBlockSpreadSse2(int* lum, int* chroma2, const uint8_t* r, const uint8_t* g,
                        const uint8_t* b, ptrdiff_t stride) {
  // The offsets follow the sample order of the plain kernel, and each pair below keeps i < j, so
  // differences have the same sign and round alike.
  const ptrdiff_t at[5] = {0, 15 * stride, 15, 15 * stride + 15, 8 * stride + 8};
  // The ten pairs (i < j) in two vectors of eight lanes; the last six lanes repeat pair 0.
  static const int kI[16] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 3, 0, 0, 0, 0, 0, 0};
  // Repeating pair 0 fills the spare lanes without changing a maximum.
  static const int kJ[16] = {1, 2, 3, 4, 2, 3, 4, 3, 4, 4, 1, 1, 1, 1, 1, 1};
  // The alignment is required by the aligned loads below, which start at elements 0 and 8 of each
  // row.
  alignas(16) int16_t d[3][16];
  const uint8_t* planes[3] = {r, g, b};
  for (int c = 0; c < 3; ++c)
    for (int n = 0; n < 16; ++n)
      d[c][n] = static_cast<int16_t>(planes[c][at[kI[n]]] - planes[c][at[kJ[n]]]);
  __m128i best_l = _mm_setzero_si128(), best_c = _mm_setzero_si128();
  for (int v = 0; v < 2; ++v) {
    __m128i l, lo, hi;
    ColourDiff8(_mm_load_si128(reinterpret_cast<const __m128i*>(d[0] + 8 * v)),
                _mm_load_si128(reinterpret_cast<const __m128i*>(d[1] + 8 * v)),
                _mm_load_si128(reinterpret_cast<const __m128i*>(d[2] + 8 * v)), &l, &lo, &hi);
    best_l = _mm_max_epi16(best_l, Abs16(l));
    best_c = Max32(best_c, Max32(lo, hi));
  }
  // Each step folds the upper part of the vector onto the lower until lane 0 holds the maximum.
  // The 16-bit lanes need three folds and the 32-bit ones two; the final mask drops the
  // neighbouring 16-bit lane.
  best_l = _mm_max_epi16(best_l, _mm_srli_si128(best_l, 8));
  best_l = _mm_max_epi16(best_l, _mm_srli_si128(best_l, 4));
  best_l = _mm_max_epi16(best_l, _mm_srli_si128(best_l, 2));
  best_c = Max32(best_c, _mm_srli_si128(best_c, 8));
  best_c = Max32(best_c, _mm_srli_si128(best_c, 4));
  *lum = _mm_cvtsi128_si32(best_l) & 0xFFFF;
  *chroma2 = _mm_cvtsi128_si32(best_c);
}

int qrtKeyCompositeSse2(const ns_vpp::qrtKeyBlock& blk, const ns_vpp::qrtKeyParams& p) {
  return KeyCompositeSse2<false>(blk, p);
}

int qrtKeyCompositeHueSse2(const ns_vpp::qrtKeyBlock& blk, const ns_vpp::qrtKeyParams& p) {
  return KeyCompositeSse2<true>(blk, p);
}

}  // namespace ns_sse2
