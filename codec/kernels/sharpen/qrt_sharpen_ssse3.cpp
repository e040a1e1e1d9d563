// SSSE3 stretch of the contrast filter: the SSE2 kernel with the clamped offsets widened to
// 32-bit lanes by byte shuffles instead of two rounds of unpacking.
#include <tmmintrin.h>

#include "codec/kernels/sharpen/qrt_sharpen_kernels.h"
#include "codec/kernels/sharpen/qrt_sharpen_simd.h"

namespace ns_ssse3 {
namespace {

void Stretch(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int h, int lo,
             int hi) {
  const qrtStretchConsts k(lo, hi);
  // Byte 4 i + j of the offsets into the low byte of 32-bit lane j (-128 clears a byte).
  alignas(16) int8_t masks[4][16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 16; ++j) masks[i][j] = static_cast<int8_t>(j % 4 ? -128 : 4 * i + j / 4);
  __m128i widen[4];
  for (int i = 0; i < 4; ++i) widen[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(masks[i]));
  const auto step = [&k, &widen](__m128i x) {
    const __m128i m = qrtStretchOffsets(x, k);
    __m128i q[4];
    for (int i = 0; i < 4; ++i) q[i] = qrtStretchQuotients(_mm_shuffle_epi8(m, widen[i]), k);
    return qrtPackQuotients(q);
  };
  const int head = w % 16;
  for (int r = 0; r < h; ++r) {
    const uint8_t* s = src + r * ss;
    uint8_t* d = dst + r * ds;
    if (head) qrtStretchPartial(d, s, head, step);
    for (int x = head; x < w; x += 16) qrtStretchStep16(d + x, s + x, step);
  }
}

}  // namespace

void qrtInitContrastKernelsSsse3(ns_vpp::qrtContrastKernels* k) { k->stretch = Stretch; }

}  // namespace ns_ssse3
