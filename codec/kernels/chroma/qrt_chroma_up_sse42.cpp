// SSE4.2-level kernels of the chroma upsampler for full-width blocks: the colourful test (byte
// minimum and maximum), the 2 x 2 repeat, the 3 x 3 neighbourhood sums (32-bit lanes), the
// chroma-from-luma model and the merge of the bilinear fallback (byte blends under the doubled
// flags). Narrower blocks go to the plain kernels.
#include <smmintrin.h>

#include <cstring>

#include "codec/kernels/chroma/qrt_chroma_up_kernels.h"

namespace ns_sse42 {
namespace {

using ns_vpp::qrtChromaUpPlainKernels;

// Reads exactly 8 bytes and clears the upper half of the register.
inline __m128i Load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

// The memcpy allows any alignment; exactly 4 bytes are read.
inline __m128i Load4(const uint8_t* p) {
  int v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

// The first row is loaded before the loop, so the vector path needs d of at least 1.
bool Classify(const uint8_t* c, ptrdiff_t cs, int l, int d) {
  if (l != 8) return qrtChromaUpPlainKernels().classify(c, cs, l, d);
  __m128i lo = Load8(c), hi = lo;
  for (int i = 1; i < d; ++i) {
    const __m128i v = Load8(c + i * cs);
    lo = _mm_min_epu8(lo, v);
    hi = _mm_max_epu8(hi, v);
  }
  const __m128i zero = _mm_setzero_si128();
  // The horizontal minimum instruction works on unsigned 16-bit lanes, so the 8 bytes are widened
  // first; the minimum comes back in lane 0.
  const int mn = _mm_extract_epi16(_mm_minpos_epu16(_mm_unpacklo_epi8(lo, zero)), 0);
  // There is no matching maximum instruction, so the maximum is found as 255 minus the smallest
  // complement: a largest byte of 200 becomes 55, and 255 - 55 = 200.
  const int mx =
      255 - _mm_extract_epi16(
                _mm_minpos_epu16(_mm_unpacklo_epi8(_mm_xor_si128(hi, _mm_set1_epi8(-1)), zero)), 0);
  return (mx > 160 || mn < 96) && mx - mn > 4;
}

void Repeat(const uint8_t* c, ptrdiff_t cs, uint8_t* out, ptrdiff_t os, int l, int d) {
  // The vector path always stores 16 bytes per target row, which would overrun the target of a
  // narrower block.
  if (l != 8) return qrtChromaUpPlainKernels().repeat(c, cs, out, os, l, d);
  for (int i = 0; i < d; ++i) {
    const __m128i v = Load8(c + i * cs);
    const __m128i twice = _mm_unpacklo_epi8(v, v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i * os), twice);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * i + 1) * os), twice);
  }
}

// Sums over the 3 x 3 window of 8 neighbouring samples, as two vectors of four 32-bit lanes.
void Stats(const uint8_t* l, const uint8_t* c, ptrdiff_t ws, int w, int d,
           ns_vpp::qrtNeighbourSums* out) {
  // Each row is handled as two halves of four samples, and the loads reach from column -1 to
  // column 8. Narrower blocks go to the scalar kernel, which leaves the entries past column w
  // unwritten.
  if (w != 8) return qrtChromaUpPlainKernels().stats_partial(l, c, ws, w, d, out);
  for (int i = 0; i < d; ++i)
    for (int half = 0; half < 2; ++half) {
      __m128i sl = _mm_setzero_si128(), sc = sl, slc = sl, sll = sl, scc = sl;
      for (int a = -1; a <= 1; ++a)
        for (int b = -1; b <= 1; ++b) {
          // All four lanes move through their own 3 x 3 windows together: one load supplies the
          // same window position for four neighbouring centres.
          const ptrdiff_t at = (i + a) * ws + b + 4 * half;
          const __m128i lv = _mm_cvtepu8_epi32(Load4(l + at));
          const __m128i cv = _mm_cvtepu8_epi32(Load4(c + at));
          sl = _mm_add_epi32(sl, lv);
          sc = _mm_add_epi32(sc, cv);
          slc = _mm_add_epi32(slc, _mm_mullo_epi32(lv, cv));
          sll = _mm_add_epi32(sll, _mm_mullo_epi32(lv, lv));
          scc = _mm_add_epi32(scc, _mm_mullo_epi32(cv, cv));
        }
      const int k = 8 * i + 4 * half;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out->sl + k), sl);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out->sc + k), sc);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out->slc + k), slc);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out->sll + k), sll);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out->scc + k), scc);
    }
}

