/*
 * Turns a frame into plane pointers that processing code can work on, and paces threads that
 * repeat frames. A frame is read into a FrameView, checked by FrameUsable and only then given to
 * NodePicture::Load, which relies on those checks for its sizes and rectangle. The resulting
 * planes point either into the frame itself or into the NodePicture's buffers, so both must
 * outlive their use. TickFromRate supplies the wait that WaitTick makes, through one process-wide
 * hook if it is set.
 */
#include "engine/nodes/node_frames.h"

#include <atomic>
#include <cmath>
#include <cstring>

namespace Morvia {

// The view is reset first, so a field that its getter leaves alone keeps the default and not the
// last frame's value. No reference is taken: the caller keeps the frame alive while it uses the
// view.
bool ReadFrame(IVideoFrame* frame, FrameView* out) {
  if (!frame) return false;
  *out = FrameView{};
  frame->GetDataPointer(&out->data);
  frame->GetDataLength(&out->length);
  frame->GetFormat(&out->format);
  frame->GetRect(&out->rect);
  frame->GetFlags(&out->flags);
  return true;
}

uint64_t FrameBytes(uint32_t code, uint64_t w, uint64_t h) {
  switch (code) {
    case 1:
    case 2:
    case 11:
    case 12:
      return w * h * 3 / 2;
    case 3:
    case 4:
      return w * h * 2;
    case 5:
    case 6:
    case 7:
    case 8:
      return uint64_t(CVideoProcess::Rgb24RowBytes(int64_t(w))) * h;
    case 9:
    case 10:
      return w * h * 4;
    default:
      return 0;
  }
}

bool FrameUsable(const FrameView& f) {
  const uint64_t w = f.format.width, h = f.format.height;
  // The sides are limited before FrameBytes multiplies them: at most 16384 x 16384 x 4, or 2^30
  // bytes, so the product cannot wrap.
  if (!f.data || f.length == 0 || w == 0 || h == 0 || w > kMaxNodeSide || h > kMaxNodeSide) {
    return false;
  }
  if (!RectInside(f.rect, w, h)) return false;
  const uint64_t need = FrameBytes(f.format.code, w, h);
  if (need == 0 || f.length < need) return false;
  if (f.format.code == 1 || f.format.code == 2 || f.format.code == 11 || f.format.code == 12) {
    // These formats halve the chroma planes both ways, so an odd value would fall between chroma
    // samples. OR-ing the values leaves bit 0 set if one or more is odd.
    if ((w | h | f.rect.left | f.rect.top | f.rect.width | f.rect.height) & 1) return false;
  }
  return true;
}

// For 64 x 36 the luma takes 2304 bytes, so the second plane starts at 2304 and the third at 2304
// + 576 = 2880, 3456 bytes in all.
PlaneSet I420Planes(uint8_t* data, int32_t width, int32_t height, bool swap_uv) {
  PlaneSet p;
  const int64_t luma = int64_t(width) * height;
  p.plane[0] = data;
  p.plane[1] = data + luma;
  p.plane[2] = data + luma + luma / 4;
  if (swap_uv) std::swap(p.plane[1], p.plane[2]);
  p.stride[0] = width;
  p.stride[1] = p.stride[2] = width / 2;
  return p;
}

PlaneSet OffsetPlanes(const PlaneSet& p, int32_t x, int32_t y) {
  PlaneSet o = p;
  o.plane[0] += int64_t(y) * p.stride[0] + x;
  o.plane[1] += int64_t(y / 2) * p.stride[1] + x / 2;
  o.plane[2] += int64_t(y / 2) * p.stride[2] + x / 2;
  return o;
}

IVideoFrame* NewI420Frame(IVideoFrameAllocator* allocator, uint32_t width, uint32_t height) {
  const uint64_t bytes = uint64_t(width) * height * 3 / 2;
  if (!allocator || bytes == 0 || bytes > 0x7fffffffu) return nullptr;
  IVideoFrame* f = nullptr;
  if (allocator->AllocFrame(uint32_t(bytes), &f) != 0 || !f) return nullptr;
  f->SetDataLength(uint32_t(bytes));
  VideoFormat fmt{kFrameI420, width, height};
  f->SetFormat(&fmt);
  VideoRect none;
  f->SetRect(&none);
  f->SetFlags(0);
  return f;
}

uint32_t TickFromRate(double rate) {
  // Written as a negation so that NaN is caught along with zero and negative rates. Otherwise 30
  // gives 33 ms, 2000 gives 0.5 and is raised to 1, and 0.0001 is capped at 3600000, one hour.
  if (!(rate > 0) || !std::isfinite(rate)) return kWaitForever;
  const double ms = std::floor(1000.0 / rate);
  return ms < 1 ? 1 : ms > 3600000 ? 3600000 : uint32_t(ms);
}

namespace {
std::atomic<NodeTickWaitFn> g_tick_wait{nullptr};
}

void SetNodeTickWait(NodeTickWaitFn wait) { g_tick_wait.store(wait); }

void WaitTick(CCondition& cond, CCritSec& cs, uint32_t tick) {
  // Loaded once into a local, so a hook cleared by another thread between the test and the call
  // cannot leave a null pointer to call.
  if (NodeTickWaitFn wait = g_tick_wait.load()) {
    wait(cond, cs, tick);
  } else if (tick == kWaitForever) {
    cond.Wait(cs);
  } else {
    cond.TimedWait(cs, tick);
  }
}

}  // namespace Morvia

