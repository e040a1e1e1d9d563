/*
 * Lays an alpha-weighted overlay over a rectangle of the target picture. Process checks the
 * placement and both records, lets PrepareWork size a work buffer, then points an Overlay either
 * at the source planes or at scaled copies in that buffer, and Blend mixes it into the target. The
 * buffer and its description in work_ stay with the object between calls, so one object cannot
 * serve two calls at the same time.
 */
#include "codec/vpp/filters/qrt_blending.h"
#include "codec/base/qrt_status_codes.h"

#include <cstddef>
#include <new>

#include "codec/vpp/filters/qrt_plane_check.h"
#include "codec/base/qrt_aligned_alloc.h"

namespace ns_vpp {

namespace {

// Planes of an I420 picture with its alpha plane, at the first pixel to blend.
struct Overlay {
  const uint8_t* a;
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  // Alpha and luma rows both step by ys and both chroma planes by cs, so alpha must be stored with
  // the luma stride.
  ptrdiff_t ys, cs;
};

void Blend(const qrtBlendKernels& k, const Overlay& o, uint8_t* ty, uint8_t* tu, uint8_t* tv,
           ptrdiff_t tys, ptrdiff_t tcs, int w, int h) {
  for (int j = 0; j < h; ++j) k.row(ty + j * tys, o.y + j * o.ys, o.a + j * o.ys, w, 16, 1);
  for (int j = 0; j < h / 2; ++j) {
    // Chroma row j takes its alpha from luma row 2j, so row 3 reads alpha row 6. The kernel gets
    // no alpha stride, so odd alpha rows have no effect on chroma.
    const uint8_t* a = o.a + 2 * j * o.ys;
    k.row(tu + j * tcs, o.u + j * o.cs, a, w / 2, 128, 2);
    k.row(tv + j * tcs, o.v + j * o.cs, a, w / 2, 128, 2);
  }
}

// An I420 record whose plane 0 holds extra_rows more rows than its height (the alpha plane):
// crop inside, strides holding a row, planes holding every row.
bool PlanesHold(const qrtPicture& p, int64_t luma_rows) {
  if (!qrtCropInside(p) || !p.plane[0] || !p.plane[1] || !p.plane[2]) return false;
  // Chroma rounds up, so a width of 5 needs 3 samples; the 64-bit sum cannot overflow at the
  // largest width.
  const int64_t cw = (int64_t{p.width} + 1) / 2, ch = (int64_t{p.height} + 1) / 2;
  return qrtPlaneHolds(p.size[0], p.stride[0], p.width, 0, luma_rows) &&
         qrtPlaneHolds(p.size[1], p.stride[1], cw, 0, ch) &&
         qrtPlaneHolds(p.size[2], p.stride[1], cw, 0, ch);
}

}  // namespace

std::unique_ptr<qrtCBlending> qrtCBlending::Create(uint32_t features) {
  std::unique_ptr<qrtCBlending> b(new (std::nothrow) qrtCBlending(features));
  // A missing member filter fails the construction (0xffd9ffee bilinear, 0xffd6ffee resampler).
  if (!b || !b->bilinear_ || !b->upsample_) return nullptr;
  return b;
}

qrtCBlending::qrtCBlending(uint32_t features)
    : qrtIVppAlgoBase(kId),
      bilinear_(qrtCBilinear::Create(features)),
      upsample_(qrtCUpsample::Create(features)) {
  qrtInitBlendKernels(&k_, features);
}

// work_buffer_ is the owner; the planes in work_ only point into it.
qrtCBlending::~qrtCBlending() { ns_util::qrtAlignedFree(work_buffer_); }

qrtStatus qrtCBlending::PrepareWork(int w, int h) {
  const int64_t w16 = (int64_t{w} + 15) & ~int64_t{15};
  // A 50 x 20 rectangle gives w16 = 64 and d = 1280. The buffer is then 3200 bytes: two luma-sized
  // halves for alpha and luma, U at 2560 and V at 2880, each 32 x 10 = 320 bytes.
  const int64_t d = w16 * h;
  // size[0] records the capacity from the last allocation, not the current rectangle, so a smaller
  // one reuses the planes and only the strides and sizes below change.
  if (!work_buffer_ || d > work_.size[0]) {
    ns_util::qrtAlignedFree(work_buffer_);
    work_buffer_ =
        static_cast<uint8_t*>(ns_util::qrtAlignedMallocZero(static_cast<size_t>(d * 5 / 2)));
    // Cleared before the null test, so a failed allocation leaves no plane pointing at freed
    // memory and the next call tries again.
    work_ = qrtPicture{};
    if (!work_buffer_) return ns_status::kBlendWorkAlloc;
    work_.plane[0] = work_buffer_;
    work_.plane[1] = work_buffer_ + 2 * d;
    work_.plane[2] = work_buffer_ + 2 * d + d / 4;
    work_.size[0] = static_cast<int32_t>(d);
    work_.size[1] = work_.size[2] = static_cast<int32_t>(d / 4);
    work_.format = kQrtI420;
  }
  work_.stride[0] = static_cast<int32_t>(w16);
  work_.stride[1] = work_.stride[2] = ((w + 15) >> 4) * 8;
  work_.width = work_.crop_width = w;
  work_.height = work_.crop_height = h;
  work_.crop_x = work_.crop_y = 0;
  return 0;
}

qrtStatus qrtCBlending::Process(const qrtPicture& src, qrtPicture& dst) {
  if (!src.aux) return 0;
  if (src.format != kQrtI420Alpha) return ns_status::kBlendFormat;
  const qrtBlendPlacement& at = *static_cast<const qrtBlendPlacement*>(src.aux);
  const int x = at.x, y = at.y, w = at.width, h = at.height;
  if (w < 1 || h < 1) return ns_status::kBlendEmptyRect;
  // The sums are 64-bit so that a large x plus a large width cannot wrap and pass the test.
  if (x < 0 || y < 0 || int64_t{x} + w > dst.crop_width || int64_t{y} + h > dst.crop_height)
    return ns_status::kBlendRectOutside;
  // The OR has its low bit set if one or more of the four values are odd. Even values let the
  // chroma offsets and sizes be halved exactly.
  if ((x | y | w | h) & 1) return ns_status::kBlendOddRect;
  // Records that do not hold what they describe (crop outside the picture, short strides, planes
  // smaller than their rows) are refused before anything is read or written.
  if (!PlanesHold(src, 2 * int64_t{src.height}) || !PlanesHold(dst, dst.height))
    return ns_status::kBlendRectOutside;
  const qrtStatus prep = PrepareWork(w, h);
  if (qrtFailed(prep)) return prep;

  const ptrdiff_t ys = src.stride[0];
  // The overlay's luma follows src.height rows of alpha in plane 0.
  uint8_t* const overlay_y = src.plane[0] + static_cast<ptrdiff_t>(src.height) * ys;
  Overlay o;
  if (w == src.crop_width && h == src.crop_height) {
    o = {src.plane[0], overlay_y, src.plane[1], src.plane[2], ys, src.stride[1]};
  } else {
    // Presents the luma half of plane 0 as a plain I420 picture for the scaling filters. With 16 x
    // 16 and stride 16, size[0] drops from 512 to 256.
    qrtPicture view = src;
    view.plane[0] = overlay_y;
    if (view.size[0] > 0) view.size[0] -= static_cast<int32_t>(int64_t{src.height} * ys);
    view.format = kQrtI420;
    view.aux = nullptr;
    view.aux_size = 0;
    qrtPicture target = work_;
    // Scaled luma goes behind h rows kept free for the scaled alpha, which the loop below fills.
    target.plane[0] = work_.plane[0] + static_cast<ptrdiff_t>(h) * work_.stride[0];
    int32_t region[4] = {0, 0, w, h};
    target.aux = region;
    target.aux_size = 16;
    // Shrinking one way only, as from 32 x 16 to 16 x 16, still goes to the resampler. A failure
    // returns before the target has been touched.
    const qrtStatus st = w < src.crop_width && h < src.crop_height
                             ? bilinear_->Process(view, target)
                             : upsample_->Process(view, target);
    if (qrtFailed(st)) return st;
    const float rx = static_cast<float>(static_cast<double>(src.crop_width) / w);
    const float ry = static_cast<float>(static_cast<double>(src.crop_height) / h);
    const uint8_t* alpha = src.plane[0] + static_cast<ptrdiff_t>(src.crop_y) * ys + src.crop_x;
    // Source positions are truncated, not rounded: from 32 to 48 columns rx is about 0.667, so
    // column 47 reads source column 31.
    for (int i = 0; i < h; ++i) {
      const uint8_t* row =
          alpha + static_cast<ptrdiff_t>(static_cast<int>(static_cast<float>(i) * ry)) * ys;
      uint8_t* out = work_.plane[0] + static_cast<ptrdiff_t>(i) * work_.stride[0];
      for (int j = 0; j < w; ++j) out[j] = row[static_cast<int>(static_cast<float>(j) * rx)];
    }
    o = {work_.plane[0], target.plane[0], work_.plane[1],
         work_.plane[2], work_.stride[0], work_.stride[1]};
  }
  const ptrdiff_t ts = dst.stride[0], tcs = dst.stride[1];
  Blend(k_, o, dst.plane[0] + static_cast<ptrdiff_t>(y) * ts + x,
        dst.plane[1] + static_cast<ptrdiff_t>(y / 2) * tcs + x / 2,
        dst.plane[2] + static_cast<ptrdiff_t>(y / 2) * tcs + x / 2, ts, tcs, w, h);
  return 0;
}

}  // namespace ns_vpp
