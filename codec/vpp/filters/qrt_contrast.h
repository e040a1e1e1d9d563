#pragma once
// The two luma filters of I420 pictures, each from a source into a target of the source's visible
// size, both read and written from the planes' first row and column (the crop offsets and the
// target's region are not used), the chroma planes copied unchanged:
// - contrast enhancement (filter 256): the luma stretched between the levels that cut off 1/1024
//   of the samples at either end, the stretch always reaching at least 25..235 to 0..255;
// - sharpening (filter 512): unsharp masking against the 3 x 3 binomial blur, samples within 3 of
//   their blur kept as they are.
// Neither keeps state while it works: calls on different pictures may run at the same time.

#include <cstdint>
#include <memory>

#include "codec/kernels/sharpen/qrt_sharpen_kernels.h"
#include "codec/vpp/core/qrt_vpp_algo_base.h"

namespace ns_vpp {

class qrtCContrastEnhance final : public qrtIVppAlgoBase {
 public:
  static constexpr uint32_t kId = 256;
  static std::unique_ptr<qrtCContrastEnhance> Create(uint32_t features);
  explicit qrtCContrastEnhance(uint32_t features);

  qrtStatus Process(const qrtPicture& src, qrtPicture& dst) override;

 private:
  qrtContrastKernels k_{};
};

class qrtCSharpen final : public qrtIVppAlgoBase {
 public:
  static constexpr uint32_t kId = 512;
  static std::unique_ptr<qrtCSharpen> Create(uint32_t features);
  explicit qrtCSharpen(uint32_t features);

  qrtStatus Process(const qrtPicture& src, qrtPicture& dst) override;

 private:
  qrtSharpenKernels k_{};
};

}  // namespace ns_vpp
