/*
 * Composes the pictures of several input ports and a set of overlay effects onto a canvas and
 * sends the result at a fixed rate. Calls that change a port, an effect or the canvas store their
 * data and mark the mixer dirty; the mixer's thread composes a new picture on its next tick if
 * something changed, and otherwise repeats the one in held_. Ports and mixer reach each other
 * through the shared MixerLink, so either may go first. Where locks nest, the link's lock comes
 * before list_lock_, and list_lock_ before a port's own lock.
 */
#include "engine/nodes/video_mixer.h"

#include <algorithm>
#include <new>

#include "engine/core/engine_iids.h"
#include "engine/core/morvia.h"
#include "engine/nodes/video_reshaper.h"

namespace Morvia {

// ---- CVideoMixer ----

CVideoMixer::CVideoMixer() : link_(std::make_shared<MixerLink>()) { link_->mixer = this; }

CVideoMixer::~CVideoMixer() {
  // Ends composing before the list and held_ go away. When RunOnce dropped the last reference,
  // this runs on the mixer's own thread, where the join returns at once.
  Stop();
  {
    // Ports that outlive the mixer find it gone and no longer reach its list.
    CAutoLock link(link_->lock);
    link_->mixer = nullptr;
    CAutoLock list(list_lock_);
    ports_.clear();
  }
  if (held_) held_->Release();
  CVideoProcess::Uninit();
}

int32_t CVideoMixer::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IVideoMixer) return WdNGetInterface(static_cast<IVideoMixer*>(this), out);
    if (*iid == IID_IVideoOutput) return WdNGetInterface(static_cast<IVideoOutput*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

int32_t CVideoMixer::Start() {
  {
    CAutoLock lock(lock_);
    if (!stop_) return kOk;
    // From inside a delivery after a Stop: the thread is on its way out and cannot restart
    // itself.
    if (thread_.IsCurrent()) return kErrFail;
  }
  thread_.Join();  // a stopped thread may still need lock_ to leave
  // The new thread starts by taking lock_, so it sees thread_ only once it is set here.
  CAutoLock lock(lock_);
  stop_ = false;
  if (!thread_.Start(&CVideoMixer::ThreadMain, this)) {
    stop_ = true;
    return kErrFail;
  }
  return kOk;
}

int32_t CVideoMixer::Stop() {
  {
    CAutoLock lock(lock_);
    stop_ = true;
    wake_.Broadcast();
  }
  thread_.Join();  // on the mixer's own thread it returns at once; Start joins later
  return kOk;
}

int32_t CVideoMixer::SetEffect(uint32_t id, const MixerEffectRecord* r) {
  if (!r || !r->overlay || r->width == 0 || r->height == 0 || (r->width | r->height) & 1) {
    return kErrInvalidArg;
  }
  uint32_t cw = 0, ch = 0;
  CanvasSize(&cw, &ch);
  // Without a canvas there is nothing to check the rectangle against, so an effect has to be set
  // after it.
  if (cw == 0) return kErrFail;
  const int64_t l = r->left, t = r->top, rt = r->right, b = r->bottom;
  // The rectangle must lie on the canvas: the blend writes all of it.
  if (!(l <= rt && t <= b && l >= 0 && t >= 0 && rt <= cw && b <= ch) ||
      ((l | t | rt | b) & 1)) {
    return kErrInvalidArg;
  }
  {
    // The canvas may have been replaced since the check, but as it cannot shrink, the rectangle
    // still lies on it.
    CAutoLock lock(effects_lock_);
    effects_[id] = *r;
  }
  MarkDirty();
  return kOk;
}

int32_t CVideoMixer::RemoveEffect(uint32_t id) {
  {
    // Compose holds effects_lock_ while it blends, so once this call returns no composition still
    // uses the effect.
    CAutoLock lock(effects_lock_);
    effects_.erase(id);
  }
  MarkDirty();
  return kOk;
}

int32_t CVideoMixer::GetEffect(uint32_t id, MixerEffectRecord* out) {
  if (!out) return kErrInvalidArg;
  CAutoLock lock(effects_lock_);
  auto it = effects_.find(id);
  if (it == effects_.end()) return kUnchanged;
  *out = it->second;
  return kOk;
}

int32_t CVideoMixer::SetCanvas(const uint8_t* picture, uint32_t width, uint32_t height) {
  if (!picture || width == 0 || height == 0 || (width | height) & 1 || width > kMaxNodeSide ||
      height > kMaxNodeSide) {
    return kErrInvalidArg;
  }
  {
    // From 1280 x 720 a change to 1920 x 1080 is accepted and one to 1920 x 700 refused; the same
    // size again just swaps the picture.
    CAutoLock lock(canvas_lock_);
    // Layouts and effects were checked against the canvas: it may only grow.
    if (canvas_width_ && (width < canvas_width_ || height < canvas_height_)) {
      return kErrInvalidArg;
    }
    // Just the pointer is kept, and Compose reads through it on each composition, so the picture
    // must stay valid until a later SetCanvas has replaced it or the mixer is gone.
    canvas_ = picture;
    canvas_width_ = width;
    canvas_height_ = height;
  }
  // Marked after the new data is stored. The other way round, the thread could clear the flag,
  // compose the old state and never notice the change.
  MarkDirty();
  return kOk;
}

int32_t CVideoMixer::SetRate(float fps) {
  if (!RateUsable(fps)) return kErrInvalidArg;
  CAutoLock lock(lock_);
  rate_ = fps;
  wake_.Signal();  // leaves a wait without time-out when a rate comes
  return kOk;
}

void CVideoMixer::CanvasSize(uint32_t* width, uint32_t* height) {
  CAutoLock lock(canvas_lock_);
  *width = canvas_width_;
  *height = canvas_height_;
}

void CVideoMixer::MarkDirty() {
  CAutoLock lock(dirty_lock_);
  dirty_ = true;
}

void CVideoMixer::AddPort(CVideoMixerInputPort* port) {
  {
    CAutoLock lock(list_lock_);
    // A plain pointer without a reference, so a port has to take itself out in its destructor.
    ports_.push_back(port);
  }
  MarkDirty();
}

void CVideoMixer::RemovePort(CVideoMixerInputPort* port) {
  {
    CAutoLock lock(list_lock_);
    ports_.erase(std::remove(ports_.begin(), ports_.end(), port), ports_.end());
  }
  MarkDirty();
}

int32_t CVideoMixer::CreateInputPort(IVideoMixerInputPort** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* port = new (std::nothrow) CVideoMixerInputPort(link_);
  if (!port) return kErrOutOfMemory;
  {
    CAutoLock link(link_->lock);
    AddPort(port);
  }
  return WdNGetInterface(static_cast<IVideoMixerInputPort*>(port), reinterpret_cast<void**>(out));
}

// Draws one port into its rectangle on the canvas. A port that is hidden, off the canvas or
// without a usable frame still counts as success; false comes only from a failed scaling and makes
// Compose drop the whole picture.
bool CVideoMixer::DrawPort(CVideoMixerInputPort* port, const PlaneSet& canvas, uint32_t cw,
                           uint32_t ch) {
  IVideoFrame* raw = nullptr;
  MixerPortLayout layout;
  port->Snapshot(&raw, &layout);
  ComPtr<IVideoFrame> frame = ComPtr<IVideoFrame>::Adopt(raw);
  const int64_t l = layout.left, t = layout.top, r = layout.right, b = layout.bottom;
  // A shown port off the canvas (set before the canvas was) is skipped, not drawn past it.
  if (layout.visible != 1 || l < 0 || t < 0 || r > cw || b > ch || r - l < 2 || b - t < 2) {
    return true;
  }
  const uint32_t tw = Even(uint32_t(r - l)), th = Even(uint32_t(b - t));
  const PlaneSet target = OffsetPlanes(canvas, int32_t(l), int32_t(t));
  FrameView f;
  if (!frame || !ReadFrame(frame.Get(), &f) || !picture_.Load(*this, f, true)) {
    FillYuv420Black(target, int32_t(tw), int32_t(th));
    return true;
  }
  const VideoRect at = PlaceInside(uint32_t(picture_.width), uint32_t(picture_.height), tw, th);
  // The placed picture may leave part of the rectangle free; black goes there first so the canvas
  // does not show through.
  if (at.width != tw || at.height != th) FillYuv420Black(target, int32_t(tw), int32_t(th));
  if (at.width < 2 || at.height < 2) return true;
  const PlaneSet placed = OffsetPlanes(target, int32_t(at.left), int32_t(at.top));
  return ScaleYuv420(picture_.planes, picture_.width, picture_.height, placed, int32_t(at.width),
                     int32_t(at.height));
}

IVideoFrame* CVideoMixer::Compose() {
  ComPtr<IVideoFrame> out;
  uint32_t cw = 0, ch = 0;
  uint8_t* data = nullptr;
  {
    CAutoLock lock(canvas_lock_);
    if (!canvas_) return nullptr;
    cw = canvas_width_;
    ch = canvas_height_;
    out = ComPtr<IVideoFrame>::Adopt(NewI420Frame(allocator_.Get(), cw, ch));
    if (!out) return nullptr;
    out->GetDataPointer(&data);
    // Luma of cw * ch bytes plus two quarter-size chroma planes, so 1280 x 720 copies 1382400
    // bytes.
    std::copy_n(canvas_, size_t(cw) * ch * 3 / 2, data);
  }
  const PlaneSet canvas = I420Planes(data, int32_t(cw), int32_t(ch));
  {
    // Held for all the port drawing: a port being destroyed waits for it in RemovePort, so the
    // pointers in the list stay good. Later ports are drawn over earlier ones.
    CAutoLock lock(list_lock_);
    for (CVideoMixerInputPort* port : ports_) {
      if (!DrawPort(port, canvas, cw, ch)) return nullptr;
    }
  }
  CAutoLock lock(effects_lock_);
  for (const auto& [id, e] : effects_) {
    if (e.right - e.left < 2 || e.bottom - e.top < 2) continue;
    if (!BlendOverlay(*this, e.overlay, e.width, e.height, e.left, e.top, e.right, e.bottom,
                      canvas, int32_t(cw), int32_t(ch))) {
      return nullptr;
    }
  }
  return out.Detach();
}

void CVideoMixer::ThreadMain(void* self) {
  auto* mixer = static_cast<CVideoMixer*>(self);
  while (mixer->RunOnce()) {
  }
}

bool CVideoMixer::RunOnce() {
  float rate = 0;
  {
    CAutoLock lock(lock_);
    if (!stop_) WaitTick(wake_, lock_, TickFromRate(rate_));
    if (stop_) return false;
    rate = rate_;
    if (!TryAddRef()) return true;
  }
  bool dirty = false;
  {
    CAutoLock lock(dirty_lock_);
    // Taken and cleared before composing, so a change made meanwhile sets the flag again and is
    // drawn on the next tick.
    dirty = dirty_;
    dirty_ = false;
  }
  if (dirty || !held_) {
    if (held_) {
      held_->Release();
      held_ = nullptr;
    }
    // On failure held_ is null and nothing is sent; the next tick then tries again even if nothing
    // is marked dirty.
    held_ = Compose();
    if (held_) {
      const DeliveryRecord record{rate, 0};
      CVideoOutput::Deliver(held_, timeGetTime(), &record);
    }
  } else {
    const DeliveryRecord record{rate, kDeliverRepeat};
    CVideoOutput::Deliver(held_, timeGetTime(), &record);
  }
  return CWdNUnknown::Release() != 0;
}

int32_t CreateVideoMixer(IVideoFrameAllocator* allocator, IVideoMixer** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  uint32_t alignment = 0;
  // The alignment must be a multiple of 16: 32 is accepted, 8 and 24 are not.
  if (!allocator || allocator->GetAlignment(&alignment) != kOk || alignment < 16 ||
      alignment % 16) {
    return kErrFail;
  }
  auto* mixer = new (std::nothrow) CVideoMixer();
  if (!mixer) return kErrOutOfMemory;
  mixer->allocator_.Set(allocator);
  return WdNGetInterface(static_cast<IVideoMixer*>(mixer), reinterpret_cast<void**>(out));
}

int32_t CreateVideoMixerInputPort(IVideoMixer* mixer, IVideoMixerInputPort** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  if (!mixer) return kErrFail;
  return mixer->CreateInputPort(out);
}

// ---- CVideoMixerInputPort ----

CVideoMixerInputPort::~CVideoMixerInputPort() {
  {
    // The mixer's destructor clears link_->mixer under this same lock, so the mixer cannot vanish
    // during the call.
    CAutoLock link(link_->lock);
    if (link_->mixer) link_->mixer->RemovePort(this);
  }
  DropFrame();
}

int32_t CVideoMixerInputPort::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IVideoMixerInputPort || *iid == IID_IVideoInput) {
      return WdNGetInterface(static_cast<IVideoMixerInputPort*>(this), out);
    }
    if (*iid == IID_IVideoInputGuard) {
      return WdNGetInterface(static_cast<IVideoInputGuard*>(this), out);
    }
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

