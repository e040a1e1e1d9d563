#pragma once
// Post-deblocking (filter 128): smooths block edges out of a decoded I420 picture, from a source
// into a target of the same size. All three planes get a thresholded 5-tap smoothing; the
// target's luma then gets a variance-adaptive mean along its rows and then its columns. One
// strength, 0..51 (SetParam type 0), picks both thresholds. Planes are used from their first row
// and column; the target's region is not read. Pictures whose width or luma strides do not suit
// the vector kernels (source width not a multiple of 32, target width not a multiple of 16, a
// luma stride not a multiple of 32) are copied unchanged instead.

#include <cstdint>
#include <memory>

#include "codec/kernels/post_deblock/qrt_post_deblock_kernels.h"
#include "codec/vpp/core/qrt_vpp_algo_base.h"

namespace ns_vpp {

class qrtCPostDeblock final : public qrtIVppAlgoBase {
 public:
  static constexpr uint32_t kId = 128;
  static constexpr int kStrengths = 52;
  static const uint8_t kDifferenceThreshold[kStrengths];
  static const uint16_t kVarianceThreshold[kStrengths];

  static std::unique_ptr<qrtCPostDeblock> Create(uint32_t features);
  explicit qrtCPostDeblock(uint32_t features);

  qrtStatus Process(const qrtPicture& src, qrtPicture& dst) override;
  // Type 0: value points to the 32-bit strength.
  qrtStatus SetParam(int type, intptr_t value) override;
  int32_t Strength() const { return strength_; }

 private:
  qrtPostDeblockKernels k_{};
  int32_t strength_ = 0;
};

}  // namespace ns_vpp
