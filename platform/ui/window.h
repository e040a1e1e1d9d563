#pragma once
// The window layer: one top-level window on X11 (Xlib) or, without a display, a headless twin
// kept in memory so tests can look at what was drawn.
//
// Threads: the thread that creates a window owns it. Only the owner pumps its events, resizes,
// shows, hides and destroys it. Invalidate, IsVisible, ClientRect, CreateBackBuffer, Present and
// ReadBack may be called from any thread (Xlib runs with XInitThreads).
//
// Each X11 window has its own display connection, so its owner thread sees only its events.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;  // NOLINT: Xlib's own spelling

namespace bd_ui {

struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// A premultiplied BGRA picture: bytes blue, green, red, alpha per pixel, rows top first.
// Layers, cursors and snapshots use it.
class Image {
 public:
  Image() = default;
  Image(int32_t width, int32_t height);  // transparent black; stride = 4 * width
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t stride() const { return stride_; }
  bool empty() const { return width_ <= 0 || height_ <= 0; }
  uint8_t* data() { return pixels_.data(); }
  const uint8_t* data() const { return pixels_.data(); }
  uint8_t* row(int32_t y) { return pixels_.data() + size_t(y) * size_t(stride_); }
  const uint8_t* row(int32_t y) const { return pixels_.data() + size_t(y) * size_t(stride_); }
  // 0xAARRGGBB of one pixel.
  uint32_t pixel(int32_t x, int32_t y) const;
  void set_pixel(int32_t x, int32_t y, uint32_t argb);
  void fill(uint32_t argb);

 private:
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t stride_ = 0;
  std::vector<uint8_t> pixels_;
};

// What the window's owner thread is told while it pumps.
class WindowEvents {
 public:
  virtual void OnPaint() {}                             // exposed or invalidated: draw
  virtual void OnSize(int32_t /*w*/, int32_t /*h*/) {}  // client size changed
  virtual void OnRecreate() {}                          // screen configuration changed
  virtual void OnClose() {}                             // the user asked to close the window

 protected:
  ~WindowEvents() = default;
};

struct WindowOptions {
  int32_t width = 640;
  int32_t height = 360;
  std::string title = "BeamDock";
  bool visible = true;
  // Headless even when DISPLAY is set.
  bool headless = false;
  // X display name; empty means $DISPLAY.
  std::string display;
};

// Drawing memory for a window's client area (shared with the X server when MIT-SHM is there).
class BackBuffer {
 public:
  virtual ~BackBuffer() = default;
  uint8_t* data() const { return data_; }
  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  int32_t stride() const { return stride_; }
  // Shows the whole buffer with its top-left at (x, y) of the client area; false when the
  // window is gone. Returns after the server has taken the pixels.
  virtual bool Present(int32_t x, int32_t y) = 0;

 protected:
  uint8_t* data_ = nullptr;
  int32_t width_ = 0;
  int32_t height_ = 0;
  int32_t stride_ = 0;
};

class Window {
 public:
  // X11 when a display can be opened and the options do not ask for headless; null when an X
  // window cannot be made. events may be null and must outlive the window.
  static std::unique_ptr<Window> Create(const WindowOptions& options, WindowEvents* events);
  virtual ~Window() = default;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  virtual bool IsHeadless() const = 0;
  bool IsOwnerThread() const { return std::this_thread::get_id() == owner_; }
  std::thread::id OwnerThread() const { return owner_; }

  virtual Rect ClientRect() const = 0;
  // Mapped and not fully covered.
  virtual bool IsVisible() const = 0;
  // Any thread: one OnPaint follows on the owner thread (requests coalesce until it runs).
  virtual void Invalidate() = 0;
  // Owner thread: waits up to timeout_ms for events and dispatches all that are queued.
  // False once the window is gone.
  virtual bool Pump(int32_t timeout_ms) = 0;
  virtual void Resize(int32_t width, int32_t height) = 0;
  virtual void SetVisible(bool visible) = 0;

  virtual std::unique_ptr<BackBuffer> CreateBackBuffer(int32_t width, int32_t height) = 0;
  // The client area as it is shown now (X: XGetImage; headless: its memory), alpha 255.
  virtual bool ReadBack(Image* out) = 0;

  // Native handles for EGL; null and 0 when headless.
  virtual Display* NativeDisplay() const { return nullptr; }
  virtual unsigned long NativeWindow() const { return 0; }

 protected:
  Window() : owner_(std::this_thread::get_id()) {}

 private:
  std::thread::id owner_;
};

// XInitThreads and the error handlers, once per process, before any other Xlib call. True when
// Xlib is usable from several threads. A lost display connection ends the process at once with
// status 1, without running the exit-time destructors.
bool InitXThreads();
// Whether an X display can be reached (name empty: $DISPLAY set and a connection opens).
bool DisplayAvailable(const std::string& name = "");
// X protocol errors recorded by the error handler (a late BadWindow after a close ends nothing).
int32_t XErrorCount();
int32_t LastXErrorCode();

}  // namespace bd_ui
