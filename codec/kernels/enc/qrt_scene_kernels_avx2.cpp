// AVX2 changed-block count: the single blocks (blocks per row modulo 4) first, then groups of
// four blocks per 32-sample load. Counts are taken per row as bit counts of the comparison mask,
// so they stay exact at any picture size.
#include <immintrin.h>

#include "codec/kernels/enc/qrt_scene_kernels.h"

namespace ns_avx2 {

uint32_t qrtCountChangedBlocks8x8_avx2(int blocks_per_row, int block_rows, const uint8_t* cur,
                                       int cur_stride, const uint8_t* ref, int ref_stride,
                                       int threshold) {
  uint32_t n = 0;
  // With 7 blocks per row, blocks 0 to 2 are singles and one group covers 3 to 6. Taking the
  // remainder first lets the groups end exactly at the row's end.
  const int singles = blocks_per_row & 3;
  // 64-bit lanes match the layout of the SAD sums; the threshold is sign-extended, so a negative
  // one counts every block here as in the scalar compare.
  const __m256i thr = _mm256_set1_epi64x(threshold);
  for (int r = 0; r < block_rows; ++r) {
    const uint8_t* a = cur + static_cast<intptr_t>(8 * r) * cur_stride;
    const uint8_t* b = ref + static_cast<intptr_t>(8 * r) * ref_stride;
    for (int c = 0; c < singles; ++c) {
      __m128i sad = _mm_setzero_si128();
      // Two 8-sample rows share one register, so four steps cover the block and no load reaches
      // beyond its 8 columns.
      for (int y = 0; y < 8; y += 2) {
        const uint8_t* pa = a + y * cur_stride + 8 * c;
        const uint8_t* pb = b + y * ref_stride + 8 * c;
        const __m128i x =
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pa)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pa + cur_stride)));
        const __m128i z =
            _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pb)),
                               _mm_loadl_epi64(reinterpret_cast<const __m128i*>(pb + ref_stride)));
        sad = _mm_add_epi64(sad, _mm_sad_epu8(x, z));
      }
      // The low half holds the even rows' sum and the high half the odd rows'; the block's SAD
      // needs both.
      sad = _mm_add_epi64(sad, _mm_srli_si128(sad, 8));
      if (_mm_cvtsi128_si32(sad) > threshold) ++n;
    }
    for (int c = singles; c + 4 <= blocks_per_row; c += 4) {
      __m256i sad = _mm256_setzero_si256();
      for (int y = 0; y < 8; ++y) {
        const __m256i x =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + y * cur_stride + 8 * c));
        const __m256i z =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + y * ref_stride + 8 * c));
        sad = _mm256_add_epi64(sad, _mm256_sad_epu8(x, z));
      }
      // The compare fills a whole lane with ones, so its sign bit gives one mask bit per block. A
      // mask of 11 (binary 1011) means three blocks changed, and kBits[11] is 3.
      const int over = _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(sad, thr)));
      static const uint8_t kBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
      n += kBits[over];
    }
  }
  return n;
}

}  // namespace ns_avx2
