/*
 * Sums, scales and offsets blocks of 8-bit samples for weighted prediction. The methods are static
 * and share no state, so an instance holds no data and Create ignores the CPU word.
 */
#include "codec/avc/decoder/weighted_predict.h"

#include <emmintrin.h>

#include <cstddef>
#include <new>

#include "codec/kernels/h264/qrt_h264_kernels.h"

namespace ns_avc {
namespace {
inline uint8_t Clip1(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }
}  // namespace

qrtCWeightedPredict* qrtCWeightedPredict::Create(uint32_t) {
  return new (std::nothrow) qrtCWeightedPredict();
}

uint32_t qrtCWeightedPredict::SumBlock(const uint8_t* src, int stride, int width, int height) {
  // Whole pictures pass through here once per picture: 16 samples per step by byte sums against
  // zero (SSE2 is part of every x86-64 processor), the rest of each row one by one.
  uint32_t sum = 0;
  const __m128i z = _mm_setzero_si128();
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = src + static_cast<ptrdiff_t>(y) * stride;
    __m128i acc = z;
    int x = 0;
    for (; x + 16 <= width; x += 16)
      acc = _mm_add_epi64(
          acc, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)), z));
    // Each byte sum leaves one total per 8 samples in either half of the register, and both halves
    // are added here. A row of 20 samples takes one step of 16 and four single ones. The 32-bit
    // total holds up to 16,843,009 samples of value 255.
    sum += static_cast<uint32_t>(_mm_cvtsi128_si32(acc) +
                                 _mm_cvtsi128_si32(_mm_unpackhi_epi64(acc, acc)));
    for (; x < width; ++x) sum += row[x];
  }
  return sum;
}

void qrtCWeightedPredict::WeightBlock(uint8_t* dst, const uint8_t* src, int stride, int width,
                                      int height, int weight, int log2_denom) {
  // Half the divisor rounds to nearest, and a denominator of 0 must not shift by -1. Weight 40,
  // log2_denom 5 and sample 100 give 4016 >> 5 = 125.
  const int round = log2_denom > 0 ? 1 << (log2_denom - 1) : 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      dst[y * stride + x] = Clip1((weight * src[y * stride + x] + round) >> log2_denom);
}

void qrtCWeightedPredict::WeightOffsetBlock(uint8_t* dst, int dst_stride, const uint8_t* src,
                                            int src_stride, int width, int height, int log2_denom,
                                            int weight, int offset) {
  qrtWeightOffset_c(dst, dst_stride, src, src_stride, width, height, log2_denom, weight, offset);
}

}  // namespace ns_avc
