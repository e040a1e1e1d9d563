#pragma once
// The slice loop of screen content: the camera slice loop whose macroblock coder also reads the
// picture analysis's per-macroblock region classes (1 static, 2 scrolled) and scroll vectors.

#include <cstdint>
#include <memory>

#include "codec/avc/encoder/qrt_enc_slice_data.h"

namespace ns_avc {

class qrtCScEncSliceData final : public qrtCEncSliceData {
 public:
  // Null coder or no memory: null.
  static std::unique_ptr<qrtCEncSliceData> Create(std::unique_ptr<qrtIEncMbCoder> coder);

  // Per picture; the maps stay the caller's and must outlive the picture's slices.
  void SetScreenMaps(const uint8_t* region_class, const int16_t* scroll_mv) override;
  const uint8_t* RegionClass() const { return region_class_; }
  const int16_t* ScrollVectors() const { return scroll_mv_; }

 private:
  explicit qrtCScEncSliceData(std::unique_ptr<qrtIEncMbCoder> coder)
      : qrtCEncSliceData(std::move(coder)) {}

  const uint8_t* region_class_ = nullptr;
  const int16_t* scroll_mv_ = nullptr;
};

}  // namespace ns_avc
