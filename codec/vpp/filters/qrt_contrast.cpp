/*
 * Stretches the contrast of an I420 picture's luma or sharpens it, and copies the chroma
 * unchanged. Both filters first have the two picture records checked by one shared function and
 * turn its verdict into their own status codes, so no sample is touched when a record is refused.
 * The contrast filter counts a histogram, derives two cut levels from it and hands them to a
 * kernel. The sharpening filter uses the target's luma plane as its buffer for the blurred picture
 * before combining it with the source.
 */
#include "codec/vpp/filters/qrt_contrast.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/filters/qrt_plane_check.h"

namespace ns_vpp {

namespace {

enum class Fit { kOk, kNullPlane, kSize };

// Both records hold the source's visible w x h luma and (w / 2) x (h / 2) chroma from their
// planes' origins; the V planes use the U strides.
Fit Fits(const qrtPicture& src, const qrtPicture& dst) {
  for (int i = 0; i < 3; ++i)
    if (!src.plane[i] || !dst.plane[i]) return Fit::kNullPlane;
  const int64_t w = src.crop_width, h = src.crop_height;
  if (!qrtCropInside(src) || !qrtDimensionOk(dst.width) || !qrtDimensionOk(dst.height) ||
      dst.width < w || dst.height < h)
    return Fit::kSize;
  for (const qrtPicture* p : {&src, &dst})
    if (!qrtPlaneHolds(p->size[0], p->stride[0], w, 0, h) ||
        !qrtPlaneHolds(p->size[1], p->stride[1], w / 2, 0, h / 2) ||
        !qrtPlaneHolds(p->size[2], p->stride[1], w / 2, 0, h / 2))
      return Fit::kSize;
  return Fit::kOk;
}

// The early return matters because a negative w would become a huge size_t. A width of 0 does
// occur: the chroma of a picture one sample wide.
void CopyRows(uint8_t* dst, ptrdiff_t ds, const uint8_t* src, ptrdiff_t ss, int w, int h) {
  if (w <= 0) return;
  for (int r = 0; r < h; ++r) std::memmove(dst + r * ds, src + r * ss, static_cast<size_t>(w));
}

void CopyChroma(const qrtPicture& src, const qrtPicture& dst) {
  const int w = src.crop_width / 2, h = src.crop_height / 2;
  for (int i = 1; i < 3; ++i)
    CopyRows(dst.plane[i], dst.stride[1], src.plane[i], src.stride[1], w, h);
}

}  // namespace

std::unique_ptr<qrtCContrastEnhance> qrtCContrastEnhance::Create(uint32_t features) {
  // When memory runs out the result is a null pointer, not an exception, so callers have to test
  // it.
  return std::unique_ptr<qrtCContrastEnhance>(new (std::nothrow) qrtCContrastEnhance(features));
}

qrtCContrastEnhance::qrtCContrastEnhance(uint32_t features) : qrtIVppAlgoBase(kId) {
  qrtInitContrastKernels(&k_, features);
}

qrtStatus qrtCContrastEnhance::Process(const qrtPicture& src, qrtPicture& dst) {
  const int w = src.crop_width, h = src.crop_height;
  // Oddness is tested before the records, so an odd crop gets this code even when a plane is
  // missing.
  if ((w & 1) || (h & 1)) return ns_status::kContrastOddSize;
  switch (Fits(src, dst)) {
    case Fit::kNullPlane:
      return ns_status::kContrastNullPlane;
    case Fit::kSize:
      return ns_status::kContrastOddSize;
    case Fit::kOk:
      break;
  }
  const uint8_t* s = src.plane[0];
  const ptrdiff_t ss = src.stride[0], ds = dst.stride[0];
  // Four partial tables, so that runs of equal samples do not update one counter back to back.
  alignas(32) uint32_t parts[4 * 256] = {};
  alignas(32) uint32_t hist[256];
  for (int r = 0; r < h; ++r) {
    const uint8_t* row = s + r * ss;
    int x = 0;
    for (; x + 4 <= w; x += 4) {
      ++parts[row[x]];
      ++parts[256 + row[x + 1]];
      ++parts[512 + row[x + 2]];
      ++parts[768 + row[x + 3]];
    }
    for (; x < w; ++x) ++parts[row[x]];
  }
  k_.merge(hist, parts);
  // The product is taken before the shift: 64 x 32 samples give 2048 >> 10 = 2. Below 1024 samples
  // the cut is 0, both searches stop at once, and the levels are 0 and 255.
  const uint32_t cut = static_cast<uint32_t>(w) * static_cast<uint32_t>(h) >> 10;
  int low = 0, high = 255;
  for (uint32_t n = 0; low < 255; ++low)
    if ((n += hist[low]) >= cut) break;
  for (uint32_t n = 0; high > 0; --high)
    if ((n += hist[high]) >= cut) break;
  // Equal levels mean a practically flat picture, which is copied. Otherwise the limits keep the
  // stretch from getting too strong: levels 100 and 120 become 25 and 235, while 20 and 240 stay.
  if (low < high)
    k_.stretch(dst.plane[0], ds, s, ss, w, h, low < 25 ? low : 25, high > 235 ? high : 235);
  else
    CopyRows(dst.plane[0], ds, s, ss, w, h);
  CopyChroma(src, dst);
  return 0;
}

std::unique_ptr<qrtCSharpen> qrtCSharpen::Create(uint32_t features) {
  return std::unique_ptr<qrtCSharpen>(new (std::nothrow) qrtCSharpen(features));
}

qrtCSharpen::qrtCSharpen(uint32_t features) : qrtIVppAlgoBase(kId) {
  qrtInitSharpenKernels(&k_, features);
}

qrtStatus qrtCSharpen::Process(const qrtPicture& src, qrtPicture& dst) {
  switch (Fits(src, dst)) {
    case Fit::kNullPlane:
      return ns_status::kSharpenNullPlane;
    case Fit::kSize:
      return ns_status::kSharpenSize;
    case Fit::kOk:
      break;
  }
  const int w = src.crop_width, h = src.crop_height;
  const uint8_t* s = src.plane[0];
  uint8_t* d = dst.plane[0];
  const ptrdiff_t ss = src.stride[0], ds = dst.stride[0];
  // The first and last rows have no neighbour on one side, so their "blur" is the source itself
  // and combining leaves them unchanged. With a height of 1 both copies write the same row.
  CopyRows(d, ds, s, ss, w, 1);
  CopyRows(d + (h - 1) * ds, ds, s + (h - 1) * ss, ss, w, 1);
  if (h > 2) k_.blur(d + ds, ds, s + ss, ss, w, h - 2);
  // The target holds the blurred luma at this point and is overwritten with the result. The blur
  // must come first, and the source luma must still be intact, so the two pictures may not share a
  // luma plane.
  k_.combine(d, ds, s, ss, w, h);
  CopyChroma(src, dst);
  return 0;
}

}  // namespace ns_vpp
