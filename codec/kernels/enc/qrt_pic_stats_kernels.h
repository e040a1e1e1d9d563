#pragma once
// Per-macroblock luma statistics of a picture, optionally against a second picture: the 8x8
// sums of absolute and signed differences and their largest difference, the sum of squared
// differences, and the sample sum and sum of squares. One kernel per combination ("kind", the OR
// of the array bits it fills) over a band of whole macroblock rows. The table holds the plain
// functions first, then the vector forms the feature word allows; every form writes exactly the
// plain values.

#include <cstdint>

namespace ns_avc {

// The statistics arrays, indexed by macroblock number (row x width + column); the 8x8 entries
// run top-left, top-right, bottom-left, bottom-right.
struct qrtPicStatsArrays {
  uint16_t* pSad8x8;     // 0x01: 4 per macroblock
  int32_t* pSsd16x16;    // 0x02
  uint16_t* pSum16x16;   // 0x04: at most 65280
  int32_t* pSumSq16x16;  // 0x08
  int16_t* pDiff8x8;     // 0x10: 4 per macroblock, current - second
  uint8_t* pMaxDiff8x8;  // 0x20: 4 per macroblock
};

enum qrtPicStatsBit : int {
  kQrtStatsSad8x8 = 0x01,
  kQrtStatsSsd = 0x02,
  kQrtStatsSum = 0x04,
  kQrtStatsSumSq = 0x08,
  kQrtStatsDiff8x8 = 0x10,
  kQrtStatsMaxDiff8x8 = 0x20,
};

// The kinds that have kernels.
enum qrtPicStatsKind : int {
  kQrtStatsKindSad = 0x01,
  kQrtStatsKindSumSq = 0x0c,
  kQrtStatsKindSadSsdSum = 0x0f,
  kQrtStatsKindSadDiff = 0x31,
  kQrtStatsKindSadSumDiff = 0x3d,
  kQrtStatsKindAll = 0x3f,
};

// One band: a (current) and b (second; not read by the sum kind) at the band's first row,
// mb_cols x mb_rows macroblocks (both at least 1), out's pointers at the band's first macroblock.
// Kinds with the SAD store the band's sum of the 8x8 SADs into *total (others leave it).
using qrtPicStatsFn = void (*)(const uint8_t* a, int a_stride, const uint8_t* b, int b_stride,
                               int mb_cols, int mb_rows, int32_t* total,
                               const qrtPicStatsArrays* out);

struct qrtPicStatsKernels {
  qrtPicStatsFn Sad;         // 0x01
  qrtPicStatsFn SumSq;       // 0x0c
  qrtPicStatsFn SadSsdSum;   // 0x0f
  qrtPicStatsFn SadDiff;     // 0x31
  qrtPicStatsFn SadSumDiff;  // 0x3d
  qrtPicStatsFn All;         // 0x3f
};

void qrtInitPicStatsKernels(qrtPicStatsKernels* k, uint32_t features);
// The kernel of a kind; null for a kind without one.
qrtPicStatsFn qrtPicStatsKernelFor(const qrtPicStatsKernels& k, int kind);

void qrtPicStatsSad_c(const uint8_t*, int, const uint8_t*, int, int, int, int32_t*,
                      const qrtPicStatsArrays*);
void qrtPicStatsSumSq_c(const uint8_t*, int, const uint8_t*, int, int, int, int32_t*,
                        const qrtPicStatsArrays*);
void qrtPicStatsSadSsdSum_c(const uint8_t*, int, const uint8_t*, int, int, int, int32_t*,
                            const qrtPicStatsArrays*);
void qrtPicStatsSadDiff_c(const uint8_t*, int, const uint8_t*, int, int, int, int32_t*,
                          const qrtPicStatsArrays*);
void qrtPicStatsSadSumDiff_c(const uint8_t*, int, const uint8_t*, int, int, int, int32_t*,
                             const qrtPicStatsArrays*);
void qrtPicStatsAll_c(const uint8_t*, int, const uint8_t*, int, int, int, int32_t*,
                      const qrtPicStatsArrays*);

}  // namespace ns_avc

namespace ns_sse2 {
void qrtInitPicStatsSse2(ns_avc::qrtPicStatsKernels* k);
}  // namespace ns_sse2

namespace ns_avx2 {
void qrtInitPicStatsAvx2(ns_avc::qrtPicStatsKernels* k);
}  // namespace ns_avx2