void CVideoMixerInputPort::MarkMixerDirty() {
  CAutoLock link(link_->lock);
  if (link_->mixer) link_->mixer->MarkDirty();
}

void CVideoMixerInputPort::DropFrame() {
  IVideoFrame* old = nullptr;
  {
    CAutoLock lock(lock_);
    old = frame_;
    frame_ = nullptr;
    time_ = 0;
    record_ = DeliveryRecord{0.0f, 0};
  }
  if (old) old->Release();
}

int32_t CVideoMixerInputPort::Deliver(IVideoFrame* frame, uint32_t time_ms,
                                      const DeliveryRecord* extra) {
  FrameView f;
  if (!ReadFrame(frame, &f) || (f.format.code != kFrameI420 && f.format.code != kFrameYV12) ||
      !FrameUsable(f)) {
    return kErrInvalidArg;
  }
  IVideoFrame* old = nullptr;
  {
    CAutoLock lock(lock_);
    // A repeat of the picture already held changes nothing, so the mixer is not made to compose
    // again. After Clear there is no frame, and then a repeat is taken like a new one.
    if (extra && (extra->flags & kDeliverRepeat) && frame_) return kOk;
    old = frame_;
    frame->AddRef();
    frame_ = frame;
    time_ = time_ms;
    record_ = extra ? *extra : DeliveryRecord{0.0f, 0};
    record_.flags &= ~kDeliverRepeat;
  }
  if (old) old->Release();
  MarkMixerDirty();
  return kOk;
}

