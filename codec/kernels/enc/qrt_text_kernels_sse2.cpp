// SSE2 flat-line test of a 16x16 block.
#include <emmintrin.h>

#include "codec/kernels/enc/qrt_text_kernels.h"

namespace ns_sse2 {

int qrtHasUniformLine16x16_sse2(const uint8_t* block, int stride, int /*n*/) {
  __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block));
  __m128i columns = _mm_set1_epi8(-1);  // per column: every row so far equals the next
  for (int y = 0; y < 16; ++y) {
    const __m128i row =
        y == 0 ? prev : _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + y * stride));
    // Byte i compares sample i with sample i + 1; the last byte compares against nothing.
    const int eq = _mm_movemask_epi8(_mm_cmpeq_epi8(row, _mm_srli_si128(row, 1)));
    if ((eq & 0x7fff) == 0x7fff) return 1;
    if (y > 0) columns = _mm_and_si128(columns, _mm_cmpeq_epi8(row, prev));
    prev = row;
  }
  return _mm_movemask_epi8(columns) != 0 ? 1 : 0;
}

}  // namespace ns_sse2
