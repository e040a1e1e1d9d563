#pragma once
// Blending (filter 64): lays an I420 overlay with its own alpha plane (format 2816: alpha plane,
// then the Y plane, in plane 0) over a rectangle of an I420 target. The overlay is first scaled
// to the rectangle (bilinear when it shrinks both ways, else the resampler; alpha by nearest
// neighbour), then every target sample in the rectangle becomes the alpha-weighted mix.

#include <cstdint>
#include <memory>

#include "codec/kernels/blend/qrt_blend_kernels.h"
#include "codec/vpp/core/qrt_vpp_algo_base.h"
#include "codec/vpp/filters/qrt_bilinear.h"
#include "codec/vpp/filters/qrt_upsample.h"

namespace ns_vpp {

// The block the source record's aux pointer carries: where the overlay goes in the target.
struct qrtBlendPlacement {
  int32_t reserved[2] = {0, 0};
  int32_t x = 0, y = 0, width = 0, height = 0;
};

class qrtCBlending final : public qrtIVppAlgoBase {
 public:
  static constexpr uint32_t kId = 64;
  // Null when memory runs out or a member filter cannot be made.
  static std::unique_ptr<qrtCBlending> Create(uint32_t features);
  ~qrtCBlending() override;
  qrtCBlending(const qrtCBlending&) = delete;
  qrtCBlending& operator=(const qrtCBlending&) = delete;

  qrtStatus Process(const qrtPicture& src, qrtPicture& dst) override;

 private:
  explicit qrtCBlending(uint32_t features);
  qrtStatus PrepareWork(int w, int h);

  qrtBlendKernels k_{};
  std::unique_ptr<qrtCBilinear> bilinear_;
  std::unique_ptr<qrtCUpsample> upsample_;
  qrtPicture work_{};
  uint8_t* work_buffer_ = nullptr;
};

}  // namespace ns_vpp
