// AVX2 background-extraction kernels: a whole block row of sixteen pixels in 16-bit lanes. The
// in-lane unpacks to 32 bits are undone by the in-lane packs, so lane order is kept. Same exact
// root and quotient as the SSE2 versions.
#include <immintrin.h>

#include "codec/kernels/bg_key/qrt_bg_key_kernels.h"

namespace ns_avx2 {

namespace {

// Luma and the three chroma differences are quarter sums rounded by adding 2 and shifting. Inputs
// of -255..255 keep each result within -255..255, so 16 bits suffice. `lo` gets the squared chroma
// distance of pixels 0-3 and 8-11, `hi` that of 4-7 and 12-15.
void ColourDiff16(__m256i dr, __m256i dg, __m256i db, __m256i* lum, __m256i* lo, __m256i* hi) {
  const __m256i two = _mm256_set1_epi16(2);
  *lum = _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(dr, dg), _mm256_add_epi16(db, two)), 2);
  const __m256i cr = _mm256_srai_epi16(
      _mm256_add_epi16(_mm256_sub_epi16(_mm256_sub_epi16(_mm256_add_epi16(dr, dr), dg), db), two), 2);
  const __m256i cg = _mm256_srai_epi16(
      _mm256_add_epi16(_mm256_sub_epi16(_mm256_sub_epi16(_mm256_add_epi16(dg, dg), dr), db), two), 2);
  const __m256i cb = _mm256_srai_epi16(
      _mm256_add_epi16(_mm256_sub_epi16(_mm256_sub_epi16(_mm256_add_epi16(db, db), dr), dg), two), 2);
  const __m256i z = _mm256_setzero_si256();
  // Three squares can add up to 195075; the cap holds the sum to 65535, whose rounded root is 256.
  const __m256i cap = _mm256_set1_epi32(65535);
  __m256i a = _mm256_unpacklo_epi16(cr, cg), b = _mm256_unpacklo_epi16(cb, z);
  *lo = _mm256_min_epi32(_mm256_add_epi32(_mm256_madd_epi16(a, a), _mm256_madd_epi16(b, b)), cap);
  a = _mm256_unpackhi_epi16(cr, cg), b = _mm256_unpackhi_epi16(cb, z);
  *hi = _mm256_min_epi32(_mm256_add_epi32(_mm256_madd_epi16(a, a), _mm256_madd_epi16(b, b)), cap);
}

// Square root rounded to nearest, for `v` from 0 to 65535, which floats hold exactly.
__m256i RoundRoot8(__m256i v) {
  const __m256i f = _mm256_cvttps_epi32(_mm256_sqrt_ps(_mm256_cvtepi32_ps(v)));
  const __m256i rest = _mm256_sub_epi32(v, _mm256_mullo_epi32(f, f));
  // Rounds up when the remainder exceeds `f`. For 12, f = 3 and 6 > 7 fails, giving 3; for 13, 8 >
  // 7 holds, giving 4. The mask is -1, so subtracting it adds one.
  const __m256i up = _mm256_cmpgt_epi32(_mm256_add_epi32(rest, rest),
                                        _mm256_add_epi32(_mm256_add_epi32(f, f), _mm256_set1_epi32(1)));
  return _mm256_sub_epi32(f, up);
}

__m256i Quotient8(__m256i num, __m256i den) {
  const __m256i q =
      _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(num), _mm256_cvtepi32_ps(den)));
  // Dividing by zero leaves no usable integer after conversion, so those lanes are replaced with
  // 255.
  const __m256i zero = _mm256_cmpeq_epi32(den, _mm256_setzero_si256());
  return _mm256_blendv_epi8(q, _mm256_set1_epi32(255), zero);
}

struct KeyConsts {
  __m256i bg[3], lo, hi, t, outer, outer_low, outer_high, d_low, d_high, hue_tol;
};

