#pragma once
// Bilinear downscaling (filter 4): shrinks the source's visible area into the target's visible
// area of the same format (I420, planar 4:4:4, packed 4-byte). I420 pictures at the ratios 2, 3,
// 4, 5, 8, 4/3 and 3/2 take block kernels with fixed weights. Writes only the target region that
// the processing object puts in the target's aux fields, keeping no state, so row bands may run
// on several threads at once.

#include <cstdint>
#include <memory>

#include "codec/kernels/scale/qrt_bilinear_kernels.h"
#include "codec/vpp/core/qrt_vpp_algo_base.h"

namespace ns_vpp {

class qrtCBilinear final : public qrtIVppAlgoBase {
 public:
  static constexpr uint32_t kId = 4;
  static std::unique_ptr<qrtCBilinear> Create(uint32_t features);
  explicit qrtCBilinear(uint32_t features);

  qrtStatus Process(const qrtPicture& src, qrtPicture& dst) override;

 private:
  struct Layout;
  // The fixed-ratio path: 0 when it wrote the region, a failing status when it does not apply.
  qrtStatus ProcessRatio(const Layout& s, const Layout& d, const int region[4]) const;

  qrtBilinearKernels k_{};
};

}  // namespace ns_vpp
