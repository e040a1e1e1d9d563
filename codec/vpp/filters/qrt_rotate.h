#pragma once
// Rotation (filter 2): turns a planar picture (I420 or 4:4:4) by a quarter turn clockwise
// (mode 1), a half turn (mode 2) or a quarter turn counter-clockwise (mode 3), plane by plane,
// from the source's whole picture into the target's planes. The mode is set through SetParam
// (type 0) and persists; the target's geometry is the caller's (width and height exchanged for
// quarter turns) and is neither read nor written, only its planes and strides.

#include <cstdint>
#include <memory>

#include "codec/kernels/rotate/qrt_rotate_kernels.h"
#include "codec/vpp/core/qrt_vpp_algo_base.h"

namespace ns_vpp {

class qrtCRotate final : public qrtIVppAlgoBase {
 public:
  static constexpr uint32_t kId = 2;
  static std::unique_ptr<qrtCRotate> Create(uint32_t features);
  explicit qrtCRotate(uint32_t features);

  qrtStatus Process(const qrtPicture& src, qrtPicture& dst) override;
  qrtStatus SetParam(int type, intptr_t value) override;

 private:
  qrtRotateKernels k_{};
  int32_t mode_ = 0;
};

}  // namespace ns_vpp