// Alpha per pixel: 0 shows the replacement, 255 keeps the source. It is computed for every lane
// without branches, then overridden by `none` and lastly by `full`, so `full` wins where both
// hold.
template <bool kHueGate>
__m256i Alpha16(const __m256i px[3], const KeyConsts& k, const ns_vpp::qrtKeyParams& p) {
  __m256i l, c2lo, c2hi;
  ColourDiff16(_mm256_sub_epi16(px[0], k.bg[0]), _mm256_sub_epi16(px[1], k.bg[1]),
               _mm256_sub_epi16(px[2], k.bg[2]), &l, &c2lo, &c2hi);
  // A root of 256 is brought down to 255 before it meets the thresholds.
  const __m256i q = _mm256_min_epi16(_mm256_packs_epi32(RoundRoot8(c2lo), RoundRoot8(c2hi)),
                                     _mm256_set1_epi16(255));
  __m256i full = _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi16(k.outer_low, l),
                                                 _mm256_cmpgt_epi16(l, k.outer_high)),
                                 _mm256_cmpgt_epi16(q, k.outer));
  if (kHueGate) {
    const __m256i mx = _mm256_max_epi16(_mm256_max_epi16(px[0], px[1]), px[2]);
    // Also keeps a pixel whose brightest channel exceeds channel `key_max` by more than `hue_tol`;
    // `key_max` must be 0 to 2.
    full = _mm256_or_si256(full, _mm256_cmpgt_epi16(_mm256_sub_epi16(mx, px[p.key_max]), k.hue_tol));
  }
  const __m256i ones = _mm256_set1_epi16(-1);
  const __m256i below = _mm256_cmpgt_epi16(k.lo, l);
  const __m256i above = _mm256_cmpgt_epi16(l, k.hi);
  // Background if chroma is within `t` or luma lies within lo..hi; just one of the two is enough.
  const __m256i none = _mm256_or_si256(_mm256_andnot_si256(_mm256_cmpgt_epi16(q, k.t), ones),
                                       _mm256_andnot_si256(_mm256_or_si256(below, above), ones));
  // How far luma lies past the nearer inner limit. Lanes inside the limits get a meaningless value
  // here, which `none` later clears.
  const __m256i e = _mm256_blendv_epi8(_mm256_sub_epi16(l, k.hi), _mm256_sub_epi16(k.lo, l), below);
  const __m256i den = _mm256_blendv_epi8(k.d_high, k.d_low, below);
  const __m256i prod = _mm256_mullo_epi16(_mm256_sub_epi16(q, k.t), e);  // at most 288 where used
  const __m256i z = _mm256_setzero_si256();
  const __m256i n255 = _mm256_set1_epi32(255);
  // Between the limits alpha is 255 * (q - t) * e / den. With t = 10, outer = 20, lo = -10 and
  // outer_low = -20, den is 100; q = 15 and l = -15 give 255 * 25 / 100 = 63.
  const __m256i num_lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(prod, z), n255);
  const __m256i num_hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(prod, z), n255);
  const __m256i blend = _mm256_packs_epi32(Quotient8(num_lo, _mm256_unpacklo_epi16(den, z)),
                                           Quotient8(num_hi, _mm256_unpackhi_epi16(den, z)));
  const __m256i a = _mm256_blendv_epi8(blend, z, none);
  return _mm256_blendv_epi8(a, _mm256_set1_epi16(255), full);
}

// Composites one 16x16 block and returns how many of its 256 pixels count as background.
template <bool kHueGate>
int KeyCompositeAvx2(const ns_vpp::qrtKeyBlock& blk, const ns_vpp::qrtKeyParams& p) {
  KeyConsts k;
  for (int c = 0; c < 3; ++c) k.bg[c] = _mm256_set1_epi16(p.bg[c]);
  k.lo = _mm256_set1_epi16(p.lum_low);
  k.hi = _mm256_set1_epi16(p.lum_high);
  k.t = _mm256_set1_epi16(p.chroma_tol);
  k.outer = _mm256_set1_epi16(p.chroma_outer);
  k.outer_low = _mm256_set1_epi16(p.outer_low);
  k.outer_high = _mm256_set1_epi16(p.outer_high);
  const int g = static_cast<uint8_t>(p.chroma_outer - p.chroma_tol);
  // The denominators depend on the parameters alone, so they are worked out once per block.
  // Alpha16 widens them with zeros, so their 16 bits are read as unsigned.
  k.d_low = _mm256_set1_epi16(static_cast<int16_t>((p.lum_low - p.outer_low) * g));
  k.d_high = _mm256_set1_epi16(static_cast<int16_t>((p.outer_high - p.lum_high) * g));
  k.hue_tol = _mm256_set1_epi16(p.hue_tol);
  const __m256i c255 = _mm256_set1_epi16(255), c128 = _mm256_set1_epi16(128),
                c16 = _mm256_set1_epi16(16);
  int background = 0;
  for (int y = 0; y < 16; ++y) {
    __m256i px[3], rp[3];
    for (int c = 0; c < 3; ++c) {
      px[c] = _mm256_cvtepu8_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk.src[c] + y * blk.src_stride)));
      rp[c] = _mm256_cvtepu8_epi16(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk.repl[c] + y * blk.repl_stride)));
    }
    const __m256i alpha = Alpha16<kHueGate>(px, k, p);
    const __m256i inv = _mm256_sub_epi16(c255, alpha);
    for (int c = 0; c < 3; ++c) {
      // The weights add up to 255, so the sum peaks at 255 * 255 + 128 = 65153. That fits only
      // unsigned 16 bits, hence the logical shift.
      const __m256i v = _mm256_srli_epi16(
          _mm256_add_epi16(
              _mm256_add_epi16(_mm256_mullo_epi16(rp[c], inv), _mm256_mullo_epi16(px[c], alpha)),
              c128),
          8);
      // The pack repeats each half within its own lane; quadwords 0 and 2 together form the
      // sixteen pixels in order.
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(v, v), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(blk.dst[c] + y * blk.dst_stride),
                       _mm256_castsi256_si128(packed));
    }
    // Alpha up to 15 counts as background. The byte mask has two bits per 16-bit lane, so the
    // count is halved.
    background += __builtin_popcount(
                      static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpgt_epi16(c16, alpha)))) >>
                  1;
  }
  return background;
}

}  // namespace

