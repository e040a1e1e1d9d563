#include "codec/vpp/filters/qrt_post_deblock.h"

#include <cstring>
#include <new>

#include "codec/base/qrt_status_codes.h"
#include "codec/base/qrt_yuv_pic_base.h"
#include "codec/vpp/filters/qrt_plane_check.h"

namespace ns_vpp {

const uint8_t qrtCPostDeblock::kDifferenceThreshold[kStrengths] = {
    0, 0, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 5,
    5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 8, 8};

const uint16_t qrtCPostDeblock::kVarianceThreshold[kStrengths] = {
    52,  52,  52,  52,  52,  52,  52,  52,  52,  52,   52,   52,   52,   52,   52,   52,   52,   62,
    76,  93,  111, 130, 151, 174, 198, 224, 252, 281,  311,  343,  377,  412,  449,  488,  528,  569,
    613, 657, 704, 752, 801, 852, 905, 959, 1015, 1072, 1131, 1192, 1254, 1318, 1383, 1450};

std::unique_ptr<qrtCPostDeblock> qrtCPostDeblock::Create(uint32_t features) {
  return std::unique_ptr<qrtCPostDeblock>(new (std::nothrow) qrtCPostDeblock(features));
}

qrtCPostDeblock::qrtCPostDeblock(uint32_t features) : qrtIVppAlgoBase(kId) {
  qrtInitPostDeblockKernels(&k_, features);
}

qrtStatus qrtCPostDeblock::SetParam(int type, intptr_t value) {
  if (!value) return ns_status::kPostDeblockParamNull;
  if (type != 0) return ns_status::kPostDeblockParamType;
  const int32_t s = *reinterpret_cast<const int32_t*>(value);
  // The strength indexes the threshold tables.
  if (s < 0 || s >= kStrengths) return ns_status::kPostDeblockParamRange;
  strength_ = s;
  return 0;
}

namespace {

// The three planes of `p` hold w x h luma and w/2 x h/2 chroma samples from their first row, the
// V plane also at the U stride when `v_at_u_stride` (the picture copy walks both with it).
bool Holds(const qrtPicture& p, int64_t w, int64_t h, bool v_at_u_stride) {
  return qrtPlaneHolds(p.size[0], p.stride[0], w, 0, h) &&
         qrtPlaneHolds(p.size[1], p.stride[1], w / 2, 0, h / 2) &&
         qrtPlaneHolds(p.size[2], p.stride[2], w / 2, 0, h / 2) &&
         (!v_at_u_stride || qrtPlaneHolds(p.size[2], p.stride[1], w / 2, 0, h / 2));
}

void CopyRows(const uint8_t* s, ptrdiff_t ss, uint8_t* d, ptrdiff_t ds, int first, int count,
              int w) {
  for (int r = first; r < first + count; ++r)
    std::memcpy(d + r * ds, s + r * ss, static_cast<size_t>(w));
}

}  // namespace

qrtStatus qrtCPostDeblock::Process(const qrtPicture& src, qrtPicture& dst) {
  if (dst.crop_x != 0 || dst.crop_width != dst.width || dst.crop_height < 33)
    return ns_status::kPostDeblockSize;
  for (int i = 0; i < 3; ++i)
    if (!src.plane[i] || !dst.plane[i]) return ns_status::kPostDeblockNullPlane;
  const int w = src.crop_width, h = src.crop_height, tw = dst.crop_width, th = dst.crop_height;
  if (!qrtDimensionOk(w) || !qrtDimensionOk(h) || !qrtDimensionOk(tw) || !qrtDimensionOk(th))
    return ns_status::kPostDeblockSize;
  if (w % 32 || tw % 16 || src.stride[0] % 32 || dst.stride[0] % 32) {
    // The copy covers the source's visible area in both records (it refuses other formats and
    // smaller targets itself).
    const bool i420 = (src.format & kQrtFormatCodeMask) == kQrtI420 &&
                      (dst.format & kQrtFormatCodeMask) == kQrtI420;
    if (i420 && tw >= w && th >= h && (!Holds(src, w, h, true) || !Holds(dst, w, h, true)))
      return ns_status::kPostDeblockSize;
    return ns_util::qrtCopyPicture(src, &dst);
  }
  // Every stage reads and writes the same rectangle of both pictures.
  if (w != tw || h != th || !Holds(src, w, h, false) || !Holds(dst, w, h, false))
    return ns_status::kPostDeblockSize;
  const int d = kDifferenceThreshold[strength_], v = kVarianceThreshold[strength_];
  for (int p = 0; p < 3; ++p) {
    const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
    const ptrdiff_t ss = src.stride[p], ds = dst.stride[p];
    k_.smooth(src.plane[p] + 2 * ss, dst.plane[p] + 2 * ds, ss, ds, ph - 4, pw, d);
    CopyRows(src.plane[p], ss, dst.plane[p], ds, 0, 2, pw);
    CopyRows(src.plane[p], ss, dst.plane[p], ds, ph - 2, 2, pw);
    if (p == 0) {
      k_.flat_h(dst.plane[0], ds, h, w, v);
      k_.flat_v(dst.plane[0], ds, h, w, v);
    }
  }
  return 0;
}

}  // namespace ns_vpp
