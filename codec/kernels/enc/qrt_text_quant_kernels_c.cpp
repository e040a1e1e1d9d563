#include <algorithm>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_text_quant_kernels.h"

namespace ns_avc {
namespace {

uint32_t RangeMask(const uint8_t* src, int stride, int threshold, int32_t counts[2], uint8_t* buf,
                   int n) {
  const unsigned t = static_cast<unsigned>(threshold);
  uint32_t rows = 0, cols = 0;
  int32_t flat_rows = 0, flat_cols = 0;
  for (int i = 0; i < n; ++i) {
    int rmin = 255, rmax = 0, cmin = 255, cmax = 0;
    for (int j = 0; j < n; ++j) {
      const int r = src[i * stride + j], c = src[j * stride + i];
      rmin = std::min(rmin, r);
      rmax = std::max(rmax, r);
      cmin = std::min(cmin, c);
      cmax = std::max(cmax, c);
    }
    const unsigned rr = static_cast<unsigned>(rmax - rmin), cr = static_cast<unsigned>(cmax - cmin);
    buf[i] = static_cast<uint8_t>(rr);
    buf[n + i] = static_cast<uint8_t>(cr);
    rows |= static_cast<uint32_t>(rr <= t) << i;
    cols |= static_cast<uint32_t>(cr <= t) << i;
    flat_rows += rr == 0;
    flat_cols += cr == 0;
  }
  counts[0] = flat_rows;
  counts[1] = flat_cols;
  return (cols << 16) | rows;
}

uint32_t SumClamped(const uint8_t* buf, int threshold, int n) {
  const int c = threshold + 1;
  uint32_t rows = 0, cols = 0;
  for (int k = 0; k < n; ++k) {
    rows += static_cast<uint32_t>(std::min<int>(buf[k], c));
    cols += static_cast<uint32_t>(std::min<int>(buf[n + k], c));
  }
  return (cols << 16) | rows;
}

}  // namespace

uint32_t qrtRangeMask8x8_c(const uint8_t* src, int stride, int threshold, int32_t counts[2],
                           uint8_t* buf) {
  return RangeMask(src, stride, threshold, counts, buf, 8);
}
uint32_t qrtRangeMask16x16_c(const uint8_t* src, int stride, int threshold, int32_t counts[2],
                             uint8_t* buf) {
  return RangeMask(src, stride, threshold, counts, buf, 16);
}
uint32_t qrtSumClampedRanges8_c(const uint8_t* buf, int threshold) {
  return SumClamped(buf, threshold, 8);
}
uint32_t qrtSumClampedRanges16_c(const uint8_t* buf, int threshold) {
  return SumClamped(buf, threshold, 16);
}

int qrtPopcount16_c(uint32_t mask) {
  static const auto kBits = [] {
    struct Table {
      uint8_t v[256];
    } t{};
    for (int i = 1; i < 256; ++i) t.v[i] = static_cast<uint8_t>((i & 1) + t.v[i >> 1]);
    return t;
  }();
  return kBits.v[mask & 0xff] + kBits.v[(mask >> 8) & 0xff];
}

int qrtLowestSetBit16_c(uint32_t mask) {
  for (int i = 0; i < 16; ++i)
    if ((mask >> i) & 1) return i;
  return 255;
}

// The x86 forms compile for the processors that have the instruction only (target attribute).
__attribute__((target("popcnt"))) int qrtPopcount16_popcnt(uint32_t mask) {
  return __builtin_popcount(mask & 0xffff);
}

int qrtLowestSetBit16_bsf(uint32_t mask) {
  // BSF leaves its result undefined for 0; the zero mask keeps the plain answer.
  mask &= 0xffff;
  return mask ? __builtin_ctz(mask) : 255;
}

void qrtInitTextQuantKernels(qrtTextQuantKernels* k, uint32_t f) {
  k->range_mask8x8 = qrtRangeMask8x8_c;
  k->range_mask16x16 = qrtRangeMask16x16_c;
  k->sum_ranges8 = qrtSumClampedRanges8_c;
  k->sum_ranges16 = qrtSumClampedRanges16_c;
  k->popcount16 = qrtPopcount16_c;
  k->lowest_bit16 = qrtLowestSetBit16_c;
  if ((f & 0xF0000) != ns_util::kQrtCpuX86) return;
  k->lowest_bit16 = qrtLowestSetBit16_bsf;
  if (f & ns_util::kQrtCpuSse2) {
    k->sum_ranges8 = ns_sse2::qrtSumClampedRanges8_sse2;
    k->sum_ranges16 = ns_sse2::qrtSumClampedRanges16_sse2;
    k->range_mask16x16 = ns_sse2::qrtRangeMask16x16_sse2;
    k->range_mask8x8 = ns_sse2::qrtRangeMask8x8_sse2;
  }
  if (f & ns_util::kQrtCpuSse41) {
    k->range_mask16x16 = ns_sse41::qrtRangeMask16x16_sse41;
    k->range_mask8x8 = ns_sse41::qrtRangeMask8x8_sse41;
  }
  if (f & ns_util::kQrtCpuPopcnt) k->popcount16 = qrtPopcount16_popcnt;
}

}  // namespace ns_avc
