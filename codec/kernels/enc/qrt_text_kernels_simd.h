#pragma once
// The last step of the SSE4.1 and AVX2 gradient statistics: the 64-bit sums and non-zero counts
// of both register halves added, and the largest byte difference found by the minimum-position
// search on complemented values. Internal linkage: each kernel file builds its own copy for its
// instruction set.

#include <smmintrin.h>

#include <cstdint>

#include "codec/kernels/enc/qrt_text_kernels.h"

namespace ns_avc::text_simd {
namespace {

inline qrtGradientStats GradientResult(__m128i sum, __m128i count, __m128i max) {
  const __m128i s = _mm_add_epi64(sum, _mm_srli_si128(sum, 8));
  const __m128i c = _mm_add_epi64(count, _mm_srli_si128(count, 8));
  const __m128i zero = _mm_setzero_si128();
  const __m128i m16 = _mm_max_epu16(_mm_unpacklo_epi8(max, zero), _mm_unpackhi_epi8(max, zero));
  const __m128i inv = _mm_xor_si128(m16, _mm_set1_epi16(-1));
  const int largest = 0xffff - (_mm_cvtsi128_si32(_mm_minpos_epu16(inv)) & 0xffff);
  qrtGradientStats r;
  r.sum = static_cast<uint16_t>(_mm_cvtsi128_si32(s));
  r.count = static_cast<uint8_t>(_mm_cvtsi128_si32(c));
  r.max = static_cast<uint8_t>(largest);
  return r;
}

}  // namespace
}  // namespace ns_avc::text_simd
