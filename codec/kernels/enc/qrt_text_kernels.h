#pragma once
// Measurements of the text detector: gradient statistics of a square block (horizontal and
// vertical neighbour differences) and whether a 16x16 block has a flat row or column. The
// vector forms give exactly the plain results and load rows unaligned.

#include <cstdint>

namespace ns_avc {

struct qrtGradientStats {
  uint16_t sum;   // sum of |differences|
  uint8_t count;  // non-zero differences
  uint8_t max;    // largest difference
};
static_assert(sizeof(qrtGradientStats) == 4);

// n x n block (n = 16 or 8 for the vector forms, which ignore n; any n up to 16 for plain).
using qrtGradientStatsFn = void (*)(qrtGradientStats* h, qrtGradientStats* v, const uint8_t* block,
                                    int stride, int n);
// 1 when some row or some column of the n x n block has all samples equal.
using qrtHasUniformLineFn = int (*)(const uint8_t* block, int stride, int n);

void qrtGradientStats_c(qrtGradientStats* h, qrtGradientStats* v, const uint8_t* block, int stride,
                        int n);
int qrtHasUniformLine_c(const uint8_t* block, int stride, int n);

struct qrtTextKernels {
  qrtGradientStatsFn gradient16x16;
  qrtGradientStatsFn gradient8x8;
  qrtHasUniformLineFn uniform_line16x16;
};

// Plain first; SSE2 uniform line on bit 0x2, SSE4.1 gradients on bit 0x10, AVX2 16x16
// gradients on bit 0x80.
void qrtInitTextKernels(qrtTextKernels* k, uint32_t features);

}  // namespace ns_avc

namespace ns_sse2 {
int qrtHasUniformLine16x16_sse2(const uint8_t* block, int stride, int n);
}  // namespace ns_sse2

namespace ns_sse41 {
void qrtGradientStats16x16_sse41(ns_avc::qrtGradientStats* h, ns_avc::qrtGradientStats* v,
                                 const uint8_t* block, int stride, int n);
void qrtGradientStats8x8_sse41(ns_avc::qrtGradientStats* h, ns_avc::qrtGradientStats* v,
                               const uint8_t* block, int stride, int n);
}  // namespace ns_sse41

namespace ns_avx2 {
void qrtGradientStats16x16_avx2(ns_avc::qrtGradientStats* h, ns_avc::qrtGradientStats* v,
                                const uint8_t* block, int stride, int n);
}  // namespace ns_avx2
