// AVX2 row kernels: 32 pairs or bytes per step, then the SSE2-sized and scalar tails.
#include <immintrin.h>

#include "codec/kernels/scroll/qrt_scroll_kernels.h"

namespace ns_avx2 {
namespace {

int TexturedAvx2(const uint8_t* p, int length) {
  const int pairs = ns_vpp::qrtScrollTexturePairs(length);
  int count = 0, j = 0;
  // Pair j + 31 needs pixel j + 32, and pairs is at most length - 1, so the second load stays
  // inside the strip. For length 40, pairs is 36: one step reads up to p[32], and the scalar loop
  // counts pairs 32-35.
  for (; j + 32 <= pairs; j += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j + 1));
    const unsigned same = static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, y)));
    // All 32 mask bits stand for pairs, so the complement needs no masking.
    count += __builtin_popcount(~same);
    if (count > 6) return 1;
  }
  for (; j < pairs; ++j) count += p[j] != p[j + 1];
  return count > 6;
}

int RowsEqualAvx2(const uint8_t* a, const uint8_t* b, int length) {
  int i = 0;
  for (; i + 32 <= length; i += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
    if (static_cast<unsigned>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, y))) != 0xffffffffu)
      return 0;
  }
  // Fewer than 32 bytes remain, so this runs at most once: length 63 splits into 32, 16 and 15
  // single bytes.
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

// Overwrites both entries, so it has to run after the lower levels' initialisers.
void qrtInitScrollKernelsAvx2(ns_vpp::qrtScrollKernels* k) {
  k->textured = TexturedAvx2;
  k->rows_equal = RowsEqualAvx2;
}

}  // namespace ns_avx2
