/*
 * Fits pictures into the size limits that the connected consumer reports, by passing them on,
 * cropping them or scaling them down. PlanFit decides by arithmetic alone and RunFit carries the
 * plan out; the video node writes into a new frame from its allocator, the AS node into a heap
 * block of its own. Both nodes check the picture first, and PlanFit relies on that for even sides
 * and a rectangle inside the picture. When fitting fails, the video node returns an error, while
 * the AS node delivers the original.
 */
#include "engine/nodes/size_coordinators.h"

#include <new>

#include "engine/core/engine_iids.h"
#include "engine/core/morvia.h"
#include "engine/nodes/node_frames.h"

namespace Morvia {
namespace {

// A limit of 0 means no limit.
uint32_t LimitOf(uint32_t v) { return v == 0 ? 0xFFFFFFFFu : v; }

}  // namespace

bool PlanFit(uint32_t width, uint32_t height, const VideoRect& r, LimitPair limits,
             FitPlan* out) {
  const uint32_t lw = LimitOf(limits.first), lh = LimitOf(limits.second);
  *out = FitPlan{};
  // The cleared plan stays as it is, and the callers read its kind as kPass.
  if (lw >= width && lh >= height) return true;
  VideoRect v = r;
  if (v.width == 0 || v.height == 0) v = VideoRect{0, 0, width, height};
  // Chroma samples in 4:2:0 cover 2 x 2 pixels, so the crop has to start and end on even
  // positions. Left 3 and width 6 become left 2 and width (6 + 1 + 1) & ~1 = 8. As the picture's
  // sides are even, rounding up stays inside it.
  const uint32_t ox = v.left & 1, oy = v.top & 1;
  out->crop = VideoRect{v.left - ox, v.top - oy, (v.width + ox + 1) & ~1u, (v.height + oy + 1) & ~1u};
  if (out->crop.width <= lw && out->crop.height <= lh) {
    out->kind = FitPlan::kCopy;
    out->width = out->crop.width;
    out->height = out->crop.height;
    out->visible = VideoRect{ox, oy, v.width, v.height};
    return true;
  }
  // The tighter limit fills its side and the other side follows from the aspect ratio. For 800 x
  // 400 in limits of 400 x 300, a is 2 and b is 1.33, so the height becomes 400 / 2 = 200. A side
  // without a limit pushes b far up or down, and so is the one worked out.
  const float a = float(v.width) / float(v.height);
  const float b = float(lw) / float(lh);
  double tw = lw, th = lh;
  if (b < a) th = double(int64_t(float(lw) / a));
  if (b > a) tw = double(int64_t(float(lh) * a));
  // Sides are cut to even numbers. A strip of 4000 x 2 in limits of 100 x 100 comes to a height of
  // 0 and is refused.
  const uint64_t w = uint64_t(tw) & ~uint64_t(1), h = uint64_t(th) & ~uint64_t(1);
  if (w < 2 || h < 2 || w > kMaxNodeSide || h > kMaxNodeSide) return false;
  // An odd start with an even size leaves an extra column or row at both ends of the crop, so both
  // are taken off: left 3 and width 6, scaled to 100, show 98 columns from position 1.
  const uint32_t c = (ox && !(v.width & 1)) ? 1 : 0, d = (oy && !(v.height & 1)) ? 1 : 0;
  out->kind = FitPlan::kScale;
  out->width = uint32_t(w);
  out->height = uint32_t(h);
  out->visible = VideoRect{ox, oy, uint32_t(w) - ox - c, uint32_t(h) - oy - d};
  return true;
}

// The caller provides plan.width * plan.height * 3 / 2 bytes at dst. A copy always succeeds; only
// scaling goes through vpp and can return false.
bool RunFit(CVideoProcess& vpp, const FitPlan& plan, uint8_t* src, uint32_t sw, uint32_t sh,
            bool swap_uv, uint8_t* dst) {
  // Both pictures keep the source's plane order, so the swap applies on both sides.
  PlaneSet s = OffsetPlanes(I420Planes(src, int32_t(sw), int32_t(sh), swap_uv),
                            int32_t(plan.crop.left), int32_t(plan.crop.top));
  PlaneSet d = I420Planes(dst, int32_t(plan.width), int32_t(plan.height), swap_uv);
  if (plan.kind == FitPlan::kCopy) {
    CVideoProcess::CopyYuv420Planes(s, d, int32_t(plan.width), int32_t(plan.height));
    return true;
  }
  return vpp.DownscaleYuv420Bilinear(s, int32_t(plan.crop.width), int32_t(plan.crop.height), d,
                                     int32_t(plan.width), int32_t(plan.height));
}

// ---- CVideoCoordinator ----

int32_t CVideoCoordinator::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IVideoInput) return WdNGetInterface(static_cast<IVideoInput*>(this), out);
    if (*iid == IID_IVideoOutput) return WdNGetInterface(static_cast<IVideoOutput*>(this), out);
    if (*iid == IID_IVideoInputGuard) {
      return WdNGetInterface(static_cast<IVideoInputGuard*>(this), out);
    }
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

