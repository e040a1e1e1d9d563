/*
 * Turns picture sums into one 16-bit variance per macroblock, and variances into small signed
 * offsets by counting the thresholds they reach. Both stages also return a total over the
 * macroblocks, which is 0 for an empty run. The setup fills the table with these plain forms
 * before the vector ones replace slots; those call back here for their remainders, so a change in
 * arithmetic must be made in both.
 */
#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_adapt_quant_kernels.h"

namespace ns_avc {

namespace {
// Equality counts as reached. All six thresholds are tested without an early exit, so the count of
// 0 to 6 does not depend on their order.
int Reached(uint16_t v, const uint16_t* t) {
  int n = 0;
  for (int j = 0; j < 6; ++j) n += v >= t[j];
  return n;
}
}  // namespace

int32_t qrtAqClassifyIntra_c(const uint16_t* v, int8_t* o, const uint16_t* t, int count) {
  int32_t sum = 0;
  for (int i = 0; i < count; ++i) {
    o[i] = static_cast<int8_t>(Reached(v[i], t) - 3);
    sum += o[i];
  }
  return sum;
}

int32_t qrtAqClassifyInter_c(const uint16_t* c, const uint16_t* d, int8_t* o, const uint16_t* tc,
                             const uint16_t* td, int count) {
  int32_t sum = 0;
  for (int i = 0; i < count; ++i) {
    // Each count is 0 to 6, so the offset lies between -6 and 6.
    o[i] = static_cast<int8_t>(Reached(c[i], tc) + Reached(d[i], td) - 6);
    sum += o[i];
  }
  return sum;
}

uint32_t qrtAqVarianceCurrent_c(const uint16_t* sums, const int32_t* sum_sq, uint16_t* v,
                                int count) {
  uint32_t total = 0;
  for (int i = 0; i < count; ++i) {
    const uint32_t m = sums[i] >> 8;
    // Only the low 16 bits are kept, so a negative difference wraps. A sum word of 25728 gives m =
    // 100; with 2600000 squared, v = 10156 - 10000 = 156.
    v[i] = static_cast<uint16_t>((static_cast<uint32_t>(sum_sq[i]) >> 8) - m * m);
    total += v[i];
  }
  return total;
}

uint32_t qrtAqVarianceDifference_c(const uint16_t* sad, const int32_t* ssd, uint16_t* v,
                                   int count) {
  uint32_t total = 0;
  for (int i = 0; i < count; ++i) {
    const uint16_t* p = sad + 4 * i;
    // Four words can add up to 262140, so the sum needs more than 16 bits and m can reach 1023.
    const uint32_t m = (uint32_t{p[0]} + p[1] + p[2] + p[3]) >> 8;
    v[i] = static_cast<uint16_t>((static_cast<uint32_t>(ssd[i]) >> 8) - m * m);
    total += v[i];
  }
  return total;
}

void qrtInitAdaptQuantKernels(qrtAdaptQuantKernels* k, uint32_t features) {
  *k = {qrtAqClassifyIntra_c, qrtAqClassifyInter_c, qrtAqVarianceCurrent_c,
        qrtAqVarianceDifference_c};
  // The two calls set different slots, classification here and variances below, so neither undoes
  // the other.
  if (features & ns_util::kQrtCpuSse41) ns_sse41::qrtInitAdaptQuantSse41(k);
  if (features & ns_util::kQrtCpuSse2) ns_sse2::qrtInitAdaptQuantSse2(k);
}

}  // namespace ns_avc
