#include "codec/avc/decoder/weighted_predict.h"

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
  uint32_t sum = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) sum += src[y * stride + x];
  return sum;
}

void qrtCWeightedPredict::WeightBlock(uint8_t* dst, const uint8_t* src, int stride, int width,
                                      int height, int weight, int log2_denom) {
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
