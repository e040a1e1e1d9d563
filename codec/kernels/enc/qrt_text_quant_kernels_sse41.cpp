// SSE4.1 line analysis of text blocks: row extremes by PHMINPOSUW on the widened samples (the
// maximum as 255 minus the minimum of 255 - x), column extremes by byte max/min.
#include <smmintrin.h>

#include "codec/kernels/enc/qrt_text_quant_kernels.h"

namespace ns_sse41 {
namespace {

// Range of eight 16-bit samples of 0..255.
int Range8(__m128i w) {
  const int lo = _mm_extract_epi16(_mm_minpos_epu16(w), 0);
  const int hi =
      255 - _mm_extract_epi16(_mm_minpos_epu16(_mm_sub_epi16(_mm_set1_epi16(255), w)), 0);
  return hi - lo;
}

uint32_t Masks(const uint8_t* buf, int n, int threshold, int32_t counts[2]) {
  const unsigned t = static_cast<unsigned>(threshold);
  uint32_t rows = 0, cols = 0;
  int32_t zr = 0, zc = 0;
  for (int i = 0; i < n; ++i) {
    rows |= static_cast<uint32_t>(buf[i] <= t) << i;
    cols |= static_cast<uint32_t>(buf[n + i] <= t) << i;
    zr += buf[i] == 0;
    zc += buf[n + i] == 0;
  }
  counts[0] = zr;
  counts[1] = zc;
  return (cols << 16) | rows;
}

}  // namespace

uint32_t qrtRangeMask16x16_sse41(const uint8_t* src, int stride, int threshold, int32_t counts[2],
                                 uint8_t* buf) {
  const __m128i zero = _mm_setzero_si128();
  __m128i cmax = _mm_setzero_si128(), cmin = _mm_set1_epi8(-1);
  for (int i = 0; i < 16; ++i) {
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * stride));
    cmax = _mm_max_epu8(cmax, r);
    cmin = _mm_min_epu8(cmin, r);
    const __m128i lo = _mm_cvtepu8_epi16(r), hi = _mm_unpackhi_epi8(r, zero);
    const int mn = _mm_extract_epi16(_mm_minpos_epu16(_mm_min_epu16(lo, hi)), 0);
    const int mx =
        255 - _mm_extract_epi16(
                  _mm_minpos_epu16(_mm_sub_epi16(_mm_set1_epi16(255), _mm_max_epu16(lo, hi))), 0);
    buf[i] = static_cast<uint8_t>(mx - mn);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(buf + 16), _mm_subs_epu8(cmax, cmin));
  return Masks(buf, 16, threshold, counts);
}

uint32_t qrtRangeMask8x8_sse41(const uint8_t* src, int stride, int threshold, int32_t counts[2],
                               uint8_t* buf) {
  __m128i cmax = _mm_setzero_si128(), cmin = _mm_set1_epi8(-1);
  for (int i = 0; i < 8; ++i) {
    const __m128i r = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i * stride));
    cmax = _mm_max_epu8(cmax, r);
    cmin = _mm_min_epu8(cmin, r);
    buf[i] = static_cast<uint8_t>(Range8(_mm_cvtepu8_epi16(r)));
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(buf + 8), _mm_subs_epu8(cmax, cmin));
  return Masks(buf, 8, threshold, counts);
}

}  // namespace ns_sse41
