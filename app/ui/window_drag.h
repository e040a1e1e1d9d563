// Dragging a window by its content: the left button records the cursor's offset inside the
// window, moves keep that offset, the release ends the drag. The cursor's screen position comes
// from the loop (the root coordinates of the last mouse event), so moving the window while its
// own events are in flight does not shake it.
#pragma once

#include "platform/ui/ui_window.h"

namespace bd_app {

class window_drag {
 public:
  // Left button down at client (x, y).
  void begin(bd_ui::UiWindow* w, int x, int y) {
    if (!w) return;
    int32_t sx = x, sy = y;
    w->ClientToScreen(&sx, &sy);
    const bd_ui::Rect r = w->WindowRect();
    window_ = w->handle();
    dx_ = sx - r.x;
    dy_ = sy - r.y;
    if (w->loop()->IsHeadless()) headless_ = true;
  }
  // Mouse move at client (x, y).
  void move(bd_ui::UiWindow* w, int x, int y) {
    if (!w || window_ != w->handle() || (dx_ == 0 && dy_ == 0)) return;
    int32_t sx = x, sy = y;
    if (headless_) {
      w->ClientToScreen(&sx, &sy);
    } else {
      w->loop()->LastCursorPos(&sx, &sy);
    }
    w->MoveTo(sx - dx_, sy - dy_);
  }
  void end() { window_ = 0, dx_ = 0, dy_ = 0; }
  bool active() const { return window_ != 0; }

 private:
  bd_ui::Handle window_ = 0;
  int dx_ = 0;
  int dy_ = 0;
  bool headless_ = false;
};

}  // namespace bd_app
