// The passcode window: the passcode in large type near the top of the screen for 15 seconds
// when a sender asks for it (room theme). A layered, topmost tool window without an owner.
//
// Threads: the UI thread (the loop that made it) uses it.
#pragma once

#include "app/ui/instruction_resources.h"

#include "platform/ui/ui_window.h"

#include <memory>

namespace bd_app {

class password_window final : private bd_ui::MessageTarget {
 public:
  // Positions the window from the point (wparam x, lparam y).
  static constexpr uint32_t k_msg_position = 1034;
  static constexpr uint32_t k_timer_hide = 1000;
  static constexpr uint32_t k_show_ms = 15000;

  password_window() = default;
  ~password_window();

  // Named "password" at (0, 0)-(200, 60), hidden.
  bool create(bd_ui::MessageLoop* loop);
  void destroy();
  bool exists() const { return window_ && window_->IsAlive(); }
  // Shows the stored passcode for 15 s, centred on the work area of the monitor nearest to the
  // screen rectangle's top-left, 60 below its top. False for a screen under 201 x 201, without
  // a text, without the window or while it is shown.
  bool show_passcode(const bd_ui::Rect& screen, const char* text);
  bool hide_passcode();

  bd_ui::UiWindow* window() const { return window_.get(); }
  // The content: picture 204 with the passcode's label and the passcode.
  static bd_ui::Image render(const bd_ui::Image& picture, const instruction_texts& t);

 private:
  intptr_t Deliver(uint32_t id, uintptr_t wparam, intptr_t lparam, bool* handled) override;

  std::unique_ptr<bd_ui::UiWindow> window_;
};

}  // namespace bd_app
