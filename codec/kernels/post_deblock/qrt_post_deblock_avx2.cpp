// AVX2 post-deblocking kernels: the SSE2 organisation at twice the width. Smoothing 32 columns at
// a time; flat-area filters 16 centres (along rows) or 16 columns (down strips) at a time, sums
// in 16-bit lanes and squares in 32-bit lanes. What a vector step cannot take goes to the SSE2
// kernels, which finish with the plain line filter.
#include <immintrin.h>

#include <cstring>

#include "codec/kernels/post_deblock/qrt_post_deblock_kernels.h"

namespace ns_avx2 {
namespace {

using ns_vpp::kQrtPostDeblockMaxWidth;

// Unaligned, because the taps sit one or two bytes either side of the centre.
inline __m256i Load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline __m256i Widen16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// The pack works per 128-bit lane and leaves the quadwords as A A B B; 0xd8 selects 0, 2, 1, 3, so
// the low half becomes A B.
inline void Store16(uint8_t* p, __m256i x16) {  // 16 words to 16 bytes, in order
  const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(x16, x16), 0xd8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(packed));
}

// Non-zero where |x - m| > d. One of the two saturating differences is zero, so their OR is the
// absolute difference: 10 against 14 leaves 1 for d = 3 and 0 for d = 4.
inline __m256i Far(__m256i x, __m256i m, __m256i d) {
  return _mm256_subs_epu8(_mm256_or_si256(_mm256_subs_epu8(x, m), _mm256_subs_epu8(m, x)), d);
}

// Gives (a + b + 4m + e + f + 4) >> 3 where all four neighbours lie within d of m, and m unchanged
// elsewhere. The largest sum, 8 * 255 + 4 = 2044, fits a 16-bit lane.
inline __m256i Tap5(__m256i a, __m256i b, __m256i m, __m256i e, __m256i f, __m256i d) {
  const __m256i z = _mm256_setzero_si256();
  const __m256i far = _mm256_or_si256(_mm256_or_si256(Far(a, m, d), Far(b, m, d)),
                                      _mm256_or_si256(Far(e, m, d), Far(f, m, d)));
  const __m256i keep_mean = _mm256_cmpeq_epi8(far, z);
  const __m256i four = _mm256_set1_epi16(4);
  auto half = [&](auto unpack) {
    __m256i s = _mm256_add_epi16(_mm256_add_epi16(unpack(a, z), unpack(b, z)),
                                 _mm256_add_epi16(unpack(e, z), unpack(f, z)));
    s = _mm256_add_epi16(s, _mm256_add_epi16(_mm256_slli_epi16(unpack(m, z), 2), four));
    return _mm256_srli_epi16(s, 3);
  };
  // Unpack and pack both work within 128-bit lanes, so the bytes come back in place.
  const __m256i mean = _mm256_packus_epi16(
      half([](__m256i x, __m256i y) { return _mm256_unpacklo_epi8(x, y); }),
      half([](__m256i x, __m256i y) { return _mm256_unpackhi_epi8(x, y); }));
  return _mm256_blendv_epi8(m, mean, keep_mean);
}

// Needs to - from >= 32, and out must not overlap the input, since later blocks still read samples
// beside those already written.
void Row5(const uint8_t* p, ptrdiff_t step, uint8_t* out, int from, int to, int d) {
  const __m256i dv = _mm256_set1_epi8(static_cast<char>(d));
  auto block = [&](int c) {
    const uint8_t* q = p + c;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + c),
                        Tap5(Load(q - 2 * step), Load(q - step), Load(q), Load(q + step),
                             Load(q + 2 * step), dv));
  };
  for (int c = from; c + 32 <= to; c += 32) block(c);
  // The remainder is taken by a block that ends at the limit and overlaps the previous one: for 0
  // to 50 the blocks start at 0 and 18. The overlap gets the same bytes again.
  if ((to - from) % 32) block(to - 32);
}

void Smooth(const uint8_t* src, uint8_t* dst, ptrdiff_t ss, ptrdiff_t ds, int rows, int w, int d) {
  // The horizontal pass covers w - 4 columns and Row5 needs 32 of them, hence 36.
  if (w < 36) {
    ns_sse2::qrtPostDeblockSmoothSse2(src, dst, ss, ds, rows, w, d);
    return;
  }
  alignas(32) uint8_t v[kQrtPostDeblockMaxWidth];
  for (int r = 0; r < rows; ++r) {
    uint8_t* o = dst + r * ds;
    // The vertical pass reads two rows above and below in src, so dst must not be the same plane.
    // Its result goes to v, which the horizontal pass then reads.
    Row5(src + r * ss, ss, v, 0, w, d);
    Row5(v, 1, o, 2, w - 2, d);
    // The outer two columns lack horizontal taps and keep the vertical result.
    o[0] = v[0], o[1] = v[1], o[w - 2] = v[w - 2], o[w - 1] = v[w - 1];
  }
}