namespace Morvia {

// Planes from an earlier Load may point into these buffers and must not be used after this.
void NodePicture::Free() {
  convert_.Free();
  flip_.Free();
  crop_.Free();
  rotate_.Free();
}

bool NodePicture::Load(CVideoProcess& vpp, const FrameView& f, bool rotate) {
  const int32_t w = int32_t(f.format.width), h = int32_t(f.format.height);
  VideoRect v = f.rect;
  if (v.width == 0 || v.height == 0) v = VideoRect{0, 0, uint32_t(w), uint32_t(h)};
  if (f.format.code == kFrameI420 || f.format.code == kFrameYV12) {
    base = I420Planes(f.data, w, h, f.format.code == kFrameYV12);
    base_width = w;
    base_height = h;
  } else if (f.format.code == 5 || f.format.code == 6) {
    // Converted at even sizes into 16-aligned rows; the visible part keeps to even values.
    base_width = (w + 15) & ~15;
    base_height = (h + 15) & ~15;
    if (!convert_.Reserve(size_t(base_width) * base_height * 3 / 2)) return false;
    base = I420Planes(convert_.Data(), base_width, base_height);
    const int64_t row = CVideoProcess::Rgb24RowBytes(w);
    PlaneSet src;
    src.plane[0] = f.data;
    src.stride[0] = int32_t(row);
    if (f.format.code == 6) {  // bottom row first: the converter reads top-down rows only
      if (!flip_.Reserve(size_t(row) * h)) return false;
      for (int32_t y = 0; y < h; ++y) {
        std::memcpy(flip_.Data() + int64_t(y) * row, f.data + int64_t(h - 1 - y) * row,
                    size_t(row));
      }
      src.plane[0] = flip_.Data();
    }
    const int32_t cw = w & ~1, ch = h & ~1;
    if (cw < 2 || ch < 2 || !vpp.Convert4To500(src, base, cw, ch)) return false;
    // The width is cut before left is rounded up, as it needs the old left's low bit. Left 3 and
    // width 10 become left 4 and width 8: columns 4 to 11, still within the original 3 to 12.
    v.width = (v.width - (v.left & 1)) & ~1u;
    v.height = (v.height - (v.top & 1)) & ~1u;
    v.left = (v.left + 1) & ~1u;
    v.top = (v.top + 1) & ~1u;
    if (v.width < 2 || v.height < 2 || v.left + v.width > uint32_t(cw) ||
        v.top + v.height > uint32_t(ch)) {
      return false;
    }
  } else {
    return false;
  }
  visible = v;
  const PlaneSet part = OffsetPlanes(base, int32_t(v.left), int32_t(v.top));
  const int angle = rotate ? RotationOf(f.flags) : 0;
  if (angle == 0) {
    planes = part;
    width = int32_t(v.width);
    height = int32_t(v.height);
    return true;
  }
  // The rotation works on 16-aligned sizes, strides and planes: the part is copied into an
  // aligned picture and the turned part picked out of the turned whole.
  const int32_t vw = int32_t(v.width), vh = int32_t(v.height);
  const int32_t aw = (vw + 15) & ~15, ah = (vh + 15) & ~15;
  const size_t bytes = size_t(aw) * ah * 3 / 2;
  if (!crop_.Reserve(bytes) || !rotate_.Reserve(bytes)) return false;
  const PlaneSet aligned = I420Planes(crop_.Data(), aw, ah);
  CVideoProcess::CopyYuv420Planes(part, aligned, vw, vh);
  const bool quarter = angle != 180;
  const int32_t tw = quarter ? ah : aw, th = quarter ? aw : ah;
  const PlaneSet turned = I420Planes(rotate_.Data(), tw, th);
  if (!vpp.RotateYuv420(angle, aligned, aw, ah, turned, tw, th)) return false;
  width = quarter ? vh : vw;
  height = quarter ? vw : vh;
  // Where the source's top-left part lands in the turned whole.
  const int32_t x = angle == 90 ? ah - vh : angle == 180 ? aw - vw : 0;
  const int32_t y = angle == 90 ? 0 : angle == 180 ? ah - vh : aw - vw;
  planes = OffsetPlanes(turned, x, y);
  return true;
}

}  // namespace Morvia
