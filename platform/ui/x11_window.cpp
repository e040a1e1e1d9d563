#include "platform/ui/x11_window.h"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace bd_ui {
namespace {

std::atomic<int32_t> g_x_errors{0};
std::atomic<int32_t> g_last_x_error{0};

// Xlib's default handler ends the process; a BadWindow from a draw racing a closed window must
// only fail that draw.
int RecordXError(Display*, XErrorEvent* e) {
  g_x_errors.fetch_add(1, std::memory_order_relaxed);
  g_last_x_error.store(e->error_code, std::memory_order_relaxed);
  return 0;
}

// The connection to the X server is gone (the server ended, the link broke). Xlib's default
// handler calls exit(), which runs the static destructors and exit handlers while the other
// threads still use what they destroy: a receiver losing its display during its own shutdown
// freed blocks twice. Nothing can be drawn any more, so the process ends at once, with the
// status the default gives, without those destructors.
int OnDisplayLost(Display*) {
  static const char text[] = "X display connection lost: ending the process\n";
  ssize_t w = ::write(STDERR_FILENO, text, sizeof text - 1);
  (void)w;
  ::_exit(1);
}

Display* OpenDisplay(const std::string& name) {
  if (!InitXThreads()) return nullptr;
  const char* n = name.empty() ? nullptr : name.c_str();
  if (!n) {
    const char* env = std::getenv("DISPLAY");
    if (!env || !*env) return nullptr;
  }
  // A server that resets when its last client leaves (Xvfb without -noreset, as under xvfb-run)
  // refuses connections for a moment after each reset: a few short retries ride that out.
  for (int delay_ms = 10;; delay_ms *= 2) {
    if (Display* d = XOpenDisplay(n)) return d;
    if (delay_ms > 80) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  }
}

// A back buffer shares its window's connection: its shared memory and GC are released on that
// connection, so the connection stays open until the last buffer goes, even after the window.
class X11BackBuffer final : public BackBuffer {
 public:
  X11BackBuffer(std::shared_ptr<Display> connection, ::Window window, bool shm)
      : connection_(std::move(connection)),
        display_(connection_.get()),
        window_(window),
        use_shm_(shm) {}
  ~X11BackBuffer() override {
    if (image_) {
      if (attached_) {
        XShmDetach(display_, &shm_info_);
        XSync(display_, False);
      }
      image_->data = nullptr;  // ours, not Xlib's
      XDestroyImage(image_);
    }
    if (shm_info_.shmaddr && shm_info_.shmaddr != reinterpret_cast<char*>(-1)) {
      shmdt(shm_info_.shmaddr);
    }
    if (gc_) XFreeGC(display_, gc_);
  }

  bool Init(int32_t width, int32_t height) {
    int screen = DefaultScreen(display_);
    Visual* visual = DefaultVisual(display_, screen);
    int depth = DefaultDepth(display_, screen);
    if (depth != 24 && depth != 32) return false;
    if (use_shm_ && InitShm(visual, depth, width, height)) {
      attached_ = true;
    } else {
      image_ = XCreateImage(display_, visual, depth, ZPixmap, 0, nullptr, width, height, 32, 0);
      if (!image_ || image_->bits_per_pixel != 32) return false;
      plain_.resize(size_t(image_->bytes_per_line) * size_t(height));
      image_->data = reinterpret_cast<char*>(plain_.data());
    }
    gc_ = XCreateGC(display_, window_, 0, nullptr);
    data_ = reinterpret_cast<uint8_t*>(image_->data);
    width_ = width;
    height_ = height;
    stride_ = image_->bytes_per_line;
    return gc_ != nullptr;
  }

  bool Present(int32_t x, int32_t y) override {
    int32_t before = g_x_errors.load();
    if (attached_) {
      XShmPutImage(display_, window_, gc_, image_, 0, 0, x, y, width_, height_, False);
    } else {
      XPutImage(display_, window_, gc_, image_, 0, 0, x, y, width_, height_);
    }
    // The buffer is written again by the next draw: the server must have read it first.
    XSync(display_, False);
    return g_x_errors.load() == before;
  }

