#pragma once
// Row kernels of the scrolling detector (filter 32): whether a strip of one row carries enough
// texture to anchor a search, and whether two strips are byte-equal. The plain forms define the
// results; the vector forms equal them and read nothing past the strip.

#include <cstdint>

namespace ns_vpp {

struct qrtScrollKernels {
  // 1 when more than 6 adjacent pairs differ among pixels 0 .. 4 * ceil((length - 4) / 4), the
  // pixels that groups of five starting at 0, 4, 8, ... below length - 4 cover; 0 for a strip
  // of 4 pixels or fewer.
  int (*textured)(const uint8_t* p, int length);
  // 1 when the length bytes of a and b are equal.
  int (*rows_equal)(const uint8_t* a, const uint8_t* b, int length);
};

void qrtInitScrollKernels(qrtScrollKernels* k, uint32_t features);

// The number of adjacent pairs the texture test looks at (see textured).
inline int qrtScrollTexturePairs(int length) { return length > 4 ? (length - 1) / 4 * 4 : 0; }

}  // namespace ns_vpp

namespace ns_sse2 {
void qrtInitScrollKernelsSse2(ns_vpp::qrtScrollKernels* k);
}  // namespace ns_sse2

namespace ns_avx2 {
void qrtInitScrollKernelsAvx2(ns_vpp::qrtScrollKernels* k);
}  // namespace ns_avx2
