#pragma once
// The X11 form of a window: its own display connection, an event pump over that connection's
// descriptor, presentation through MIT-SHM (XPutImage without it).

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/ui/window.h"

namespace bd_ui {

// A back buffer on a shared connection for window (the default visual); null on failure.
std::unique_ptr<BackBuffer> CreateX11BackBuffer(std::shared_ptr<Display> connection,
                                                ::Window window, bool shm, int32_t width,
                                                int32_t height);

class X11Window final : public Window {
 public:
  // Null on failure; *no_display (if given) tells a display that cannot be opened from a window
  // that cannot be made on it.
  static std::unique_ptr<Window> Create(const WindowOptions& options, WindowEvents* events,
                                        bool* no_display = nullptr);
  ~X11Window() override;

  bool IsHeadless() const override { return false; }
  Rect ClientRect() const override;
  bool IsVisible() const override;
  void Invalidate() override;
  bool Pump(int32_t timeout_ms) override;
  void Resize(int32_t width, int32_t height) override;
  void SetVisible(bool visible) override;
  std::unique_ptr<BackBuffer> CreateBackBuffer(int32_t width, int32_t height) override;
  bool ReadBack(Image* out) override;
  Display* NativeDisplay() const override { return display_; }
  unsigned long NativeWindow() const override { return window_; }

  // Whether presentation uses shared memory.
  bool HasShm() const { return shm_; }

 private:
  X11Window(Display* display, WindowEvents* events) : display_(display), events_(events) {}
  void Dispatch(XEvent& e);

  Display* display_;
  std::shared_ptr<Display> connection_;  // owns display_; shared with the back buffers
  WindowEvents* events_;
  ::Window window_ = 0;
  Atom wm_delete_ = 0;
  int randr_event_base_ = -1;
  bool shm_ = false;
  std::atomic<bool> gone_{false};
  std::atomic<bool> mapped_{false};
  std::atomic<bool> obscured_{false};
  std::atomic<bool> paint_posted_{false};
  mutable std::mutex size_lock_;
  Rect client_;  // guarded by size_lock_
};

}  // namespace bd_ui
