// SSE4.1 8x8 reference filter of the row above: byte extraction and insertion supply the
// replicated end samples.
#include <smmintrin.h>

#include "codec/kernels/h264/qrt_intra_kernels.h"

namespace ns_sse41 {
namespace {

// (a + 2b + c + 2) >> 2 exactly, from two rounding byte averages.
__m128i Filt3(__m128i a, __m128i b, __m128i c) {
  const __m128i ac =
      _mm_sub_epi8(_mm_avg_epu8(a, c), _mm_and_si128(_mm_xor_si128(a, c), _mm_set1_epi8(1)));
  return _mm_avg_epu8(ac, b);
}

}  // namespace

void qrtIntraRef8x8Top16_sse41(uint8_t* buf, uint8_t avail, const uint8_t*, int, const uint8_t* top,
                               const uint8_t* tl) {
  __m128i* out = reinterpret_cast<__m128i*>(buf);
  if (!(avail & 0x01)) return _mm_storeu_si128(out, _mm_set1_epi8(-128));
  // Without the top-right samples p[7, -1] stands in for them.
  const __m128i t8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(top));
  const __m128i t =
      (avail & 0x20)
          ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(top))
          : _mm_unpacklo_epi64(t8, _mm_set1_epi8(static_cast<char>(_mm_extract_epi8(t8, 7))));
  const int before = (avail & 0x10) ? *tl : _mm_extract_epi8(t, 0);
  const __m128i prev = _mm_insert_epi8(_mm_slli_si128(t, 1), before, 0);
  const __m128i next = _mm_insert_epi8(_mm_srli_si128(t, 1), _mm_extract_epi8(t, 15), 15);
  _mm_storeu_si128(out, Filt3(prev, t, next));
}

}  // namespace ns_sse41
