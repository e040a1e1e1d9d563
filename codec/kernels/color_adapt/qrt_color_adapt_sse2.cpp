// SSE2 range kernels: 32 samples of a row at a time, then groups of four, then single samples,
// in 16-bit lanes with saturating packing. Products that pass 32767 are still exact modulo 2^16,
// and every value that is shifted arithmetically lies back inside the signed range. Constants
// come from aligned read-only vectors.
#include <emmintrin.h>

#include <cstring>

#include "codec/kernels/color_adapt/qrt_color_adapt_kernels.h"

namespace ns_sse2 {
namespace {

struct alignas(16) Int16x8 {
  int16_t v[8];
};
constexpr Int16x8 Splat(int16_t x) { return {{x, x, x, x, x, x, x, x}}; }

constexpr Int16x8 k220 = Splat(220);      // luma to studio: weight
constexpr Int16x8 k32 = Splat(32);        // luma to studio: offset 16 before the halving average
constexpr Int16x8 k225 = Splat(225);      // chroma to studio: weight
constexpr Int16x8 k28672 = Splat(28672);  // chroma to studio: 128 * 225 - 128
constexpr Int16x8 k128 = Splat(128);      // chroma: centre
constexpr Int16x8 k149 = Splat(149);      // luma to full: weight
constexpr Int16x8 k2320 = Splat(2320);    // luma to full: 16 * 149 - 64
constexpr Int16x8 k235 = Splat(235);      // luma to full: input clamp (y * 149 stays signed)
constexpr Int16x8 k73 = Splat(73);        // chroma to full: weight
constexpr Int16x8 k9312 = Splat(9312);    // chroma to full: 128 * 73 - 32

inline __m128i Const(const Int16x8& c) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(c.v));
}

// ((y * 220) >> 7 + 32 + 1) >> 1, which is ((y * 220 + 128) >> 8) + 16 (y * 220 fits 16 bits).
inline __m128i LumaToStudio(__m128i y) {
  return _mm_avg_epu16(_mm_srli_epi16(_mm_mullo_epi16(y, Const(k220)), 7), Const(k32));
}
inline __m128i ChromaToStudio(__m128i c) {
  const __m128i t = _mm_sub_epi16(_mm_mullo_epi16(c, Const(k225)), Const(k28672));
  return _mm_add_epi16(_mm_srai_epi16(t, 8), Const(k128));
}
// Samples above 235 map as 235 does (255); below 16 the result is negative and packs to 0.
inline __m128i LumaToFull(__m128i y) {
  const __m128i t = _mm_mullo_epi16(_mm_min_epi16(y, Const(k235)), Const(k149));
  return _mm_srai_epi16(_mm_sub_epi16(t, Const(k2320)), 7);
}
// Below 16 the result is negative, from 240 on above 255: packing clamps both.
inline __m128i ChromaToFull(__m128i c) {
  const __m128i t = _mm_sub_epi16(_mm_mullo_epi16(c, Const(k73)), Const(k9312));
  return _mm_add_epi16(_mm_srai_epi16(t, 6), Const(k128));
}

template <__m128i (*kOp)(__m128i), uint8_t (*kPlain)(int)>
void MapRect(const uint8_t* src, ptrdiff_t ss, uint8_t* dst, ptrdiff_t ds, int w, int h) {
  const __m128i zero = _mm_setzero_si128();
  for (int r = 0; r < h; ++r) {
    const uint8_t* s = src + r * ss;
    uint8_t* d = dst + r * ds;
    int x = 0;
    for (; x + 32 <= w; x += 32) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x + 16));
      const __m128i lo =
          _mm_packus_epi16(kOp(_mm_unpacklo_epi8(a, zero)), kOp(_mm_unpackhi_epi8(a, zero)));
      const __m128i hi =
          _mm_packus_epi16(kOp(_mm_unpacklo_epi8(b, zero)), kOp(_mm_unpackhi_epi8(b, zero)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), lo);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x + 16), hi);
    }
    for (; x + 4 <= w; x += 4) {
      int32_t in;
      std::memcpy(&in, s + x, 4);
      const __m128i v = kOp(_mm_unpacklo_epi8(_mm_cvtsi32_si128(in), zero));
      const int32_t out = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
      std::memcpy(d + x, &out, 4);
    }
    for (; x < w; ++x) d[x] = kPlain(s[x]);
  }
}

}  // namespace

void qrtInitColorAdaptKernelsSse2(ns_vpp::qrtColorAdaptKernels* k) {
  k->luma_to_studio = MapRect<LumaToStudio, ns_vpp::qrtLumaToStudio>;
  k->luma_to_full = MapRect<LumaToFull, ns_vpp::qrtLumaToFull>;
  k->chroma_to_studio = MapRect<ChromaToStudio, ns_vpp::qrtChromaToStudio>;
  k->chroma_to_full = MapRect<ChromaToFull, ns_vpp::qrtChromaToFull>;
}

}  // namespace ns_sse2
