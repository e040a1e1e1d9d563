/*
 * Takes video frames, checks their format, size and crop, and draws them into a window through a
 * render object, GL or software. Deliver either draws at once or puts the frame into a one-place
 * pending slot that DrawPending later empties, on paint or on a worker; both ways end in Render,
 * which keeps the last frame for repaints and snapshots. Settings are stored here and replayed
 * whenever a render object is replaced, as happens when GL fails and software takes over. The
 * object lock guards drawing and settings, the pending lock guards the slot and the worker
 * pointer; where both are needed the object lock is taken first.
 */
#include <algorithm>
#include <cstring>
#include <new>

#include "engine/core/engine_iids.h"
#include "engine/core/shared_registry.h"
#include "engine/render/render_factory.h"
#include "engine/render/video_renderer_impl.h"

namespace Morvia {
namespace {

// Largest picture side taken: keeps every size product inside 64 bits and every row inside 32.
constexpr uint32_t kMaxSide = 16384;

// Ties a frame's format code to the format the render objects understand, and says which sides
// must be even because chroma samples are shared. A 351-wide YUY2 frame is refused, a 351-high one
// is not.
struct FormatRule {
  uint32_t frame;
  int32_t render;
  bool even_width;
  bool even_height;
};
// Both RGB24 codes map to the same render format; the row order is not lost, as Describe derives
// bottom_up from the frame code itself.
constexpr FormatRule kFormats[] = {
    {kFrameI420, kRenderI420, true, true},     {kFrameYV12, kRenderYV12, true, true},
    {kFrameYuy2, kRenderYuy2, true, false},    {kFrameUyvy, kRenderUyvy, true, false},
    {kFrameRgb24, kRenderRgb24, false, false}, {kFrameRgb24BottomUp, kRenderRgb24, false, false},
    {kFrameNv12, kRenderNv12, true, true},
};

// Null means the code is not supported, which Deliver turns into an argument error.
const FormatRule* RuleFor(uint32_t code) {
  for (const FormatRule& r : kFormats) {
    if (r.frame == code) return &r;
  }
  return nullptr;
}

}  // namespace

// On success the caller owns the single reference that Create took; on failure *out stays null.
int32_t CreateVideoRenderer(void* window, IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  CVideoRenderer* r = nullptr;
  int32_t rc = CVideoRenderer::Create(static_cast<bd_ui::Window*>(window), &r);
  if (rc != kOk) return rc;
  *out = static_cast<IVideoRenderer*>(r);
  return kOk;
}

void RegisterVideoRenderer() { SetVideoRendererFactory(&CreateVideoRenderer); }

// The reference is taken before Init so that a failed Init can destroy the object through the
// ordinary Release.
int32_t CVideoRenderer::Create(bd_ui::Window* window, CVideoRenderer** out) {
  auto* r = new (std::nothrow) CVideoRenderer(window);
  if (!r) return kErrOutOfMemory;
  r->CWdNUnknown::AddRef();
  if (!r->Init()) {
    r->CWdNUnknown::Release();
    return kErrFail;
  }
  *out = r;
  return kOk;
}

CVideoRenderer::CVideoRenderer(bd_ui::Window* window) : window_(window) {}

// The task is cancelled first, since a draw would use everything freed below. Render objects hold
// a pointer to csc_, so they go while that member still exists.
CVideoRenderer::~CVideoRenderer() {
  if (task_worker_) {
    task_worker_->CancelTask(this);
    task_worker_->Release();
    task_worker_ = nullptr;
  }
  render_object_.reset();
  deferred_.clear();
  if (held_frame_) held_frame_->Release();
  if (pending_frame_) pending_frame_->Release();
}

void CVideoRenderer::FinalRelease() {
  // Not under the object lock: a draw task running on the worker waits for that lock, and the
  // cancel waits for the task.
  ITaskWorker* w = nullptr;
  {
    // The extra reference keeps the worker alive if SetDeliveryMode drops it between this block
    // and the cancel.
    std::lock_guard<std::mutex> p(pending_lock_);
    w = task_worker_;
    if (w) w->AddRef();
  }
  if (w) {
    w->CancelTask(this);
    w->Release();
  }
}

// Only a missing window is a failure. If no render object could be made, Init still succeeds:
// OnSize tries to create one again, and until then Render returns kErrOutOfMemory.
bool CVideoRenderer::Init() {
  if (!window_) return false;
  CAutoLock l(object_lock_);
  client_ = window_->ClientRect();
  if (CreateRenderObject(requested_method_)) ApplyRenderSettings();
  return true;
}

// Each interface is a separate base with its own address, so the pointer must be cast to the right
// one before it goes out as void.
int32_t CVideoRenderer::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IVideoRenderer || *iid == IID_IVideoInput) {
      return WdNGetInterface(static_cast<IVideoRenderer*>(this), out);
    }
    if (*iid == IID_IVideoRendererWin) {
      return WdNGetInterface(static_cast<IVideoRendererWin*>(this), out);
    }
    if (*iid == IID_IVideoStatistics) {
      return WdNGetInterface(static_cast<IVideoStatistics*>(this), out);
    }
    if (*iid == IID_IVideoSnapshot) {
      return WdNGetInterface(static_cast<IVideoSnapshot*>(this), out);
    }
    if (*iid == IID_IVideoInputGuard) {
      return WdNGetInterface(static_cast<IVideoInputGuard*>(this), out);
    }
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

