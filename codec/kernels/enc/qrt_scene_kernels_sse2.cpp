// SSE2 changed-block count: pairs of blocks per 16-sample load, then the odd last block.
#include <emmintrin.h>

#include "codec/kernels/enc/qrt_scene_kernels.h"

namespace ns_sse2 {

uint32_t qrtCountChangedBlocks8x8_sse2(int blocks_per_row, int block_rows, const uint8_t* cur,
                                       int cur_stride, const uint8_t* ref, int ref_stride,
                                       int threshold) {
  uint32_t n = 0;
  const __m128i thr = _mm_set1_epi32(threshold);
  for (int r = 0; r < block_rows; ++r) {
    const uint8_t* a = cur + static_cast<intptr_t>(8 * r) * cur_stride;
    const uint8_t* b = ref + static_cast<intptr_t>(8 * r) * ref_stride;
    int c = 0;
    for (; c + 2 <= blocks_per_row; c += 2) {
      __m128i sad = _mm_setzero_si128();
      for (int y = 0; y < 8; ++y) {
        const __m128i x =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + y * cur_stride + 8 * c));
        const __m128i z =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + y * ref_stride + 8 * c));
        sad = _mm_add_epi64(sad, _mm_sad_epu8(x, z));
      }
      // Lanes 0 and 2 hold the two block sums (each below 2^15).
      const int over = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(sad, thr))) & 0x5;
      n += static_cast<uint32_t>((over & 1) + (over >> 2));
    }
    if (c < blocks_per_row) {
      __m128i sad = _mm_setzero_si128();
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
      sad = _mm_add_epi64(sad, _mm_srli_si128(sad, 8));
      if (_mm_cvtsi128_si32(sad) > threshold) ++n;
    }
  }
  return n;
}

}  // namespace ns_sse2
