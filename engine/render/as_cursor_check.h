#pragma once
// Whether an AS pointer shape can be read whole: known bits per pixel, positive sizes no larger
// than max_side, rows long enough for the width and planes that hold stride x height bytes.

#include <cstdint>

#include "engine/core/engine_interfaces.h"

namespace Morvia {

inline bool ASCursorReadable(const ASCursorRecord& c, int32_t max_side) {
  if (c.bits_per_pixel != 32 && c.bits_per_pixel != 1) return false;
  if (c.width <= 0 || c.height <= 0 || c.width > max_side || c.height > max_side) return false;
  const int64_t row = c.bits_per_pixel == 32 ? int64_t(c.width) * 4 : (int64_t(c.width) + 7) / 8;
  if (c.stride < row) return false;
  const int64_t need = int64_t(c.stride) * (c.height - 1) + row;
  if (!c.plane1 || c.plane1_length < need) return false;
  if (c.bits_per_pixel == 1 && (!c.plane0 || c.plane0_length < need)) return false;
  return true;
}

}  // namespace Morvia