// ---- render objects ----

bool CVideoRenderer::CreateRenderObject(int32_t method) {
  CRenderObject* ro = nullptr;
  // GL is only a wish: if it cannot be created, the software object is tried in the same call, and
  // active_method_ records what was attempted last, while requested_method_ stays as it was.
  if (method == kMethodGL) {
    ro = CreateGLRenderObjectFor(window_, &csc_, VideoRendererGLOptions());
    if (ro) active_method_ = kMethodGL;
  }
  if (!ro) {
    ro = CreateSoftwareRenderObject(window_, &csc_);
    active_method_ = kMethodSoftware;
  }
  render_object_.reset(ro);
  return ro != nullptr;
}

void CVideoRenderer::DestroyRenderObject() {
  if (render_object_) {
    // An object bound to the window's thread must not be destroyed on another one. It is parked in
    // deferred_ until a later call arrives on the owner thread.
    if (render_object_->NeedsWindowThread() && !window_->IsOwnerThread()) {
      deferred_.push_back(std::move(render_object_));
    }
    render_object_.reset();
  }
  active_method_ = kMethodGL;
}

// Called with the object lock held, at the start of most locked operations, so that parked objects
// go as soon as the window's thread comes by.
void CVideoRenderer::DestroyDeferredObjects() {
  if (!deferred_.empty() && window_->IsOwnerThread()) deferred_.clear();
}

// Translates the public scale mode to the render object's numbering: fit gives 2, fill gives 3,
// anything else 0.
int32_t CVideoRenderer::MappedScaleMode(int32_t mode) {
  return mode == kScaleFit ? 2 : mode == kScaleFill ? 3 : 0;
}

// Brings a newly created object to the stored state; without it a fallback would lose layers,
// mirroring, colour and viewport.
void CVideoRenderer::ApplyRenderSettings() {
  if (!render_object_) return;
  CRenderObject* ro = render_object_.get();
  ro->SetBackgroundColor(background_ & 0xFFFFFF);
  ro->SetScaleMode(MappedScaleMode(scale_mode_), MappedScaleMode(scale_mode_));
  ro->SetMirror(mirror_vertical_ != 0, mirror_horizontal_ != 0);
  ro->EnableBicubicFilter(false);
  for (const auto& [key, layer] : layers_) ro->SetLayer(key, layer);
  ro->SetViewport(RRect{client_.x, client_.y, client_.width, client_.height});
}

// Swaps a failing GL object for a software one and returns true only if drawing can be tried
// again. With software already active it returns false, which ends the callers' retry loops.
bool CVideoRenderer::Fallback() {
  if (active_method_ != kMethodGL || !render_object_) return false;
  fallbacks_.fetch_add(1);
  DestroyRenderObject();
  if (!CreateRenderObject(kMethodSoftware)) return false;
  ApplyRenderSettings();
  return true;
}

// ---- delivery and drawing ----

