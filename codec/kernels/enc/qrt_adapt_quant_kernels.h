#pragma once
// Adaptive quantisation kernels: per-macroblock variances from the picture statistics (of the
// picture itself, and of its difference to a second picture) and the classification of those
// variances against threshold sets into QP offsets. Every form gives exactly the plain result
// for any count.

#include <cstdint>

namespace ns_avc {

// Offsets o_i = (thresholds 0..5 that v_i reaches) - 3; returns the sum of the offsets. The
// thresholds come as eight values, the last two 65535.
using qrtAqClassifyIntraFn = int32_t (*)(const uint16_t* v, int8_t* offsets,
                                         const uint16_t* thresholds, int count);
// o_i = (current thresholds c_i reaches) + (difference thresholds d_i reaches) - 6.
using qrtAqClassifyInterFn = int32_t (*)(const uint16_t* c, const uint16_t* d, int8_t* offsets,
                                         const uint16_t* c_thresholds, const uint16_t* d_thresholds,
                                         int count);
// v_i = ((sum_sq_i >> 8) - m_i * m_i) mod 65536 with m_i the high byte of the sample-sum word;
// returns the 32-bit sum of the v_i.
using qrtAqVarianceCurrentFn = uint32_t (*)(const uint16_t* sums, const int32_t* sum_sq,
                                            uint16_t* v, int count);
// The same with m_i = (sum of the macroblock's four 8x8 absolute-difference sums) >> 8 and the
// sum of squared differences.
using qrtAqVarianceDifferenceFn = uint32_t (*)(const uint16_t* sad8x8, const int32_t* ssd,
                                               uint16_t* v, int count);

struct qrtAdaptQuantKernels {
  qrtAqClassifyIntraFn ClassifyIntra;
  qrtAqClassifyInterFn ClassifyInter;
  qrtAqVarianceCurrentFn VarianceCurrent;
  qrtAqVarianceDifferenceFn VarianceDifference;
};

void qrtInitAdaptQuantKernels(qrtAdaptQuantKernels* k, uint32_t features);

int32_t qrtAqClassifyIntra_c(const uint16_t* v, int8_t* offsets, const uint16_t* thresholds,
                             int count);
int32_t qrtAqClassifyInter_c(const uint16_t* c, const uint16_t* d, int8_t* offsets,
                             const uint16_t* c_thresholds, const uint16_t* d_thresholds, int count);
uint32_t qrtAqVarianceCurrent_c(const uint16_t* sums, const int32_t* sum_sq, uint16_t* v,
                                int count);
uint32_t qrtAqVarianceDifference_c(const uint16_t* sad8x8, const int32_t* ssd, uint16_t* v,
                                   int count);

}  // namespace ns_avc

namespace ns_sse2 {
void qrtInitAdaptQuantSse2(ns_avc::qrtAdaptQuantKernels* k);
}  // namespace ns_sse2
namespace ns_sse41 {
void qrtInitAdaptQuantSse41(ns_avc::qrtAdaptQuantKernels* k);
}  // namespace ns_sse41
