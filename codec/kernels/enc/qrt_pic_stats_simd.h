#pragma once
// Shared 128-bit pieces of the statistics kernels. Included by one source per instruction-set
// level; everything has internal linkage so each level keeps its own copy.

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "codec/kernels/enc/qrt_pic_stats_kernels.h"

namespace {

using ns_avc::qrtPicStatsArrays;

// Accumulators of one 8-row half of a macroblock: the 64-bit lanes of sad, sa and sb hold the
// left and right quarter's SAD and sample sums of a and b; mx the bytes' running largest |a - b|.
struct HalfAcc {
  __m128i sad, sa, sb, mx;
};

// Squares of 16 bytes, summed pairwise into four 32-bit lanes.
inline __m128i SquareSum16(__m128i v) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
  return _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi));
}

inline int32_t HorizontalSum32(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4e));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xb1));
  return _mm_cvtsi128_si32(v);
}

// Writes the two quarters (q, q + 1) of macroblock mb from one half's accumulators and returns
// their SAD sum (for the band total).
template <int kKind>
inline int32_t FinishHalf(const HalfAcc& h, int mb, int q, const qrtPicStatsArrays* out,
                          int32_t* sum) {
  int32_t band = 0;
  if constexpr ((kKind & 0x01) != 0) {
    const int32_t s0 = _mm_cvtsi128_si32(h.sad), s1 = _mm_cvtsi128_si32(_mm_srli_si128(h.sad, 8));
    out->pSad8x8[4 * mb + q] = static_cast<uint16_t>(s0);
    out->pSad8x8[4 * mb + q + 1] = static_cast<uint16_t>(s1);
    band = s0 + s1;
  }
  if constexpr ((kKind & 0x14) != 0) {
    const int32_t a0 = _mm_cvtsi128_si32(h.sa), a1 = _mm_cvtsi128_si32(_mm_srli_si128(h.sa, 8));
    *sum += a0 + a1;
    if constexpr ((kKind & 0x10) != 0) {
      const int32_t b0 = _mm_cvtsi128_si32(h.sb), b1 = _mm_cvtsi128_si32(_mm_srli_si128(h.sb, 8));
      out->pDiff8x8[4 * mb + q] = static_cast<int16_t>(a0 - b0);
      out->pDiff8x8[4 * mb + q + 1] = static_cast<int16_t>(a1 - b1);
    }
  }
  if constexpr ((kKind & 0x20) != 0) {
    __m128i m = _mm_max_epu8(h.mx, _mm_srli_epi64(h.mx, 32));
    m = _mm_max_epu8(m, _mm_srli_epi64(m, 16));
    m = _mm_max_epu8(m, _mm_srli_epi64(m, 8));
    out->pMaxDiff8x8[4 * mb + q] = static_cast<uint8_t>(_mm_cvtsi128_si32(m));
    out->pMaxDiff8x8[4 * mb + q + 1] =
        static_cast<uint8_t>(_mm_cvtsi128_si32(_mm_srli_si128(m, 8)));
  }
  return band;
}

template <int kKind>
inline void FinishMb(int mb, __m128i ssd, __m128i sum_sq, int32_t sum,
                     const qrtPicStatsArrays* out) {
  if constexpr ((kKind & 0x02) != 0) out->pSsd16x16[mb] = HorizontalSum32(ssd);
  if constexpr ((kKind & 0x04) != 0) out->pSum16x16[mb] = static_cast<uint16_t>(sum);
  if constexpr ((kKind & 0x08) != 0) out->pSumSq16x16[mb] = HorizontalSum32(sum_sq);
}

// One macroblock with 16-byte rows; returns its SAD sum.
template <int kKind>
inline int32_t MbStats128(const uint8_t* a, ptrdiff_t as, const uint8_t* b, ptrdiff_t bs, int mb,
                          const qrtPicStatsArrays* out) {
  constexpr bool kUsesB = (kKind & 0x33) != 0;
  const __m128i zero = _mm_setzero_si128();
  __m128i ssd = zero, sum_sq = zero;
  int32_t sum = 0, band = 0;
  for (int half = 0; half < 2; ++half) {
    HalfAcc h{zero, zero, zero, zero};
    for (int y = half * 8; y < half * 8 + 8; ++y) {
      const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + y * as));
      if constexpr (kUsesB) {
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + y * bs));
        if constexpr ((kKind & 0x01) != 0) h.sad = _mm_add_epi64(h.sad, _mm_sad_epu8(va, vb));
        if constexpr ((kKind & 0x22) != 0) {
          const __m128i ad = _mm_sub_epi8(_mm_max_epu8(va, vb), _mm_min_epu8(va, vb));
          if constexpr ((kKind & 0x20) != 0) h.mx = _mm_max_epu8(h.mx, ad);
          if constexpr ((kKind & 0x02) != 0) ssd = _mm_add_epi32(ssd, SquareSum16(ad));
        }
        if constexpr ((kKind & 0x10) != 0) h.sb = _mm_add_epi64(h.sb, _mm_sad_epu8(vb, zero));
      }
      if constexpr ((kKind & 0x14) != 0) h.sa = _mm_add_epi64(h.sa, _mm_sad_epu8(va, zero));
      if constexpr ((kKind & 0x08) != 0) sum_sq = _mm_add_epi32(sum_sq, SquareSum16(va));
    }
    band += FinishHalf<kKind>(h, mb, half * 2, out, &sum);
  }
  FinishMb<kKind>(mb, ssd, sum_sq, sum, out);
  return band;
}

}  // namespace
