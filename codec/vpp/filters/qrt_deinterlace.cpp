/*
 * Softens combing by mixing each inner row of a plane with the rows above and below it. Create
 * picks the class by processor family, and the constructor fills the kernel table that Process
 * later calls. Process makes all its checks before the first write, so a refused call leaves the
 * target as it was.
 */
#include "codec/vpp/filters/qrt_deinterlace.h"

#include <cstring>
#include <new>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/filters/qrt_plane_check.h"

namespace ns_vpp {

std::unique_ptr<qrtCDeinterlace> qrtCDeinterlace::Create(uint32_t features) {
  if ((features & 0xF0000) == ns_util::kQrtCpuX86)
    return std::unique_ptr<qrtCDeinterlace>(new (std::nothrow) qrtCDeinterlaceX86(features));
  return std::unique_ptr<qrtCDeinterlace>(new (std::nothrow) qrtCDeinterlace());
}

qrtCDeinterlace::qrtCDeinterlace() : qrtIVppAlgoBase(kId) { qrtInitDeinterlaceKernels(&k_, 0); }

// The base constructor has already filled k_ with the plain kernels; this second call replaces
// them according to features.
qrtCDeinterlaceX86::qrtCDeinterlaceX86(uint32_t features) {
  qrtInitDeinterlaceKernels(&k_, features);
}

namespace {

// The visible area lies inside the picture, and every plane (from its first row and column) holds
// the visible rows with a stride that holds a visible row.
bool DeinterlaceAreaInside(const qrtPicture& p) {
  // 64-bit values keep the crop sums below from overflowing.
  const int64_t vw = p.crop_width, vh = p.crop_height;
  if (p.crop_x < 0 || p.crop_y < 0 || vw < 1 || vh < 1 || p.width < p.crop_x + vw ||
      p.height < p.crop_y + vh || !qrtDimensionOk(p.width) || !qrtDimensionOk(p.height))
    return false;
  for (int i = 0; i < 3; ++i) {
    const int sh = i == 0 ? 0 : 1;
    if (!qrtPlaneHolds(p.size[i], p.stride[i], vw >> sh, 0, vh >> sh)) return false;
  }
  return true;
}

}  // namespace

qrtStatus qrtCDeinterlace::Process(const qrtPicture& src, qrtPicture& dst) {
  // An empty target counts as success and is tested first, so even null planes pass here.
  if (dst.crop_width == 0 || dst.crop_height == 0) return 0;
  if (!src.plane[0] || !src.plane[1] || !src.plane[2]) return ns_status::kDeinterlaceNullSource;
  if (!dst.plane[0] || !dst.plane[1] || !dst.plane[2]) return ns_status::kDeinterlaceNullTarget;
  // The OR has its low bit set if either size is odd. Even sizes make the chroma halving below
  // exact.
  if ((src.crop_width | src.crop_height) & 1) return ns_status::kDeinterlaceOddSize;
  // Equal sizes let the loop below use the source's w and h for both pictures.
  if (dst.crop_width != src.crop_width || dst.crop_height != src.crop_height)
    return ns_status::kDeinterlaceSizeDiffers;
  if (!DeinterlaceAreaInside(src)) return ns_status::kDeinterlaceSourceArea;
  if (!DeinterlaceAreaInside(dst)) return ns_status::kDeinterlaceTargetArea;
  if ((src.format & ~kQrtFormatBottomUp) != kQrtI420 ||
      (dst.format & ~kQrtFormatBottomUp) != kQrtI420)
    return ns_status::kDeinterlaceFormat;
  for (int i = 0; i < 3; ++i) {
    const int sh = i == 0 ? 0 : 1;
    const int w = src.crop_width >> sh, h = src.crop_height >> sh;
    const uint8_t* s = src.plane[i];
    uint8_t* d = dst.plane[i];
    const ptrdiff_t ss = src.stride[i], ds = dst.stride[i];
    // A plane of one row (visible height 2) is only copied.
    std::memcpy(d, s, static_cast<size_t>(w));
    // The kernel gets the row above and reaches the other two by the stride. Neighbours come from
    // the source, not from rows already blended, so the planes must not overlap. Samples 10, 21,
    // 13 give (10 + 13 + 1) >> 1 = 12, then (12 + 21 + 1) >> 1 = 17.
    for (int r = 1; r + 1 < h; ++r) k_.row(s + (r - 1) * ss, d + r * ds, ss, w);
    if (h > 1) std::memcpy(d + (h - 1) * ds, s + (h - 1) * ss, static_cast<size_t>(w));
  }
  return 0;
}

}  // namespace ns_vpp