 private:
  bool InitShm(Visual* visual, int depth, int32_t width, int32_t height) {
    image_ = XShmCreateImage(display_, visual, depth, ZPixmap, nullptr, &shm_info_, width, height);
    if (!image_) return false;
    if (image_->bits_per_pixel != 32) return Undo();
    shm_info_.shmid =
        shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * size_t(height), IPC_CREAT | 0600);
    if (shm_info_.shmid < 0) return Undo();
    shm_info_.shmaddr = static_cast<char*>(shmat(shm_info_.shmid, nullptr, 0));
    if (shm_info_.shmaddr == reinterpret_cast<char*>(-1)) {
      shmctl(shm_info_.shmid, IPC_RMID, nullptr);
      shm_info_.shmaddr = nullptr;
      return Undo();
    }
    image_->data = shm_info_.shmaddr;
    shm_info_.readOnly = False;
    int32_t before = g_x_errors.load();
    bool ok = XShmAttach(display_, &shm_info_);
    XSync(display_, False);
    // Marked for removal now: it goes when both sides detach, even if we crash.
    shmctl(shm_info_.shmid, IPC_RMID, nullptr);
    if (!ok || g_x_errors.load() != before) {
      shmdt(shm_info_.shmaddr);
      shm_info_.shmaddr = nullptr;
      return Undo();
    }
    return true;
  }
  bool Undo() {
    if (image_) {
      image_->data = nullptr;
      XDestroyImage(image_);
      image_ = nullptr;
    }
    return false;
  }

  std::shared_ptr<Display> connection_;
  Display* display_;
  ::Window window_;
  bool use_shm_;
  bool attached_ = false;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_info_{};
  GC gc_ = nullptr;
  std::vector<uint8_t> plain_;
};

}  // namespace

bool InitXThreads() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ok = XInitThreads() != 0;
    XSetErrorHandler(RecordXError);
    XSetIOErrorHandler(OnDisplayLost);
  });
  return ok;
}

bool DisplayAvailable(const std::string& name) {
  Display* d = OpenDisplay(name);
  if (!d) return false;
  XCloseDisplay(d);
  return true;
}

int32_t XErrorCount() { return g_x_errors.load(); }
int32_t LastXErrorCode() { return g_last_x_error.load(); }

