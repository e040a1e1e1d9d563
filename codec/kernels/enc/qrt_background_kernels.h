#pragma once
// The block-difference kernel of background detection: over an 8x8 block of two pictures, the
// sum of absolute differences and the absolute value of the summed signed difference.

#include <cstdint>

namespace ns_avc {

// sad = sum |b - a|, abs_sum = |sum (b - a)| over 8 rows of 8 samples, rows `stride` apart.
using qrtBlockDiff8x8Fn = void (*)(int* sad, int* abs_sum, const uint8_t* a, const uint8_t* b,
                                   int stride);

void qrtBlockDiff8x8_c(int* sad, int* abs_sum, const uint8_t* a, const uint8_t* b, int stride);
// The plain form, or the SSE2 one when the feature word has SSE2.
qrtBlockDiff8x8Fn qrtBlockDiff8x8For(uint32_t features);

}  // namespace ns_avc

namespace ns_sse2 {
void qrtBlockDiff8x8_sse2(int* sad, int* abs_sum, const uint8_t* a, const uint8_t* b, int stride);
}  // namespace ns_sse2
