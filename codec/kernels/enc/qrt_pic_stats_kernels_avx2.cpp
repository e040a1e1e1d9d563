// Statistics kernels, two macroblocks side by side per step with 32-byte rows; a last odd
// macroblock of a row takes the 16-byte path.
#include <immintrin.h>

#include "codec/kernels/enc/qrt_pic_stats_kernels.h"
#include "codec/kernels/enc/qrt_pic_stats_simd.h"

namespace ns_avx2 {
namespace {

// Unpacking works inside each 128-bit half, so the low four lanes hold squares of the first
// macroblock and the high four those of the second. A lane takes four squares per row, at most 4 *
// 65025 = 260100, or 4161600 over 16 rows, far below 2^31.
inline __m256i SquareSum32(__m256i v) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i lo = _mm256_unpacklo_epi8(v, zero), hi = _mm256_unpackhi_epi8(v, zero);
  return _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi));
}

// The extract intrinsic needs a constant index, hence the choice by i: half 0 belongs to
// macroblock mb, half 1 to mb + 1.
inline __m128i Lane(__m256i v, int i) {
  return i == 0 ? _mm256_castsi256_si128(v) : _mm256_extracti128_si256(v, 1);
}

// Macroblocks mb and mb + 1; returns their SAD sum.
template <int kKind>
inline int32_t MbPairStats(const uint8_t* a, ptrdiff_t as, const uint8_t* b, ptrdiff_t bs, int mb,
                           const ns_avc::qrtPicStatsArrays* out) {
  // Mask 0x33 joins the bits of SAD, SSD, difference and largest difference. Kinds without them
  // never touch b, which may then be null.
  constexpr bool kUsesB = (kKind & 0x33) != 0;
  const __m256i zero = _mm256_setzero_si256();
  // These two run over all 16 rows because they are stored per macroblock; the accumulators inside
  // the loop restart every 8 rows because they are stored per 8x8 quarter.
  __m256i ssd = zero, sum_sq = zero;
  int32_t sum[2] = {0, 0}, band = 0;
  for (int half = 0; half < 2; ++half) {
    __m256i sad = zero, sa = zero, sb = zero, mx = zero;
    for (int y = half * 8; y < half * 8 + 8; ++y) {
      const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + y * as));
      if constexpr (kUsesB) {
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + y * bs));
        if constexpr ((kKind & 0x01) != 0) sad = _mm256_add_epi64(sad, _mm256_sad_epu8(va, vb));
        if constexpr ((kKind & 0x22) != 0) {
          // Larger minus smaller gives |a - b| in unsigned bytes without widening: 3 against 250
          // yields 247.
          const __m256i ad = _mm256_sub_epi8(_mm256_max_epu8(va, vb), _mm256_min_epu8(va, vb));
          if constexpr ((kKind & 0x20) != 0) mx = _mm256_max_epu8(mx, ad);
          if constexpr ((kKind & 0x02) != 0) ssd = _mm256_add_epi32(ssd, SquareSum32(ad));
        }
        if constexpr ((kKind & 0x10) != 0) sb = _mm256_add_epi64(sb, _mm256_sad_epu8(vb, zero));
      }
      // The difference of a quarter is the sum of a minus the sum of b, so bit 0x10 needs sa just
      // as the plain sum (0x04) does.
      if constexpr ((kKind & 0x14) != 0) sa = _mm256_add_epi64(sa, _mm256_sad_epu8(va, zero));
      if constexpr ((kKind & 0x08) != 0) sum_sq = _mm256_add_epi32(sum_sq, SquareSum32(va));
    }
    for (int i = 0; i < 2; ++i) {
      const HalfAcc h{Lane(sad, i), Lane(sa, i), Lane(sb, i), Lane(mx, i)};
      // half * 2 is the first quarter of the half: 0 for the top pair, 2 for the bottom pair.
      band += FinishHalf<kKind>(h, mb + i, half * 2, out, &sum[i]);
    }
  }
  for (int i = 0; i < 2; ++i) FinishMb<kKind>(mb + i, Lane(ssd, i), Lane(sum_sq, i), sum[i], out);
  return band;
}

template <int kKind>
void Stats(const uint8_t* a, int as, const uint8_t* b, int bs, int mb_cols, int mb_rows,
           int32_t* total, const ns_avc::qrtPicStatsArrays* out) {
  constexpr bool kUsesB = (kKind & 0x33) != 0;
  int32_t band = 0;
  for (int r = 0; r < mb_rows; ++r) {
    const uint8_t* ra = a + static_cast<ptrdiff_t>(r) * 16 * as;
    const uint8_t* rb = kUsesB ? b + static_cast<ptrdiff_t>(r) * 16 * bs : nullptr;
    int c = 0;
    // With three columns, the pair takes 0 and 1, and column 2 goes to MbStats128, since a 32-byte
    // load there would run past the macroblock.
    for (; c + 2 <= mb_cols; c += 2)
      band += MbPairStats<kKind>(ra + 16 * c, as, kUsesB ? rb + 16 * c : nullptr, bs,
                                 r * mb_cols + c, out);
    if (c < mb_cols)
      band += MbStats128<kKind>(ra + 16 * c, as, kUsesB ? rb + 16 * c : nullptr, bs,
                                r * mb_cols + c, out);
  }
  if constexpr ((kKind & 0x01) != 0) *total = band;
}

}  // namespace

// The initialisers go by position, so their order must follow the slots. Every slot is
// overwritten.
void qrtInitPicStatsAvx2(ns_avc::qrtPicStatsKernels* k) {
  using namespace ns_avc;
  *k = {Stats<kQrtStatsKindSad>,     Stats<kQrtStatsKindSumSq>,      Stats<kQrtStatsKindSadSsdSum>,
        Stats<kQrtStatsKindSadDiff>, Stats<kQrtStatsKindSadSumDiff>, Stats<kQrtStatsKindAll>};
}

}  // namespace ns_avx2
