// Intra prediction of 4x4, 8x8 and 16x16 luma blocks and 8x8 chroma blocks, predicted in place.
#pragma once
#include <cstdint>

#include "codec/kernels/h264/qrt_intra_kernels.h"

namespace ns_avc {

// Availability bits of the neighbour samples of one block.
enum : uint8_t {
  kAvailTop = 1,
  kAvailLeft = 2,
  kAvailTopLeft = 16,
  kAvailTopRight = 32,
};

class qrtCIntraPred {
 public:
  static qrtCIntraPred* Create(uint32_t cpu_word);
  virtual ~qrtCIntraPred() = default;

  // Mode numbers are the internal ones: the coded DC mode is first mapped by DcMode*().
  void Predict4x4(uint8_t* dst, int stride, int mode, uint8_t avail) const;
  void Predict8x8(uint8_t* dst, int stride, int mode, uint8_t avail) const;
  void Predict16x16(uint8_t* dst, int stride, int mode) const;
  void PredictChroma(uint8_t* dst, int stride, int mode) const;

  static int DcMode4x4(uint8_t avail);
  static int DcMode16x16(uint8_t avail);
  static int DcModeChroma(uint8_t avail);

 private:
  qrtCIntraPred() = default;
  static void PredictMissing4x4(uint8_t* dst, int stride, int mode, uint8_t avail);
  static void PredictMissing8x8(uint8_t* dst, int stride, int mode, uint8_t avail);

  qrtIntraKernels k_{};
};

}  // namespace ns_avc