int32_t CVideoCoordinator::Deliver(IVideoFrame* frame, uint32_t time_ms,
                                   const DeliveryRecord* extra) {
  FrameView f;
  if (!ReadFrame(frame, &f)) return kErrInvalidArg;
  ComPtr<IVideoInput> downstream;
  CVideoOutput::GetConnected(downstream.Receive());
  if (!downstream) return kOk;
  const uint64_t w = f.format.width, h = f.format.height;
  if (!f.data || f.length == 0 || w == 0 || h == 0 || !RectInside(f.rect, w, h)) {
    return kErrInvalidArg;
  }
  // When FrameBytes gives 0 for a format, the length is not checked. Formats other than I420 and
  // YV12 are later passed on whole, whatever the limits.
  const uint64_t need = FrameBytes(f.format.code, w, h);
  if (need != 0 && f.length < need) return kErrInvalidArg;
  const bool planar = f.format.code == kFrameI420 || f.format.code == kFrameYV12;
  if (planar && ((w | h) & 1)) return kErrInvalidArg;
  if (!planar) {
    CVideoOutput::Deliver(frame, time_ms, extra);
    return kOk;
  }
  LimitPair limits;
  CVideoOutput::QueryConnectedLimits(&limits);
  FitPlan plan;
  if (!PlanFit(f.format.width, f.format.height, f.rect, limits, &plan)) return kErrFail;
  if (plan.kind == FitPlan::kPass) {
    CVideoOutput::Deliver(frame, time_ms, extra);
    return kOk;
  }
  ComPtr<IVideoFrame> made =
      ComPtr<IVideoFrame>::Adopt(NewI420Frame(allocator_.Get(), plan.width, plan.height));
  if (!made) return kErrOutOfMemory;
  uint8_t* dst = nullptr;
  made->GetDataPointer(&dst);
  {
    // The lock covers only the fitting; it is let go before the delivery, so downstream does not
    // run under it.
    CAutoLock lock(lock_);
    if (!RunFit(*this, plan, f.data, f.format.width, f.format.height,
                f.format.code == kFrameYV12, dst)) {
      return kErrFail;
    }
  }
  VideoFormat fmt{f.format.code, plan.width, plan.height};
  made->SetFormat(&fmt);
  // The made frame can carry padding from the even crop, and this rectangle marks the part that
  // belongs to the picture.
  made->SetRect(&plan.visible);
  made->SetFlags(f.flags);
  DeliveryRecord record = extra ? *extra : DeliveryRecord{};
  record.flags &= ~kDeliverRepeat;  // the content is new
  CVideoOutput::Deliver(made.Get(), time_ms, &record);
  return kOk;
}

int32_t CreateVideoCoordinator(IVideoFrameAllocator* allocator, IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  if (!allocator) return kErrFail;
  auto* node = new (std::nothrow) CVideoCoordinator();
  if (!node) return kErrOutOfMemory;
  node->allocator_.Set(allocator);
  // The reference taken here is the caller's; none is taken before it.
  return WdNGetInterface(node->PrimaryUnknown(), reinterpret_cast<void**>(out));
}

// ---- CASCoordinator ----

