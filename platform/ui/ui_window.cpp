/*
 * Implements a window that is either a native X window or, without a display, an image in memory,
 * with the same messages and geometry rules for both. X events enter through OnXEvent, which
 * updates the state and passes input on through Deliver to the handler, with default processing
 * for what the handler leaves. Geometry changes meet in SetGeometry, and painted or layered
 * pictures leave through PutImage. lock_ guards the rectangle, title, shown and mapped flags and
 * the headless pixels; it is released before the handler is called, because the handler may ask
 * for that same state. Create registers the window, and Destroy undoes this once, however often it
 * is called.
 */
#include "platform/ui/ui_window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <cairo-xlib.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <unordered_map>
#include <cstring>
#include <vector>

#include "platform/ui/x11_window.h"

namespace bd_ui {
namespace {

constexpr uint64_t kDoubleClickMs = 500;
// Counts for each axis separately: a second press 4 pixels away still makes a double click, one 5
// pixels away does not.
constexpr int32_t kDoubleClickSlop = 4;

// The live windows of this thread's loop.
thread_local std::unordered_map<Handle, UiWindow*> t_windows;

// The steady clock keeps a change of the wall clock from stretching or shrinking the double-click
// time.
uint64_t NowMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Copies rows into img at (x, y), clipped.
void BlitInto(Image* img, const uint8_t* data, int32_t stride, int32_t w, int32_t h, int32_t x,
              int32_t y) {
  for (int32_t row = 0; row < h; ++row) {
    const int32_t ty = y + row;
    if (ty < 0 || ty >= img->height()) continue;
    // x0 and x1 bound the source columns that land inside img. With x = -3, w = 10 and an image 5
    // wide, x0 is 3 and x1 is min(10, 8) = 8, so source columns 3 to 7 go to columns 0 to 4.
    int32_t x0 = x < 0 ? -x : 0;
    int32_t x1 = std::min(w, img->width() - x);
    // Nothing overlaps in this row; going on would turn a negative width into a huge size_t.
    if (x1 <= x0) continue;
    std::memcpy(img->row(ty) + size_t(x + x0) * 4, data + size_t(row) * size_t(stride) + x0 * 4,
                size_t(x1 - x0) * 4);
  }
}

}  // namespace

// A headless window's back buffer: Present copies into the window's pixels.
class HeadlessBackBuffer final : public BackBuffer {
 public:
  HeadlessBackBuffer(UiWindow* window, int32_t w, int32_t h)
      : window_(window), pixels_(size_t(w) * size_t(h) * 4) {
    // The vector is never resized after this, so data_ stays valid for the life of the buffer.
    data_ = pixels_.data();
    width_ = w;
    height_ = h;
    stride_ = w * 4;
  }
  bool Present(int32_t x, int32_t y) override {
    window_->Present(data_, stride_, width_, height_, x, y);
    return true;
  }

