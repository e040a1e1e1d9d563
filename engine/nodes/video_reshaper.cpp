/*
 * Implements two nodes that sit between a video source and the next input. Deliver checks the
 * frame, takes lock_, and either resends the cached output for a repeat request or builds a new
 * one, caches it and passes it on. When there is nothing to change, the input frame itself is
 * cached and forwarded, so downstream may receive either kind. Changes of settings drop the cache,
 * so a later repeat request is built afresh. PlaceInside and BlendOverlay hold the geometry and
 * overlay layout used here.
 */
#include "engine/nodes/video_reshaper.h"

#include <cmath>
#include <new>

#include "engine/core/engine_iids.h"
#include "engine/core/morvia.h"

namespace Morvia {
namespace {

// A setting changed from inside the delivery (downstream, on this thread, under the node's lock
// taken again) drops the cached frame: the delivery keeps a reference of its own.
void DeliverHeldFrame(CVideoOutput& output, IVideoFrame* frame, uint32_t time_ms,
                      const DeliveryRecord* extra) {
  auto held = ComPtr<IVideoFrame>::Share(frame);
  output.Deliver(held.Get(), time_ms, extra);
}

// The test against 15 also rules out zero, which would pass the remainder test. So 16, 32 and 48
// are accepted, 0, 8 and 24 are not.
bool AllocatorAligned(IVideoFrameAllocator* allocator) {
  uint32_t alignment = 0;
  return allocator && allocator->GetAlignment(&alignment) == kOk && alignment > 15 &&
         alignment % 16 == 0;
}

bool NodeFormat(uint32_t code) { return code == 1 || code == 2 || code == 5 || code == 6; }

// The frame checks both nodes share; codes 1 and 2 need even values throughout.
bool DeliverableFrame(IVideoFrame* frame, FrameView* f) {
  // The order matters: ReadFrame fills the view that the two checks after it read.
  return ReadFrame(frame, f) && NodeFormat(f->format.code) && FrameUsable(*f);
}

}  // namespace

// The picture touches two opposite edges of the area and is centred between the others. 1280 x 720
// in 640 x 480 is wider than the area, so it gets 640 / 1.778 = 360 rows at top (480 - 360) / 2 =
// 60. 400 x 400 in the same area gets 480 columns at left 80.
VideoRect PlaceInside(uint32_t pw, uint32_t ph, uint32_t w, uint32_t h) {
  const double picture = double(pw) / ph, area = double(w) / h;
  // Nearly equal shapes fill the area: 1366 x 768 in 1280 x 720 differs by under 0.001, and a
  // slight stretch replaces hairline bars.
  if (std::fabs(picture - area) < 0.01) return VideoRect{0, 0, w, h};
  if (picture > area) {
    const uint32_t placed = Even(uint32_t(w / picture));
    return VideoRect{0, (h - placed) / 2, Even(w), placed};
  }
  const uint32_t placed = Even(uint32_t(h * picture));
  return VideoRect{(w - placed) / 2, 0, placed, Even(h)};
}

bool BlendOverlay(CVideoProcess& vpp, const uint8_t* overlay, uint32_t width, uint32_t height,
                  int32_t left, int32_t top, int32_t right, int32_t bottom, const PlaneSet& target,
                  int32_t target_width, int32_t target_height) {
  // Two full planes come first, then two quarter-size chroma planes. For 64 x 32 a plane is 2048
  // bytes, so chroma starts at 4096 and 4608. The halves and quarters are exact only for even
  // sides.
  const size_t plane = size_t(width) * height;
  auto* base = const_cast<uint8_t*>(overlay);
  return vpp.BlendB00On500(base, base + 2 * plane, base + 2 * plane + plane / 4, int32_t(width),
                           int32_t(width / 2), int32_t(width), int32_t(height), left, top, right,
                           bottom, target, target_width, target_height);
}

// ---- CVideoReshaper ----

int32_t CVideoReshaper::QueryInterface(const WdNIID* iid, void** out) {
  // The node has several interface bases at different addresses, so each cast must name the one
  // asked for; the caller will use the returned pointer as exactly that type.
  if (out && iid) {
    if (*iid == IID_IVideoReshaper) return WdNGetInterface(static_cast<IVideoReshaper*>(this), out);
    if (*iid == IID_IVideoInput) return WdNGetInterface(static_cast<IVideoInput*>(this), out);
    if (*iid == IID_IVideoOutput) return WdNGetInterface(static_cast<IVideoOutput*>(this), out);
    if (*iid == IID_IVideoInputGuard) {
      return WdNGetInterface(static_cast<IVideoInputGuard*>(this), out);
    }
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

CVideoReshaper::~CVideoReshaper() {
  DropCached();
  CVideoProcess::Uninit();
}

// Callers hold lock_, except the destructor. The field is cleared before Release so that anything
// reached from the release finds no cached frame and cannot release it twice.
void CVideoReshaper::DropCached() {
  if (IVideoFrame* f = cached_) {
    cached_ = nullptr;
    f->Release();
  }
}

void CVideoReshaper::OnLock() {
  CAutoLock lock(lock_);
  DropCached();
}

void CVideoReshaper::OnUnlock() {
  CAutoLock lock(lock_);
  DropCached();
  // The working picture is freed only on unlock; locking gives up just the cached output.
  picture_.Free();
}

int32_t CVideoReshaper::SetSizeWindow(uint32_t max_w, uint32_t max_h, uint32_t min_w,
                                      uint32_t min_h) {
  // Beyond this no frame can be allocated; the window would only fail every delivery.
  if (max_w > kMaxNodeSide || max_h > kMaxNodeSide || min_w > kMaxNodeSide ||
      min_h > kMaxNodeSide) {
    return kErrInvalidArg;
  }
  max_w = Even(max_w);
  max_h = Even(max_h);
  // Minimums round up, so 101 becomes 102 and the result never falls below what was asked. Zero
  // stays zero, which OutputSize reads as no minimum.
  min_w = (min_w + 1) & ~1u;
  min_h = (min_h + 1) & ~1u;
  CAutoLock lock(lock_);
  // Setting the same window again keeps the cached frame, so repeat requests can still be answered
  // from it.
  if (max_w != max_w_ || max_h != max_h_ || min_w != min_w_ || min_h != min_h_) DropCached();
  max_w_ = max_w;
  max_h_ = max_h;
  min_w_ = min_w;
  min_h_ = min_h;
  return kOk;
}

// Sizes are those after rotation. With a minimum of 640 x 360 and a maximum of 1280 x 720, 1920 x
// 1080 becomes 1280 x 720, 320 x 180 becomes 640 x 360, and 960 x 720 is widened to 1280 x 720.
// The picture is not cropped for this: Reshape fits it inside and leaves bars.
bool CVideoReshaper::OutputSize(uint32_t g, uint32_t h, uint32_t* ow, uint32_t* oh) const {
  // A bound counts only when both its sides are set. If both bounds exist, the minimum supplies
  // the target ratio.
  const bool has_max = max_w_ && max_h_, has_min = min_w_ && min_h_;
  float ratio = 0;
  if (has_min) {
    ratio = float(min_w_) / float(min_h_);
  } else if (has_max) {
    ratio = float(max_w_) / float(max_h_);
  } else {
    return false;
  }
  // One side over the maximum is enough here, while the minimum below applies only when both sides
  // are short; a picture short on one side goes on to the ratio step.
  if (has_max && (g > max_w_ || h > max_h_)) {
    *ow = max_w_;
    *oh = max_h_;
    return true;
  }
  if (has_min && g < min_w_ && h < min_h_) {
    *ow = min_w_;
    *oh = min_h_;
    return true;
  }
  const float picture = float(g) / float(h);
  // Exact comparison works because equal ratios round to the same float, as 640 / 360 and 1280 /
  // 720 do.
  if (picture == ratio) return false;
  uint32_t w, hh;
  // One side is kept and the other grows to reach the ratio, so the new size still holds the whole
  // picture.
  if (ratio < picture) {
    w = Even(g);
    hh = Even(uint32_t(float(w) / ratio + 0.5f));
  } else {
    hh = Even(h);
    w = Even(uint32_t(ratio * float(hh) + 0.5f));
  }
  // Growing can overshoot when the bounds differ in shape: with minimum 400 x 400 and maximum 1280
  // x 720, 1000 x 500 grows to 1000 x 1000 and is then set to 1280 x 720.
  if (has_max && (w > max_w_ || hh > max_h_)) {
    w = max_w_;
    hh = max_h_;
  } else if (has_min && (w < min_w_ || hh < min_h_)) {
    w = min_w_;
    hh = min_h_;
  }
  *ow = w;
  *oh = hh;
  return true;
}

// Null has two meanings, told apart by result: kOk means the input can go on unchanged, kErrFail
// that no frame could be made. A returned frame carries one reference for the caller.
IVideoFrame* CVideoReshaper::Reshape(const FrameView& f, const DeliveryRecord* extra,
                                     int32_t* result) {
  *result = kOk;
  VideoRect v = f.rect;
  // An empty visible rectangle stands for the whole frame.
  if (v.width == 0 || v.height == 0) v = VideoRect{0, 0, f.format.width, f.format.height};
  // A quarter turn swaps the sides before the window is applied: a 1280 x 720 frame turned by 90
  // is sized as 720 x 1280.
  const bool turned = RotationOf(f.flags) == 90 || RotationOf(f.flags) == 270;
  uint32_t ow = 0, oh = 0;
  if (!OutputSize(turned ? v.height : v.width, turned ? v.width : v.height, &ow, &oh)) {
    return nullptr;
  }
  *result = kErrFail;
  // The picture is loaded only after a new size is known to be needed, so frames passed through
  // cost no conversion.
  if (ow < 2 || oh < 2 || !picture_.Load(*this, f, true)) return nullptr;
  IVideoFrame* out = NewI420Frame(allocator_.Get(), ow, oh);
  if (!out) return nullptr;
  uint8_t* data = nullptr;
  out->GetDataPointer(&data);
  const PlaneSet target = I420Planes(data, int32_t(ow), int32_t(oh));
  // Black goes in first; the scaled picture covers its own part and what remains forms the bars.
  FillYuv420Black(target, int32_t(ow), int32_t(oh));
  const VideoRect at = PlaceInside(uint32_t(picture_.width), uint32_t(picture_.height), ow, oh);
  const PlaneSet placed = OffsetPlanes(target, int32_t(at.left), int32_t(at.top));
  const bool resampled = extra && (extra->flags & kDeliverResamplerOnly);
  const bool ok =
      at.width >= 2 && at.height >= 2 &&
      (resampled ? ScaleYuv420Resampled(picture_.planes, picture_.width, picture_.height, placed,
                                        int32_t(at.width), int32_t(at.height))
                 : ScaleYuv420(picture_.planes, picture_.width, picture_.height, placed,
                               int32_t(at.width), int32_t(at.height)));
  if (!ok) {
    out->Release();
    return nullptr;
  }
  *result = kOk;
  return out;
}

int32_t CVideoReshaper::Deliver(IVideoFrame* frame, uint32_t time_ms,
                                const DeliveryRecord* extra) {
  FrameView f;
  if (!DeliverableFrame(frame, &f)) return kErrInvalidArg;
  CAutoLock lock(lock_);
  // A repeat request without a cached frame, as after a changed window, falls through and is built
  // from the frame that came with it.
  if (extra && (extra->flags & kDeliverRepeat) && cached_) {
    DeliverHeldFrame(*this, cached_, time_ms, extra);
    return kOk;
  }
  DropCached();
  int32_t result = kOk;
  IVideoFrame* out = Reshape(f, extra, &result);
  if (result != kOk) return result;
  // The input gets a reference of its own, so cached_ owns exactly one whichever frame it holds.
  if (!out) {
    out = frame;
    out->AddRef();
  }
  DeliveryRecord record = extra ? *extra : DeliveryRecord{};
  // This output is new, so the flag must go: a node like this one downstream would otherwise
  // resend its old cached frame.
  record.flags &= ~kDeliverRepeat;
  // Cached before delivery, so that a setting changed from downstream during the call can drop it.
  // Storing it afterwards would bring back an outdated frame.
  cached_ = out;
  DeliverHeldFrame(*this, out, time_ms, &record);
  return kOk;
}

int32_t CreateVideoReshaper(IVideoFrameAllocator* allocator, IVideoReshaper** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  if (!AllocatorAligned(allocator)) return kErrFail;
  auto* node = new (std::nothrow) CVideoReshaper();
  if (!node) return kErrOutOfMemory;
  node->allocator_.Set(allocator);
  return WdNGetInterface(static_cast<IVideoReshaper*>(node), reinterpret_cast<void**>(out));
}

// ---- CVideoEffector ----

int32_t CVideoEffector::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IVideoEffector) return WdNGetInterface(static_cast<IVideoEffector*>(this), out);
    if (*iid == IID_IVideoInput) return WdNGetInterface(static_cast<IVideoInput*>(this), out);
    if (*iid == IID_IVideoOutput) return WdNGetInterface(static_cast<IVideoOutput*>(this), out);
    if (*iid == IID_IVideoInputGuard) {
      return WdNGetInterface(static_cast<IVideoInputGuard*>(this), out);
    }
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

CVideoEffector::~CVideoEffector() {
  DropCached();
  CVideoProcess::Uninit();
}

void CVideoEffector::DropCached() {
  if (IVideoFrame* f = cached_) {
    cached_ = nullptr;
    f->Release();
  }
}

void CVideoEffector::OnLock() {
  CAutoLock lock(lock_);
  DropCached();
}

void CVideoEffector::OnUnlock() {
  CAutoLock lock(lock_);
  DropCached();
  picture_.Free();
}

// An existing id is replaced. The overlay's pixels are read again whenever a frame is built, so
// they must stay valid while the effect is set. Or-ing the sides catches an odd value in either.
int32_t CVideoEffector::SetEffect(uint32_t id, const EffectRecord* r) {
  if (!r || !r->overlay || r->width == 0 || r->height == 0 || (r->width | r->height) & 1 ||
      r->width > kMaxNodeSide || r->height > kMaxNodeSide) {
    return kErrInvalidArg;
  }
  // Casting a NaN or an out-of-range fraction to a pixel position is undefined; only a
  // rectangle inside the picture is drawable.
  const float v[4] = {r->left, r->top, r->right, r->bottom};
  for (float x : v) {
    if (!std::isfinite(x)) return kErrInvalidArg;
  }
  // Edges may lie exactly on 0 and 1, but a rectangle without width or height is refused.
  if (!(r->left >= 0 && r->left < r->right && r->right <= 1 && r->top >= 0 &&
        r->top < r->bottom && r->bottom <= 1)) {
    return kErrInvalidArg;
  }
  CAutoLock lock(lock_);
  effects_[id] = *r;
  DropCached();
  return kOk;
}

// An unknown id is not an error, and the cached frame is dropped even then.
int32_t CVideoEffector::RemoveEffect(uint32_t id) {
  CAutoLock lock(lock_);
  effects_.erase(id);
  DropCached();
  return kOk;
}

int32_t CVideoEffector::GetEffect(uint32_t id, EffectRecord* out) {
  if (!out) return kErrInvalidArg;
  CAutoLock lock(lock_);
  auto it = effects_.find(id);
  // An unknown id leaves the caller's record untouched.
  if (it == effects_.end()) return kUnchanged;
  *out = it->second;
  return kOk;
}

// Effects are drawn onto a copy, so the input frame keeps its content. The map is walked in
// ascending id, which puts higher ids on top where overlays overlap.
IVideoFrame* CVideoEffector::Apply(const FrameView& f) {
  const bool rotated = RotationOf(f.flags) != 0;
  if (!picture_.Load(*this, f, rotated)) return nullptr;
  // Unrotated frames keep their size and visible rectangle; rotated ones become their turned
  // visible part.
  const uint32_t w = rotated ? uint32_t(picture_.width) : uint32_t(picture_.base_width);
  const uint32_t h = rotated ? uint32_t(picture_.height) : uint32_t(picture_.base_height);
  IVideoFrame* out = NewI420Frame(allocator_.Get(), w, h);
  if (!out) return nullptr;
  uint8_t* data = nullptr;
  out->GetDataPointer(&data);
  const PlaneSet all = I420Planes(data, int32_t(w), int32_t(h));
  VideoRect visible{0, 0, w, h};
  if (rotated) {
    CopyYuv420Planes(picture_.planes, all, int32_t(w), int32_t(h));
  } else {
    CopyYuv420Planes(picture_.base, all, int32_t(w), int32_t(h));
    visible = picture_.visible;
  }
  out->SetRect(&visible);
  // Moving the origin to the visible corner makes the effect fractions relative to the visible
  // part, not to the whole frame.
  const PlaneSet target = OffsetPlanes(all, int32_t(visible.left), int32_t(visible.top));
  const float vw = float(visible.width), vh = float(visible.height);
  for (const auto& [id, e] : effects_) {
    const int32_t l = int32_t(Even(uint32_t(e.left * vw + 0.5f)));
    const int32_t t = int32_t(Even(uint32_t(e.top * vh + 0.5f)));
    const int32_t r = int32_t(Even(uint32_t(e.right * vw + 0.5f)));
    const int32_t b = int32_t(Even(uint32_t(e.bottom * vh + 0.5f)));
    // A thin effect can round to nothing: 0.5 to 0.5001 of 1280 columns is 640 at both ends. It is
    // skipped so that the other effects still appear.
    if (l >= r || t >= b) continue;
    // One failed blend gives up the whole frame, so a partly drawn picture is never delivered.
    if (!BlendOverlay(*this, e.overlay, e.width, e.height, l, t, r, b, target,
                      int32_t(visible.width), int32_t(visible.height))) {
      out->Release();
      return nullptr;
    }
  }
  return out;
}

int32_t CVideoEffector::Deliver(IVideoFrame* frame, uint32_t time_ms,
                                const DeliveryRecord* extra) {
  FrameView f;
  if (!DeliverableFrame(frame, &f)) return kErrInvalidArg;
  CAutoLock lock(lock_);
  if (extra && (extra->flags & kDeliverRepeat) && cached_) {
    DeliverHeldFrame(*this, cached_, time_ms, extra);
    return kOk;
  }
  DropCached();
  IVideoFrame* out = nullptr;
  // Without effects the input goes on as it is, with its rotation and visible rectangle unchanged.
  if (effects_.empty()) {
    out = frame;
    out->AddRef();
  } else {
    out = Apply(f);
    // The old cached frame is already gone here, so a repeat request after a failure tries to
    // build the picture again.
    if (!out) return kErrFail;
  }
  DeliveryRecord record = extra ? *extra : DeliveryRecord{};
  record.flags &= ~kDeliverRepeat;
  cached_ = out;
  DeliverHeldFrame(*this, out, time_ms, &record);
  return kOk;
}

int32_t CreateVideoEffector(IVideoFrameAllocator* allocator, IVideoEffector** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  // The caller's pointer is already null by now, so it holds no stale value when creation fails
  // here or below.
  if (!AllocatorAligned(allocator)) return kErrFail;
  auto* node = new (std::nothrow) CVideoEffector();
  if (!node) return kErrOutOfMemory;
  node->allocator_.Set(allocator);
  return WdNGetInterface(static_cast<IVideoEffector*>(node), reinterpret_cast<void**>(out));
}

}  // namespace Morvia
