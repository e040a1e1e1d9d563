// SSE2 kernels of the bilinear downscaler: the 2, 4 and 8 block averages, the weighted 3 and 5
// blocks and the 3/2 and 4/3 block kernels (vertical weights in vectors, the horizontal sums per
// block), and the three bilinear kernels (gathered pixels, weights and sums in vectors). Row tails
// go to the plain kernels, so nothing is read or written beyond what the plain kernel touches.
#include <emmintrin.h>

#include <cstring>

#include "codec/kernels/scale/qrt_bilinear_kernels.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_sse2 {
namespace {

using ns_vpp::qrtBilinearPlainKernels;

// Adds neighbouring bytes into eight 16-bit lanes: the mask keeps the even bytes and the shift
// brings down the odd ones. A lane holds at most 510.
inline __m128i PairSums(__m128i v) {
  const __m128i low = _mm_set1_epi16(0x00ff);
  return _mm_add_epi16(_mm_and_si128(v, low), _mm_srli_epi16(v, 8));
}

// Each step turns 32 source bytes from each of two rows into 16 target pixels; the two halves h
// cover 16 bytes each.
void Ratio2(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int bx, int by) {
  const __m128i two = _mm_set1_epi16(2);
  // Width rounded down to whole vectors, so the loads end at source byte 2 * vec of a row. With bx
  // 18, vec is 16 and two blocks remain for the plain kernel.
  const int vec = bx & ~15;
  for (int j = 0; j < by; ++j) {
    const uint8_t* r0 = src + 2 * j * ss;
    const uint8_t* r1 = r0 + ss;
    uint8_t* out = dst + j * ds;
    for (int i = 0; i < vec; i += 16) {
      __m128i s[2];
      for (int h = 0; h < 2; ++h) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r0 + 2 * i + 16 * h));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r1 + 2 * i + 16 * h));
        s[h] = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(PairSums(a), PairSums(b)), two), 2);
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(s[0], s[1]));
    }
  }
  // The tail keeps strides and row count and only moves both planes on by the columns done, 2
  // source bytes per target byte.
  if (vec < bx)
    qrtBilinearPlainKernels().ratio[ns_vpp::kQrtRatio2](src + 2 * vec, ss, dst + vec, ds, bx - vec,
                                                        by);
}

// Eight target pixels per step from 32 source bytes of each of four rows. Pair sums collect in
// 16-bit lanes over the rows, at most 4 * 510 = 2040, before neighbouring lanes are joined.
void Ratio4(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int bx, int by) {
  const __m128i one = _mm_set1_epi16(1);
  const __m128i eight = _mm_set1_epi32(8);
  const int vec = bx & ~7;
  for (int j = 0; j < by; ++j) {
    const uint8_t* r = src + 4 * j * ss;
    uint8_t* out = dst + j * ds;
    for (int i = 0; i < vec; i += 8) {
      __m128i sum[2];
      for (int h = 0; h < 2; ++h) {
        __m128i acc = _mm_setzero_si128();
        for (int k = 0; k < 4; ++k)
          acc = _mm_add_epi16(acc, PairSums(_mm_loadu_si128(reinterpret_cast<const __m128i*>(
                                       r + k * ss + 4 * i + 16 * h))));
        // Multiplying by one and adding neighbours joins two pair sums into the full 16-pixel sum,
        // at most 4080, in a 32-bit lane.
        sum[h] = _mm_srli_epi32(_mm_add_epi32(_mm_madd_epi16(acc, one), eight), 4);
      }
      const __m128i words = _mm_packs_epi32(sum[0], sum[1]);
      // Only the low 8 bytes are stored, so bytes past this group stay untouched.
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
  }
  if (vec < bx)
    qrtBilinearPlainKernels().ratio[ns_vpp::kQrtRatio4](src + 4 * vec, ss, dst + vec, ds, bx - vec,
                                                        by);
}

// The difference of a byte from zero is the byte itself, so the SAD instruction adds eight bytes
// per 64-bit half: one row of one block. a collects blocks i and i + 1, b the next two.
void Ratio8(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int bx, int by) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(32);
  const int vec = bx & ~3;
  for (int j = 0; j < by; ++j) {
    const uint8_t* r = src + 8 * j * ss;
    uint8_t* out = dst + j * ds;
    for (int i = 0; i < vec; i += 4) {
      __m128i a = zero, b = zero;
      for (int k = 0; k < 8; ++k) {
        a = _mm_add_epi64(
            a, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + k * ss + 8 * i)),
                            zero));
        b = _mm_add_epi64(
            b,
            _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + k * ss + 8 * i + 16)),
                         zero));
      }
      // The sums sit in 32-bit lanes 0 and 2 of a and b.
      const __m128i s = _mm_srli_epi32(
          _mm_add_epi32(
              _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), 0x88)),
              round),
          6);
      // The packs saturate nothing here, as the largest result is 255. The four bytes go out
      // through memcpy because the target may have any alignment.
      const __m128i words = _mm_packs_epi32(s, s);
      const int four = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
      std::memcpy(out + i, &four, 4);
    }
  }
  if (vec < bx)
    qrtBilinearPlainKernels().ratio[ns_vpp::kQrtRatio8](src + 8 * vec, ss, dst + vec, ds, bx - vec,
                                                        by);
}