int32_t CVideoRenderer::Deliver(IVideoFrame* frame, uint32_t, const DeliveryRecord* extra) {
  // Everything is checked before the frame is counted or stored, so a refused frame leaves the
  // picture and the pending slot as they were.
  if (!frame) return kErrInvalidArg;
  VideoFormat fmt;
  VideoRect rect;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  if (frame->GetFormat(&fmt) != kOk || frame->GetDataPointer(&data) != kOk ||
      frame->GetDataLength(&length) != kOk || frame->GetRect(&rect) != kOk) {
    return kErrInvalidArg;
  }
  const FormatRule* rule = RuleFor(fmt.code);
  if (!data || !length || !rule || fmt.width == 0 || fmt.height == 0 || fmt.width > kMaxSide ||
      fmt.height > kMaxSide) {
    return kErrInvalidArg;
  }
  // An odd side would leave the last column or row without a full chroma sample.
  if ((rule->even_width && (fmt.width & 1)) || (rule->even_height && (fmt.height & 1))) {
    return kErrInvalidArg;
  }
  // The buffer must hold the whole picture and the rectangle must lie inside it.
  if (uint64_t(length) < RenderFrameBytes(rule->render, int32_t(fmt.width), int32_t(fmt.height)) ||
      uint64_t(rect.left) + rect.width > fmt.width ||
      uint64_t(rect.top) + rect.height > fmt.height) {
    return kErrInvalidArg;
  }
  // Counts accepted frames, not drawn ones: a frame replaced in the pending slot before its turn
  // is included.
  frame_count_.fetch_add(1, std::memory_order_relaxed);
  const uint32_t tag = extra ? extra->flags : 0;
  const int32_t mode = delivery_mode_.load();
  // The result of the draw is not passed on; kOk here means the frame was accepted.
  if (mode == kDeliverNow) {
    Render(frame, tag);
    return kOk;
  }
  frame->AddRef();
  IVideoFrame* old = nullptr;
  bool post = false;
  ITaskWorker* worker = nullptr;
  {
    std::lock_guard<std::mutex> l(pending_lock_);
    old = pending_frame_;
    pending_frame_ = frame;
    pending_tag_ = tag;
    // A task is posted only when the slot was empty, because an earlier pending frame already has
    // one. If three frames arrive before the worker runs, one task draws the third and the first
    // two are released undrawn.
    if (mode == kDeliverOnWorker && task_worker_ && !old) {
      post = true;
      worker = task_worker_;
      // Keeps the worker valid for the post below, which happens outside the lock while another
      // thread may be changing the mode.
      worker->AddRef();
    }
  }
  // Released outside the pending lock, as the last release of a frame may run its owner's code.
  if (old) old->Release();
  if (mode == kDeliverOnPaint) {
    InvalidateIfVisible();
  } else if (post) {
    worker->PostTask(this);
    worker->Release();
  }
  return kOk;
}

void CVideoRenderer::InvalidateIfVisible() {
  if (window_->IsVisible()) window_->Invalidate();
}

int32_t CVideoRenderer::DrawPending() {
  IVideoFrame* frame = nullptr;
  uint32_t tag = 0;
  // Taken before the slot is emptied, so two threads cannot take frames in one order and draw them
  // in the other. Render locks it again, so the lock has to be recursive.
  CAutoLock l(object_lock_);
  {
    std::lock_guard<std::mutex> p(pending_lock_);
    frame = pending_frame_;
    tag = pending_tag_;
    pending_frame_ = nullptr;
  }
  // With an empty slot the frame is null, and Render repaints the one it holds.
  int32_t rc = Render(frame, tag);
  if (frame) frame->Release();
  return rc;
}

// Fills f from the frame's own getters. The data pointer is borrowed, so f is usable only while
// the caller keeps the frame referenced.
bool CVideoRenderer::Describe(IVideoFrame* frame, RenderFrame* f) {
  VideoFormat fmt;
  VideoRect rect;
  uint8_t* data = nullptr;
  uint32_t length = 0, flags = 0;
  if (frame->GetFormat(&fmt) != kOk || frame->GetDataPointer(&data) != kOk ||
      frame->GetDataLength(&length) != kOk || frame->GetRect(&rect) != kOk) {
    return false;
  }
  frame->GetFlags(&flags);
  const FormatRule* rule = RuleFor(fmt.code);
  f->data = data;
  f->length = length;
  f->format = rule ? rule->render : kRenderRgb24;
  f->width = int32_t(fmt.width);
  f->height = int32_t(fmt.height);
  f->bottom_up = fmt.code == kFrameRgb24BottomUp;
  // An empty rectangle, which Deliver lets through, stands for the whole picture.
  if (rect.width == 0 || rect.height == 0) rect = VideoRect{0, 0, fmt.width, fmt.height};
  f->crop_x = int32_t(rect.left);
  f->crop_y = int32_t(rect.top);
  f->crop_width = int32_t(rect.width);
  f->crop_height = int32_t(rect.height);
  // The frame's flags carry the angle in degrees, and the render object counts quarter turns: 270
  // becomes 3, any other value means no rotation.
  f->rotation = flags == 90 ? 1 : flags == 180 ? 2 : flags == 270 ? 3 : 0;
  f->colour = fmt.colour & kColourBits;
  return true;
}

