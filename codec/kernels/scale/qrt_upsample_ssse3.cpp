// SSSE3 horizontal routine of the polyphase resampler for 8 taps and one byte per pixel: the
// products summed with horizontal adds.
#include <tmmintrin.h>

#include "codec/kernels/scale/qrt_upsample_kernels.h"

namespace ns_ssse3 {
namespace {

// Both trailing arguments are ignored: eight taps and one byte per pixel are built in, so each row
// reads exactly 8 bytes.
void Horizontal8x1(const uint8_t* src, const int16_t* w, int16_t* out, int rows, ptrdiff_t ss,
                   ptrdiff_t pitch, int, int) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
  const __m128i round = _mm_set1_epi32(128);
  int r = 0;
  for (; r + 2 <= rows; r += 2) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + r * ss));
    const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + (r + 1) * ss));
    // Zero extension keeps samples at 0 to 255, so the signed 16-bit multiply takes them as
    // positive.
    const __m128i pa = _mm_madd_epi16(_mm_unpacklo_epi8(a, zero), weights);
    const __m128i pb = _mm_madd_epi16(_mm_unpacklo_epi8(b, zero), weights);
    __m128i sums = _mm_hadd_epi32(pa, pb);  // a01 a23 b01 b23
    sums = _mm_hadd_epi32(sums, sums);      // a b a b
    sums = _mm_srai_epi32(_mm_add_epi32(sums, round), 8);
    out[r * pitch] = static_cast<int16_t>(_mm_cvtsi128_si32(sums));
    // Row b's total is in the second 32-bit lane; shifting by 4 bytes brings it to the lane that
    // is read.
    out[(r + 1) * pitch] = static_cast<int16_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 4)));
  }
  // Handles the odd last row: with 5 rows, the pairs cover 0 to 3 and row 4 runs here.
  for (; r < rows; ++r) {
    const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + r * ss));
    __m128i p = _mm_madd_epi16(_mm_unpacklo_epi8(a, zero), weights);
    p = _mm_hadd_epi32(p, p);
    p = _mm_hadd_epi32(p, p);
    out[r * pitch] =
        static_cast<int16_t>(_mm_cvtsi128_si32(_mm_srai_epi32(_mm_add_epi32(p, round), 8)));
  }
}

}  // namespace

void qrtInitUpsampleKernelsSsse3(ns_vpp::qrtUpsampleKernels* k) {
  // Slot 3 is (8 / 4 - 1) * 3 + 0. The SSE2 initializer writes it too, so this must run afterwards
  // to take effect.
  k->horizontal[3] = Horizontal8x1;
}

}  // namespace ns_ssse3
