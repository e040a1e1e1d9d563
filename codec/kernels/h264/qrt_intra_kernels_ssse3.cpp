// SSSE3 intra prediction: horizontal modes broadcast one byte by shuffle per row; the
// down-right 4x4 modes join the left column and the row above by byte alignment.
#include <tmmintrin.h>

#include <cstring>

#include "codec/kernels/h264/qrt_intra_kernels.h"
#include "codec/kernels/h264/qrt_intra_kernels_sse2_edge.h"

namespace ns_ssse3 {
namespace {

__m128i CornerEdge(const uint8_t* left, int ls, const uint8_t* top, const uint8_t* tl) {
  const uint32_t l = static_cast<uint32_t>(left[3 * ls]) |
                     static_cast<uint32_t>(left[2 * ls]) << 8 |
                     static_cast<uint32_t>(left[ls]) << 16 | static_cast<uint32_t>(left[0]) << 24;
  // Exactly the four samples above: the bytes beyond may belong to a slice another thread decodes.
  uint32_t t;
  std::memcpy(&t, top, 4);
  const __m128i row = _mm_or_si128(_mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(t)), 1),
                                   _mm_cvtsi32_si128(*tl));
  return _mm_alignr_epi8(row, _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(l)), 12), 12);
}

}  // namespace

void qrtIntraPred4x4Ddr_ssse3(uint8_t* dst, int stride, const uint8_t* left, int ls,
                              const uint8_t* top, const uint8_t* tl) {
  ns_sse2::qrtIntraPred4x4DdrEdge_sse2(dst, stride, CornerEdge(left, ls, top, tl));
}

void qrtIntraPred4x4Vr_ssse3(uint8_t* dst, int stride, const uint8_t* left, int ls,
                             const uint8_t* top, const uint8_t* tl) {
  ns_sse2::qrtIntraPred4x4VrEdge_sse2(dst, stride, CornerEdge(left, ls, top, tl));
}

void qrtIntraPred4x4Hd_ssse3(uint8_t* dst, int stride, const uint8_t* left, int ls,
                             const uint8_t* top, const uint8_t* tl) {
  ns_sse2::qrtIntraPred4x4HdEdge_sse2(dst, stride, CornerEdge(left, ls, top, tl));
}

void qrtIntraPred16x16H_ssse3(uint8_t* dst, int stride, const uint8_t* left, int ls) {
  const __m128i z = _mm_setzero_si128();
  for (int y = 0; y < 16; ++y)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + y * stride),
                     _mm_shuffle_epi8(_mm_cvtsi32_si128(left[y * ls]), z));
}

void qrtIntraPredChromaH_ssse3(uint8_t* dst, int stride, const uint8_t* left, int ls) {
  const __m128i z = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + y * stride),
                     _mm_shuffle_epi8(_mm_cvtsi32_si128(left[y * ls]), z));
}

}  // namespace ns_ssse3
