// AVX2 ratio kernels of the bilinear downscaler: the 2, 4 and 8 block averages, the weighted 3 and
// 5 blocks and the 3/2 and 4/3 block kernels (bytes gathered by shuffles, weighted by
// unsigned-by-signed multiply-adds). Row tails go to the SSE2 table, which hands its own tails to
// the plain kernels.
#include <immintrin.h>

#include "codec/kernels/scale/qrt_bilinear_kernels.h"

namespace ns_avx2 {
namespace {

ns_vpp::qrtBilinearKernels Sse2Table() {
  ns_vpp::qrtBilinearKernels k;
  ns_vpp::qrtInitBilinearKernels(&k, 0);
  ns_sse2::qrtInitBilinearKernelsSse2(&k);
  return k;
}

const ns_vpp::qrtBilinearKernels& Sse2Kernels() {
  static const ns_vpp::qrtBilinearKernels k = Sse2Table();
  return k;
}

inline __m256i Load2(const uint8_t* lo, const uint8_t* hi) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

void Ratio2(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int bx, int by) {
  const __m256i ones = _mm256_set1_epi8(1);
  const __m256i two = _mm256_set1_epi16(2);
  const int vec = bx & ~31;
  for (int j = 0; j < by; ++j) {
    const uint8_t* r0 = src + 2 * j * ss;
    const uint8_t* r1 = r0 + ss;
    uint8_t* out = dst + j * ds;
    for (int i = 0; i < vec; i += 32) {
      __m256i s[2];
      for (int h = 0; h < 2; ++h) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + 2 * i + 32 * h));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + 2 * i + 32 * h));
        const __m256i sum =
            _mm256_add_epi16(_mm256_maddubs_epi16(a, ones), _mm256_maddubs_epi16(b, ones));
        s[h] = _mm256_srli_epi16(_mm256_add_epi16(sum, two), 2);
      }
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(s[0], s[1]), 0xd8);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
    }
  }
  if (vec < bx)
    Sse2Kernels().ratio[ns_vpp::kQrtRatio2](src + 2 * vec, ss, dst + vec, ds, bx - vec, by);
}

// 3/2: per 128-bit lane four blocks (12 source columns, 16 bytes loaded) give 8 pairs of each
// row: (3k, 3k + 1) weighted 3, 1 and (3k + 1, 3k + 2) weighted 1, 3.
void Ratio3To2(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int bx, int by) {
  const __m256i pairs = _mm256_setr_epi8(0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11,  //
                                         0, 1, 1, 2, 3, 4, 4, 5, 6, 7, 7, 8, 9, 10, 10, 11);
  const __m256i weights = _mm256_setr_epi8(3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3,  //
                                           3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3, 3, 1, 1, 3);
  const __m256i three = _mm256_set1_epi16(3);
  const __m256i eight = _mm256_set1_epi16(8);
  // Each step reads 4 bytes past its 8 blocks: it runs only while two more blocks follow.
  const int vec = bx >= 10 ? ((bx - 2) / 8) * 8 : 0;
  for (int j = 0; j < by; ++j) {
    const uint8_t* s = src + 3 * j * ss;
    uint8_t* o0 = dst + 2 * j * ds;
    uint8_t* o1 = o0 + ds;
    for (int i = 0; i < vec; i += 8) {
      __m256i h[3];
      for (int r = 0; r < 3; ++r) {
        const uint8_t* p = s + r * ss + 3 * i;
        h[r] = _mm256_maddubs_epi16(_mm256_shuffle_epi8(Load2(p, p + 12), pairs), weights);
      }
      const __m256i top = _mm256_srli_epi16(
          _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(h[0], three), h[1]), eight), 4);
      const __m256i bottom = _mm256_srli_epi16(
          _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(h[2], three), h[1]), eight), 4);
      const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(top, bottom), 0xd8);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o0 + 2 * i), _mm256_castsi256_si128(packed));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o1 + 2 * i), _mm256_extracti128_si256(packed, 1));
    }
  }
  if (vec < bx)
    Sse2Kernels().ratio[ns_vpp::kQrtRatio3To2](src + 3 * vec, ss, dst + 2 * vec, ds, bx - vec, by);
}

