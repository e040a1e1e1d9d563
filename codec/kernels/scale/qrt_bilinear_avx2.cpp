// AVX2 ratio kernels of the bilinear downscaler: the 2 x 2 average and the 3/2 block kernel
// (byte pairs gathered by shuffles, weighted by unsigned-by-signed multiply-adds). Row tails go to
// the SSE2 table, which hands its own tails to the plain kernels.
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

}  // namespace

void qrtInitBilinearKernelsAvx2(ns_vpp::qrtBilinearKernels* k) {
  k->ratio[ns_vpp::kQrtRatio2] = Ratio2;
  k->ratio[ns_vpp::kQrtRatio3To2] = Ratio3To2;
}

}  // namespace ns_avx2