// Joins low and high product halves into 32-bit squares. A window sum can reach 15 * 255 = 3825,
// whose square does not fit 16 bits.
inline void Squares(__m256i x, __m256i* lo, __m256i* hi) {
  const __m256i l = _mm256_mullo_epi16(x, x), h = _mm256_mulhi_epu16(x, x);
  *lo = _mm256_unpacklo_epi16(l, h), *hi = _mm256_unpackhi_epi16(l, h);
}

// Sixteen results; squares are split by the in-lane unpack, and packs puts them back in place.
inline __m256i Flat16(__m256i x, __m256i s, __m256i qlo, __m256i qhi, __m256i t) {
  __m256i slo, shi;
  Squares(s, &slo, &shi);
  auto below = [&](__m256i q, __m256i sq) {
    // 16q - q - s * s is 15q - s * s, 225 times the variance of the 15 samples; the shift and
    // subtraction avoid a 32-bit multiply.
    const __m256i v = _mm256_sub_epi32(_mm256_sub_epi32(_mm256_slli_epi32(q, 4), q), sq);
    return _mm256_cmpgt_epi32(t, v);
  };
  const __m256i take = _mm256_packs_epi32(below(qlo, slo), below(qhi, shi));
  // The centre is added once more to the 15-sample sum, making 16 weights, so a shift divides
  // exactly.
  const __m256i mean =
      _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(x, s), _mm256_set1_epi16(8)), 4);
  return _mm256_blendv_epi8(x, mean, take);
}

void FlatH(uint8_t* p, ptrdiff_t stride, int rows, int n, int t) {
  // The outer eight samples at each end stay as they are, so 16 centres need a row of 32.
  if (n < 32) {
    ns_sse2::qrtPostDeblockFlatHSse2(p, stride, rows, n, t);
    return;
  }
  alignas(32) uint8_t orig[kQrtPostDeblockMaxWidth];
  const __m256i tv = _mm256_set1_epi32(t);
  for (int r = 0; r < rows; ++r) {
    uint8_t* row = p + r * stride;
    // Filtering is in place, but windows must see unfiltered samples; the copy also lets the
    // overlapping last block repeat its results. n may not exceed the buffer.
    std::memcpy(orig, row, static_cast<size_t>(n));
    auto block = [&](int c) {
      __m256i s = _mm256_setzero_si256(), qlo = s, qhi = s;
      for (int k = -7; k <= 7; ++k) {
        const __m256i x = Widen16(orig + c + k);
        __m256i lo, hi;
        Squares(x, &lo, &hi);
        s = _mm256_add_epi16(s, x), qlo = _mm256_add_epi32(qlo, lo);
        qhi = _mm256_add_epi32(qhi, hi);
      }
      Store16(row + c, Flat16(Widen16(orig + c), s, qlo, qhi, tv));
    };
    for (int c = 8; c + 16 <= n - 8; c += 16) block(c);
    // For n = 40 the centres are 8 to 31: one block starts at 8, the last at 16.
    if ((n - 16) % 16) block(n - 24);
  }
}

void FlatV(uint8_t* p, ptrdiff_t stride, int n, int w, int t) {
  if (n < 17) return;
  const __m256i tv = _mm256_set1_epi32(t);
  int c = 0;
  for (; c + 16 <= w; c += 16) {
    uint8_t* col = p + c;
    // Holds the original rows of the window, because the plane rows above the centre are already
    // overwritten.
    __m256i ring[16];
    __m256i s = _mm256_setzero_si256(), qlo = s, qhi = s;
    auto add = [&](__m256i x, bool in) {
      __m256i lo, hi;
      Squares(x, &lo, &hi);
      if (in) {
        s = _mm256_add_epi16(s, x), qlo = _mm256_add_epi32(qlo, lo);
        qhi = _mm256_add_epi32(qhi, hi);
      } else {
        s = _mm256_sub_epi16(s, x), qlo = _mm256_sub_epi32(qlo, lo);
        qhi = _mm256_sub_epi32(qhi, hi);
      }
    };
    // Rows 1 to 14 are the window of row 8 without row 15, which the first pass of the loop adds.
    for (int i = 1; i < 15; ++i) add(ring[i & 15] = Widen16(col + i * stride), true);
    for (int r = 8; r <= n - 9; ++r) {
      // The slot being reused held row r - 9, which left the sums two steps earlier.
      add(ring[(r + 7) & 15] = Widen16(col + (r + 7) * stride), true);
      Store16(col + r * stride, Flat16(ring[r & 15], s, qlo, qhi, tv));
      add(ring[(r - 7) & 15], false);
    }
  }
  // Fewer than 16 columns remain; strips are independent, so another kernel can finish them.
  if (c < w) ns_sse2::qrtPostDeblockFlatVSse2(p + c, stride, n, w - c, t);
}

}  // namespace

void qrtInitPostDeblockKernelsAvx2(ns_vpp::qrtPostDeblockKernels* k) {
  k->smooth = Smooth;
  k->flat_h = FlatH;
  k->flat_v = FlatV;
}

}  // namespace ns_avx2
