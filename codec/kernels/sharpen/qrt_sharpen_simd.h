#pragma once
// 128-bit steps of the sharpening and contrast kernels, shared by the SSE2, SSSE3 and AVX2 files
// (internal linkage: every file that includes this builds its own copy for its level). Blur and
// combine work in 16-bit lanes (blur sums stay below 16 x 255). The stretch clamps the bytes to
// lo..hi, so the two ends need no selects, and divides (x - lo) * 255 by hi - lo in single
// precision, which gives the exact floor: both operands are exact in a float, and a quotient
// short of an integer misses it by at least 1/255.

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/kernels/sharpen/qrt_sharpen_kernels.h"

namespace {

inline __m128i qrtLoad8Wide(const uint8_t* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_setzero_si128());
}

// Vertical 1 2 1 sums of eight columns.
inline __m128i qrtColumn8(const uint8_t* a, const uint8_t* b, const uint8_t* c) {
  return _mm_add_epi16(_mm_add_epi16(qrtLoad8Wide(a), qrtLoad8Wide(c)),
                       _mm_slli_epi16(qrtLoad8Wide(b), 1));
}

// Blurred samples x .. x + 7 of row b (reads columns x - 1 .. x + 8).
inline void qrtBlur8(uint8_t* o, const uint8_t* a, const uint8_t* b, const uint8_t* c, int x) {
  const __m128i l = qrtColumn8(a + x - 1, b + x - 1, c + x - 1);
  const __m128i m = qrtColumn8(a + x, b + x, c + x);
  const __m128i r = qrtColumn8(a + x + 1, b + x + 1, c + x + 1);
  const __m128i s = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(l, r), _mm_slli_epi16(m, 1)), 4);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o + x), _mm_packus_epi16(s, s));
}

// 2 o - b where |o - b| > 3, else o, in 16-bit lanes (packing clamps to 0..255).
inline __m128i qrtCombineLanes(__m128i o, __m128i b) {
  const __m128i d = _mm_sub_epi16(o, b);
  const __m128i mag = _mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d));
  const __m128i far = _mm_cmpgt_epi16(mag, _mm_set1_epi16(ns_vpp::kQrtSharpenDeadZone));
  return _mm_add_epi16(o, _mm_and_si128(d, far));
}

// Sixteen samples at p (the blur) against s (the source).
inline void qrtCombine16(uint8_t* p, const uint8_t* s) {
  const __m128i z = _mm_setzero_si128();
  const __m128i o = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i lo = qrtCombineLanes(_mm_unpacklo_epi8(o, z), _mm_unpacklo_epi8(b, z));
  const __m128i hi = qrtCombineLanes(_mm_unpackhi_epi8(o, z), _mm_unpackhi_epi8(b, z));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(lo, hi));
}

// Eight samples of the same.
inline void qrtCombine8(uint8_t* p, const uint8_t* s) {
  const __m128i v = qrtCombineLanes(qrtLoad8Wide(s), qrtLoad8Wide(p));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(v, v));
}

struct qrtStretchConsts {
  __m128i lo8, hi8;
  __m128 scale, div;
  qrtStretchConsts(int lo, int hi)
      : lo8(_mm_set1_epi8(static_cast<char>(lo))),
        hi8(_mm_set1_epi8(static_cast<char>(hi))),
        scale(_mm_set1_ps(255.0f)),
        div(_mm_set1_ps(static_cast<float>(hi - lo))) {}
};

// clamp(x, lo, hi) - lo of sixteen samples.
inline __m128i qrtStretchOffsets(__m128i x, const qrtStretchConsts& k) {
  return _mm_sub_epi8(_mm_min_epu8(_mm_max_epu8(x, k.lo8), k.hi8), k.lo8);
}

// floor(m * 255 / (hi - lo)) of four 32-bit offsets.
inline __m128i qrtStretchQuotients(__m128i m32, const qrtStretchConsts& k) {
  return _mm_cvttps_epi32(_mm_div_ps(_mm_mul_ps(_mm_cvtepi32_ps(m32), k.scale), k.div));
}

inline __m128i qrtPackQuotients(const __m128i q[4]) {
  return _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3]));
}

// Fewer than sixteen samples through a 16-byte buffer, with step mapping sixteen samples.
template <class Step>
inline void qrtStretchPartial(uint8_t* d, const uint8_t* s, int n, Step step) {
  alignas(16) uint8_t buf[16] = {};
  std::memcpy(buf, s, static_cast<size_t>(n));
  _mm_store_si128(reinterpret_cast<__m128i*>(buf),
                  step(_mm_load_si128(reinterpret_cast<const __m128i*>(buf))));
  std::memcpy(d, buf, static_cast<size_t>(n));
}

// Sixteen samples at x through step.
template <class Step>
inline void qrtStretchStep16(uint8_t* d, const uint8_t* s, Step step) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                   step(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))));
}

}  // namespace
