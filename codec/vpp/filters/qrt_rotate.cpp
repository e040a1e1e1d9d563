/*
 * Turns the three planes of a picture with kernels picked once, at construction, from the CPU
 * feature word. SetParam stores the mode and Process reads it on each call, so a mode must be set
 * before the first picture. Process finishes its checks before the first kernel runs, so a refused
 * picture leaves the target untouched.
 */
#include "codec/vpp/filters/qrt_rotate.h"

#include <cstdint>
#include <new>

#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/filters/qrt_plane_check.h"

namespace ns_vpp {

std::unique_ptr<qrtCRotate> qrtCRotate::Create(uint32_t features) {
  return std::unique_ptr<qrtCRotate>(new (std::nothrow) qrtCRotate(features));
}

qrtCRotate::qrtCRotate(uint32_t features) : qrtIVppAlgoBase(kId) {
  qrtInitRotateKernels(&k_, features);
}

qrtStatus qrtCRotate::SetParam(int type, intptr_t value) {
  const int32_t* v = reinterpret_cast<const int32_t*>(value);
  if (!v) return ns_status::kRotateParamNull;
  if (type != 0) return ns_status::kRotateParamType;
  // The value is copied, so the caller's variable may go away afterwards; its range is checked
  // only in Process.
  mode_ = *v;
  return 0;
}

qrtStatus qrtCRotate::Process(const qrtPicture& src, qrtPicture& dst) {
  const int64_t w = src.width, h = src.height;
  const auto aligned = [](const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; };
  // Zero and negative multiples of 16 pass this mask (-16 & 15 is 0) and are left to the dimension
  // check below.
  if ((w & 15) || (h & 15) || (src.stride[0] & 15) || !aligned(src.plane[0]) ||
      (dst.stride[0] & 15) || !aligned(dst.plane[0]))
    return ns_status::kRotateSize;
  // Only the three quarter-turn modes have kernels; any other stored value does no work.
  if (mode_ < 1 || mode_ > 3) return ns_status::kRotateNoMode;
  const uint32_t code = src.format & ~kQrtFormatBottomUp;
  const bool full = code == kQrtI444 || code == kQrtPlanarRgb;
  const int sh = full ? 0 : 1;
  const bool turn = mode_ != 2;
  // Every plane present, each source plane holding its samples and each target plane the turned
  // ones (for sizes the records give): the kernels touch nothing else.
  if (!qrtDimensionOk(w) || !qrtDimensionOk(h)) return ns_status::kRotateSize;
  for (int i = 0; i < 3; ++i) {
    const int64_t pw = i == 0 ? w : w >> sh, ph = i == 0 ? h : h >> sh;
    const int s = i == 0 ? 0 : 1;
    if (!src.plane[i] || !dst.plane[i] || !qrtPlaneHolds(src.size[i], src.stride[s], pw, 0, ph) ||
        !qrtPlaneHolds(dst.size[i], dst.stride[s], turn ? ph : pw, 0, turn ? pw : ph))
      return ns_status::kRotateSize;
  }
  const int m = mode_ - 1;
  const int iw = static_cast<int>(w), ih = static_cast<int>(h);
  k_.plane[m](src.plane[0], dst.plane[0], iw, ih, src.stride[0], dst.stride[0]);
  // Halved chroma is only a multiple of 8 (16 x 16 luma has 8 x 8 chroma), so it takes its own
  // kernels; full-size chroma shares the luma ones.
  const qrtRotateFn chroma = full ? k_.plane[m] : k_.chroma[m];
  for (int i = 1; i < 3; ++i)
    chroma(src.plane[i], dst.plane[i], iw >> sh, ih >> sh, src.stride[1], dst.stride[1]);
  return 0;
}

}  // namespace ns_vpp