// 3/2 and 4/3: each source column's vertical mixes for the e target rows of a block row are
// formed 8 columns at a time; the horizontal pairs of each block follow per block.
template <int n, int e>
void OverlapBlocks(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int bx, int by,
                   const int (*v)[2], int scale, int shift, ns_vpp::qrtRatioKernel slot) {
  constexpr int kCols = 8 * n;  // columns per step: 8 blocks
  // Groups of 8 blocks fit any n, because 8 * n columns are a whole number of 8-column loads.
  const int vec = (bx / 8) * 8;
  // Mixes are at most 4 * 255 = 1020 and fit 16 bits; the aligned store below relies on the
  // alignment.
  alignas(16) int16_t mix[e][kCols];
  for (int j = 0; j < by; ++j) {
    const uint8_t* s = src + j * n * ss;
    for (int i = 0; i < vec; i += 8) {
      for (int c = 0; c < kCols; c += 8) {
        __m128i rows[n];
        for (int r = 0; r < n; ++r)
          rows[r] = _mm_unpacklo_epi8(
              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + r * ss + i * n + c)),
              _mm_setzero_si128());
        // Row t is mixed with row t + 1, which exists because e is n - 1 for both ratios.
        for (int t = 0; t < e; ++t) {
          const __m128i m = _mm_add_epi16(
              _mm_mullo_epi16(rows[t], _mm_set1_epi16(static_cast<int16_t>(v[t][0]))),
              _mm_mullo_epi16(rows[t + 1], _mm_set1_epi16(static_cast<int16_t>(v[t][1]))));
          _mm_store_si128(reinterpret_cast<__m128i*>(&mix[t][c]), m);
        }
      }
      for (int t = 0; t < e; ++t) {
        uint8_t* out = dst + (j * e + t) * ds + i * e;
        for (int b = 0; b < 8; ++b)
          for (int u = 0; u < e; ++u) {
            const int x = b * n + u;
            // The pairs v serve across as well as down, and x + 1 stays within the block. Flat
            // columns of 10 and 20 have mixes 40 and 80, so u 0 gives 3 * 40 + 80 = 200; that
            // becomes (200 + 8) >> 4 = 13 for 3/2 and (3200 + 128) >> 8 = 13 for 4/3.
            const int sum = v[u][0] * mix[t][x] + v[u][1] * mix[t][x + 1];
            const int r = (scale * sum + (1 << (shift - 1))) >> shift;
            out[b * e + u] = static_cast<uint8_t>(r > 255 ? 255 : r);
          }
      }
    }
  }
  // The slot picks the plain kernel of the same ratio; source and target move on by n and e bytes
  // per finished block.
  if (vec < bx)
    qrtBilinearPlainKernels().ratio[slot](src + n * vec, ss, dst + e * vec, ds, bx - vec, by);
}

// These pairs must equal the plain kernel's, since the tail of a row is produced there.
constexpr int kV4To3[3][2] = {{3, 1}, {2, 2}, {1, 3}};
constexpr int kU3To2[2][2] = {{3, 1}, {1, 3}};

void Ratio3To2(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, int bx, int by) {
  OverlapBlocks<3, 2>(s, ss, d, ds, bx, by, kU3To2, 1, 4, ns_vpp::kQrtRatio3To2);
}
void Ratio4To3(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, int bx, int by) {
  OverlapBlocks<4, 3>(s, ss, d, ds, bx, by, kV4To3, 16, 8, ns_vpp::kQrtRatio4To3);
}