inline __m256i Load8x2(const uint8_t* lo, const uint8_t* hi) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lo))),
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(hi)), 1);
}

// 4 x 4 sums: byte pairs, then the rows, then pairs of pair sums; 16 blocks per step.
void Ratio4(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int bx, int by) {
  const __m256i ones8 = _mm256_set1_epi8(1);
  const __m256i ones16 = _mm256_set1_epi16(1);
  const __m256i eight = _mm256_set1_epi32(8);
  const int vec = bx & ~15;
  for (int j = 0; j < by; ++j) {
    const uint8_t* r = src + 4 * j * ss;
    uint8_t* out = dst + j * ds;
    for (int i = 0; i < vec; i += 16) {
      __m256i q[2];
      for (int h = 0; h < 2; ++h) {
        __m256i acc = _mm256_setzero_si256();
        for (int k = 0; k < 4; ++k)
          acc = _mm256_add_epi16(
              acc,
              _mm256_maddubs_epi16(
                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r + k * ss + 4 * i + 32 * h)),
                  ones8));
        // Blocks 0-3 | 4-7 of this half.
        q[h] = _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(acc, ones16), eight), 4);
      }
      // Words: blocks 0-3, 8-11 | 4-7, 12-15; back in order, then bytes.
      const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(q[0], q[1]), 0xd8);
      const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(bytes));
    }
  }
  if (vec < bx)
    Sse2Kernels().ratio[ns_vpp::kQrtRatio4](src + 4 * vec, ss, dst + vec, ds, bx - vec, by);
}

// 8 x 8 sums: byte sums of 8 columns by sum of absolute differences against zero; 8 blocks per
// step.
void Ratio8(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int bx, int by) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i round = _mm256_set1_epi32(32);
  const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const int vec = bx & ~7;
  for (int j = 0; j < by; ++j) {
    const uint8_t* r = src + 8 * j * ss;
    uint8_t* out = dst + j * ds;
    for (int i = 0; i < vec; i += 8) {
      __m256i a = zero, b = zero;  // blocks 0, 1 | 2, 3 and 4, 5 | 6, 7 in 64-bit lanes
      for (int k = 0; k < 8; ++k) {
        const uint8_t* p = r + k * ss + 8 * i;
        a = _mm256_add_epi64(
            a, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), zero));
        b = _mm256_add_epi64(
            b, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), zero));
      }
      // Dwords 0, 4, 1, 5 | 2, 6, 3, 7 -> 0 .. 7.
      const __m256i sums =
          _mm256_permutevar8x32_epi32(_mm256_or_si256(a, _mm256_slli_epi64(b, 32)), order);
      const __m256i v = _mm256_srli_epi32(_mm256_add_epi32(sums, round), 6);
      const __m128i words =
          _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
  }
  if (vec < bx)
    Sse2Kernels().ratio[ns_vpp::kQrtRatio8](src + 8 * vec, ss, dst + vec, ds, bx - vec, by);
}

// Weighted 3 x 3 blocks: each block's three bytes of a row spread to four (the fourth zero), four
// blocks per 128-bit lane; row weights by multiply-add, the rows added, then the pairs.
void Ratio3(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int bx, int by) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,  //
                                          0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m256i edge = _mm256_set1_epi32(0x00030403);  // weights 3, 4, 3, 0
  const __m256i mid = _mm256_set1_epi32(0x00040404);   // weights 4, 4, 4, 0
  const __m256i ones16 = _mm256_set1_epi16(1);
  const __m256i round = _mm256_set1_epi32(16);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // Each step reads 4 bytes past its 8 blocks: it runs only while two more blocks follow.
  const int vec = bx >= 10 ? ((bx - 2) / 8) * 8 : 0;
  for (int j = 0; j < by; ++j) {
    const uint8_t* s = src + 3 * j * ss;
    uint8_t* out = dst + j * ds;
    for (int i = 0; i < vec; i += 8) {
      __m256i acc = _mm256_setzero_si256();
      for (int r = 0; r < 3; ++r) {
        const uint8_t* p = s + r * ss + 3 * i;
        acc = _mm256_add_epi16(acc,
                               _mm256_maddubs_epi16(_mm256_shuffle_epi8(Load2(p, p + 12), spread),
                                                    r == 1 ? mid : edge));
      }
      const __m256i v = _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(acc, ones16), round),
                                          5);          // blocks 0-3 | 4-7
      const __m256i words = _mm256_packs_epi32(v, v);  // 0-3 0-3 | 4-7 4-7
      const __m256i bytes = _mm256_packus_epi16(words, words);
      const __m256i both = _mm256_permutevar8x32_epi32(bytes, order);  // dword 0: 0-3, 1: 4-7
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(both));
    }
  }
  if (vec < bx)
    Sse2Kernels().ratio[ns_vpp::kQrtRatio3](src + 3 * vec, ss, dst + vec, ds, bx - vec, by);
}

