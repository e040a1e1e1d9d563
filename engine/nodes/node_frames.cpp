#include "engine/nodes/node_frames.h"

#include <cmath>

namespace Morvia {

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
  if (!f.data || f.length == 0 || w == 0 || h == 0 || w > kMaxNodeSide || h > kMaxNodeSide) {
    return false;
  }
  if (!RectInside(f.rect, w, h)) return false;
  const uint64_t need = FrameBytes(f.format.code, w, h);
  if (need == 0 || f.length < need) return false;
  if (f.format.code == 1 || f.format.code == 2 || f.format.code == 11 || f.format.code == 12) {
    if ((w | h | f.rect.left | f.rect.top | f.rect.width | f.rect.height) & 1) return false;
  }
  return true;
}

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
  if (!(rate > 0) || !std::isfinite(rate)) return kWaitForever;
  const double ms = std::floor(1000.0 / rate);
  return ms < 1 ? 1 : ms > 3600000 ? 3600000 : uint32_t(ms);
}

void WaitTick(CCondition& cond, CCritSec& cs, uint32_t tick) {
  if (tick == kWaitForever) {
    cond.Wait(cs);
  } else {
    cond.TimedWait(cs, tick);
  }
}

}  // namespace Morvia
