#pragma once
// Denoise (filter 8): smooths an I420 region from a source picture into a target picture of the
// same geometry. Luma goes through an edge-preserving 3 x 3 sigma filter, chroma through a 5 x 5
// weighted average; the first and last row (luma) or two rows (chroma) of a plane are copied.
// Writes only the target region that the processing object puts in the target's aux fields and
// keeps no state, so row bands may run on several threads at once.

#include <cstdint>
#include <memory>

#include "codec/kernels/denoise/qrt_denoise_kernels.h"
#include "codec/vpp/core/qrt_vpp_algo_base.h"

namespace ns_vpp {

class qrtCDenoise : public qrtIVppAlgoBase {
 public:
  static constexpr uint32_t kId = 8;
  // The vector variant when the feature word has the x86 class, else the plain one.
  static std::unique_ptr<qrtCDenoise> Create(uint32_t features);
  qrtCDenoise();

  qrtStatus Process(const qrtPicture& src, qrtPicture& dst) override;
  const qrtDenoiseKernels& Kernels() const { return k_; }

 protected:
  qrtDenoiseKernels k_{};

 private:
  uint32_t planes_ = 7;  // bit 0 luma, bit 1 U, bit 2 V
};

// The same filter with the SSE2 or AVX2 kernels of the feature word.
class qrtCDenoiseX86 final : public qrtCDenoise {
 public:
  explicit qrtCDenoiseX86(uint32_t features);
};

}  // namespace ns_vpp