// Weighted 5 x 5 blocks: each block's five bytes of a row spread to eight (three zero), two blocks
// per 128-bit lane; row weights by multiply-add, the rows added, then the pairs and the halves.
void Ratio5(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int bx, int by) {
  const __m256i spread = _mm256_setr_epi8(0, 1, 2, 3, 4, -1, -1, -1, 5, 6, 7, 8, 9, -1, -1, -1,  //
                                          0, 1, 2, 3, 4, -1, -1, -1, 5, 6, 7, 8, 9, -1, -1, -1);
  const __m256i w_outer = _mm256_setr_epi8(1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0,  //
                                           1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0);
  const __m256i w_near = _mm256_setr_epi8(1, 1, 2, 1, 1, 0, 0, 0, 1, 1, 2, 1, 1, 0, 0, 0,  //
                                          1, 1, 2, 1, 1, 0, 0, 0, 1, 1, 2, 1, 1, 0, 0, 0);
  const __m256i w_centre = _mm256_setr_epi8(1, 2, 4, 2, 1, 0, 0, 0, 1, 2, 4, 2, 1, 0, 0, 0,  //
                                            1, 2, 4, 2, 1, 0, 0, 0, 1, 2, 4, 2, 1, 0, 0, 0);
  const __m256i ones16 = _mm256_set1_epi16(1);
  const __m256i round = _mm256_set1_epi32(16);
  const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  // Each step reads 6 bytes past its 8 blocks: it runs only while two more blocks follow.
  const int vec = bx >= 10 ? ((bx - 2) / 8) * 8 : 0;
  for (int j = 0; j < by; ++j) {
    const uint8_t* s = src + 5 * j * ss;
    uint8_t* out = dst + j * ds;
    for (int i = 0; i < vec; i += 8) {
      __m256i acc[2];  // blocks 0, 1 | 2, 3 and 4, 5 | 6, 7
      for (int h = 0; h < 2; ++h) {
        acc[h] = _mm256_setzero_si256();
        for (int r = 0; r < 5; ++r) {
          const uint8_t* p = s + r * ss + 5 * i + 20 * h;
          const __m256i w = r == 2 ? w_centre : r == 1 || r == 3 ? w_near : w_outer;
          acc[h] = _mm256_add_epi16(
              acc[h], _mm256_maddubs_epi16(_mm256_shuffle_epi8(Load2(p, p + 10), spread), w));
        }
        acc[h] = _mm256_madd_epi16(acc[h], ones16);
      }
      // hadd: blocks 0, 1, 4, 5 | 2, 3, 6, 7.
      const __m256i sums = _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(acc[0], acc[1]), order);
      const __m256i v = _mm256_srli_epi32(_mm256_add_epi32(sums, round), 5);
      const __m128i words =
          _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(words, words));
    }
  }
  if (vec < bx)
    Sse2Kernels().ratio[ns_vpp::kQrtRatio5](src + 5 * vec, ss, dst + vec, ds, bx - vec, by);
}

