#include "codec/vpp/filters/qrt_denoise.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/filters/qrt_plane_check.h"

namespace ns_vpp {

std::unique_ptr<qrtCDenoise> qrtCDenoise::Create(uint32_t features) {
  if ((features & 0xF0000) == ns_util::kQrtCpuX86)
    return std::unique_ptr<qrtCDenoise>(new (std::nothrow) qrtCDenoiseX86(features));
  return std::unique_ptr<qrtCDenoise>(new (std::nothrow) qrtCDenoise());
}

qrtCDenoise::qrtCDenoise() : qrtIVppAlgoBase(kId) { qrtInitDenoiseKernels(&k_, 0); }

qrtCDenoiseX86::qrtCDenoiseX86(uint32_t features) { qrtInitDenoiseKernels(&k_, features); }

namespace {

// One plane's share of the region, in plane coordinates; rows counted from the plane's first row.
struct PlaneJob {
  int64_t x, y, w, h;
  int64_t height;  // rows from this one on are not written
  int border;      // rows this close to the top or bottom are copied
  int min_width;   // narrower rows are copied
  // One past the last row read: the region's rows and the border rows below them, within height.
  int64_t RowsRead() const { return std::min(y + h + border, height); }
};

void FilterPlane(const PlaneJob& j, const uint8_t* sp, ptrdiff_t ss, uint8_t* dp, ptrdiff_t ds,
                 qrtDenoiseRowFn row) {
  const int64_t end = std::min(j.y + j.h, j.height);
  const size_t w = static_cast<size_t>(j.w);
  for (int64_t r = j.y; r < end; ++r) {
    const uint8_t* s = sp + r * ss + j.x;
    uint8_t* d = dp + r * ds + j.x;
    if (r < j.border || r >= j.height - j.border || j.w < j.min_width)
      std::memcpy(d, s, w);
    else
      row(s, d, ss, static_cast<int>(j.w));
  }
}

}  // namespace

qrtStatus qrtCDenoise::Process(const qrtPicture& src, qrtPicture& dst) {
  if (!dst.aux || dst.aux_size != 16) return ns_status::kDenoiseNoRegion;
  const int32_t* region = static_cast<const int32_t*>(dst.aux);
  const int64_t x = region[0], y = region[1], w = region[2], h = region[3];
  // A region left of or above the picture, or of negative size, would address bytes before the
  // planes.
  if (x + w > int64_t{dst.crop_x} + dst.crop_width ||
      y + h > int64_t{dst.crop_y} + dst.crop_height || (x & 1) || (y & 1) || x < 0 || y < 0 ||
      w < 0 || h < 0)
    return ns_status::kDenoiseRegion;
  if (w == 0 || h == 0 || dst.crop_height <= 0) return 0;
  const PlaneJob jobs[3] = {
      {x, y, w, h, dst.crop_height, 1, kQrtDenoiseLumaMinWidth},
      {x >> 1, y >> 1, w >> 1, h >> 1, dst.crop_height >> 1, 2, kQrtDenoiseChromaMinWidth},
      {x >> 1, y >> 1, w >> 1, h >> 1, dst.crop_height >> 1, 2, kQrtDenoiseChromaMinWidth},
  };
  // Both records must hold every row and column read or written: the source is read at the
  // target's coordinates, so it needs the same extent.
  if (!qrtCropInside(dst) || !qrtDimensionOk(src.width) || !qrtDimensionOk(src.height) ||
      src.width < x + w || src.height < jobs[0].RowsRead())
    return ns_status::kDenoiseRegion;
  for (int i = 0; i < 3; ++i) {
    if (!(planes_ & (1u << i))) continue;
    if (!src.plane[i] || !dst.plane[i]) return ns_status::kDenoiseNullPlane;
    const int si = i == 0 ? 0 : 1;
    const int64_t rows = jobs[i].RowsRead();
    const int64_t src_row = i == 0 ? src.width : (int64_t{src.width} + 1) / 2;
    const int64_t dst_row = i == 0 ? dst.width : (int64_t{dst.width} + 1) / 2;
    if (rows > 0 && (!qrtPlaneHolds(src.size[i], src.stride[si], src_row, 0, rows) ||
                     !qrtPlaneHolds(dst.size[i], dst.stride[si], dst_row, 0, rows)))
      return ns_status::kDenoiseRegion;
  }
  for (int i = 0; i < 3; ++i) {
    if (!(planes_ & (1u << i))) continue;
    const int si = i == 0 ? 0 : 1;
    FilterPlane(jobs[i], src.plane[i], src.stride[si], dst.plane[i], dst.stride[si],
                i == 0 ? k_.luma_row : k_.chroma_row);
  }
  return 0;
}

}  // namespace ns_vpp