// Luma bilinear: per group of 8 target pixels the four neighbours are gathered, the weights
// (c a) >> 16 ... are unsigned 16-bit high products and the sum a pair of multiply-adds.
void BilinearLuma(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int w, int h,
                  int64_t fx, int64_t fy, int64_t sx, int64_t sy) {
  const int vec = w & ~7;
  const __m128i round = _mm_set1_epi32(16384);
  const __m128i ones = _mm_set1_epi16(-1);
  for (int j = 0; j < h; ++j) {
    const int64_t y = fy + j * sy;
    const uint8_t* r0 = src + (y >> 15) * ss;
    const uint8_t* r1 = r0 + ss;
    const __m128i c = _mm_set1_epi16(static_cast<int16_t>(32767 - (y & 32767)));
    const __m128i d = _mm_set1_epi16(static_cast<int16_t>(y & 32767));
    uint8_t* out = dst + j * ds;
    for (int i = 0; i < vec; i += 8) {
      alignas(16) int16_t top[16], bottom[16], frac[8];
      for (int k = 0; k < 8; ++k) {
        const int64_t x = fx + (i + k) * sx;
        const int64_t col = x >> 16;
        // Left and right neighbours sit side by side, the order in which the multiply-add pairs
        // them with the interleaved weights.
        top[2 * k] = r0[col], top[2 * k + 1] = r0[col + 1];
        bottom[2 * k] = r1[col], bottom[2 * k + 1] = r1[col + 1];
        // Fractions from 32768 up turn negative here, 50000 into -15536, but the bits are kept and
        // the unsigned high products read them as 50000.
        frac[k] = static_cast<int16_t>(x & 65535);
      }
      const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(frac));
      const __m128i a = _mm_xor_si128(b, ones);  // 65535 - fx
      // The high half of each 32-bit product equals the plain kernel's >> 16. The weights come out
      // below 32768, so the signed multiply-add below can take them.
      const __m128i w00 = _mm_mulhi_epu16(c, a), w01 = _mm_mulhi_epu16(c, b);
      const __m128i w10 = _mm_mulhi_epu16(d, a), w11 = _mm_mulhi_epu16(d, b);
      __m128i sum[2];
      for (int hlf = 0; hlf < 2; ++hlf) {
        const __m128i wt = hlf ? _mm_unpackhi_epi16(w00, w01) : _mm_unpacklo_epi16(w00, w01);
        const __m128i wb = hlf ? _mm_unpackhi_epi16(w10, w11) : _mm_unpacklo_epi16(w10, w11);
        const __m128i pt = _mm_load_si128(reinterpret_cast<const __m128i*>(top + 8 * hlf));
        const __m128i pb = _mm_load_si128(reinterpret_cast<const __m128i*>(bottom + 8 * hlf));
        sum[hlf] = _mm_srai_epi32(
            _mm_add_epi32(_mm_add_epi32(_mm_madd_epi16(pt, wt), _mm_madd_epi16(pb, wb)), round),
            15);
      }
      const __m128i words = _mm_packs_epi32(sum[0], sum[1]);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
    // The tail is done row by row: r0 already stands on the source row, so only the fraction of y
    // is passed, while fx + vec * sx may carry whole columns as well as a fraction. With w 11 the
    // plain kernel fills pixels 8 to 10.
    if (vec < w)
      qrtBilinearPlainKernels().bilinear[ns_vpp::kQrtBilinearLuma](
          r0, ss, out + vec, ds, w - vec, 1, fx + vec * sx, y & 32767, sx, sy);
  }
}

