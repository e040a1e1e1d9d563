#pragma once
// Colour adaption (filter 4096): converts the sample range of an I420 picture between full range
// and the BT.601 studio range (luma 16..235, chroma 16..240), from the source's visible area into
// the target's visible area of the same size. SetParam type 0 sets the direction (0: full to
// studio, anything else: studio to full), which persists. Process writes no member, so calls on
// different pictures may run at the same time.

#include <cstdint>
#include <memory>

#include "codec/kernels/color_adapt/qrt_color_adapt_kernels.h"
#include "codec/vpp/core/qrt_vpp_algo_base.h"

namespace ns_vpp {

class qrtCColorAdaption : public qrtIVppAlgoBase {
 public:
  static constexpr uint32_t kId = 4096;
  // The x86 variant when the CPU word says x86, else the plain one.
  static std::unique_ptr<qrtCColorAdaption> Create(uint32_t features);
  qrtCColorAdaption();

  qrtStatus Process(const qrtPicture& src, qrtPicture& dst) override;
  qrtStatus SetParam(int type, intptr_t value) override;

 protected:
  qrtColorAdaptKernels k_{};

 private:
  int32_t direction_ = 0;
};

// Chooses the vector kernels the CPU word allows.
class qrtCColorAdaptionX86 final : public qrtCColorAdaption {
 public:
  explicit qrtCColorAdaptionX86(uint32_t features);
};

}  // namespace ns_vpp