// 4/3: per row, each block's pairs (0, 1), (1, 2), (2, 3) weighted 3:1, 2:2, 1:3 (two blocks per
// 128-bit lane, 8 bytes loaded each); target row t mixes the pair sums of rows t and t + 1 with
// the same weights. Eight blocks per step give 24 target bytes per row.
void Ratio4To3(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int bx, int by) {
  const __m256i pairs = _mm256_setr_epi8(0, 1, 1, 2, 2, 3, 4, 5, 5, 6, 6, 7, -1, -1, -1, -1,  //
                                         0, 1, 1, 2, 2, 3, 4, 5, 5, 6, 6, 7, -1, -1, -1, -1);
  const __m256i weights = _mm256_setr_epi8(3, 1, 2, 2, 1, 3, 3, 1, 2, 2, 1, 3, 0, 0, 0, 0,  //
                                           3, 1, 2, 2, 1, 3, 3, 1, 2, 2, 1, 3, 0, 0, 0, 0);
  // Six result bytes of each 8-byte half of a lane, packed together.
  const __m256i squeeze =
      _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1,  //
                       0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
  const __m256i eight = _mm256_set1_epi16(8);
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i three = _mm256_set1_epi16(3);
  const int vec = bx & ~7;
  for (int j = 0; j < by; ++j) {
    const uint8_t* s = src + 4 * j * ss;
    for (int i = 0; i < vec; i += 8) {
      // x: blocks 0, 1 | 4, 5; y: blocks 2, 3 | 6, 7.
      __m256i hx[4], hy[4];
      for (int r = 0; r < 4; ++r) {
        const uint8_t* p = s + r * ss + 4 * i;
        hx[r] = _mm256_maddubs_epi16(_mm256_shuffle_epi8(Load8x2(p, p + 16), pairs), weights);
        hy[r] = _mm256_maddubs_epi16(_mm256_shuffle_epi8(Load8x2(p + 8, p + 24), pairs), weights);
      }
      for (int t = 0; t < 3; ++t) {
        __m256i vx, vy;
        if (t == 0) {
          vx = _mm256_add_epi16(_mm256_mullo_epi16(hx[0], three), hx[1]);
          vy = _mm256_add_epi16(_mm256_mullo_epi16(hy[0], three), hy[1]);
        } else if (t == 1) {
          vx = _mm256_mullo_epi16(_mm256_add_epi16(hx[1], hx[2]), two);
          vy = _mm256_mullo_epi16(_mm256_add_epi16(hy[1], hy[2]), two);
        } else {
          vx = _mm256_add_epi16(hx[2], _mm256_mullo_epi16(hx[3], three));
          vy = _mm256_add_epi16(hy[2], _mm256_mullo_epi16(hy[3], three));
        }
        vx = _mm256_srli_epi16(_mm256_add_epi16(vx, eight), 4);
        vy = _mm256_srli_epi16(_mm256_add_epi16(vy, eight), 4);
        // Bytes: blocks 0, 1, 2, 3 | 4, 5, 6, 7 (six each half), then 24 in order.
        const __m256i bytes = _mm256_permutevar8x32_epi32(
            _mm256_shuffle_epi8(_mm256_packus_epi16(vx, vy), squeeze), join);
        uint8_t* out = dst + (j * 3 + t) * ds + 3 * i;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(bytes, 1));
      }
    }
  }
  if (vec < bx)
    Sse2Kernels().ratio[ns_vpp::kQrtRatio4To3](src + 4 * vec, ss, dst + 3 * vec, ds, bx - vec, by);
}

}  // namespace

void qrtInitBilinearKernelsAvx2(ns_vpp::qrtBilinearKernels* k) {
  k->ratio[ns_vpp::kQrtRatio2] = Ratio2;
  k->ratio[ns_vpp::kQrtRatio3] = Ratio3;
  k->ratio[ns_vpp::kQrtRatio4] = Ratio4;
  k->ratio[ns_vpp::kQrtRatio5] = Ratio5;
  k->ratio[ns_vpp::kQrtRatio8] = Ratio8;
  k->ratio[ns_vpp::kQrtRatio4To3] = Ratio4To3;
  k->ratio[ns_vpp::kQrtRatio3To2] = Ratio3To2;
}

}  // namespace ns_avx2