// Makes a given frame the held one and draws it; a null frame redraws what is held.
int32_t CVideoRenderer::Render(IVideoFrame* frame, uint32_t tag) {
  CAutoLock l(object_lock_);
  DestroyDeferredObjects();
  int32_t changed = 0;
  if (frame) {
    // Referenced before the old one is released, because both may be the same frame.
    frame->AddRef();
    if (held_frame_) held_frame_->Release();
    held_frame_ = frame;
    held_tag_ = tag;
    changed = 1;
  }
  if (!render_object_) return kErrOutOfMemory;
  if (!held_frame_) {
    // Without a picture only background and layers can need repainting. A failed GL redraw is
    // tried once more on the software object.
    for (int attempt = 0; attempt < 2 && render_object_->Redraw() != 1; ++attempt) {
      if (!Fallback()) break;
    }
    return kOk;
  }
  RenderFrame f;
  if (!Describe(held_frame_, &f)) return kErrFail;
  f.upscale = held_tag_ & kDeliverUpscale2x;
  // The changed area is relative to the crop, hence the origin 0, 0 even when the crop starts
  // elsewhere.
  RRect whole{0, 0, f.crop_width, f.crop_height};
  // At most two attempts: the current object, then software after a GL failure. If both fail but
  // an object remains, the result is still kOk.
  for (int attempt = 0; attempt < 2 && render_object_; ++attempt) {
    if (render_object_->DrawFrame(f, &whole, changed, nullptr) == 1) return kOk;
    // A new object has no picture yet: it converts the whole crop.
    changed = 1;
    if (!Fallback()) break;
  }
  return render_object_ ? kOk : kErrOutOfMemory;
}

// ---- settings ----

int32_t CVideoRenderer::SetLayer(uint32_t key, const RenderLayer* layer) {
  if (!layer || !layer->image) return kErrInvalidArg;
  CAutoLock l(object_lock_);
  DestroyDeferredObjects();
  // The trimmed copy is stored even without a render object, so ApplyRenderSettings can hand it to
  // the next one. Opacity keeps its low byte: 0x1FF becomes 0xFF.
  RenderLayer copy = *layer;
  copy.anchors &= kLayerFlagMask;
  copy.opacity &= 0xFF;
  layers_[key] = copy;
  if (render_object_) render_object_->SetLayer(key, copy);
  return kOk;
}

int32_t CVideoRenderer::RemoveLayer(uint32_t key) {
  CAutoLock l(object_lock_);
  DestroyDeferredObjects();
  // An unknown key is not an error.
  if (layers_.erase(key) && render_object_) render_object_->RemoveLayer(key);
  return kOk;
}

int32_t CVideoRenderer::GetLayer(uint32_t key, RenderLayer* out) {
  if (!out) return kErrInvalidArg;
  CAutoLock l(object_lock_);
  DestroyDeferredObjects();
  auto it = layers_.find(key);
  // Returns 1 for an unknown key and leaves *out untouched.
  if (it == layers_.end()) return 1;
  *out = it->second;
  return kOk;
}

// Drops both the held and the pending frame, so neither a repaint nor a late draw task brings the
// old picture back. Settings and layers stay.
int32_t CVideoRenderer::Clear() {
  CAutoLock l(object_lock_);
  DestroyDeferredObjects();
  if (held_frame_) held_frame_->Release();
  held_frame_ = nullptr;
  IVideoFrame* pending = nullptr;
  {
    std::lock_guard<std::mutex> p(pending_lock_);
    pending = pending_frame_;
    pending_frame_ = nullptr;
  }
  if (pending) pending->Release();
  if (render_object_) render_object_->Reset();
  // Without a picture no conversion buffer is needed; a large photo's would be tens of MB.
  csc_.ReleaseBuffers();
  return kOk;
}

// Holds off drawing and settings on other threads until UnlockObject, which the same thread must
// call once for each LockObject. Changing the delivery mode while holding it can deadlock, since
// the cancel may wait for a draw task that needs this lock.
int32_t CVideoRenderer::LockObject() {
  object_lock_.Lock();
  DestroyDeferredObjects();
  return kOk;
}