// The chroma-from-luma model for full-width blocks, four chroma samples (eight target columns)
// at a time, in the plain function's single-precision steps.
bool Model(const ns_vpp::qrtNeighbourSums& s, const uint8_t* y, ptrdiff_t ys, uint8_t* out,
           ptrdiff_t os, int l, int d, uint8_t* flags) {
  // Every intermediate has to match the scalar kernel bit for bit, so the order of the float
  // operations must not be rearranged.
  if (l != 8) return qrtChromaUpPlainKernels().model(s, y, ys, out, os, l, d, flags);
  const __m128i nine = _mm_set1_epi32(9);
  // ninth holds 9.0 and is used as a divisor. Multiplying by a rounded 1/9 instead could give a
  // different last bit and, after rounding, a different prediction.
  const __m128 offset = _mm_set1_ps(105.3405f), ninth = _mm_set1_ps(9.0f),
               scale = _mm_set1_ps(512.0f);
  // -0.0f has only its sign bit set, which makes it the mask for extracting a sign.
  const __m128 half = _mm_set1_ps(0.5f), sign = _mm_set1_ps(-0.0f);
  const __m128i round = _mm_set1_epi32(256), zero = _mm_setzero_si128(), top = _mm_set1_epi32(255);
  int keeps = 0;
  for (int i = 0; i < d; ++i)
    for (int j = 0; j < 8; j += 4) {
      const int k = 8 * i + j;
      auto load = [&](const int32_t* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
      };
      const __m128i sl = load(s.sl), sc = load(s.sc), slc = load(s.slc), sll = load(s.sll),
                    scc = load(s.scc);
      const __m128i var_l = _mm_sub_epi32(_mm_mullo_epi32(sll, nine), _mm_mullo_epi32(sl, sl));
      const __m128i cov = _mm_sub_epi32(_mm_mullo_epi32(slc, nine), _mm_mullo_epi32(sl, sc));
      const __m128 alpha =
          _mm_div_ps(_mm_cvtepi32_ps(cov), _mm_add_ps(_mm_cvtepi32_ps(var_l), offset));
      const __m128 beta = _mm_div_ps(
          _mm_sub_ps(_mm_cvtepi32_ps(sc), _mm_mul_ps(alpha, _mm_cvtepi32_ps(sl))), ninth);
      // Puts the sign of v onto 0.5, adds it and truncates, as the scalar rounding does: -2.5
      // becomes -3.0 and then -3.
      auto round_away = [&](__m128 v) {
        return _mm_cvttps_epi32(_mm_add_ps(v, _mm_or_ps(_mm_and_ps(v, sign), half)));
      };
      const __m128i a = round_away(_mm_mul_ps(scale, alpha)),
                    b = round_away(_mm_mul_ps(scale, beta));
      // Each chroma sample covers two target columns, so its slope and offset are doubled into
      // neighbouring lanes: a0 a0 a1 a1 and a2 a2 a3 a3.
      const __m128i a_lo = _mm_unpacklo_epi32(a, a), a_hi = _mm_unpackhi_epi32(a, a);
      const __m128i b_lo = _mm_unpacklo_epi32(b, b), b_hi = _mm_unpackhi_epi32(b, b);
      __m128i outside = zero;  // per chroma sample: some prediction left 0..255
      for (int r = 0; r < 2; ++r) {
        const uint8_t* yr = y + (2 * i + r) * ys + 2 * j;
        const __m128i y8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(yr));
        // The arithmetic shift keeps negative predictions negative, which the range test below
        // relies on.
        const __m128i p_lo = _mm_srai_epi32(
            _mm_add_epi32(_mm_add_epi32(b_lo, _mm_mullo_epi32(a_lo, _mm_cvtepu8_epi32(y8))), round),
            9);
        const __m128i p_hi = _mm_srai_epi32(
            _mm_add_epi32(_mm_add_epi32(b_hi, _mm_mullo_epi32(
                                                  a_hi, _mm_cvtepu8_epi32(_mm_srli_si128(y8, 4)))),
                          round),
            9);
        const __m128i bad_lo =
            _mm_or_si128(_mm_cmplt_epi32(p_lo, zero), _mm_cmpgt_epi32(p_lo, top));
        const __m128i bad_hi =
            _mm_or_si128(_mm_cmplt_epi32(p_hi, zero), _mm_cmpgt_epi32(p_hi, top));
        // Pairs of target columns belong to one chroma sample: fold them.
        const __m128i pair_lo = _mm_or_si128(bad_lo, _mm_srli_epi64(bad_lo, 32));
        // The 64-bit shift moves the odd column's mask onto the even lane. The shuffle then picks
        // lanes 0 and 2 of both halves, leaving one full mask per chroma sample in sample order.
        const __m128i pair_hi = _mm_or_si128(bad_hi, _mm_srli_epi64(bad_hi, 32));
        // Accumulates over both target rows, so one bad prediction among the four marks the
        // sample.
        outside =
            _mm_or_si128(outside, _mm_castps_si128(_mm_shuffle_ps(
                                      _mm_castsi128_ps(pair_lo), _mm_castsi128_ps(pair_hi), 0x88)));
        // The two saturating packs do the clamping: 300 survives the signed 16-bit step and
        // becomes 255 in the unsigned 8-bit one, while -5 becomes 0.
        const __m128i words = _mm_packs_epi32(p_lo, p_hi);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (2 * i + r) * os + 2 * j),
                         _mm_packus_epi16(words, words));
      }
      const __m128i var_c = _mm_sub_epi32(_mm_mullo_epi32(scc, nine), _mm_mullo_epi32(sc, sc));
      // t must be computed in 32-bit lanes, as 192 * var_c goes far beyond 16 bits.
      const __m128i t =
          _mm_add_epi32(_mm_mullo_epi32(var_c, _mm_set1_epi32(192)), _mm_set1_epi32(20225));
      const __m128i ac = _mm_mullo_epi32(a, cov);  // wraps as the plain 32-bit product
      const __m128i keep = _mm_or_si128(
          _mm_or_si128(_mm_cmpgt_epi32(ac, t), _mm_cmpgt_epi32(var_l, _mm_set1_epi32(5625))),
          _mm_cmpeq_epi32(ac, zero));
      // One bit per lane. As in the scalar kernel, keeps is counted before out-of-range samples
      // are removed, so the return value does not depend on outside.
      const int mask = _mm_movemask_ps(_mm_castsi128_ps(keep));
      keeps += (mask & 1) + ((mask >> 1) & 1) + ((mask >> 2) & 1) + ((mask >> 3) & 1);
      // Clears lanes that left the range and reduces the all-ones masks to 1, so the flag bytes
      // equal the scalar ones and not merely their truth value.
      const __m128i final_flag = _mm_and_si128(_mm_andnot_si128(outside, keep), _mm_set1_epi32(1));
      // Narrows four 32-bit flags to four bytes in the low lane, so the copy below writes just
      // this half's entries and the other half stays intact.
      const __m128i f8 = _mm_packus_epi16(_mm_packs_epi32(final_flag, zero), zero);
      const int four = _mm_cvtsi128_si32(f8);
      std::memcpy(flags + k, &four, 4);
    }
  return keeps < l * d;
}

