#pragma once
// The change-region record a layer configuration points at (pChangeRegions): the rectangles of
// the picture that changed, in coded-picture coordinates, each with a pair of 16-bit values that
// ride along with it through the geometric steps.

#include <cstdint>

#include "codec/avc/encoder/qrt_enc_params.h"

namespace ns_avc {

struct qrtEncChangeRegions {
  const qrtEncRect* rects = nullptr;
  const uint16_t (*values)[2] = nullptr;  // one pair per rectangle
  int32_t count = 0;
};

}  // namespace ns_avc
