#pragma once
// The in-memory twin of an X11 window: what is presented lands in an image that tests read,
// events are queued and dispatched by Pump like the X event pump does.

#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/ui/window.h"

namespace bd_ui {

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(const WindowOptions& options, WindowEvents* events);
  ~HeadlessWindow() override;

  bool IsHeadless() const override { return true; }
  Rect ClientRect() const override;
  bool IsVisible() const override;
  void Invalidate() override;
  bool Pump(int32_t timeout_ms) override;
  void Resize(int32_t width, int32_t height) override;
  void SetVisible(bool visible) override;
  std::unique_ptr<BackBuffer> CreateBackBuffer(int32_t width, int32_t height) override;
  bool ReadBack(Image* out) override;

  // As an XRandR screen change would: OnRecreate at the next pump.
  void SimulateScreenChange();
  // As the window manager's close button would: OnClose at the next pump.
  void SimulateClose();
  // Copies rows into the shown picture, clipped to the client area (any thread).
  void Blit(const uint8_t* data, int32_t stride, int32_t width, int32_t height, int32_t x,
            int32_t y);
  int32_t PresentCount() const;

 private:
  enum class Event { kPaint, kSize, kRecreate, kClose };
  void Post(Event e);

  WindowEvents* events_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Event> queue_;    // guarded by lock_
  bool paint_queued_ = false;  // guarded by lock_
  bool visible_ = true;        // guarded by lock_
  Image screen_;               // guarded by lock_
  int32_t presents_ = 0;       // guarded by lock_
};

}  // namespace bd_ui
