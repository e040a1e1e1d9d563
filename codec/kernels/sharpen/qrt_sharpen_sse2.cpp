// SSE2 kernels of the sharpening and contrast filters: blur eight samples a step, combine and
// stretch sixteen (the stretch's leading w mod 16 samples in one partial step), the histogram
// merge four counts a step.
#include <emmintrin.h>

#include "codec/kernels/sharpen/qrt_sharpen_kernels.h"
#include "codec/kernels/sharpen/qrt_sharpen_simd.h"

namespace ns_sse2 {
namespace {

void Blur(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int rows) {
  for (int r = 0; r < rows; ++r) {
    const uint8_t* b = src + r * ss;
    const uint8_t* a = b - ss;
    const uint8_t* c = b + ss;
    uint8_t* o = dst + r * ds;
    o[0] = b[0];
    int x = 1;
    // qrtBlur8 reads columns x - 1 to x + 8, so the bound keeps its last read at or before column
    // w - 1. With w = 20, steps at 1 and 9 write columns 1-16, and the loop below writes 17 and
    // 18.
    for (; x + 8 <= w - 1; x += 8) qrtBlur8(o, a, b, c, x);
    for (; x < w - 1; ++x) o[x] = ns_vpp::qrtSharpenBlurSample(a, b, c, x);
    if (w > 1) o[w - 1] = b[w - 1];
  }
}

void Combine(uint8_t* pic, ptrdiff_t ps, const uint8_t* src, ptrdiff_t ss, int w, int h) {
  for (int r = 0; r < h; ++r) {
    uint8_t* p = pic + r * ps;
    const uint8_t* s = src + r * ss;
    int x = 0;
    // Working in place is possible because each result depends only on the source and blur at its
    // own position, and both are loaded before the store.
    for (; x + 16 <= w; x += 16) qrtCombine16(p + x, s + x);
    for (; x < w; ++x) p[x] = ns_vpp::qrtSharpenCombineSample(s[x], p[x]);
  }
}

void Stretch(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int h, int lo,
             int hi) {
  const qrtStretchConsts k(lo, hi);
  const auto step = [&k](__m128i x) {
    const __m128i z = _mm_setzero_si128();
    const __m128i m = qrtStretchOffsets(x, k);
    // Offsets lie in 0..hi - lo, so interleaving with zeros widens them correctly, here to 16 bits
    // and below to the 32 bits that the float conversion takes.
    const __m128i m16[2] = {_mm_unpacklo_epi8(m, z), _mm_unpackhi_epi8(m, z)};
    const __m128i q[4] = {qrtStretchQuotients(_mm_unpacklo_epi16(m16[0], z), k),
                          qrtStretchQuotients(_mm_unpackhi_epi16(m16[0], z), k),
                          qrtStretchQuotients(_mm_unpacklo_epi16(m16[1], z), k),
                          qrtStretchQuotients(_mm_unpackhi_epi16(m16[1], z), k)};
    // No quotient exceeds 255, as the largest offset is hi - lo, so neither pack saturates and the
    // sixteen results keep their order.
    return qrtPackQuotients(q);
  };
  // The leading w mod 16 samples go through a buffer, so the full steps never touch bytes past
  // column w - 1. For w = 35, the head is 3 and the steps start at 3 and 19.
  const int head = w % 16;
  for (int r = 0; r < h; ++r) {
    const uint8_t* s = src + r * ss;
    uint8_t* d = dst + r * ds;
    if (head) qrtStretchPartial(d, s, head, step);
    for (int x = head; x < w; x += 16) qrtStretchStep16(d + x, s + x, step);
  }
}

void Merge(uint32_t* out, const uint32_t* in) {
  for (int i = 0; i < 256; i += 4) {
    // Loads four counts of the table starting at k; i advances by 16 bytes, which keeps the
    // aligned load valid.
    const auto at = [&](int k) {
      return _mm_load_si128(reinterpret_cast<const __m128i*>(in + k + i));
    };
    _mm_store_si128(reinterpret_cast<__m128i*>(out + i),
                    _mm_add_epi32(_mm_add_epi32(at(0), at(256)), _mm_add_epi32(at(512), at(768))));
  }
}

}  // namespace

void qrtInitSharpenKernelsSse2(ns_vpp::qrtSharpenKernels* k) {
  k->blur = Blur;
  k->combine = Combine;
}

// A later level may replace either entry.
void qrtInitContrastKernelsSse2(ns_vpp::qrtContrastKernels* k) {
  k->stretch = Stretch;
  k->merge = Merge;
}

}  // namespace ns_sse2