int32_t CVideoRenderer::UnlockObject() {
  object_lock_.Unlock();
  return kOk;
}

int32_t CVideoRenderer::SetBackgroundColor(const uint32_t* colour) {
  if (!colour) return kErrInvalidArg;
  CAutoLock l(object_lock_);
  DestroyDeferredObjects();
  // The full value is kept for GetBackgroundColor, while the render object gets the low 24 bits:
  // 0xFF102030 is drawn as 0x102030.
  background_ = *colour;
  if (render_object_) render_object_->SetBackgroundColor(background_ & 0xFFFFFF);
  return kOk;
}

int32_t CVideoRenderer::GetBackgroundColor(uint32_t* out) {
  if (!out) return kErrInvalidArg;
  CAutoLock l(object_lock_);
  *out = background_;
  return kOk;
}

int32_t CVideoRenderer::SetScaleMode(int32_t mode) {
  if (mode < 0 || mode > 2) return kErrInvalidArg;
  CAutoLock l(object_lock_);
  DestroyDeferredObjects();
  scale_mode_ = mode;
  if (render_object_) render_object_->SetScaleMode(MappedScaleMode(mode), MappedScaleMode(mode));
  return kOk;
}

int32_t CVideoRenderer::GetScaleMode(int32_t* out) {
  if (!out) return kErrInvalidArg;
  CAutoLock l(object_lock_);
  *out = scale_mode_;
  return kOk;
}

int32_t CVideoRenderer::SetMirror(uint8_t vertical, uint8_t horizontal) {
  CAutoLock l(object_lock_);
  DestroyDeferredObjects();
  mirror_vertical_ = vertical;
  mirror_horizontal_ = horizontal;
  if (render_object_) render_object_->SetMirror(vertical != 0, horizontal != 0);
  return kOk;
}

int32_t CVideoRenderer::GetMirror(uint8_t* vertical, uint8_t* horizontal) {
  CAutoLock l(object_lock_);
  if (vertical) *vertical = mirror_vertical_;
  if (horizontal) *horizontal = mirror_horizontal_;
  return kOk;
}

// ---- window side ----

int32_t CVideoRenderer::Recreate() {
  // Starts from the requested method, so GL gets another chance after an earlier fallback. The
  // held frame survives, but is drawn only by the next Render.
  CAutoLock l(object_lock_);
  DestroyDeferredObjects();
  client_ = window_->ClientRect();
  DestroyRenderObject();
  if (CreateRenderObject(requested_method_)) ApplyRenderSettings();
  return kOk;
}

int32_t CVideoRenderer::OnSize() {
  CAutoLock l(object_lock_);
  DestroyDeferredObjects();
  client_ = window_->ClientRect();
  if (!render_object_) {
    if (CreateRenderObject(requested_method_)) ApplyRenderSettings();
    return kOk;
  }
  RRect vp{client_.x, client_.y, client_.width, client_.height};
  // If GL refuses the new size, the fallback object already receives it through
  // ApplyRenderSettings; the second pass sets it again to learn whether it was accepted.
  for (int attempt = 0; attempt < 2 && render_object_; ++attempt) {
    if (render_object_->SetViewport(vp) == 1) break;
    if (!Fallback()) break;
  }
  return kOk;
}

int32_t CVideoRenderer::SetRenderMethod(int32_t method) {
  if (method != kMethodSoftware && method != kMethodGL) return kErrInvalidArg;
  CAutoLock l(object_lock_);
  DestroyDeferredObjects();
  requested_method_ = method;
  // Compared with the active method, not the earlier request: after a fallback, asking for GL
  // builds a new object, while asking for software keeps the current one.
  if (method != active_method_ || !render_object_) {
    DestroyRenderObject();
    if (CreateRenderObject(requested_method_)) ApplyRenderSettings();
  }
  return kOk;
}

int32_t CVideoRenderer::GetRenderMethod(int32_t* out) {
  if (!out) return kErrInvalidArg;
  CAutoLock l(object_lock_);
  *out = active_method_;
  return kOk;
}

