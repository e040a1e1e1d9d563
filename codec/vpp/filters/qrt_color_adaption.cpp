/*
 * Checks that two I420 pictures agree in size and that their planes hold the visible areas, then
 * runs one luma and one chroma kernel over them. The constructor that Create picks fills the
 * kernel table k_, and SetParam stores the direction by which Process chooses from it. Process
 * finishes its checks before the first kernel call, so a refusal leaves the target as it was.
 */
#include "codec/vpp/filters/qrt_color_adaption.h"

#include <cstddef>
#include <new>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/filters/qrt_plane_check.h"

namespace ns_vpp {

namespace {

// The visible area lies inside the picture, and every plane holds the rows and columns of the
// visible area the kernels touch (the V plane with the U stride).
bool AreaInside(const qrtPicture& p) {
  if (!qrtCropInside(p)) return false;
  // The sums are made in 64 bits, so a large crop cannot wrap. With crop_x 4 and crop_width 70, a
  // luma row must reach 74 bytes and a chroma row 2 + 35 = 37.
  const int64_t x = p.crop_x, y = p.crop_y, w = p.crop_width, h = p.crop_height;
  return qrtPlaneHolds(p.size[0], p.stride[0], x + w, y, h) &&
         qrtPlaneHolds(p.size[1], p.stride[1], (x >> 1) + w / 2, y >> 1, h / 2) &&
         qrtPlaneHolds(p.size[2], p.stride[1], (x >> 1) + w / 2, y >> 1, h / 2);
}

uint8_t* LumaAt(const qrtPicture& p) {
  return p.plane[0] + static_cast<ptrdiff_t>(p.crop_y) * p.stride[0] + p.crop_x;
}

uint8_t* ChromaAt(const qrtPicture& p, int i) {
  return p.plane[i] + static_cast<ptrdiff_t>(p.crop_y >> 1) * p.stride[1] + (p.crop_x >> 1);
}

}  // namespace

// The pointer is empty when the allocation fails.
std::unique_ptr<qrtCColorAdaption> qrtCColorAdaption::Create(uint32_t features) {
  if ((features & 0xF0000) == ns_util::kQrtCpuX86)
    return std::unique_ptr<qrtCColorAdaption>(new (std::nothrow) qrtCColorAdaptionX86(features));
  return std::unique_ptr<qrtCColorAdaption>(new (std::nothrow) qrtCColorAdaption());
}

qrtCColorAdaption::qrtCColorAdaption() : qrtIVppAlgoBase(kId) { qrtInitColorAdaptKernels(&k_, 0); }

qrtCColorAdaptionX86::qrtCColorAdaptionX86(uint32_t features) {
  // The base constructor has already filled k_ with features 0; this call fills it again for the
  // given CPU word.
  qrtInitColorAdaptKernels(&k_, features);
}

qrtStatus qrtCColorAdaption::SetParam(int type, intptr_t value) {
  const int32_t* v = reinterpret_cast<const int32_t*>(value);
  if (!v) return ns_status::kColorAdaptParamNull;
  if (type != 0) return ns_status::kColorAdaptParamType;
  direction_ = *v;
  return 0;
}

qrtStatus qrtCColorAdaption::Process(const qrtPicture& src, qrtPicture& dst) {
  if (src.crop_width != dst.crop_width || src.crop_height != dst.crop_height)
    return ns_status::kColorAdaptSize;
  if (src.format != kQrtI420 || dst.format != kQrtI420) return ns_status::kColorAdaptFormat;
  for (int i = 0; i < 3; ++i)
    if (!src.plane[i] || !dst.plane[i]) return ns_status::kColorAdaptNullPlane;
  if (!AreaInside(src) || !AreaInside(dst)) return ns_status::kColorAdaptSize;
  const bool to_studio = direction_ == 0;
  const qrtColorAdaptFn luma = to_studio ? k_.luma_to_studio : k_.luma_to_full;
  const qrtColorAdaptFn chroma = to_studio ? k_.chroma_to_studio : k_.chroma_to_full;
  const int w = src.crop_width, h = src.crop_height;
  luma(LumaAt(src), src.stride[0], LumaAt(dst), dst.stride[0], w, h);
  for (int i = 1; i < 3; ++i)
    chroma(ChromaAt(src, i), src.stride[1], ChromaAt(dst, i), dst.stride[1], w / 2, h / 2);
  return 0;
}

}  // namespace ns_vpp
