#pragma once
// Text-like block classification: sharp edges between few distinct sample values. Callers
// classify a macroblock by its 16x16 luma block, then, when that is not text, by its first and
// then its second 8x8 chroma block, with one scratch (colour counts, uniform flag) per macroblock.

#include <cstdint>

#include "codec/kernels/enc/qrt_text_kernels.h"

namespace ns_avc {

// Per-macroblock scratch across the three calls.
struct qrtTextScratch {
  uint8_t colours[3] = {255, 255, 255};  // distinct sample values per plane, low 8 bits
  uint8_t uniform = 0;                   // the luma block has a flat row or column
};

class qrtCTextDetect {
 public:
  explicit qrtCTextDetect(uint32_t cpu_features);
  virtual ~qrtCTextDetect() = default;

  // n = 4 for a 16x16 block, 3 for an 8x8 block; k = plane index (0 luma). *gradient receives
  // the smaller of the two directions' largest differences. Returns 1 for text, else 0.
  int ClassifyBlock(qrtTextScratch* scratch, const uint8_t* block, uint8_t* gradient, int n,
                    int stride, int k) const;

 private:
  qrtTextKernels kernels_;
};

}  // namespace ns_avc