std::unique_ptr<Window> X11Window::Create(const WindowOptions& options, WindowEvents* events,
                                          bool* no_display) {
  Display* display = OpenDisplay(options.display);
  if (no_display) *no_display = display == nullptr;
  if (!display) return nullptr;
  std::unique_ptr<X11Window> w(new X11Window(display, events));
  w->connection_.reset(display, XCloseDisplay);
  int screen = DefaultScreen(display);
  ::Window root = RootWindow(display, screen);
  XSetWindowAttributes attrs{};
  // No background: the server never clears what the renderer drew (no erase on expose).
  attrs.background_pixmap = None;
  attrs.border_pixel = 0;
  attrs.event_mask = ExposureMask | StructureNotifyMask | VisibilityChangeMask;
  w->window_ = XCreateWindow(display, root, 0, 0, uint32_t(options.width), uint32_t(options.height),
                             0, CopyFromParent, InputOutput, CopyFromParent,
                             CWBackPixmap | CWBorderPixel | CWEventMask, &attrs);
  if (!w->window_) return nullptr;
  w->client_ = Rect{0, 0, options.width, options.height};
  XStoreName(display, w->window_, options.title.c_str());
  w->wm_delete_ = XInternAtom(display, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(display, w->window_, &w->wm_delete_, 1);
  int error_base = 0;
  if (XRRQueryExtension(display, &w->randr_event_base_, &error_base)) {
    XRRSelectInput(display, root, RRScreenChangeNotifyMask);
  } else {
    w->randr_event_base_ = -1;
  }
  int major = 0, minor = 0;
  Bool pixmaps = False;
  w->shm_ = XShmQueryVersion(display, &major, &minor, &pixmaps) != 0;
  if (options.visible) XMapWindow(display, w->window_);
  XSync(display, False);
  return w;
}

X11Window::~X11Window() {
  gone_ = true;
  if (window_) {
    XDestroyWindow(display_, window_);
    XFlush(display_);
  }
  // Closed here unless a back buffer still holds the connection.
  connection_.reset();
}

Rect X11Window::ClientRect() const {
  std::lock_guard<std::mutex> l(size_lock_);
  return client_;
}

bool X11Window::IsVisible() const { return !gone_ && mapped_ && !obscured_; }

void X11Window::Invalidate() {
  if (gone_ || paint_posted_.exchange(true)) return;
  XEvent e{};
  e.xexpose.type = Expose;
  e.xexpose.display = display_;
  e.xexpose.window = window_;
  Rect r = ClientRect();
  e.xexpose.width = r.width;
  e.xexpose.height = r.height;
  e.xexpose.count = 0;
  XSendEvent(display_, window_, False, ExposureMask, &e);
  XFlush(display_);
}

bool X11Window::Pump(int32_t timeout_ms) {
  if (gone_) return false;
  if (XPending(display_) == 0) {
    pollfd p{ConnectionNumber(display_), POLLIN, 0};
    poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  }
  // Only what is queued now: events that arrive while these are handled wait for the next
  // pump, so a stream of invalidations cannot keep the owner here.
  for (int n = XPending(display_); n > 0 && !gone_; --n) {
    XEvent e;
    XNextEvent(display_, &e);
    Dispatch(e);
  }
  return !gone_;
}

void X11Window::Dispatch(XEvent& e) {
  if (randr_event_base_ >= 0 && e.type == randr_event_base_ + RRScreenChangeNotify) {
    XRRUpdateConfiguration(&e);
    if (events_) events_->OnRecreate();
    return;
  }
  switch (e.type) {
    case Expose:
      if (e.xexpose.window != window_ || e.xexpose.count != 0) break;
      paint_posted_ = false;
      if (events_) events_->OnPaint();
      break;
    case ConfigureNotify: {
      if (e.xconfigure.window != window_) break;
      bool changed = false;
      {
        std::lock_guard<std::mutex> l(size_lock_);
        if (client_.width != e.xconfigure.width || client_.height != e.xconfigure.height) {
          client_.width = e.xconfigure.width;
          client_.height = e.xconfigure.height;
          changed = true;
        }
      }
      if (changed && events_) events_->OnSize(e.xconfigure.width, e.xconfigure.height);
      break;
    }
    case MapNotify:
      if (e.xmap.window == window_) mapped_ = true;
      break;
    case UnmapNotify:
      if (e.xunmap.window == window_) mapped_ = false;
      break;
    case VisibilityNotify:
      if (e.xvisibility.window == window_) {
        obscured_ = e.xvisibility.state == VisibilityFullyObscured;
      }
      break;
    case ClientMessage:
      if (Atom(e.xclient.data.l[0]) == wm_delete_ && events_) events_->OnClose();
      break;
    case DestroyNotify:
      if (e.xdestroywindow.window == window_) gone_ = true;
      break;
    default:
      break;
  }
}

void X11Window::Resize(int32_t width, int32_t height) {
  if (gone_ || width <= 0 || height <= 0) return;
  XResizeWindow(display_, window_, uint32_t(width), uint32_t(height));
  XFlush(display_);
}

void X11Window::SetVisible(bool visible) {
  if (gone_) return;
  if (visible) {
    XMapWindow(display_, window_);
  } else {
    XUnmapWindow(display_, window_);
  }
  XFlush(display_);
}

std::unique_ptr<BackBuffer> X11Window::CreateBackBuffer(int32_t width, int32_t height) {
  if (gone_) return nullptr;
  return CreateX11BackBuffer(connection_, window_, shm_, width, height);
}

std::unique_ptr<BackBuffer> CreateX11BackBuffer(std::shared_ptr<Display> connection,
                                                ::Window window, bool shm, int32_t width,
                                                int32_t height) {
  if (!connection || width <= 0 || height <= 0 || width > 16384 || height > 16384) return nullptr;
  auto b = std::make_unique<X11BackBuffer>(std::move(connection), window, shm);
  if (!b->Init(width, height)) return nullptr;
  return b;
}

bool X11Window::ReadBack(Image* out) {
  if (!out || gone_) return false;
  Rect r = ClientRect();
  int32_t before = g_x_errors.load();
  XImage* img =
      XGetImage(display_, window_, 0, 0, uint32_t(r.width), uint32_t(r.height), AllPlanes, ZPixmap);
  if (!img || g_x_errors.load() != before) {
    if (img) XDestroyImage(img);
    return false;
  }
  Image result(r.width, r.height);
  for (int32_t y = 0; y < r.height; ++y) {
    for (int32_t x = 0; x < r.width; ++x) {
      result.set_pixel(x, y, uint32_t(XGetPixel(img, x, y)) | 0xFF000000u);
    }
  }
  XDestroyImage(img);
  *out = std::move(result);
  return true;
}

}  // namespace bd_ui
