/*
 * Shows a shared screen in a child window. Pictures are checked and copied into a private screen
 * copy, and a render object draws that copy with the cursor, layers and background. The view keeps
 * its own record of the settings, so the render object can be dropped and rebuilt when GL drawing
 * fails or another method is chosen. State is shared under one lock, while work on the window
 * itself travels as messages to the window's own handler. CreateASView is the way in, because a
 * view is usable only after its Init has succeeded.
 */
#include "engine/render/as_view.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "engine/core/engine_iids.h"
#include "engine/core/engine_threads.h"
#include "engine/core/video_frame.h"
#include "engine/render/as_cursor_check.h"
#include "engine/render/render_csc.h"
#include "engine/render/render_factory.h"
#include "engine/render/render_object.h"
#include "platform/ui/ui_window.h"

namespace Morvia {

// ---- presentation ----

namespace {
constexpr int32_t kPresentMaxWidth = 1280;
constexpr int32_t kPresentMaxHeight = 720;
// Milliseconds since the last switch between half and full size. The waits keep a picture whose
// size hovers near a limit from flipping back and forth.
constexpr uint32_t kShrinkAfterMs = 10000;
constexpr uint32_t kGrowSoonAfterMs = 5000;
}  // namespace

// Chooses where the picture is drawn. dst arrives with an origin that is added to, while its width
// and height are replaced; on an early return it keeps the caller's values. Small pictures snap to
// a full or half target size, larger ones keep their own, and whatever exceeds the viewport is
// shrunk to fit.
void CVideoSharePresent::Layout(const RSize& picture, const RSize& viewport, const RSize& screen,
                                uint32_t now, RRect* dst) {
  const int32_t w = picture.width, h = picture.height;
  if (w <= 0 || h <= 0) return;
  RSize shown{w, h};
  if (w <= kPresentMaxWidth && h <= kPresentMaxHeight) {
    const float r = float(w) / float(h);
    const bool wide = r > 16.0f / 9.0f;
    // One side decides the size and the other follows from the ratio. 1280x600 is wider than 16:9,
    // so its width governs; for 640x480 the height does. On a 1920x1080 screen the target d is
    // then 1280 or 720.
    const int32_t governing = wide ? w : h;
    const int32_t d = wide ? std::min(screen.width, kPresentMaxWidth)
                           : std::min(screen.height, kPresentMaxHeight);
    // Unsigned subtraction stays right when the millisecond clock wraps round to zero.
    const uint32_t since = now - last_change_ms_;
    // With d = 720, a full-size picture drops to half at once below 270 rows, and below 360 only
    // after 10 seconds. A half-size one grows from 480 rows after 5 seconds, or from 360 after 10.
    // The gap between the two sets of limits and the waits damp the switching.
    if (full_) {
      if (governing < d * 3 / 8 || (governing < d / 2 && since > kShrinkAfterMs)) {
        full_ = false;
        last_change_ms_ = now;
      }
    } else if ((governing >= d * 2 / 3 && since > kGrowSoonAfterMs) ||
               (governing >= d / 2 && since > kShrinkAfterMs)) {
      full_ = true;
      last_change_ms_ = now;
    }
    // For 640x480 and d = 720 this gives 960x720 when full and 480x360 when half. A screen size of
    // zero gives size 0 and leaves the picture at its own size.
    const int32_t size = full_ ? d : d / 2;
    if (size > 0) {
      shown = wide ? RSize{size, int32_t(float(size) / r)} : RSize{int32_t(r * float(size)), size};
    }
  }
  // Fits as it is, so it is centred: 960x720 in a 1000x800 viewport moves by 20 and 40.
  if (shown.width <= viewport.width && shown.height <= viewport.height) {
    dst->x += int32_t(uint32_t(viewport.width - shown.width) / 2);
    dst->y += int32_t(uint32_t(viewport.height - shown.height) / 2);
    dst->width = shown.width;
    dst->height = shown.height;
    return;
  }
  // Too large for the view: fit inside it, keeping the aspect ratio.
  if (viewport.height <= 0 || shown.height <= 0) return;
  // The tighter side fills the viewport. 1600x800 (ratio 2) in 800x600 takes the full width 800,
  // gets height 400 and moves down by 100.
  const float rv = float(viewport.width) / float(viewport.height);
  const float rs = float(shown.width) / float(shown.height);
  if (rv < rs) {
    const int32_t height = int32_t(float(viewport.width) / rs);
    dst->y += int32_t(uint32_t(viewport.height - height) / 2);
    dst->width = viewport.width;
    dst->height = height;
  } else {
    const int32_t width = int32_t(rs * float(viewport.height));
    dst->x += int32_t(uint32_t(viewport.width - width) / 2);
    dst->width = width;
    dst->height = viewport.height;
  }
}

namespace {

// Messages the view sends to its own window; CASView::Deliver answers them.
constexpr uint32_t kMsgLayoutUpdate = 0x8000;
constexpr uint32_t kMsgSystemCursor = 0x8001;
constexpr uint32_t kMsgCloseFromOtherThread = 0x8002;
constexpr uint32_t kMsgFocus = 0x8003;
constexpr uint32_t kMsgApplyMove = 0x8004;
constexpr int32_t kMaxCursorSide = 256;
// Bounds both sides of a picture, so they convert to int32_t without loss and four bytes per pixel
// come to at most 1 GiB.
constexpr int32_t kAsViewMaxSide = 16384;

// A new window class name per view: "CASView_" and 32 hex digits of a random GUID.
std::string NewClassName() {
  uint8_t guid[16] = {};
  if (getrandom(guid, sizeof guid, 0) != ssize_t(sizeof guid)) {
    // Without random bytes, a counter shared by the whole process fills the first four, so names
    // still differ from view to view.
    static std::atomic<uint32_t> counter{0};
    const uint32_t c = ++counter;
    std::memcpy(guid, &c, sizeof c);
  }
  std::string name = "CASView_";
  char hex[3];
  for (uint8_t b : guid) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    name += hex;
  }
  return name;
}

// IASView's object lock and IASInputGuard's one-upstream guard share their operation names: each
// face forwards to its own operation.
struct ASViewFace : IASView {
  int32_t Lock() override { return ObjectLock(); }
  int32_t Unlock() override { return ObjectUnlock(); }
  virtual int32_t ObjectLock() = 0;
  virtual int32_t ObjectUnlock() = 0;
};
struct ASInputGuardFace : IASInputGuard {
  int32_t Lock() override { return GuardLock(); }
  int32_t Unlock() override { return GuardUnlock(); }
  virtual int32_t GuardLock() = 0;
  virtual int32_t GuardUnlock() = 0;
};

// The view object. IASView is handed out through ASViewFace, and ASViewWindowForTest casts back
// along the same route, so the two must stay in step. The destructor is private: outside code ends
// a view by releasing its references, not by delete.
class CASView final : public CWdNUnknown,
                      public ASViewFace,
                      public IASViewExtension,
                      public IASControl,
                      public IASViewWin,
                      public ASInputGuardFace,
                      public IASSnapshot,
                      public CInputGuard,
                      private bd_ui::MessageTarget {
 public:
  CASView() = default;
  bool Init(bd_ui::Handle parent, uint32_t value);

  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    if (out && iid) {
      // There is no separate IASInput base; the IASView face answers for both identifiers.
      if (*iid == IID_IASView || *iid == IID_IASInput)
        return WdNGetInterface(static_cast<ASViewFace*>(this), out);
      if (*iid == IID_IASViewExtension)
        return WdNGetInterface(static_cast<IASViewExtension*>(this), out);
      if (*iid == IID_IASControl) return WdNGetInterface(static_cast<IASControl*>(this), out);
      if (*iid == IID_IASViewWin) return WdNGetInterface(static_cast<IASViewWin*>(this), out);
      if (*iid == IID_IASInputGuard)
        return WdNGetInterface(static_cast<ASInputGuardFace*>(this), out);
      if (*iid == IID_IASSnapshot) return WdNGetInterface(static_cast<IASSnapshot*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN

  // IASInput
  int32_t SetCursor(uint32_t identity, const ASCursorRecord* cursor, const ASSize* display_size,
                    const ASPoint* position, uint32_t time) override;
  int32_t SetPicture(uint32_t sequence, const uint8_t* data, uint32_t length,
                     const VideoFormat* format, const VideoRect* visible, const VideoRect* changed,
                     uint32_t count, const ASSize* screen_size, uint32_t time) override;
  // IASView
  int32_t SetLayer(uint32_t key, const RenderLayer* layer) override;
  int32_t RemoveLayer(uint32_t key) override;
  int32_t GetLayer(uint32_t key, RenderLayer* out) override;
  int32_t Clear() override;
  // Gives lock_ itself to the caller, so several calls can act as one step. Calls from other
  // threads that need the lock, painting included, wait until the matching ObjectUnlock.
  int32_t ObjectLock() override {
    lock_.Lock();
    return kOk;
  }
  int32_t ObjectUnlock() override {
    lock_.Unlock();
    return kOk;
  }
  int32_t Redraw() override {
    CAutoLock l(lock_);
    // No rectangles: the kept copy is drawn again with nothing marked as new.
    Draw(nullptr, 0);
    return kOk;
  }
  int32_t SetBackgroundColor(const uint32_t* colour) override;
  int32_t GetBackgroundColor(uint32_t* out) override;
  int32_t Move(int32_t x, int32_t y, int32_t width, int32_t height) override;
  int32_t SetScaleMode(int32_t small_mode, int32_t large_mode) override;
  int32_t GetScaleMode(int32_t* small_mode, int32_t* large_mode) override;
  int32_t GetPictureSize(int32_t* width, int32_t* height) override;
  int32_t SetScrollOffset(int32_t x, int32_t y) override;
  int32_t GetScrollOffset(int32_t* x, int32_t* y) override;
  // Takes effect at the next SetCursor, which is where scrolling after the cursor happens.
  int32_t SetFollowCursor(int32_t flag) override {
    CAutoLock l(lock_);
    follow_cursor_ = flag != 0;
    return kOk;
  }
  // The flag is the reverse of the renderer's filter switch; it is kept so that a rebuilt render
  // object gets the same choice.
  int32_t SetNoSmoothing(int32_t flag) override {
    CAutoLock l(lock_);
    no_smoothing_ = flag != 0;
    if (render_object_) render_object_->EnableBicubicFilter(!no_smoothing_);
    return kOk;
  }
  // IASViewExtension
  int32_t SetControlMode(int32_t mode) override;
  int32_t GetControlMode(int32_t* out) override {
    if (!out) return kErrInvalidArg;
    CAutoLock l(lock_);
    *out = control_mode_;
    return kOk;
  }
  // IASControl: without a viewer there is no remote control to command.
  int32_t SetControlObserver(IASControlObserver* observer) override {
    CAutoLock l(lock_);
    control_observer_ = observer;
    return kOk;
  }
  int32_t SendControlCommand(uint32_t, uint32_t) override { return kErrFail; }
  int32_t SetControlParameter(uint32_t value) override {
    CAutoLock l(lock_);
    control_parameter_ = value;
    return kOk;
  }
  // IASViewWin
  int32_t Recreate() override;
  // Posted rather than done here, so the caller may be on another thread or hold lock_; the
  // handler shows and activates the window.
  int32_t SetFocus() override {
    if (window_) bd_ui::PostMessage(window_->handle(), kMsgFocus, 0, 0);
    return kOk;
  }
  int32_t SetRenderMethod(int32_t method) override;
  // Reports the method in use, which is 0 after a fall back to software even if 1 was requested.
  int32_t GetRenderMethod(int32_t* out) override {
    if (!out) return kErrInvalidArg;
    CAutoLock l(lock_);
    *out = active_method_;
    return kOk;
  }
  // IASInputGuard
  int32_t GuardLock() override { return CInputGuard::Lock(); }
  int32_t GuardUnlock() override { return CInputGuard::Unlock(); }
  // IASSnapshot
  int32_t TakeSnapshot(int32_t with_cursor, bd_ui::Image* out) override;
  bd_ui::Window* window() const { return window_.get(); }

 private:
  ~CASView() override;
  intptr_t Deliver(uint32_t id, uintptr_t wparam, intptr_t lparam, bool* handled) override;
  bool CreateRenderObject(int32_t method);
  void ApplySettings();
  bool Fallback();
  // Draws the screen copy (changed: rectangles of it that are new) with fallback to software.
  void Draw(const RRect* changed, int32_t count);
  bool KeepScreenCopy(uint32_t code, const VideoRect& visible, bool* regrown);
  bool CopyRect(const RenderFrame& src, const VideoRect& visible, const RRect& r);
  void FollowCursor();
  // The render object takes a plain function and a context pointer, so this static step leads back
  // to the view. It reads screen_ without locking because calls into the render object are made
  // with lock_ held.
  static void LayoutThunk(void* context, const RSize* source, const RSize* viewport, RRect* dst) {
    auto* self = static_cast<CASView*>(context);
    self->present_.Layout(*source, *viewport, RSize{self->screen_.width, self->screen_.height},
                          timeGetTime(), dst);
  }

  // Held around use of the render object, the screen copy, the cursor and the settings. Methods
  // that only post to the window read window_ without it.
  CCritSec lock_;
  uint32_t value_ = 0;
  std::unique_ptr<bd_ui::UiWindow> window_;
  // Render objects receive a pointer to this converter, so it is declared before render_object_
  // and outlives it.
  CRenderCsc csc_;
  std::unique_ptr<CRenderObject> render_object_;
  // What the caller asked for, as against active_method_, what was actually created. Keeping both
  // lets Recreate try GL again after a fallback.
  int32_t requested_method_ = 1;
  int32_t active_method_ = 1;

  // Screen copy: the visible part of the last picture (top row first) in its own layout.
  CHeapMem copy_;
  // Its data points into copy_, so the two change together and the frame may be used only while
  // has_copy_ is true.
  RenderFrame copy_frame_;
  bool has_copy_ = false;
  uint32_t copy_code_ = 0;
  // Number of the last picture copied without failure; SetPicture compares against it to find
  // gaps.
  uint32_t last_sequence_ = 0;
  // A member so that its storage is reused from picture to picture; it is cleared before each use.
  std::vector<RRect> rects_ = std::vector<RRect>(20);
  // Size of the shared screen, the space in which cursor positions are given. It may differ from
  // the picture's size.
  ASSize screen_;
  int32_t view_width_ = 0, view_height_ = 0;
  // Carries the rectangle from Move to the kMsgApplyMove handler. When moves come quickly the
  // latest one wins.
  bd_ui::Rect pending_move_;

  // Cursor.
  bool has_shape_ = false;
  uint32_t shape_id_ = 0;
  // Its plane pointers lead into shape_bits_, never to the caller's memory, so the shape can be
  // replayed later.
  ASCursorRecord shape_;
  CHeapMem shape_bits_;  // AND mask then colour bits
  ASSize cursor_display_;
  ASPoint cursor_position_;
  // In screen units, with the scaled hot spot already subtracted.
  RRect cursor_rect_;

  uint32_t background_ = 0;
  std::map<uint32_t, RenderLayer> layers_;
  // Modes as the caller gave them, for GetScaleMode; RenderModeOf translates them on the way to
  // the renderer.
  int32_t raw_small_ = 0, raw_large_ = 0;
  int32_t scroll_x_ = 0, scroll_y_ = 0;
  bool follow_cursor_ = false;
  bool no_smoothing_ = false;
  int32_t control_mode_ = 0;
  IASControlObserver* control_observer_ = nullptr;
  uint32_t control_parameter_ = 0;
  CVideoSharePresent present_;
};

// Maps 0, 1, 2 and 3 to 1, 0, 2 and 4. SetScaleMode admits nothing outside 0 to 3, so the last
// branch stands for 3.
int32_t RenderModeOf(int32_t raw) { return raw == 0 ? 1 : raw == 1 ? 0 : raw == 2 ? 2 : 4; }

// Creates the child window on the parent's message loop, then the render object that draws into
// it. On failure CreateASView drops its reference, and the destructor removes whatever was made.
bool CASView::Init(bd_ui::Handle parent, uint32_t value) {
  bd_ui::UiWindow* p = bd_ui::UiWindow::FromHandle(parent);
  if (!p) return false;
  value_ = value;
  const bd_ui::Rect client = p->ClientRect();
  bd_ui::WindowSpec spec;
  spec.class_name = NewClassName();
  spec.parent = parent;
  // A parent with an empty client area still yields a window of at least 1x1.
  spec.rect = bd_ui::Rect{0, 0, std::max(client.width, 1), std::max(client.height, 1)};
  spec.visible = true;
  if (!bd_ui::UiWindow::Create(p->loop(), spec, this, &window_)) return false;
  window_->SetProperty("vexo_as_view_prop_morvia", 1);
  const bd_ui::Rect r = window_->ClientRect();
  CAutoLock l(lock_);
  view_width_ = r.width;
  view_height_ = r.height;
  if (!CreateRenderObject(requested_method_)) return false;
  ApplySettings();
  return true;
}

// The render object goes first because it draws into the window. The lock is given up before the
// window is destroyed: the owner thread may be waiting for it in a paint, and a SendMessage to
// that thread would then never return.
CASView::~CASView() {
  {
    CAutoLock l(lock_);
    render_object_.reset();
    copy_.Free();
    shape_bits_.Free();
    layers_.clear();
  }
  if (window_) {
    if (window_->loop()->IsOwnerThread()) {
      window_->Destroy();
    } else {
      // SendMessage and not PostMessage, since window_ is reset right afterwards and the handler
      // must have finished with it by then.
      bd_ui::SendMessage(window_->handle(), kMsgCloseFromOtherThread, 0, 0);
    }
    window_.reset();
  }
}

// Handles messages for the view's window. Setting handled to false leaves a message to the default
// treatment.
intptr_t CASView::Deliver(uint32_t id, uintptr_t, intptr_t, bool* handled) {
  switch (id) {
    case bd_ui::msg::kPaint:
      Redraw();
      return 0;
    case bd_ui::msg::kEraseBackground:
      // Reports the background as already erased; the render object paints it, and a separate
      // erase would flicker.
      return 1;
    case bd_ui::msg::kSize: {
      CAutoLock l(lock_);
      const bd_ui::Rect r = window_ ? window_->ClientRect() : bd_ui::Rect{};
      view_width_ = r.width;
      view_height_ = r.height;
      if (render_object_) render_object_->SetViewport(RRect{0, 0, r.width, r.height});
      return 0;
    }
    case bd_ui::msg::kLButtonDown:
      SetFocus();
      return 0;
    case kMsgLayoutUpdate:  // no annotation layer to tell
    case kMsgSystemCursor:  // system-cursor mode needs remote control, which never starts
      return 0;
    case kMsgFocus:
      if (window_) window_->Show(true, true);
      return 0;
    case kMsgApplyMove: {
      bd_ui::Rect r;
      {
        // The lock covers just the copy of the rectangle. Moving the window can bring on a size
        // message, whose handler takes the lock for itself.
        CAutoLock l(lock_);
        r = pending_move_;
      }
      if (window_) {
        window_->Move(r);
        window_->Invalidate();
      }
      return 0;
    }
    case kMsgCloseFromOtherThread:
      if (window_) window_->Destroy();
      return 0;
    case bd_ui::msg::kDestroy:
      // Counterpart of the SetProperty call in Init.
      if (window_) window_->RemoveProperty("vexo_as_view_prop_morvia");
      return 0;
    default:
      *handled = false;
      return 0;
  }
}

// Tries GL for method 1 unless the settings demand software, and turns to software when GL yields
// no object; active_method_ records the outcome. Callers drop the old object first, so two never
// hold the window together.
bool CASView::CreateRenderObject(int32_t method) {
  CRenderObject* ro = nullptr;
  if (method == 1 && !ReadRenderSettings().software) {
    ro = CreateGLRenderObjectFor(window_.get(), &csc_, ASViewGLOptions());
    if (ro) active_method_ = 1;
  }
  if (!ro) {
    ro = CreateSoftwareRenderObject(window_.get(), &csc_);
    active_method_ = 0;
  }
  render_object_.reset(ro);
  return ro != nullptr;
}

// Replays the kept settings into a fresh render object. Whoever swaps the object must call this,
// or the layout, layers, cursor and scroll position would be lost. The picture is not included;
// Draw supplies it.
void CASView::ApplySettings() {
  CRenderObject* ro = render_object_.get();
  if (!ro) return;
  ro->SetLayoutCallback(&CASView::LayoutThunk, this);
  // The renderer gets the low 24 bits, while GetBackgroundColor returns the value as it was set.
  ro->SetBackgroundColor(background_ & 0xFFFFFF);
  ro->SetScaleMode(RenderModeOf(raw_small_), RenderModeOf(raw_large_));
  const int32_t offset[2] = {scroll_x_, scroll_y_};
  ro->SetScrollOffset(offset);
  ro->EnableBicubicFilter(!no_smoothing_);
  for (const auto& [key, layer] : layers_) ro->SetLayer(key, layer);
  if (has_shape_) {
    RenderCursor c;
    c.identity = shape_id_;
    c.width = shape_.width;
    c.height = shape_.height;
    c.mask_pitch = shape_.stride;
    c.bits_per_pixel = shape_.bits_per_pixel;
    c.and_mask = shape_.plane0;
    c.color_bits = shape_.plane1;
    ro->SetCursor(c, cursor_rect_);
  }
  ro->SetViewport(RRect{0, 0, view_width_, view_height_});
}

// Swaps a failing GL object for a software one. It can succeed once per GL object, because
// active_method_ is 0 afterwards. requested_method_ is left alone.
bool CASView::Fallback() {
  if (active_method_ != 1 || !render_object_) return false;
  render_object_.reset();
  if (!CreateRenderObject(0)) return false;
  ApplySettings();
  return true;
}

// Expects lock_ to be held. A result of 1 means drawn; any other leads to one fallback and a
// second attempt, after which it gives up quietly.
void CASView::Draw(const RRect* changed, int32_t count) {
  if (!render_object_) return;
  const RSize space{screen_.width, screen_.height};
  for (int attempt = 0; attempt < 2 && render_object_; ++attempt) {
    const int32_t r = has_copy_ ? render_object_->DrawFrame(copy_frame_, changed, count, &space)
                                : render_object_->Redraw();
    if (r == 1) return;
    if (!Fallback()) return;
    // A new object has no picture yet: it converts the whole copy.
    changed = nullptr;
    count = 0;
  }
}

// ---- data blocks ----

int32_t RenderFormatOf(uint32_t code) {
  // Both RGB32 codes share a layout; their row order travels separately in RenderFrame::bottom_up.
  // SetPicture refuses a code that gives -1.
  switch (code) {
    case kASFormatI420:
      return kRenderI420;
    case kASFormatRgb32:
    case kASFormatRgb32BottomUp:
      return kRenderRgb32;
    case kASFormatI444:
      return kRenderI444;
    default:
      return -1;
  }
}

// Makes sure the copy has the right layout for this picture. An unchanged layout keeps the old
// contents, on which partial updates rely; otherwise the buffer is rebuilt and regrown tells
// SetPicture to copy the whole visible area.
bool CASView::KeepScreenCopy(uint32_t code, const VideoRect& visible, bool* regrown) {
  const int32_t format = RenderFormatOf(code);
  const RRect crop{int32_t(visible.left), int32_t(visible.top), int32_t(visible.width),
                   int32_t(visible.height)};
  // ox and oy say where the crop begins inside the aligned buffer; chroma shared between pixels
  // can make that buffer larger than the crop.
  int32_t ox = 0, oy = 0;
  RSize aligned;
  AlignCropForChroma(format, crop, &ox, &oy, &aligned);
  const bool same = has_copy_ && copy_code_ == code && copy_frame_.crop_width == crop.width &&
                    copy_frame_.crop_height == crop.height && copy_frame_.crop_x == ox &&
                    copy_frame_.crop_y == oy;
  *regrown = !same;
  if (same) return true;
  const uint64_t bytes = RenderFrameBytes(format, aligned.width, aligned.height);
  if (bytes == 0 || !copy_.Reserve(size_t(bytes))) {
    // Gives up the old copy as well, so no later draw uses a frame whose buffer is gone.
    copy_.Free();
    has_copy_ = false;
    return false;
  }
  // Pixels that alignment adds around the crop may never be written, so they start with a defined
  // value.
  std::memset(copy_.Data(), 0, size_t(bytes));
  RenderFrame f;
  f.data = copy_.Data();
  f.length = bytes;
  f.format = format;
  f.width = aligned.width;
  f.height = aligned.height;
  f.crop_x = ox;
  f.crop_y = oy;
  f.crop_width = crop.width;
  f.crop_height = crop.height;
  copy_frame_ = f;
  copy_code_ = code;
  has_copy_ = true;
  return true;
}

// Copies the rectangle r (relative to the visible area) of the incoming picture into the copy.
bool CASView::CopyRect(const RenderFrame& src, const VideoRect& visible, const RRect& r) {
  // A rectangle is relative to the visible area, so the source adds the visible origin and the
  // destination adds the crop offset within the copy. Source and copy have the same format here,
  // since KeepScreenCopy ran for the same code.
  const RenderFrame& dst = copy_frame_;
  RSize size{r.width, r.height};
  int32_t dx = dst.crop_x + r.x, dy = dst.crop_y + r.y;
  int32_t sx = int32_t(visible.left) + r.x, sy = int32_t(visible.top) + r.y;
  uint8_t* base = copy_.Data();
  int32_t fail = 0;
  if (dst.format == kRenderRgb32) {
    ConvertTarget t;
    t.pitch[0] = dst.width * 4;
    // The converter gets the start address and the bytes left from there, so it can check its
    // bounds. In a copy 100 pixels wide, (10, 2) lies at 2 * 400 + 40 = 840.
    const uint64_t at = uint64_t(dy) * uint64_t(t.pitch[0]) + uint64_t(dx) * 4;
    t.plane[0] = base + at;
    t.size[0] = dst.length - at;
    return ConvertFrameRect(&csc_, ConvertTo::kRgb32, src, sx, sy, size.width, size.height, t,
                            &fail) &&
           !fail;
  }
  if (dst.format == kRenderI420) {
    // A chroma sample covers 2x2 pixels, so size and both positions are adjusted together before
    // the plane offsets are worked out.
    AlignConvertRect(&size, &dx, &dy, &sx, &sy, dst.format, src.format);
    const uint64_t luma = uint64_t(dst.width) * uint64_t(dst.height);
    const uint64_t chroma = luma / 4;
    ConvertTarget t;
    t.pitch[0] = dst.width;
    t.pitch[1] = t.pitch[2] = dst.width / 2;
    // In a 64x32 copy the luma plane has 2048 bytes and each chroma plane 512. Position (4, 2) is
    // luma byte 2 * 64 + 4 = 132 and chroma byte 1 * 32 + 2 = 34.
    const uint64_t y_at = uint64_t(dy) * uint64_t(dst.width) + uint64_t(dx);
    const uint64_t c_at = uint64_t(dy / 2) * uint64_t(dst.width / 2) + uint64_t(dx / 2);
    t.plane[0] = base + y_at;
    t.size[0] = luma - y_at;
    t.plane[1] = base + luma + c_at;
    t.size[1] = chroma - c_at;
    t.plane[2] = base + luma + chroma + c_at;
    t.size[2] = chroma - c_at;
    return ConvertFrameRect(&csc_, ConvertTo::kPlanar420, src, sx, sy, size.width, size.height, t,
                            &fail) &&
           !fail;
  }
  // 4:4:4: three planes copied row by row.
  const uint64_t plane_dst = uint64_t(dst.width) * uint64_t(dst.height);
  // Without subsampling the three planes are equal in size, so one row and column offset serves
  // them all.
  const uint64_t plane_src = uint64_t(src.width) * uint64_t(src.height);
  for (int p = 0; p < 3; ++p) {
    for (int32_t row = 0; row < size.height; ++row) {
      std::memcpy(
          base + p * plane_dst + uint64_t(dy + row) * uint64_t(dst.width) + uint64_t(dx),
          src.data + p * plane_src + uint64_t(sy + row) * uint64_t(src.width) + uint64_t(sx),
          size_t(size.width));
    }
  }
  return true;
}

int32_t CASView::SetPicture(uint32_t sequence, const uint8_t* data, uint32_t length,
                            const VideoFormat* format, const VideoRect* visible,
                            const VideoRect* changed, uint32_t count, const ASSize* screen,
                            uint32_t) {
  // Arguments are checked before the lock is taken, so a refused picture leaves the view as it
  // was. A null changed is fine when count is 0.
  if (!data || length == 0 || (count && !changed) || !format || !visible || !screen)
    return kErrInvalidArg;
  const uint32_t w = format->width, h = format->height;
  if (w == 0 || h == 0 || w > uint32_t(kAsViewMaxSide) || h > uint32_t(kAsViewMaxSide)) return kErrInvalidArg;
  // Each value is compared alone before the sums, so by then both terms are at most 16384 and the
  // unsigned additions cannot wrap.
  if (visible->left > w || visible->width > w || visible->top > h || visible->height > h ||
      visible->width == 0 || visible->height == 0 || visible->left + visible->width > w ||
      visible->top + visible->height > h) {
    return kErrInvalidArg;
  }
  const int32_t rformat = RenderFormatOf(format->code);
  if (rformat < 0) return kErrInvalidArg;
  // Chroma planes at half size need even sides.
  if (format->code == kASFormatI420 && ((w | h) & 1)) return kErrInvalidArg;
  // The data must hold the whole picture in its format's layout.
  if (uint64_t(length) < RenderFrameBytes(rformat, int32_t(w), int32_t(h))) return kErrInvalidArg;

  CAutoLock l(lock_);
  bool regrown = false;
  if (!KeepScreenCopy(format->code, *visible, &regrown)) return kErrFail;
  // Taken from every picture, since a change of colour bits alone does not rebuild the copy.
  copy_frame_.colour = format->colour & kColourBits;
  if (screen->width != screen_.width || screen->height != screen_.height) {
    screen_ = *screen;
    if (window_) bd_ui::PostMessage(window_->handle(), kMsgLayoutUpdate, 0, 0);
  }
  // What must be copied: the whole visible area after a regrow or a gap in the sequence.
  const RRect whole{0, 0, int32_t(visible->width), int32_t(visible->height)};
  // After picture 7, picture 8 with rectangles copies just those, while 9 copies everything
  // because 8 was missed. Without rectangles, 7 again copies nothing and any other number copies
  // everything.
  const bool all = regrown || (count && sequence != last_sequence_ + 1) ||
                   (!count && sequence != last_sequence_);
  rects_.clear();
  if (all) {
    rects_.push_back(whole);
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      const VideoRect& c = changed[i];
      // Clips to the visible area in 64 bits, so left + width cannot wrap. In an area 100 wide,
      // left 90 with width 20 becomes 90 to 100; rectangles with nothing left are dropped.
      const int64_t x0 = std::max<int64_t>(c.left, 0), y0 = std::max<int64_t>(c.top, 0);
      const int64_t x1 = std::min<int64_t>(int64_t(c.left) + c.width, whole.width);
      const int64_t y1 = std::min<int64_t>(int64_t(c.top) + c.height, whole.height);
      if (x1 > x0 && y1 > y0)
        rects_.push_back(RRect{int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0)});
    }
  }
  RenderFrame src;
  src.data = data;
  src.length = length;
  src.format = rformat;
  src.width = int32_t(w);
  src.height = int32_t(h);
  src.bottom_up = format->code == kASFormatRgb32BottomUp;
  src.crop_width = int32_t(w);
  src.crop_height = int32_t(h);
  for (const RRect& r : rects_) {
    if (!CopyRect(src, *visible, r)) return kErrFail;
  }
  // Moves on only when every rectangle was copied. After a failure the next number no longer
  // follows this one, so the whole area is taken again.
  last_sequence_ = sequence;
  Draw(rects_.data(), int32_t(rects_.size()));
  return kOk;
}

// ---- cursor ----

int32_t CASView::SetCursor(uint32_t identity, const ASCursorRecord* c, const ASSize* display,
                           const ASPoint* position, uint32_t) {
  if (!c || !display || !position) return kErrInvalidArg;
  CAutoLock l(lock_);
  // A known identity means the shape is already held, so the record's planes are not read and may
  // be absent.
  if (!has_shape_ || identity != shape_id_) {
    if (!ASCursorReadable(*c, kMaxCursorSide)) return kErrFail;
    // The last row need not be padded to the stride: copy what is readable, zero the rest.
    const size_t plane = size_t(c->stride) * size_t(c->height);
    const size_t row = c->bits_per_pixel == 32 ? size_t(c->width) * 4 : (size_t(c->width) + 7) / 8;
    // For 32 bits, width 10, height 4 and stride 48, plane is 192 and row is 40, so 184 bytes are
    // read: three full strides and one bare row.
    const size_t readable = plane - size_t(c->stride) + row;
    // A 1-bit shape has had its mask checked by ASCursorReadable. A 32-bit one may come without a
    // mask, and its plane then stays zero.
    const bool masked = c->bits_per_pixel == 1 || (c->plane0 && c->plane0_length >= readable);
    if (!shape_bits_.Reserve(plane * 2)) {
      // The old bits may no longer be there after a failed Reserve, so the old shape is given up
      // too.
      has_shape_ = false;
      return kErrFail;
    }
    uint8_t* bits = shape_bits_.Data();
    std::memset(bits, 0, plane * 2);
    if (masked) std::memcpy(bits, c->plane0, readable);
    std::memcpy(bits + plane, c->plane1, readable);
    shape_ = *c;
    // Turned from the caller's memory to the view's own copy, which must outlive this call.
    shape_.plane0 = bits;
    shape_.plane1 = bits + plane;
    shape_.plane0_length = shape_.plane1_length = uint32_t(plane);
    shape_id_ = identity;
    has_shape_ = true;
  }
  cursor_display_ = *display;
  cursor_position_ = *position;
  // The hot spot is scaled with the shape: 8 in a 32-wide shape shown 64 wide puts the left edge
  // 16 before the position. The divisors are positive because ASCursorReadable refused other
  // sizes, and the products are formed in 64 bits.
  cursor_rect_ =
      RRect{position->x - int32_t(int64_t(shape_.hot_x) * display->width / shape_.width),
            position->y - int32_t(int64_t(shape_.hot_y) * display->height / shape_.height),
            display->width, display->height};
  if (render_object_) {
    RenderCursor rc;
    rc.identity = shape_id_;
    rc.width = shape_.width;
    rc.height = shape_.height;
    rc.mask_pitch = shape_.stride;
    rc.bits_per_pixel = shape_.bits_per_pixel;
    rc.and_mask = shape_.plane0;
    rc.color_bits = shape_.plane1;
    render_object_->SetCursor(rc, cursor_rect_);
  }
  FollowCursor();
  Draw(nullptr, 0);
  return kOk;
}

// Scrolls the least that brings the cursor into the view (large pictures drawn at their size).
void CASView::FollowCursor() {
  // Needs a shape, a picture and a screen size; the last also keeps the scaling below from
  // dividing by zero.
  if (!follow_cursor_ || raw_large_ != 0 || !has_shape_ || !has_copy_ || screen_.width <= 0 ||
      screen_.height <= 0) {
    return;
  }
  // The cursor is in screen units and scrolling in picture pixels, so it is converted first.
  const RRect c = CRenderObjectBaseImp::ScaleRectToSpace(
      RSize{screen_.width, screen_.height}, RSize{copy_frame_.crop_width, copy_frame_.crop_height},
      cursor_rect_);
  if (c.x + c.width <= 0 || c.y + c.height <= 0) return;
  int32_t sx = scroll_x_, sy = scroll_y_;
  // In a view 800 wide at scroll 0, a cursor at 790 and 32 wide gives 22. Right and bottom are
  // settled before left and top, so a cursor larger than the view shows its top left part.
  if (c.x + c.width > sx + view_width_) sx = c.x + c.width - view_width_;
  if (c.y + c.height > sy + view_height_) sy = c.y + c.height - view_height_;
  if (c.x < sx) sx = c.x;
  if (c.y < sy) sy = c.y;
  if (sx == scroll_x_ && sy == scroll_y_) return;
  scroll_x_ = sx;
  scroll_y_ = sy;
  const int32_t offset[2] = {sx, sy};
  if (render_object_) render_object_->SetScrollOffset(offset);
}

// ---- settings ----

int32_t CASView::SetLayer(uint32_t key, const RenderLayer* layer) {
  if (!layer || !layer->image) return kErrInvalidArg;
  CAutoLock l(lock_);
  RenderLayer copy = *layer;
  copy.anchors &= kLayerFlagMask;
  // A key already in use is overwritten. The masked copy is what GetLayer returns and what
  // ApplySettings replays.
  layers_[key] = copy;
  if (render_object_) render_object_->SetLayer(key, copy);
  return kOk;
}

int32_t CASView::RemoveLayer(uint32_t key) {
  CAutoLock l(lock_);
  layers_.erase(key);
  if (render_object_) render_object_->RemoveLayer(key);
  return kOk;
}

int32_t CASView::GetLayer(uint32_t key, RenderLayer* out) {
  if (!out) return kErrInvalidArg;
  CAutoLock l(lock_);
  auto it = layers_.find(key);
  if (it == layers_.end()) return kUnchanged;
  *out = it->second;
  return kOk;
}

// Drops the cursor and the picture but keeps layers, background, scroll and scale modes.
// last_sequence_ may stay, because without a copy the next picture is taken whole whatever its
// number.
int32_t CASView::Clear() {
  CAutoLock l(lock_);
  has_shape_ = false;
  shape_id_ = 0;
  if (render_object_) render_object_->RemoveCursor();
  screen_ = ASSize{};
  copy_.Free();
  has_copy_ = false;
  if (render_object_) render_object_->Reset();
  return kOk;
}

int32_t CASView::SetBackgroundColor(const uint32_t* colour) {
  if (!colour) return kErrInvalidArg;
  CAutoLock l(lock_);
  background_ = *colour;
  if (render_object_) render_object_->SetBackgroundColor(background_ & 0xFFFFFF);
  return kOk;
}

int32_t CASView::GetBackgroundColor(uint32_t* out) {
  if (!out) return kErrInvalidArg;
  CAutoLock l(lock_);
  *out = background_;
  return kOk;
}

int32_t CASView::Move(int32_t x, int32_t y, int32_t width, int32_t height) {
  if (width < 0 || height < 0) return kErrInvalidArg;
  CAutoLock l(lock_);
  // The new size counts at once for scrolling and the viewport, while the window itself is moved
  // by the message handler.
  view_width_ = width;
  view_height_ = height;
  pending_move_ = bd_ui::Rect{x, y, width, height};
  if (window_) bd_ui::SendNotifyMessage(window_->handle(), kMsgApplyMove, 0, 0);
  // A viewport that GL cannot take leads to software drawing. In software mode Fallback does
  // nothing and the call still returns kOk.
  if (render_object_ && render_object_->SetViewport(RRect{0, 0, width, height}) != 1) Fallback();
  return kOk;
}

int32_t CASView::SetScaleMode(int32_t small_mode, int32_t large_mode) {
  if (small_mode < 0 || small_mode > 3 || large_mode < 0 || large_mode > 3) return kErrInvalidArg;
  CAutoLock l(lock_);
  raw_small_ = small_mode;
  raw_large_ = large_mode;
  if (render_object_)
    render_object_->SetScaleMode(RenderModeOf(small_mode), RenderModeOf(large_mode));
  return kOk;
}

int32_t CASView::GetScaleMode(int32_t* small_mode, int32_t* large_mode) {
  if (!small_mode || !large_mode) return kErrInvalidArg;
  CAutoLock l(lock_);
  *small_mode = raw_small_;
  *large_mode = raw_large_;
  return kOk;
}

// Gives the size of the visible part, not of the full picture it was cut from, and 0x0 when there
// is no picture.
int32_t CASView::GetPictureSize(int32_t* width, int32_t* height) {
  if (!width || !height) return kErrInvalidArg;
  CAutoLock l(lock_);
  *width = has_copy_ ? copy_frame_.crop_width : 0;
  *height = has_copy_ ? copy_frame_.crop_height : 0;
  return kOk;
}

int32_t CASView::SetScrollOffset(int32_t x, int32_t y) {
  CAutoLock l(lock_);
  // Kept as given, without limiting it to the picture, and handed on without starting a draw.
  scroll_x_ = x;
  scroll_y_ = y;
  const int32_t offset[2] = {x, y};
  if (render_object_) render_object_->SetScrollOffset(offset);
  return kOk;
}

int32_t CASView::GetScrollOffset(int32_t* x, int32_t* y) {
  if (!x || !y) return kErrInvalidArg;
  CAutoLock l(lock_);
  *x = scroll_x_;
  *y = scroll_y_;
  return kOk;
}

int32_t CASView::SetControlMode(int32_t mode) {
  if (mode < 0 || mode > 2) return kErrInvalidArg;
  // Has its own result, so callers can tell an unavailable mode from an invalid number.
  if (mode == 2) return kErrFail;  // remote control needs the viewer, which is not there
  CAutoLock l(lock_);
  control_mode_ = mode;
  if (mode == 1) SetFocus();
  return kOk;
}

// Goes by the requested method, so a view that fell back to software gets another try at GL. If
// creation fails the view has no render object, which other methods test for before using it.
int32_t CASView::Recreate() {
  CAutoLock l(lock_);
  render_object_.reset();
  if (!CreateRenderObject(requested_method_)) return kErrOutOfMemory;
  ApplySettings();
  Draw(nullptr, 0);
  return kOk;
}

int32_t CASView::SetRenderMethod(int32_t method) {
  if (method < 0 || method > 1) return kErrInvalidArg;
  CAutoLock l(lock_);
  requested_method_ = method;
  // Compared with the method in use, so asking for 1 again after a fallback makes a new attempt.
  // The new object shows the picture at the next draw, as none is made here.
  if (method == active_method_) return kOk;
  render_object_.reset();
  if (!CreateRenderObject(method)) return kErrOutOfMemory;
  ApplySettings();
  return kOk;
}

// Renders the kept copy at the picture's own size, independent of the window, its scaling and its
// scroll position. Without a picture the result is an empty image and kUnchanged.
int32_t CASView::TakeSnapshot(int32_t with_cursor, bd_ui::Image* out) {
  if (!out) return kErrInvalidArg;
  CAutoLock l(lock_);
  if (!has_copy_ || !render_object_) {
    *out = bd_ui::Image();
    return kUnchanged;
  }
  bd_ui::Image image(copy_frame_.crop_width, copy_frame_.crop_height);
  ConvertTarget t;
  t.plane[0] = image.data();
  t.pitch[0] = image.stride();
  t.size[0] = uint64_t(image.stride()) * uint64_t(image.height());
  int32_t fail = 0;
  if (!render_object_->ConvertToRGB32(copy_frame_, copy_frame_.crop_x, copy_frame_.crop_y,
                                      image.width(), image.height(), t, &fail) ||
      fail) {
    return kErrFail;
  }
  // Makes the picture opaque by setting the fourth byte of each pixel, whatever the conversion
  // left there.
  for (int32_t y = 0; y < image.height(); ++y)
    for (int32_t x = 0; x < image.width(); ++x) image.row(y)[x * 4 + 3] = 255;
  if (with_cursor && has_shape_ && screen_.width > 0 && screen_.height > 0) {
    RenderCursor rc;
    rc.width = shape_.width;
    rc.height = shape_.height;
    rc.mask_pitch = shape_.stride;
    rc.bits_per_pixel = shape_.bits_per_pixel;
    rc.and_mask = shape_.plane0;
    rc.color_bits = shape_.plane1;
    std::shared_ptr<bd_ui::Image> icon = CRenderObjectBaseImp::BuildCursorImage(rc);
    // From screen units to image pixels, the same conversion FollowCursor uses.
    const RRect at = CRenderObjectBaseImp::ScaleRectToSpace(
        RSize{screen_.width, screen_.height}, RSize{image.width(), image.height()}, cursor_rect_);
    if (icon && at.width > 0 && at.height > 0) {
      // Nearest-pixel scaling of the premultiplied shape over the picture.
      for (int32_t y = std::max(at.y, 0); y < std::min(at.y + at.height, image.height()); ++y) {
        for (int32_t x = std::max(at.x, 0); x < std::min(at.x + at.width, image.width()); ++x) {
          // Maps each target pixel back to the shape: with a 32-wide icon drawn 48 wide, column 47
          // reads 47 * 32 / 48 = 31, the last one.
          const uint8_t* s = icon->row((y - at.y) * icon->height() / at.height) +
                             size_t((x - at.x) * icon->width() / at.width) * 4;
          uint8_t* d = image.row(y) + size_t(x) * 4;
          // The shape's colour already contains its alpha, so only the picture is weighted. Colour
          // 100 with alpha 128 over 200 gives 100 + 200 * 127 / 255 = 199.
          for (int k = 0; k < 3; ++k) d[k] = uint8_t(s[k] + d[k] * (255 - s[3]) / 255);
        }
      }
    }
  }
  *out = std::move(image);
  return kOk;
}

}  // namespace

int32_t CreateASView(bd_ui::Handle parent, uint32_t value, IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* v = new (std::nothrow) CASView();
  if (!v) return kErrOutOfMemory;
  // Takes the caller's reference before Init, so on failure a single Release destroys the object;
  // on success that reference passes to the caller through out.
  v->CWdNUnknown::AddRef();
  if (!v->Init(parent, value)) {
    v->CWdNUnknown::Release();
    return kErrFail;
  }
  *out = static_cast<ASViewFace*>(v);
  return kOk;
}

bd_ui::Window* ASViewWindowForTest(IWdNUnknown* view) {
  ComPtr<IASView> v;
  if (QueryAs(view, IID_IASView, v) != kOk) return nullptr;
  // Valid only for views made by CreateASView, whose IASView is an ASViewFace. The returned window
  // belongs to the view and must not be used after it.
  return static_cast<CASView*>(static_cast<ASViewFace*>(v.Get()))->window();
}

}  // namespace Morvia
