// The window a renderer draws into: a child of another window of ours ("air render" in the main
// window) or a pop-up ("aux air render" for a video window). It hands paint, size and
// display-change notices to its sink and forwards mouse messages to its parent, mapped into the
// parent's client coordinates, so that the parent can be dragged by its picture.
//
// Threads: the loop's thread makes, uses and destroys it. post_topmost may be called from any
// thread.
#pragma once

#include "platform/ui/ui_window.h"

#include <atomic>
#include <memory>

class video_render_window_sink;

class video_render_window final : private bd_ui::MessageTarget {
 public:
  // Asks the window's own thread to change its topmost band (wparam 1 or 0).
  static constexpr uint32_t k_msg_set_topmost = bd_ui::msg::kUser + 100;

  explicit video_render_window(video_render_window_sink* sink) : sink_(sink) {}
  ~video_render_window();
  video_render_window(const video_render_window&) = delete;
  video_render_window& operator=(const video_render_window&) = delete;

  // Loop thread. False when the window cannot be made.
  bool create(bd_ui::MessageLoop* loop, const bd_ui::WindowSpec& spec);
  void destroy();
  bd_ui::UiWindow* window() const { return window_.get(); }
  // Any thread: 0 before create and after destroy.
  bd_ui::Handle handle() const { return handle_.load(); }
  // Any thread: the window changes its band later, on its own thread.
  bool post_topmost(bool topmost);
  // What gives a top-level render window its icon (the application's icon 124), called when
  // one is made; installed at start-up by the layer that holds the pictures (null: none).
  static void set_icon_setter(void (*setter)(bd_ui::UiWindow*));

 private:
  intptr_t Deliver(uint32_t id, uintptr_t wparam, intptr_t lparam, bool* handled) override;
  void forward_mouse(uint32_t id, uintptr_t wparam, intptr_t lparam);

  video_render_window_sink* const sink_;
  std::unique_ptr<bd_ui::UiWindow> window_;
  std::atomic<bd_ui::Handle> handle_{0};
};
