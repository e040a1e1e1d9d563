#pragma once
// Deinterlacing (filter 1024): removes combing from an I420 picture by blending every row with
// its two neighbours (1-2-1 with two roundings up), from the source's visible size into a target
// of the same visible size. Planes are taken from their first row and column; the first and last
// row of each plane are copied. Keeps no state.

#include <cstdint>
#include <memory>

#include "codec/kernels/deinterlace/qrt_deinterlace_kernels.h"
#include "codec/vpp/core/qrt_vpp_algo_base.h"

namespace ns_vpp {

class qrtCDeinterlace : public qrtIVppAlgoBase {
 public:
  static constexpr uint32_t kId = 1024;
  // The x86 variant when the CPU word says x86, else the plain one.
  static std::unique_ptr<qrtCDeinterlace> Create(uint32_t features);
  qrtCDeinterlace();

  qrtStatus Process(const qrtPicture& src, qrtPicture& dst) override;

 protected:
  qrtDeinterlaceKernels k_{};
};

// Chooses the vector row kernel the CPU word allows.
class qrtCDeinterlaceX86 final : public qrtCDeinterlace {
 public:
  explicit qrtCDeinterlaceX86(uint32_t features);
};

}  // namespace ns_vpp
