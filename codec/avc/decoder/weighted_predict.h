// Explicit weighted prediction of one list (8-bit samples).
#pragma once
#include <cstdint>

namespace ns_avc {

class qrtCWeightedPredict {
 public:
  // Returns null when memory runs out; otherwise the caller owns the object.
  static qrtCWeightedPredict* Create(uint32_t cpu_word);
  virtual ~qrtCWeightedPredict() = default;

  // The total is kept modulo 2^32.
  static uint32_t SumBlock(const uint8_t* src, int stride, int width, int height);
  // One stride serves both blocks. Each sample is read before its own position is written, so dst
  // may equal src.
  static void WeightBlock(uint8_t* dst, const uint8_t* src, int stride, int width, int height,
                          int weight, int log2_denom);
  static void WeightOffsetBlock(uint8_t* dst, int dst_stride, const uint8_t* src, int src_stride,
                                int width, int height, int log2_denom, int weight, int offset);

 protected:
  qrtCWeightedPredict() = default;
};

}  // namespace ns_avc
