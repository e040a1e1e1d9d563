/*
 * Makes a native window, turns its messages into calls on a sink, and passes mouse input from a
 * child up to its parent. create() and destroy() run on the loop's thread, which also delivers the
 * messages to Deliver(). Other threads see only the atomic handle_, through which post_topmost()
 * queues a message back to that thread.
 */
#include "app/ui/video_render_window.h"

#include "app/app_log.h"
#include "app/ui/video_render.h"

video_render_window::~video_render_window() { destroy(); }

bool video_render_window::create(bd_ui::MessageLoop* loop, const bd_ui::WindowSpec& spec) {
  destroy();
  // Straight into window_: the create message, sent inside, already uses it.
  if (!bd_ui::UiWindow::Create(loop, spec, this, &window_) || !window_) {
    window_.reset();
    return false;
  }
  handle_.store(window_->handle());
  return true;
}

namespace {
// Shared by every render window in the process. It is read once at each creation, so a new setter
// does not touch windows already made.
std::atomic<void (*)(bd_ui::UiWindow*)> g_icon_setter{nullptr};
}

void video_render_window::set_icon_setter(void (*setter)(bd_ui::UiWindow*)) {
  g_icon_setter.store(setter);
}

void video_render_window::destroy() {
  if (!window_) return;
  // Cleared first, so that post_topmost() on another thread stops finding the handle before the
  // window goes. window_ is reset last because Deliver() may still read it while Destroy() runs.
  handle_.store(0);
  window_->Destroy();
  window_.reset();
}

bool video_render_window::post_topmost(bool topmost) {
  const bd_ui::Handle h = handle_.load();
  return h && bd_ui::PostMessage(h, k_msg_set_topmost, topmost ? 1 : 0, 0);
}

intptr_t video_render_window::Deliver(uint32_t id, uintptr_t wparam, intptr_t lparam,
                                      bool* handled) {
  switch (id) {
    case bd_ui::msg::kCreate:
      if (window_ && !window_->IsChild())
        if (auto* set_icon = g_icon_setter.load()) set_icon(window_.get());
      return 0;
    case bd_ui::msg::kDestroy:
      bd_log("render window destroyed:%llx.",
             static_cast<unsigned long long>(window_ ? window_->handle() : 0));
      return 0;
    case bd_ui::msg::kSize:
      if (sink_) sink_->on_size(bd_ui::LoUnsigned(lparam), bd_ui::HiUnsigned(lparam));
      return 0;
    case bd_ui::msg::kPaint:
      if (sink_) sink_->on_paint();
      return 0;
    case bd_ui::msg::kEraseBackground:
      // Nonzero follows the Win32 convention for a background already erased, which leaves the
      // drawing to on_paint().
      return 1;
    case bd_ui::msg::kDisplayChange:
      if (sink_) sink_->on_display_change();
      return 0;
    case bd_ui::msg::kMouseMove:
    case bd_ui::msg::kLButtonDblClk:
    case bd_ui::msg::kLButtonDown:  // X grabs the pointer for the press on its own
    case bd_ui::msg::kLButtonUp:
      forward_mouse(id, wparam, lparam);
      return 0;
    case k_msg_set_topmost:
      if (window_) window_->SetTopmost(wparam != 0);
      return 0;
    default:
      *handled = false;
      return 0;
  }
}

void video_render_window::forward_mouse(uint32_t id, uintptr_t wparam, intptr_t lparam) {
  // Only a child forwards: a pop-up's owner is not one of our windows on this thread.
  if (!window_ || !window_->IsChild()) return;
  const bd_ui::Rect at = window_->WindowRect();  // in the parent's client coordinates
  // Signed, because a drag can leave the window: with the child at x 100, a pointer at -5 becomes
  // 95 in the parent.
  const int32_t x = bd_ui::LoSigned(lparam) + at.x;
  const int32_t y = bd_ui::HiSigned(lparam) + at.y;
  bd_ui::SendNotifyMessage(window_->parent(), id, wparam, bd_ui::MakeLParam(x, y));
}
