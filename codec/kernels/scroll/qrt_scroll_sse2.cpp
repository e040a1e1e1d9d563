// SSE2 row kernels: 16 pairs or bytes per step, a scalar tail for the rest. A pair count only
// grows, so stopping once it passes 6 gives the plain answer wherever the stop falls.
#include <emmintrin.h>

#include "codec/kernels/scroll/qrt_scroll_kernels.h"

namespace ns_sse2 {
namespace {

int TexturedSse2(const uint8_t* p, int length) {
  const int pairs = ns_vpp::qrtScrollTexturePairs(length);
  int count = 0, j = 0;
  // Pair j reads pixels j and j + 1: sixteen pairs need pixels up to j + 16 <= pairs.
  for (; j + 16 <= pairs; j += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j + 1));
    const unsigned same = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
    count += __builtin_popcount(~same & 0xffffu);
    if (count > 6) return 1;
  }
  for (; j < pairs; ++j) count += p[j] != p[j + 1];
  return count > 6;
}

int RowsEqualSse2(const uint8_t* a, const uint8_t* b, int length) {
  int i = 0;
  for (; i + 16 <= length; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) != 0xffff) return 0;
  }
  for (; i < length; ++i)
    if (a[i] != b[i]) return 0;
  return 1;
}

}  // namespace

void qrtInitScrollKernelsSse2(ns_vpp::qrtScrollKernels* k) {
  k->textured = TexturedSse2;
  k->rows_equal = RowsEqualSse2;
}

}  // namespace ns_sse2
