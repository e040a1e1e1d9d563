#pragma once
// Bounds checks that every filter applies to the picture records it is given before it touches a
// pixel: dimensions within the codec's limit, strides that hold a whole row, and, where a record
// gives plane sizes, planes that hold every row the filter reads or writes. All in 64 bits.

#include <cstdint>

#include "codec/base/qrt_picture.h"

namespace ns_vpp {

inline constexpr int64_t kQrtMaxPictureDimension = 16384;

inline bool qrtDimensionOk(int64_t v) { return v >= 1 && v <= kQrtMaxPictureDimension; }

// The record's crop rectangle lies inside its picture and the picture inside the limit.
inline bool qrtCropInside(const qrtPicture& p) {
  return qrtDimensionOk(p.width) && qrtDimensionOk(p.height) && p.crop_x >= 0 && p.crop_y >= 0 &&
         p.crop_width >= 1 && p.crop_height >= 1 && int64_t{p.crop_x} + p.crop_width <= p.width &&
         int64_t{p.crop_y} + p.crop_height <= p.height;
}

// Plane of size bytes (0: unknown) with the given stride, whose pictures rows are row_bytes long:
// the stride holds a row, and rows [first_row, first_row + rows) of the plane fit in size.
inline bool qrtPlaneHolds(int32_t size, int64_t stride, int64_t row_bytes, int64_t first_row,
                          int64_t rows) {
  if (stride < row_bytes || row_bytes < 0) return false;
  if (rows <= 0 || size <= 0) return true;
  return (first_row + rows - 1) * stride + row_bytes <= size;
}

}  // namespace ns_vpp