int32_t CASCoordinator::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IASInput) return WdNGetInterface(static_cast<IASInput*>(this), out);
    if (*iid == IID_IASOutput) return WdNGetInterface(static_cast<IASOutput*>(this), out);
    if (*iid == IID_IASInputGuard) return WdNGetInterface(static_cast<IASInputGuard*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

int32_t CASCoordinator::SetCursor(uint32_t identity, const ASCursorRecord* cursor,
                                  const ASSize* display_size, const ASPoint* position,
                                  uint32_t time) {
  CASOutput::DeliverFormat(identity, cursor, display_size, position, time);
  return kOk;
}

int32_t CASCoordinator::SetPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                                   const VideoFormat* format, const VideoRect* rect,
                                   const VideoRect* changed, uint32_t changed_flag,
                                   const ASSize* screen, uint32_t time) {
  if (!data || length == 0 || (changed_flag && !changed) || !format || !rect || !screen) {
    return kErrInvalidArg;
  }
  const uint64_t w = format->width, h = format->height;
  if (w == 0 || h == 0 || rect->width == 0 || rect->height == 0 || !RectInside(*rect, w, h) ||
      screen->width <= 0 || screen->height <= 0) {
    return kErrInvalidArg;
  }
  uint64_t need = 0;
  if (format->code == kFrameI420) {
    if ((w | h) & 1) return kErrInvalidArg;
    need = w * h * 3 / 2;
  } else if (format->code >= 2 && format->code <= 5) {
    // Format codes 2 to 5 are counted as four bytes a pixel. They are checked here but not fitted.
    need = 4 * w * h;
  } else {
    return kErrInvalidArg;
  }
  if (length < need) return kErrInvalidArg;
  ComPtr<IASInput> downstream;
  CASOutput::GetConnected(downstream.Receive());
  if (!downstream) return kOk;

  // Held through the delivery, because downstream reads scratch_ during it and a picture from
  // another thread would overwrite it.
  CAutoLock lock(lock_);
  scaled_ = false;
  if (format->code == kFrameI420 && w <= kMaxNodeSide && h <= kMaxNodeSide) {
    LimitPair limits;
    CASOutput::QueryConnectedLimits(&limits);
    FitPlan plan;
    // A picture handed in from inside a delivery (this thread, the lock taken again) is made in
    // a block of its own: the outer call's picture in the scratch is still being read downstream.
    CHeapMem own(16);
    CHeapMem& scratch = delivering_ > 0 ? own : scratch_;
    // If there is no plan, no memory or the scaling fails, control falls to the last delivery and
    // the original goes on, even when it exceeds the limits.
    if (PlanFit(format->width, format->height, *rect, limits, &plan) &&
        plan.kind != FitPlan::kPass && scratch.Reserve(size_t(plan.width) * plan.height * 3 / 2) &&
        RunFit(*this, plan, const_cast<uint8_t*>(data), format->width, format->height, false,
               scratch.Data())) {
      const VideoFormat fmt{kFrameI420, plan.width, plan.height};
      const uint32_t bytes = plan.width * plan.height * 3 / 2;
      // Raised only around deliveries that read a made picture; the plain one below hands on the
      // caller's data and leaves scratch_ free.
      ++delivering_;
      if (plan.kind == FitPlan::kCopy) {
        CASOutput::DeliverData(identity, scratch.Data(), bytes, &fmt, &plan.visible, changed,
                               changed_flag, screen, time);
      } else {
        scaled_ = true;
        // Scaling moves the pixels that the changed rectangles refer to, so one rectangle over the
        // whole visible part replaces them, even when none were given.
        const VideoRect whole{0, 0, plan.visible.width, plan.visible.height};
        CASOutput::DeliverData(identity, scratch.Data(), bytes, &fmt, &plan.visible, &whole, 1,
                               screen, time);
      }
      --delivering_;
      return kOk;
    }
  }
  CASOutput::DeliverData(identity, data, length, format, rect, changed, changed_flag, screen,
                         time);
  return kOk;
}

int32_t CreateASCoordinator(IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* node = new (std::nothrow) CASCoordinator();
  if (!node) return kErrOutOfMemory;
  return WdNGetInterface(node->PrimaryUnknown(), reinterpret_cast<void**>(out));
}

}  // namespace Morvia