int32_t CVideoRenderer::SetDeliveryMode(int32_t mode) {
  if (mode < kDeliverNow || mode > kDeliverOnWorker) return kErrInvalidArg;
  ITaskWorker* dropped = nullptr;  // the worker of mode 2 when leaving it
  bool draw_now = false, invalidate = false;
  {
    CAutoLock l(object_lock_);
    DestroyDeferredObjects();
    if (mode == delivery_mode_.load()) return kOk;
    ITaskWorker* w = nullptr;
    if (mode == kDeliverOnWorker) {
      // The registry slot is needed only to reach the shared worker. It is given back once this
      // object has its own reference, and also when it turns out empty.
      SharedResourceRegistry& reg = SharedResourceRegistry::Instance();
      ITaskWorker** slot = reg.AcquireTaskWorker();
      if (!slot || !*slot) {
        if (slot) reg.ReleaseTaskWorker(slot);
        return kErrFail;
      }
      w = *slot;
      w->AddRef();
      reg.ReleaseTaskWorker(slot);
    }
    // Worker, mode and the look at the slot change under one lock, so a concurrent Deliver sees
    // either the old worker or the new one with its mode.
    std::lock_guard<std::mutex> p(pending_lock_);
    dropped = task_worker_;
    task_worker_ = w;
    delivery_mode_ = mode;
    const bool pending = pending_frame_ != nullptr;
    // A frame stored under the paint mode has no task yet, and Deliver posts none while the slot
    // is full, so without this post it would block the slot.
    if (w && pending) w->PostTask(this);
    draw_now = mode == kDeliverNow && pending;
    invalidate = mode == kDeliverOnPaint && pending;
  }
  // The cancel waits for a running draw task, which waits for the object lock: it runs after
  // that lock is left.
  if (dropped) {
    dropped->CancelTask(this);
    dropped->Release();
    // A change back to mode 2 in the meantime may have posted a task that the cancel took away.
    std::lock_guard<std::mutex> p(pending_lock_);
    if (task_worker_ && pending_frame_) task_worker_->PostTask(this);
  }
  // Done after both locks are left; DrawPending takes them itself, in the usual order.
  if (draw_now) {
    DrawPending();
  } else if (invalidate) {
    InvalidateIfVisible();
  }
  return kOk;
}

int32_t CVideoRenderer::GetDeliveryMode(int32_t* out) {
  if (!out) return kErrInvalidArg;
  *out = delivery_mode_.load();
  return kOk;
}

int32_t CVideoRenderer::GetFrameCount(uint32_t* out) {
  if (!out) return kErrInvalidArg;
  *out = frame_count_.load(std::memory_order_relaxed);
  return kOk;
}

// Converts the held frame's crop to an opaque RGB image, without layers, mirroring or window
// scaling. With no held frame it returns 1 and an empty image; a pending frame does not count.
int32_t CVideoRenderer::TakeSnapshot(bd_ui::Image* out) {
  if (!out) return kErrInvalidArg;
  CAutoLock l(object_lock_);
  *out = bd_ui::Image();
  if (!held_frame_) return 1;
  RenderFrame f;
  if (!Describe(held_frame_, &f)) return kErrFail;
  // Conversion has to start on a chroma boundary, so it may begin ox columns and oy rows before
  // the crop, and the surplus is cut off below.
  int32_t ox = 0, oy = 0;
  RSize aligned;
  AlignCropForChroma(f.format, RRect{f.crop_x, f.crop_y, f.crop_width, f.crop_height}, &ox, &oy,
                     &aligned);
  // The aligned size must not reach past the picture. With crop_x 5 and ox 1 in a picture 100
  // wide, conversion starts at column 4 and may span at most 96 columns.
  aligned.width = std::min(aligned.width, f.width - (f.crop_x - ox));
  aligned.height = std::min(aligned.height, f.height - (f.crop_y - oy));
  bd_ui::Image full(aligned.width, aligned.height);
  ConvertTarget t;
  t.plane[0] = full.data();
  t.pitch[0] = full.stride();
  t.size[0] = uint64_t(full.stride()) * uint64_t(full.height());
  int32_t fail = 0;
  if (!ConvertFrameRect(&csc_, ConvertTo::kRgb32, f, f.crop_x - ox, f.crop_y - oy, aligned.width,
                        aligned.height, t, &fail) ||
      fail) {
    return kErrFail;
  }
  bd_ui::Image crop(f.crop_width, f.crop_height);
  for (int32_t y = 0; y < f.crop_height; ++y) {
    for (int32_t x = 0; x < f.crop_width; ++x) {
      // Shifts by the alignment offset and forces alpha to 255, whatever the conversion left in
      // the top byte.
      crop.set_pixel(x, y, full.pixel(x + ox, y + oy) | 0xFF000000u);
    }
  }
  *out = std::move(crop);
  return kOk;
}

}  // namespace Morvia