int32_t CVideoMixerInputPort::SetLayout(const MixerPortLayout* layout) {
  // Negative edges are refused here, so the casts to unsigned further down keep their values. With
  // no canvas yet, the layout is stored without that check, and DrawPort leaves the port out if it
  // turns out not to fit.
  if (!layout || layout->left < 0 || layout->top < 0 || layout->right < 0 || layout->bottom < 0 ||
      int64_t(layout->right) - layout->left <= 0 || int64_t(layout->bottom) - layout->top <= 0) {
    return kErrInvalidArg;
  }
  {
    CAutoLock link(link_->lock);
    if (CVideoMixer* mixer = link_->mixer) {
      uint32_t cw = 0, ch = 0;
      mixer->CanvasSize(&cw, &ch);
      // Composition draws the whole rectangle: once the canvas is known it must lie on it.
      if (cw && (uint32_t(layout->right) > cw || uint32_t(layout->bottom) > ch)) {
        return kErrInvalidArg;
      }
    }
  }
  {
    CAutoLock lock(lock_);
    layout_ = *layout;
  }
  MarkMixerDirty();
  return kOk;
}

int32_t CVideoMixerInputPort::GetLayout(MixerPortLayout* out) {
  if (!out) return kErrInvalidArg;
  CAutoLock lock(lock_);
  *out = layout_;
  return kOk;
}

// The port stays in the list, so while visible it is drawn black until a new frame comes.
int32_t CVideoMixerInputPort::Clear() {
  DropFrame();
  MarkMixerDirty();
  return kOk;
}

void CVideoMixerInputPort::Snapshot(IVideoFrame** frame, MixerPortLayout* layout) {
  CAutoLock lock(lock_);
  *frame = frame_;
  // Counted under lock_, so a Deliver that replaces the frame cannot free it while it is being
  // drawn.
  if (frame_) frame_->AddRef();
  *layout = layout_;
}

}  // namespace Morvia