// Measures how uneven a block is from its four corners and the sample at (8, 8): the largest
// absolute luma difference and largest capped squared chroma distance over all pairs.
void qrtBlockSpreadAvx2(int* lum, int* chroma2, const uint8_t* r, const uint8_t* g,
                        const uint8_t* b, ptrdiff_t stride) {
  const ptrdiff_t at[5] = {0, 15 * stride, 15, 15 * stride + 15, 8 * stride + 8};
  // The ten pairs (i < j) in sixteen lanes; the last six repeat pair 0.
  static const int kI[16] = {0, 0, 0, 0, 1, 1, 1, 2, 2, 3, 0, 0, 0, 0, 0, 0};
  // Repeating a pair cannot change a maximum. The order within a pair matters, as rounding is not
  // symmetric: a channel sum of 2 gives luma 1, but -2 gives 0.
  static const int kJ[16] = {1, 2, 3, 4, 2, 3, 4, 3, 4, 4, 1, 1, 1, 1, 1, 1};
  alignas(32) int16_t d[3][16];
  const uint8_t* planes[3] = {r, g, b};
  for (int c = 0; c < 3; ++c)
    for (int n = 0; n < 16; ++n)
      d[c][n] = static_cast<int16_t>(planes[c][at[kI[n]]] - planes[c][at[kJ[n]]]);
  __m256i l, lo, hi;
  ColourDiff16(_mm256_load_si256(reinterpret_cast<const __m256i*>(d[0])),
               _mm256_load_si256(reinterpret_cast<const __m256i*>(d[1])),
               _mm256_load_si256(reinterpret_cast<const __m256i*>(d[2])), &l, &lo, &hi);
  const __m256i al = _mm256_abs_epi16(l);
  __m128i bl = _mm_max_epi16(_mm256_castsi256_si128(al), _mm256_extracti128_si256(al, 1));
  // Each shift folds the upper half onto the lower until lane 0 holds the maximum. The zeros
  // shifted in do no harm, since no value is negative.
  bl = _mm_max_epi16(bl, _mm_srli_si128(bl, 8));
  bl = _mm_max_epi16(bl, _mm_srli_si128(bl, 4));
  bl = _mm_max_epi16(bl, _mm_srli_si128(bl, 2));
  const __m256i c = _mm256_max_epi32(lo, hi);
  __m128i bc = _mm_max_epi32(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1));
  bc = _mm_max_epi32(bc, _mm_srli_si128(bc, 8));
  bc = _mm_max_epi32(bc, _mm_srli_si128(bc, 4));
  *lum = _mm_cvtsi128_si32(bl) & 0xFFFF;
  *chroma2 = _mm_cvtsi128_si32(bc);
}

// Without the hue gate `key_max` is never read.
int qrtKeyCompositeAvx2(const ns_vpp::qrtKeyBlock& blk, const ns_vpp::qrtKeyParams& p) {
  return KeyCompositeAvx2<false>(blk, p);
}

int qrtKeyCompositeHueAvx2(const ns_vpp::qrtKeyBlock& blk, const ns_vpp::qrtKeyParams& p) {
  return KeyCompositeAvx2<true>(blk, p);
}

}  // namespace ns_avx2