// The 16 target bytes of two target rows per block row: bilinear where the sample's flag is 0.
void Merge(uint8_t* out, ptrdiff_t os, const uint8_t* bl, ptrdiff_t bs, const uint8_t* flags, int l,
           int d) {
  if (l != 8) {
    qrtChromaUpPlainKernels().merge(out, os, bl, bs, flags, l, d);
    return;
  }
  for (int i = 0; i < d; ++i) {
    const __m128i f = Load8(flags + 8 * i);
    // Doubling the flags gives one byte per target column, and comparing with 0 turns flag 0 into
    // 0xFF, the value for which the blend takes the bilinear byte. Flags 0, 1 give the mask FF FF
    // 00 00.
    const __m128i take = _mm_cmpeq_epi8(_mm_unpacklo_epi8(f, f), _mm_setzero_si128());
    // Both target rows of a block row share the mask. Target bytes with a nonzero flag are read
    // and written back unchanged.
    for (int a = 0; a < 2; ++a) {
      __m128i* o = reinterpret_cast<__m128i*>(out + (2 * i + a) * os);
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bl + (2 * i + a) * bs));
      _mm_storeu_si128(o, _mm_blendv_epi8(_mm_loadu_si128(o), b, take));
    }
  }
}

}  // namespace

// Replaces the six slots that the SSE2 initialiser leaves alone. One function serves both stats
// slots because it checks the width itself.
void qrtInitChromaUpKernelsSse42(ns_vpp::qrtChromaUpKernels* k) {
  k->merge = Merge;
  k->classify = Classify;
  k->repeat = Repeat;
  k->stats_full = Stats;
  k->stats_partial = Stats;
  k->model = Model;
}

}  // namespace ns_sse42