// Weighted n x n blocks (3 and 5): per 8 blocks, each column's weighted vertical sum is formed 8
// columns at a time with per-lane weights (a column's weights depend on its place in the block),
// then the n column sums of each block are added.
template <int n, int shift>
void WeightedBlocks(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int bx, int by,
                    const int* w, ns_vpp::qrtRatioKernel slot) {
  constexpr int kCols = 8 * n;
  const int vec = (bx / 8) * 8;
  __m128i lane_w[n][n];  // [chunk of 8 columns][row]
  for (int q = 0; q < n; ++q)
    for (int r = 0; r < n; ++r) {
      alignas(16) int16_t l[8];
      // Chunk q starts at column 8 * q, whose place in its block shifts with q: for n 3, chunk 1
      // covers places 2, 0, 1, 2, 0, 1, 2, 0. After n chunks the pattern is back at place 0, so
      // one table serves each group of 8 blocks.
      for (int c = 0; c < 8; ++c) l[c] = static_cast<int16_t>(w[r * n + (8 * q + c) % n]);
      lane_w[q][r] = _mm_load_si128(reinterpret_cast<const __m128i*>(l));
    }
  // In both weight sets a column's weights add up to at most 12, so its sum is at most 3060 and
  // fits 16 bits.
  alignas(16) int16_t col[kCols];
  for (int j = 0; j < by; ++j) {
    const uint8_t* s = src + j * n * ss;
    uint8_t* out = dst + j * ds;
    for (int i = 0; i < vec; i += 8) {
      for (int q = 0; q < n; ++q) {
        __m128i acc = _mm_setzero_si128();
        for (int r = 0; r < n; ++r)
          acc = _mm_add_epi16(
              acc,
              _mm_mullo_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(
                                                    s + r * ss + i * n + 8 * q)),
                                                _mm_setzero_si128()),
                              lane_w[q][r]));
        _mm_store_si128(reinterpret_cast<__m128i*>(col + 8 * q), acc);
      }
      for (int b = 0; b < 8; ++b) {
        int sum = 0;
        for (int c = 0; c < n; ++c) sum += col[b * n + c];
        // The weights total 32, so the largest case is (8160 + 16) >> 5 = 255.
        const int v = (sum + (1 << (shift - 1))) >> shift;
        out[i + b] = static_cast<uint8_t>(v > 255 ? 255 : v);
      }
    }
  }
  if (vec < bx)
    qrtBilinearPlainKernels().ratio[slot](src + n * vec, ss, dst + vec, ds, bx - vec, by);
}

// Must stay equal to the plain kernel's weights, which finish the same rows.
constexpr int kW3[9] = {3, 4, 3, 4, 4, 4, 3, 4, 3};
constexpr int kW5[25] = {1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 2, 4, 2, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1};

void Ratio3(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, int bx, int by) {
  WeightedBlocks<3, 5>(s, ss, d, ds, bx, by, kW3, ns_vpp::kQrtRatio3);
}
void Ratio5(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, int bx, int by) {
  WeightedBlocks<5, 5>(s, ss, d, ds, bx, by, kW5, ns_vpp::kQrtRatio5);
}

// Chroma bilinear: per 4 target pixels the vertical mixes p0 c + p1 d are 32-bit multiply-adds;
// the horizontal mix needs 38 bits and is formed from unsigned 32 x 32 -> 64-bit products.
void BilinearChroma(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int w, int h,
                    int64_t fx, int64_t fy, int64_t sx, int64_t sy) {
  const int vec = w & ~3;
  // One rounding term in the low half of each 64-bit lane, to match the 64-bit sums.
  const __m128i round = _mm_set_epi32(0, 1 << 29, 0, 1 << 29);
  for (int j = 0; j < h; ++j) {
    const int64_t y = fy + j * sy;
    const uint8_t* r0 = src + (y >> 15) * ss;
    const uint8_t* r1 = r0 + ss;
    const int c = 32767 - static_cast<int>(y & 32767), d = static_cast<int>(y & 32767);
    // c in the low half and d in the high half of each lane line up with the (upper, lower) pairs,
    // so a multiply-add gives upper * c + lower * d. Fraction 8192 gives c 24575 and d 8192, and
    // pixels 100 and 200 mix to 4095900.
    const __m128i cd = _mm_set1_epi32(
        static_cast<int>((static_cast<uint32_t>(d) << 16) | static_cast<uint32_t>(c)));
    uint8_t* out = dst + j * ds;
    for (int i = 0; i < vec; i += 4) {
      alignas(16) int16_t left[8], right[8];  // (upper, lower) pairs of the 4 pixels
      alignas(16) int32_t wa[4], wb[4];
      for (int k = 0; k < 4; ++k) {
        const int64_t x = fx + (i + k) * sx;
        const int64_t col = x >> 15;
        left[2 * k] = r0[col], left[2 * k + 1] = r1[col];
        right[2 * k] = r0[col + 1], right[2 * k + 1] = r1[col + 1];
        wb[k] = static_cast<int32_t>(x & 32767);
        wa[k] = 32767 - wb[k];
      }
      const __m128i v0 = _mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(left)), cd);
      const __m128i v1 =
          _mm_madd_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(right)), cd);
      // The 32-bit multiply reads only lanes 0 and 2, so lanes 1 and 3 are shifted down for a
      // second pass. The mixes are never negative, so unsigned products are exact.
      const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(wa));
      const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(wb));
      // Lanes 0 and 2, then 1 and 3, as 64-bit sums.
      const __m128i even = _mm_srli_epi64(
          _mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(v0, a), _mm_mul_epu32(v1, b)), round), 30);
      const __m128i odd = _mm_srli_epi64(
          _mm_add_epi64(_mm_add_epi64(_mm_mul_epu32(_mm_srli_epi64(v0, 32), _mm_srli_epi64(a, 32)),
                                      _mm_mul_epu32(_mm_srli_epi64(v1, 32), _mm_srli_epi64(b, 32))),
                        round),
          30);
      // Putting the odd results back in the high halves restores pixel order 0 to 3.
      const __m128i all = _mm_or_si128(even, _mm_slli_epi64(odd, 32));  // results below 256
      const __m128i words = _mm_packs_epi32(all, all);
      const int four = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
      std::memcpy(out + i, &four, 4);
    }
    if (vec < w)
      qrtBilinearPlainKernels().bilinear[ns_vpp::kQrtBilinearChroma](
          r0, ss, out + vec, ds, w - vec, 1, fx + vec * sx, y & 32767, sx, sy);
  }
}

