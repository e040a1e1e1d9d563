#pragma once
// The measure of the encoder's evaluation: over whole 16x16 macroblocks of two luma planes, the
// number whose texture strength is preserved and the sum of squared differences.

#include <cstdint>

namespace ns_avc {

// Macroblock columns w by rows h of both planes (one stride). A macroblock counts when its
// strengths a1, a2 (sums of |sample - rounded mean|) satisfy
// 205 (a2 + 1) < 256 (a1 + 1) < 320 (a2 + 1). *sse receives the squared differences (64-bit at
// every size). w or h below 1 gives 0 and *sse = 0. Rows are read unaligned, only inside the
// w x h macroblocks.
using qrtEvaluateMeasureFn = uint32_t (*)(const uint8_t* a, const uint8_t* b, int stride, int w,
                                          int h, uint64_t* sse);

uint32_t qrtEvaluateMeasure_c(const uint8_t* a, const uint8_t* b, int stride, int w, int h,
                              uint64_t* sse);

// Plain, or SSE2 (0x2).
qrtEvaluateMeasureFn qrtEvaluateMeasureFor(uint32_t features);

}  // namespace ns_avc

namespace ns_sse2 {
uint32_t qrtEvaluateMeasure_sse2(const uint8_t* a, const uint8_t* b, int stride, int w, int h,
                                 uint64_t* sse);
}  // namespace ns_sse2
