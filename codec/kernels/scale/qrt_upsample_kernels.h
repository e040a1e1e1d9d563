#pragma once
// Stage routines of the polyphase resampler (filter 16). Weights are 14-bit fixed point (they
// sum to 16384), zero-padded to the routine's tap count. The plain generic routines define
// every result; the vector routines for 4, 8 and 12 taps reproduce them bit for bit.

#include <cstddef>
#include <cstdint>

namespace ns_vpp {

// One target column over rows: for each row and channel, (sum of w[t] * src[t * bpp + ch] +
// 128) >> 8 stored at out[row * pitch + ch] (6 fraction bits). src is at the first tap.
using qrtUpsampleHorizontalFn = void (*)(const uint8_t* src, const int16_t* weights, int16_t* out,
                                         int rows, ptrdiff_t src_stride, ptrdiff_t pitch, int bpp,
                                         int taps);
// One target row: out[v] = clip((2^19 + sum of w[t] * in[t * pitch + v]) >> 20) for count
// values, 0 below zero and 255 from 2^28. in is at the first tap row.
using qrtUpsampleVerticalFn = void (*)(const int16_t* in, const int16_t* weights, uint8_t* out,
                                       int count, ptrdiff_t pitch, int taps);

// The horizontal stage along one source row (one byte per pixel) for count target values:
// out[x] = (sum of w[x * taps + t] * src[first[x] + t] + 128) >> 8 over the taps (4, 8 or 12,
// zero-padded); the same values the column routines give, produced row by row. Vector routines
// may read any byte between the first window's start and the furthest window's end.
using qrtUpsampleRowFn = void (*)(const uint8_t* src, const int32_t* first, const int16_t* weights,
                                  int16_t* out, int count);

struct qrtUpsampleKernels {
  qrtUpsampleVerticalFn vertical[3];      // 4, 8, 12 taps
  qrtUpsampleHorizontalFn horizontal[9];  // (taps / 4 - 1) * 3 + {1, 3, 4 bytes per pixel}
  qrtUpsampleVerticalFn vertical_generic;
  qrtUpsampleHorizontalFn horizontal_generic;
  qrtUpsampleRowFn horizontal_row[3];  // 4, 8, 12 taps
};

inline constexpr int qrtUpsampleHorizontalSlot(int padded_taps, int bpp) {
  return (padded_taps / 4 - 1) * 3 + (bpp == 1 ? 0 : bpp == 3 ? 1 : 2);
}

void qrtInitUpsampleKernels(qrtUpsampleKernels* k, uint32_t features);

}  // namespace ns_vpp

namespace ns_sse2 {
void qrtInitUpsampleKernelsSse2(ns_vpp::qrtUpsampleKernels* k);
}  // namespace ns_sse2
namespace ns_ssse3 {
void qrtInitUpsampleKernelsSsse3(ns_vpp::qrtUpsampleKernels* k);
}  // namespace ns_ssse3
namespace ns_avx2 {
void qrtInitUpsampleKernelsAvx2(ns_vpp::qrtUpsampleKernels* k);
}  // namespace ns_avx2