// Packed 4-byte bilinear: the four channels of one target pixel in one vector; the horizontal
// pairs (p0, p1) and then the vertical pairs (top, bottom) are 16-bit multiply-adds.
void BilinearPacked(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int w, int h,
                    int64_t fx, int64_t fy, int64_t sx, int64_t sy) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i round = _mm_set1_epi32(1 << 21);
  for (int j = 0; j < h; ++j) {
    const int64_t y = fy + j * sy;
    const uint8_t* r0 = src + (y >> 15) * ss;
    const uint8_t* r1 = r0 + ss;
    const int c = 32767 - static_cast<int>(y & 32767), d = static_cast<int>(y & 32767);
    const __m128i cd = _mm_set1_epi32(
        static_cast<int>((static_cast<uint32_t>(d) << 16) | static_cast<uint32_t>(c)));
    uint8_t* out = dst + j * ds;
    // One target pixel per step, so any width is covered and no tail is left.
    for (int i = 0; i < w; ++i) {
      const int64_t x = fx + i * sx;
      const int64_t p = (x >> 15) * 4;
      const int b = static_cast<int>(x & 32767), a = 32767 - b;
      // a in the low half and b in the high half match the left, right order of the interleaved
      // channels.
      const __m128i ab = _mm_set1_epi32(
          static_cast<int>((static_cast<uint32_t>(b) << 16) | static_cast<uint32_t>(a)));
      // Channels of the left and right pixel, interleaved: l0 r0 l1 r1 l2 r2 l3 r3.
      const __m128i t =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r0 + p)), zero);
      const __m128i u =
          _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(r1 + p)), zero);
      // The shift by 8 bytes brings the right pixel's channels opposite the left's. The 8-bit
      // shift comes before the vertical mix, as in the plain kernel; moving it could change
      // results.
      const __m128i top =
          _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(t, _mm_srli_si128(t, 8)), ab), 8);
      const __m128i bottom =
          _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(u, _mm_srli_si128(u, 8)), ab), 8);
      const __m128i tb = _mm_packs_epi32(top, bottom);  // top 0-3, bottom 0-3, all below 2^15
      // The sum is at most 32638 * 32767 + 2097152 = 1071546498, which stays within a signed
      // 32-bit lane.
      const __m128i v = _mm_srai_epi32(
          _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(tb, _mm_srli_si128(tb, 8)), cd), round),
          22);
      const __m128i words = _mm_packs_epi32(v, v);
      const int four = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
      std::memcpy(out + 4 * i, &four, 4);
    }
  }
}

}  // namespace

// Fills each bilinear and ratio slot but leaves ratio_mask to the caller.
void qrtInitBilinearKernelsSse2(ns_vpp::qrtBilinearKernels* k) {
  k->bilinear[ns_vpp::kQrtBilinearLuma] = BilinearLuma;
  k->bilinear[ns_vpp::kQrtBilinearChroma] = BilinearChroma;
  k->bilinear[ns_vpp::kQrtBilinearPacked] = BilinearPacked;
  k->ratio[ns_vpp::kQrtRatio3] = Ratio3;
  k->ratio[ns_vpp::kQrtRatio5] = Ratio5;
  k->ratio[ns_vpp::kQrtRatio2] = Ratio2;
  k->ratio[ns_vpp::kQrtRatio4] = Ratio4;
  k->ratio[ns_vpp::kQrtRatio8] = Ratio8;
  k->ratio[ns_vpp::kQrtRatio3To2] = Ratio3To2;
  k->ratio[ns_vpp::kQrtRatio4To3] = Ratio4To3;
}

}  // namespace ns_sse2