 private:
  // A plain pointer that does not keep the window alive: Present must not be called after the
  // window object is gone.
  UiWindow* window_;
  std::vector<uint8_t> pixels_;
};

UiWindow::UiWindow(MessageLoop* loop, const WindowSpec& spec, MessageTarget* handler)
    : loop_(loop), spec_(spec), handler_(handler) {}

// Must run on the loop's own thread. It fails with an empty out on a bad loop, a negative size, an
// unknown parent or a failed native window, or when the handler answers kCreate with -1. A width
// or height of 0 is accepted.
bool UiWindow::Create(MessageLoop* loop, const WindowSpec& spec, MessageTarget* handler,
                      std::unique_ptr<UiWindow>* out) {
  out->reset();
  if (!loop || !loop->IsOwnerThread() || spec.rect.width < 0 || spec.rect.height < 0) return false;
  // The lookup covers the calling thread's windows only, so a parent from another thread is
  // refused.
  UiWindow* parent = spec.parent ? FromHandle(spec.parent) : nullptr;
  if (spec.parent && !parent) return false;
  std::unique_ptr<UiWindow> w(new UiWindow(loop, spec, handler));
  w->rect_ = spec.rect;
  w->title_ = spec.name;
  // CreateNative and Intern work on display_, so it has to be set before they run.
  w->display_ = loop->display();
  if (w->display_ && !w->CreateNative()) return false;
  w->screen_ = Image(std::max(1, spec.rect.width), std::max(1, spec.rect.height));
  w->handle_ = loop->Register(w.get());
  // The handle works before kCreate is delivered, so the handler can already look the window up or
  // post to it.
  t_windows[w->handle_] = w.get();
  *out = std::move(w);
  UiWindow* self = out->get();
  bool handled = true;
  if (handler && handler->Deliver(msg::kCreate, 0, 0, &handled) == -1) {
    self->Destroy();
    out->reset();
    return false;
  }
  // The handler may have destroyed the window while handling kCreate.
  if (spec.visible && self->IsAlive()) self->Show(true);
  return out->get() != nullptr;
}

bool UiWindow::CreateNative() {
  Display* d = display_;
  const int screen = DefaultScreen(d);
  ::Window parent_xid = RootWindow(d, screen);
  if (spec_.parent) parent_xid = FromHandle(spec_.parent)->NativeWindow();
  Visual* visual = DefaultVisual(d, screen);
  int depth = DefaultDepth(d, screen);
  XSetWindowAttributes a{};
  unsigned long mask = CWBackPixmap | CWBorderPixel | CWEventMask;
  // Without a background the server does not clear exposed areas first, which avoids a flash
  // before the repaint.
  a.background_pixmap = None;
  // A border pixel must be given when the depth differs from the parent's, otherwise the server
  // rejects the window with BadMatch.
  a.border_pixel = 0;
  a.event_mask = ExposureMask | StructureNotifyMask | VisibilityChangeMask;
  if (!spec_.no_input) {
    a.event_mask |= ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask;
  }
  // Per-pixel alpha needs a 32-bit visual. If the screen has none, or the window has a parent, the
  // default visual stays and the window is opaque.
  if (spec_.layered && !spec_.parent) {
    XVisualInfo vi{};
    if (XMatchVisualInfo(d, screen, 32, TrueColor, &vi)) {
      visual = vi.visual;
      depth = 32;
      // A visual other than the parent's needs a colormap made for it. The background pixel 0
      // overrides the None pixmap, so the window starts fully transparent.
      a.colormap = XCreateColormap(d, parent_xid, visual, AllocNone);
      a.background_pixel = 0;
      mask |= CWColormap | CWBackPixel;
    }
  }
  const Rect& r = spec_.rect;
  // X refuses a zero size, so 0 becomes 1 here while rect_ keeps the size asked for.
  xid_ = XCreateWindow(d, parent_xid, r.x, r.y, uint32_t(std::max(1, r.width)),
                       uint32_t(std::max(1, r.height)), 0, depth, InputOutput, visual, mask, &a);
  if (!xid_) return false;
  visual_ = visual;
  depth_ = depth;
  int major = 0, minor = 0;
  Bool pixmaps = False;
  // Shared memory is considered only at the screen's default depth, and only if the server has the
  // extension.
  shm_ = depth == DefaultDepth(d, screen) && XShmQueryVersion(d, &major, &minor, &pixmaps);
  // These hints are for the window manager, which deals with top-level windows and not with
  // children.
  if (!spec_.parent) {
    XClassHint hint;
    std::string cls = spec_.class_name.empty() ? "BeamDock" : spec_.class_name;
    std::string res = "beamdock";
    hint.res_name = res.data();
    hint.res_class = cls.data();
    XSetClassHint(d, xid_, &hint);
    ::Atom del = Intern("WM_DELETE_WINDOW");
    // Announcing the protocol makes a window manager ask with a ClientMessage, which OnXEvent
    // turns into kClose, instead of cutting off the client.
    XSetWMProtocols(d, xid_, &del, 1);
    XSizeHints size{};
    // Asks the window manager to keep the given position instead of choosing one.
    size.flags = USPosition | PPosition;
    size.x = r.x;
    size.y = r.y;
    XSetWMNormalHints(d, xid_, &size);
    if (!spec_.framed) {
      // Motif hints: flags = decorations, decorations = none.
      long hints[5] = {2, 0, 0, 0, 0};
      // Xlib takes format 32 data as an array of long, even where long has 64 bits. The other
      // format 32 properties here are built from long for the same reason.
      XChangeProperty(d, xid_, Intern("_MOTIF_WM_HINTS"), Intern("_MOTIF_WM_HINTS"), 32,
                      PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
    }
    if (spec_.tool) {
      long type = long(Intern("_NET_WM_WINDOW_TYPE_UTILITY"));
      XChangeProperty(d, xid_, Intern("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&type), 1);
    }
    long pid = long(getpid());
    XChangeProperty(d, xid_, Intern("_NET_WM_PID"), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    unsigned long owner = spec_.owner_native;
    // A live owner window of this thread takes precedence over owner_native; if the handle is not
    // found, owner_native stays in use.
    if (spec_.owner) {
      if (UiWindow* o = FromHandle(spec_.owner)) owner = o->NativeWindow();
    }
    if (owner) XSetTransientForHint(d, xid_, owner);
    // Window managers read the initial state when the window is mapped, so it is written before
    // Show can run.
    WriteState();
  }
  loop_->WatchNative(xid_, this);
  std::lock_guard<std::mutex> l(lock_);
  title_ = spec_.name;
  XStoreName(d, xid_, spec_.name.c_str());
  XChangeProperty(d, xid_, Intern("_NET_WM_NAME"), Intern("UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(spec_.name.data()),
                  int(spec_.name.size()));
  return true;
}

UiWindow::~UiWindow() { Destroy(); }

// Null for handles of other threads as well as for destroyed windows, because the map is per
// thread.
UiWindow* UiWindow::FromHandle(Handle handle) {
  auto it = t_windows.find(handle);
  return it == t_windows.end() ? nullptr : it->second;
}

bool UiWindow::IsAlive() const { return !destroyed_; }

void UiWindow::Destroy() {
  if (destroyed_) return;
  // Set before the handler hears of it, so that a nested Destroy from kDestroy returns at once.
  // The handle and the native window still exist during that message.
  destroyed_ = true;
  if (handler_) {
    bool handled = true;
    handler_->Deliver(msg::kDestroy, 0, 0, &handled);
  }
  loop_->Unregister(handle_);
  t_windows.erase(handle_);
  if (display_ && xid_) {
    // The loop forgets the sink before the native window goes, so events still on their way find
    // no receiver.
    loop_->UnwatchNative(xid_);
    XDestroyWindow(display_, xid_);
    XFlush(display_);
  }
  // Releases a paint that was begun but never ended.
  if (paint_cr_) cairo_destroy(paint_cr_);
  if (paint_surface_) cairo_surface_destroy(paint_surface_);
  paint_cr_ = nullptr;
  paint_surface_ = nullptr;
  std::lock_guard<std::mutex> l(lock_);
  shown_ = false;
  mapped_ = false;
}

Rect UiWindow::WindowRect() const {
  std::lock_guard<std::mutex> l(lock_);
  return rect_;
}

Rect UiWindow::ClientRect() const {
  std::lock_guard<std::mutex> l(lock_);
  return Rect{0, 0, rect_.width, rect_.height};
}

bool UiWindow::IsShown() const {
  std::lock_guard<std::mutex> l(lock_);
  return shown_;
}

// A headless window counts as visible once shown. A native one must also be mapped by the server
// and not be fully covered.
bool UiWindow::IsVisible() const {
  if (destroyed_) return false;
  std::lock_guard<std::mutex> l(lock_);
  if (!display_) return shown_;
  return shown_ && mapped_ && !obscured_;
}

void UiWindow::Show(bool show, bool activate) {
  if (destroyed_) return;
  bool changed;
  {
    std::lock_guard<std::mutex> l(lock_);
    changed = shown_ != show;
    shown_ = show;
  }
  // Showing a shown window again does nothing, except that a request to activate still brings it
  // forward.
  if (!changed && !(show && activate)) return;
  if (display_) {
    if (!show) {
      XUnmapWindow(display_, xid_);
    } else if (changed) {
      XMapWindow(display_, xid_);
    }
    if (show && activate) {
      // X refuses the focus to a window that is not viewable yet, so MapNotify sets it later.
      focus_on_map_ = true;
      BringToForeground();
    } else if (show && spec_.topmost) {
      // Without a window manager nothing keeps the topmost band above: raise it ourselves.
      XRaiseWindow(display_, xid_);
    }
    XFlush(display_);
  }
  if (!changed) return;
  bool handled = true;
  if (handler_) handler_->Deliver(msg::kShowWindow, show ? 1 : 0, 0, &handled);
  // Nothing sends Expose to a headless window, so the first paint has to be asked for here.
  if (show) Invalidate();
}

// Stores the new rectangle, then tells the server and the handler. from_server is true when X
// reported the change, which must not be sent back as a new request.
void UiWindow::SetGeometry(const Rect& r, bool from_server) {
  Rect old;
  {
    std::lock_guard<std::mutex> l(lock_);
    old = rect_;
    // Stored before the request goes out, so the ConfigureNotify that answers it matches rect_ and
    // is ignored by OnXEvent.
    rect_ = r;
  }
  if (!from_server && display_) {
    XMoveResizeWindow(display_, xid_, r.x, r.y, uint32_t(std::max(1, r.width)),
                      uint32_t(std::max(1, r.height)));
    XFlush(display_);
  }
  bool handled = true;
  // A pure move sends kMove without kSize or a repaint, and a pure resize sends no kMove.
  if ((old.x != r.x || old.y != r.y) && handler_) {
    handler_->Deliver(msg::kMove, 0, MakeLParam(r.x, r.y), &handled);
  }
  if (old.width != r.width || old.height != r.height) {
    {
      std::lock_guard<std::mutex> l(lock_);
      if (!display_) {
        // The old picture stays at the top left; what no longer fits is cut off.
        Image grown(std::max(1, r.width), std::max(1, r.height));
        BlitInto(&grown, screen_.data(), screen_.stride(), screen_.width(), screen_.height(), 0, 0);
        screen_ = std::move(grown);
      }
    }
    if (handler_) handler_->Deliver(msg::kSize, 0, MakeLParam(r.width, r.height), &handled);
    Invalidate();
  }
}

void UiWindow::Move(const Rect& r) {
  if (destroyed_ || r.width < 0 || r.height < 0) return;
  SetGeometry(r, false);
}

void UiWindow::MoveTo(int32_t x, int32_t y) {
  Rect r = WindowRect();
  r.x = x;
  r.y = y;
  Move(r);
}

void UiWindow::Resize(int32_t width, int32_t height) {
  Rect r = WindowRect();
  r.width = width;
  r.height = height;
  Move(r);
}

// A child's position is relative to its parent's client area, so the offsets add up along the
// parents. Point (1, 2) in a child at (10, 5) of a window at (100, 200) gives (11, 7) and then
// (111, 207).
void UiWindow::ClientToScreen(int32_t* x, int32_t* y) const {
  Rect r = WindowRect();
  *x += r.x;
  *y += r.y;
  if (spec_.parent) {
    if (UiWindow* p = FromHandle(spec_.parent)) p->ClientToScreen(x, y);
  }
}

void UiWindow::SetTitle(const std::string& utf8) {
  if (destroyed_) return;
  {
    std::lock_guard<std::mutex> l(lock_);
    title_ = utf8;
  }
  if (display_) {
    // WM_NAME serves older window managers; _NET_WM_NAME carries the same text marked as UTF-8.
    XStoreName(display_, xid_, utf8.c_str());
    XChangeProperty(display_, xid_, Intern("_NET_WM_NAME"), Intern("UTF8_STRING"), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(utf8.data()),
                    int(utf8.size()));
    XFlush(display_);
  }
}

std::string UiWindow::Title() const {
  std::lock_guard<std::mutex> l(lock_);
  return title_;
}

void UiWindow::SetProperty(const std::string& name, long value) {
  if (destroyed_) return;
  // The local copy answers GetProperty without asking the server and makes properties work
  // headless too.
  properties_[name] = value;
  if (display_) {
    XChangeProperty(display_, xid_, Intern(name.c_str()), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
    XFlush(display_);
  }
}

bool UiWindow::GetProperty(const std::string& name, long* value) const {
  auto it = properties_.find(name);
  if (it == properties_.end()) return false;
  if (value) *value = it->second;
  return true;
}

void UiWindow::RemoveProperty(const std::string& name) {
  properties_.erase(name);
  if (display_ && !destroyed_) {
    XDeleteProperty(display_, xid_, Intern(name.c_str()));
    XFlush(display_);
  }
}

unsigned long UiWindow::Intern(const char* name) const {
  // False means that a missing atom is created, so the name need not exist on the server yet.
  return display_ ? XInternAtom(display_, name, False) : 0;
}

void UiWindow::WriteState() {
  std::vector<long> state;
  if (spec_.topmost) state.push_back(long(Intern("_NET_WM_STATE_ABOVE")));
  if (spec_.tool) state.push_back(long(Intern("_NET_WM_STATE_SKIP_TASKBAR")));
  // Replaces the whole list, so a state that no longer applies disappears, and an empty list
  // clears them all.
  XChangeProperty(display_, xid_, Intern("_NET_WM_STATE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(state.data()), int(state.size()));
}

void UiWindow::SetTopmost(bool topmost) {
  // Recorded even without a display, since Show and BringToForeground read it later.
  spec_.topmost = topmost;
  if (!display_ || destroyed_ || spec_.parent) return;
  WriteState();
  // A window manager keeps the state of mapped windows itself: ask it too.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = xid_;
  e.xclient.message_type = Intern("_NET_WM_STATE");
  e.xclient.format = 32;
  // 1 adds the state and 0 removes it; l[3] = 1 names a normal application as the source.
  e.xclient.data.l[0] = topmost ? 1 : 0;
  e.xclient.data.l[1] = long(Intern("_NET_WM_STATE_ABOVE"));
  e.xclient.data.l[3] = 1;
  // Window managers listen on the root window with these masks, so the request goes there and not
  // to the window itself.
  XSendEvent(display_, DefaultRootWindow(display_), False,
             SubstructureRedirectMask | SubstructureNotifyMask, &e);
  if (topmost) XRaiseWindow(display_, xid_);
  XFlush(display_);
}

void UiWindow::BringToForeground() {
  if (!display_ || destroyed_) return;
  XRaiseWindow(display_, xid_);
  // The topmost windows of this thread stay above the one brought forward.
  for (auto& [handle, w] : t_windows) {
    if (w != this && w->spec_.topmost && !w->spec_.parent && w->IsShown()) {
      XRaiseWindow(display_, w->xid_);
    }
  }
  if (!spec_.parent) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xid_;
    e.xclient.message_type = Intern("_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // from an application
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
  }
  XFlush(display_);
}

void UiWindow::SetIcon(const Image& icon) {
  if (!display_ || destroyed_ || icon.empty()) return;
  std::vector<long> data;
  // The property holds width, height and then the pixels row by row, one long for each.
  data.reserve(2 + size_t(icon.width()) * size_t(icon.height()));
  data.push_back(icon.width());
  data.push_back(icon.height());
  for (int32_t y = 0; y < icon.height(); ++y) {
    for (int32_t x = 0; x < icon.width(); ++x) {
      // _NET_WM_ICON holds straight (not premultiplied) ARGB.
      uint32_t p = icon.pixel(x, y);
      uint32_t a = p >> 24;
      uint32_t out = p;
      if (a != 0 && a != 255) {
        // Divides the alpha out with rounding: at alpha 128 a channel of 64 becomes (16320 + 64) /
        // 128 = 128. Alpha 0 is left out because it would divide by zero, 255 because nothing
        // changes.
        auto un = [a](uint32_t c) { return std::min<uint32_t>(255, (c * 255 + a / 2) / a); };
        out = (a << 24) | (un((p >> 16) & 255) << 16) | (un((p >> 8) & 255) << 8) | un(p & 255);
      }
      data.push_back(long(out));
    }
  }
  XChangeProperty(display_, xid_, Intern("_NET_WM_ICON"), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(data.data()), int(data.size()));
  XFlush(display_);
}

void UiWindow::SetOwnerNative(unsigned long xid) {
  spec_.owner_native = xid;
  if (!display_ || destroyed_ || spec_.parent) return;
  if (xid) {
    XSetTransientForHint(display_, xid_, xid);
  } else {
    XDeleteProperty(display_, xid_, XA_WM_TRANSIENT_FOR);
  }
  XFlush(display_);
}

// Many calls collapse into one queued kPaint: the flag stays set until Deliver takes the message.
// If posting fails it is cleared, so a later call can try again.
void UiWindow::Invalidate() {
  if (destroyed_ || paint_posted_.exchange(true)) return;
  if (!PostMessage(handle_, msg::kPaint, 0, 0)) paint_posted_ = false;
}

// Calling it again before EndPaint returns the same context. A new surface starts transparent and
// EndPaint replaces the window's pixels with it, so the painter has to draw everything it wants
// seen.
cairo_t* UiWindow::BeginPaint() {
  if (destroyed_ || paint_cr_) return paint_cr_;
  Rect r = ClientRect();
  paint_surface_ =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, r.width), std::max(1, r.height));
  paint_cr_ = cairo_create(paint_surface_);
  return paint_cr_;
}

void UiWindow::EndPaint() {
  if (!paint_cr_) return;
  // cairo may hold back drawing, so it must be flushed before the pixels are read directly.
  cairo_surface_flush(paint_surface_);
  const int32_t w = cairo_image_surface_get_width(paint_surface_);
  const int32_t h = cairo_image_surface_get_height(paint_surface_);
  Image img(w, h);
  const uint8_t* src = cairo_image_surface_get_data(paint_surface_);
  const int32_t stride = cairo_image_surface_get_stride(paint_surface_);
  // Copied row by row because the surface and the image may pad their rows differently.
  for (int32_t y = 0; y < h; ++y) std::memcpy(img.row(y), src + size_t(y) * stride, size_t(w) * 4);
  cairo_destroy(paint_cr_);
  cairo_surface_destroy(paint_surface_);
  paint_cr_ = nullptr;
  paint_surface_ = nullptr;
  PutImage(img);
}

void UiWindow::PutImage(const Image& img) {
  if (!display_) {
    std::lock_guard<std::mutex> l(lock_);
    BlitInto(&screen_, img.data(), img.stride(), img.width(), img.height(), 0, 0);
    return;
  }
  // Borrows the pixels of img without copying, so the surface is destroyed before this method
  // returns.
  cairo_surface_t* src =
      cairo_image_surface_create_for_data(const_cast<uint8_t*>(img.data()), CAIRO_FORMAT_ARGB32,
                                          img.width(), img.height(), img.stride());
  cairo_surface_t* dst = cairo_xlib_surface_create(display_, xid_, static_cast<Visual*>(visual_),
                                                   img.width(), img.height());
  cairo_t* cr = cairo_create(dst);
  // SOURCE overwrites the alpha as well; the default operator would blend translucent pixels with
  // the old contents.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, src, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_flush(dst);
  cairo_surface_destroy(dst);
  cairo_surface_destroy(src);
  XFlush(display_);
}

bool UiWindow::UpdateLayered(const Image& content, int32_t x, int32_t y) {
  if (destroyed_ || content.empty()) return false;
  // Kept so that a later kPaint which the handler leaves alone can draw the same picture again.
  layered_ = content;
  // The window gets its new size first, otherwise the part of the picture outside the old size
  // would be lost.
  SetGeometry(Rect{x, y, content.width(), content.height()}, false);
  PutImage(layered_);
  return true;
}

void UiWindow::Present(const uint8_t* data, int32_t stride, int32_t w, int32_t h, int32_t x,
                       int32_t y) {
  std::lock_guard<std::mutex> l(lock_);
  BlitInto(&screen_, data, stride, w, h, x, y);
}

bool UiWindow::ReadBack(Image* out) {
  if (!out || destroyed_) return false;
  Rect r = ClientRect();
  if (!display_) {
    std::lock_guard<std::mutex> l(lock_);
    Image copy(r.width, r.height);
    BlitInto(&copy, screen_.data(), screen_.stride(), screen_.width(), screen_.height(), 0, 0);
    for (int32_t yy = 0; yy < copy.height(); ++yy) {
      for (int32_t xx = 0; xx < copy.width(); ++xx) {
        // Alpha is forced to 255 here and in the X path below, so both give an opaque picture.
        copy.set_pixel(xx, yy, copy.pixel(xx, yy) | 0xFF000000u);
      }
    }
    *out = std::move(copy);
    return true;
  }
  // XGetImage fails, for example, on an unmapped window. The error count is compared after XSync,
  // when errors of the requests sent so far have arrived.
  const int32_t before = XErrorCount();
  XImage* img = XGetImage(display_, xid_, 0, 0, uint32_t(std::max(1, r.width)),
                          uint32_t(std::max(1, r.height)), AllPlanes, ZPixmap);
  XSync(display_, False);
  if (!img || XErrorCount() != before) {
    if (img) XDestroyImage(img);
    return false;
  }
  Image result(r.width, r.height);
  for (int32_t yy = 0; yy < r.height; ++yy) {
    for (int32_t xx = 0; xx < r.width; ++xx) {
      result.set_pixel(xx, yy, uint32_t(XGetPixel(img, xx, yy)) | 0xFF000000u);
    }
  }
  XDestroyImage(img);
  *out = std::move(result);
  return true;
}

// Turns the loop for the given time, at least 1 ms, and tells whether the window is still alive.
// On another thread it only reports that state.
bool UiWindow::Pump(int32_t timeout_ms) {
  if (destroyed_ || !loop_->IsOwnerThread()) return !destroyed_;
  loop_->RunUntil(nullptr, timeout_ms < 1 ? 1 : timeout_ms);
  // Read again because a message handled in between may have destroyed the window.
  return !destroyed_;
}

std::unique_ptr<BackBuffer> UiWindow::CreateBackBuffer(int32_t width, int32_t height) {
  // At the limit, 16384 * 16384 * 4 is 2^30 bytes, so both the stride and the total size still fit
  // in 32 bits.
  if (destroyed_ || width <= 0 || height <= 0 || width > 16384 || height > 16384) return nullptr;
  if (!display_) return std::make_unique<HeadlessBackBuffer>(this, width, height);
  return CreateX11BackBuffer(loop_->connection(), xid_, shm_ && depth_ != 32, width, height);
}

// Does nothing on a native window. Messages other than a move carry wparam 1, and they pass
// through Deliver as real input does.
void UiWindow::SimulateMouse(uint32_t message, int32_t x, int32_t y) {
  if (display_ || destroyed_) return;
  bool handled = true;
  Deliver(message, message == msg::kMouseMove ? 0 : 1, MakeLParam(x, y), &handled);
}

intptr_t UiWindow::Deliver(uint32_t id, uintptr_t wparam, intptr_t lparam, bool* handled) {
  if (destroyed_) return 0;
  // Cleared before the handler runs, so an Invalidate made while painting queues another paint
  // instead of being lost.
  if (id == msg::kPaint) paint_posted_ = false;
  intptr_t result = 0;
  bool h = false;
  if (handler_) {
    h = true;
    result = handler_->Deliver(id, wparam, lparam, &h);
  }
  *handled = true;
  // The handler may have destroyed the window, in which case no default processing may touch it.
  if (h || destroyed_) return result;
  // Default processing.
  switch (id) {
    case msg::kClose:
      // A close that the handler does not claim destroys the window; a handler that wants to keep
      // it open must leave handled true.
      Destroy();
      break;
    case msg::kPaint:
      if (!layered_.empty()) PutImage(layered_);
      break;
    default:
      break;
  }
  return result;
}

void UiWindow::OnXEvent(XEvent& e) {
  if (destroyed_) return;
  bool handled = true;
  switch (e.type) {
    case Expose:
      // Expose events come in series and count tells how many follow, so only the last one asks
      // for a repaint.
      if (e.xexpose.count == 0) Invalidate();
      break;
    case ConfigureNotify: {
      Rect r{e.xconfigure.x, e.xconfigure.y, e.xconfigure.width, e.xconfigure.height};
      // A ConfigureNotify sent by a window manager already holds root coordinates. One from the
      // server is relative to the parent, which may be the manager's frame, so the position is
      // looked up.
      if (!spec_.parent && !e.xconfigure.send_event) {
        // Without a window manager the parent is the root; with one, ask where we are.
        ::Window child;
        int rx = 0, ry = 0;
        XTranslateCoordinates(display_, xid_, DefaultRootWindow(display_), 0, 0, &rx, &ry, &child);
        r.x = rx;
        r.y = ry;
      }
      Rect cur = WindowRect();
      // Drops the echo of changes that SetGeometry made itself.
      if (r.x != cur.x || r.y != cur.y || r.width != cur.width || r.height != cur.height) {
        SetGeometry(r, true);
      }
      break;
    }
    case MapNotify: {
      {
        std::lock_guard<std::mutex> l(lock_);
        mapped_ = true;
      }
      if (focus_on_map_ && !spec_.parent) {
        // The keyboard goes to a window shown with activation (a window manager would do it).
        XSetInputFocus(display_, xid_, RevertToParent, CurrentTime);
        XFlush(display_);
      }
      focus_on_map_ = false;
      break;
    }
    case KeyPress:
      // Index 0 is the key without modifiers, so the A key gives the same keysym with or without
      // Shift.
      Deliver(msg::kKeyDown, uintptr_t(XLookupKeysym(&e.xkey, 0)), 0, &handled);
      break;
    case UnmapNotify: {
      std::lock_guard<std::mutex> l(lock_);
      mapped_ = false;
      break;
    }
    case VisibilityNotify:
      obscured_ = e.xvisibility.state == VisibilityFullyObscured;
      break;
    case ClientMessage:
      if (::Atom(e.xclient.data.l[0]) == Intern("WM_DELETE_WINDOW")) {
        Deliver(msg::kClose, 0, 0, &handled);
      }
      break;
    case ButtonPress:
    case ButtonRelease: {
      if (e.xbutton.button != Button1) break;
      const intptr_t lp = MakeLParam(e.xbutton.x, e.xbutton.y);
      if (e.type == ButtonRelease) {
        Deliver(msg::kLButtonUp, 0, lp, &handled);
        break;
      }
      const uint64_t now = NowMs();
      const bool dbl = last_press_ms_ != 0 && now - last_press_ms_ <= kDoubleClickMs &&
                       std::abs(e.xbutton.x - last_press_x_) <= kDoubleClickSlop &&
                       std::abs(e.xbutton.y - last_press_y_) <= kDoubleClickSlop;
      // A double click resets the time, so a third press starts afresh: presses at 1000, 1200 and
      // 1400 ms give down, double click, down.
      last_press_ms_ = dbl ? 0 : now;
      last_press_x_ = e.xbutton.x;
      last_press_y_ = e.xbutton.y;
      Deliver(dbl ? msg::kLButtonDblClk : msg::kLButtonDown, 1, lp, &handled);
      break;
    }
    case MotionNotify: {
      // Only the newest position matters.
      while (XCheckTypedWindowEvent(display_, xid_, MotionNotify, &e)) {
      }
      Deliver(msg::kMouseMove, (e.xmotion.state & Button1Mask) ? 1 : 0,
              MakeLParam(e.xmotion.x, e.xmotion.y), &handled);
      break;
    }
    default:
      break;
  }
}

void UiWindow::OnScreenChange() {
  bool handled = true;
  Deliver(msg::kDisplayChange, 0, 0, &handled);
}

}  // namespace bd_ui
