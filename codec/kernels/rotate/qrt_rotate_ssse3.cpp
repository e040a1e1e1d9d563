// SSSE3 half-turn kernels: each 16- or 8-byte piece of a row reversed with one byte shuffle and
// stored at the mirrored place of the mirrored row.
#include <tmmintrin.h>

#include "codec/kernels/rotate/qrt_rotate_kernels.h"

namespace ns_ssse3 {
namespace {

void HalfPlane(const uint8_t* src, uint8_t* dst, int w, int h, ptrdiff_t ss, ptrdiff_t ds) {
  const __m128i mask = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  for (int i = 0; i < h; ++i) {
    const uint8_t* s = src + i * ss;
    uint8_t* d = dst + (h - 1 - i) * ds + w - 16;
    for (int j = 0; j < w; j += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + j));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d - j), _mm_shuffle_epi8(v, mask));
    }
  }
}

void HalfChroma(const uint8_t* src, uint8_t* dst, int w, int h, ptrdiff_t ss, ptrdiff_t ds) {
  const __m128i mask = _mm_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 8, 9, 10, 11, 12, 13, 14, 15);
  for (int i = 0; i < h; ++i) {
    const uint8_t* s = src + i * ss;
    uint8_t* d = dst + (h - 1 - i) * ds + w - 8;
    for (int j = 0; j < w; j += 8) {
      const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + j));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(d - j), _mm_shuffle_epi8(v, mask));
    }
  }
}

}  // namespace

void qrtInitRotateKernelsSsse3(ns_vpp::qrtRotateKernels* k) {
  k->plane[1] = HalfPlane;
  k->chroma[1] = HalfChroma;
}

}  // namespace ns_ssse3
