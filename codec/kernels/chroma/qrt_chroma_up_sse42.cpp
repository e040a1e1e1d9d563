// SSE4.2-level kernels of the chroma upsampler for full 8 x 8 blocks: the colourful test
// (byte minimum and maximum), the 2 x 2 repeat and the 3 x 3 neighbourhood sums (32-bit lanes).
// Partial blocks go to the plain kernels.
#include <smmintrin.h>

#include <cstring>

#include "codec/kernels/chroma/qrt_chroma_up_kernels.h"

namespace ns_sse42 {
namespace {

using ns_vpp::qrtChromaUpPlainKernels;

inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

inline __m128i Load4(const uint8_t* p) {
  int v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}

bool Classify(const uint8_t* c, ptrdiff_t cs, int l, int d) {
  if (l != 8) return qrtChromaUpPlainKernels().classify(c, cs, l, d);
  __m128i lo = Load8(c), hi = lo;
  for (int i = 1; i < d; ++i) {
    const __m128i v = Load8(c + i * cs);
    lo = _mm_min_epu8(lo, v);
    hi = _mm_max_epu8(hi, v);
  }
  const __m128i zero = _mm_setzero_si128();
  const int mn = _mm_extract_epi16(_mm_minpos_epu16(_mm_unpacklo_epi8(lo, zero)), 0);
  const int mx = 255 - _mm_extract_epi16(_mm_minpos_epu16(_mm_unpacklo_epi8(_mm_xor_si128(hi, _mm_set1_epi8(-1)), zero)), 0);
  return (mx > 160 || mn < 96) && mx - mn > 4;
}

void Repeat(const uint8_t* c, ptrdiff_t cs, uint8_t* out, ptrdiff_t os, int l, int d) {
  if (l != 8) return qrtChromaUpPlainKernels().repeat(c, cs, out, os, l, d);
  for (int i = 0; i < d; ++i) {
    const __m128i v = Load8(c + i * cs);
    const __m128i twice = _mm_unpacklo_epi8(v, v);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i * os), twice);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * i + 1) * os), twice);
  }
}

// Sums over the 3 x 3 window of 8 neighbouring samples, as two vectors of four 32-bit lanes.
void Stats(const uint8_t* l, const uint8_t* c, ptrdiff_t ws, int w, int d, ns_vpp::qrtNeighbourSums* out) {
  if (w != 8) return qrtChromaUpPlainKernels().stats_partial(l, c, ws, w, d, out);
  for (int i = 0; i < d; ++i)
    for (int half = 0; half < 2; ++half) {
      __m128i sl = _mm_setzero_si128(), sc = sl, slc = sl, sll = sl, scc = sl;
      for (int a = -1; a <= 1; ++a)
        for (int b = -1; b <= 1; ++b) {
          const ptrdiff_t at = (i + a) * ws + b + 4 * half;
          const __m128i lv = _mm_cvtepu8_epi32(Load4(l + at));
          const __m128i cv = _mm_cvtepu8_epi32(Load4(c + at));
          sl = _mm_add_epi32(sl, lv);
          sc = _mm_add_epi32(sc, cv);
          slc = _mm_add_epi32(slc, _mm_mullo_epi32(lv, cv));
          sll = _mm_add_epi32(sll, _mm_mullo_epi32(lv, lv));
          scc = _mm_add_epi32(scc, _mm_mullo_epi32(cv, cv));
        }
      const int k = 8 * i + 4 * half;
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out->sl + k), sl);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out->sc + k), sc);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out->slc + k), slc);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out->sll + k), sll);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out->scc + k), scc);
    }
}

}  // namespace

void qrtInitChromaUpKernelsSse42(ns_vpp::qrtChromaUpKernels* k) {
  k->classify = Classify;
  k->repeat = Repeat;
  k->stats_full = Stats;
  k->stats_partial = Stats;
}

}  // namespace ns_sse42
