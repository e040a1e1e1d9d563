/*
 * Vector counterpart of the plain padding, with the margin fixed at compile time to 32 or 16. It
 * writes each row's side margins first, then copies the widened first and last rows up and down M
 * times. Loads and stores are unaligned, so neither plane nor stride needs alignment.
 */
#include <emmintrin.h>

#include "codec/base/qrt_pad_plane.h"

namespace ns_sse2 {

namespace {

// Copies span (>= 16) bytes from src to dst in 16-byte steps; the last step overlaps.
inline void CopySpan(uint8_t* dst, const uint8_t* src, int span) {
  int x = 0;
  for (; x + 16 <= span; x += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x)));
  // A span of 33 leaves x at 32, and this step copies bytes 17 to 32. Pad's span is at least 33,
  // which keeps span - 16 inside the row.
  if (x < span)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + span - 16),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + span - 16)));
}

// M must be a multiple of 16, or the side loop writes past the margin.
template <int M>
inline void Pad(uint8_t* p, int w, int h, int s) {
  if (w <= 0 || h <= 0) return;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = p + static_cast<ptrdiff_t>(y) * s;
    const __m128i l = _mm_set1_epi8(static_cast<char>(row[0]));
    const __m128i r = _mm_set1_epi8(static_cast<char>(row[w - 1]));
    for (int i = 0; i < M; i += 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row - M + i), l);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(row + w + i), r);
    }
  }
  const int span = w + 2 * M;
  const uint8_t* last = p + static_cast<ptrdiff_t>(h - 1) * s - M;
  for (int y = 1; y <= M; ++y)
    CopySpan(const_cast<uint8_t*>(last) + static_cast<ptrdiff_t>(y) * s, last, span);
  const uint8_t* first = p - M;
  for (int y = 1; y <= M; ++y)
    CopySpan(const_cast<uint8_t*>(first) - static_cast<ptrdiff_t>(y) * s, first, span);
}

}  // namespace

void qrtPadPlaneLuma_sse2(uint8_t* plane, int width, int height, int stride, int, int) {
  Pad<32>(plane, width, height, stride);
}

void qrtPadPlaneChroma_sse2(uint8_t* plane, int width, int height, int stride, int, int) {
  Pad<16>(plane, width, height, stride);
}

}  // namespace ns_sse2
