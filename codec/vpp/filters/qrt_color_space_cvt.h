#pragma once
// Colour-space conversion (filter 1): converts the source crop rectangle into the target crop
// rectangle of the same size between packed and planar RGB and the YUV layouts, with the
// Rec. 601 matrix in full (default) or studio range (SetParam type 0) both ways: YUV read as,
// or RGB turned into, that range. YUV is read with the Rec. 709 matrix instead when SetParam
// type 1 asks for it (RGB is always turned into Rec. 601).

#include <cstdint>
#include <memory>

#include "codec/vpp/core/qrt_vpp_algo_base.h"
#include "codec/kernels/csc/qrt_csc_kernels.h"

namespace ns_vpp {

class qrtCColorSpaceCvt : public qrtIVppAlgoBase {
 public:
  static constexpr uint32_t kId = 1;
  // The vector variant when the feature word has the x86 class and SSE2, else the plain one.
  static std::unique_ptr<qrtCColorSpaceCvt> Create(uint32_t features);

  explicit qrtCColorSpaceCvt(uint32_t features = 0);
  ~qrtCColorSpaceCvt() override;

  qrtStatus Process(const qrtPicture& src, qrtPicture& dst) override;
  // Type 0: range selector, 0 studio, 1 full. Type 1: the matrix YUV is read with, 0 Rec. 601,
  // 1 Rec. 709.
  qrtStatus SetParam(int type, intptr_t value) override;
  // I420 planes to a packed RGB target (codes 1-12; 13 is handled by Process).
  virtual qrtStatus ConvertI420ToRgb(uint8_t* dst, int dst_stride, int width, int height,
                                     int format, const uint8_t* const planes[3],
                                     const int strides[2]);

  int Range() const { return range_; }
  // The kernels' YUV-to-RGB rule of the range and matrix.
  int Rule() const { return QrtCscRule(range_ == 0, matrix_ == 1); }

 protected:
  qrtCscKernels k_{};
  bool vector_ = false;

 private:
  struct Planes;
  qrtStatus Grow(int64_t bytes);
  qrtStatus PlainI420ToRgb(uint8_t* dst, int dst_stride, int width, int height, int format,
                           const uint8_t* const planes[3], const int strides[2]);

  int range_ = 1;
  int matrix_ = 0;
  uint8_t* work_ = nullptr;
  int64_t work_size_ = 0;
};

// The same filter with the vector kernels and the direct I420-to-RGB rows.
class qrtCColorSpaceCvtX86 final : public qrtCColorSpaceCvt {
 public:
  explicit qrtCColorSpaceCvtX86(uint32_t features);
  qrtStatus ConvertI420ToRgb(uint8_t* dst, int dst_stride, int width, int height, int format,
                             const uint8_t* const planes[3], const int strides[2]) override;
};

}  // namespace ns_vpp
