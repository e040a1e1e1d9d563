// One video window: a borderless pop-up "aux air render" at a rectangle of the screen, owned by
// the meeting client's room window, with a frame sink of its own that the media player delivers
// to once the window is attached.
//
// Threads: made on any thread (it touches no window until create_window), then used on the
// controller's thread, which owns its loop; set_topmost and get_render on any thread.
#pragma once

#include "app/ui/video_render.h"
#include "app/ui/video_render_window.h"
#include "app/ui/video_window_controller.h"

#include <atomic>

class bd_video_window final : public if_video_window, private video_render_window_sink {
 public:
  // loop: the controller thread's loop, on which the render window will live.
  explicit bd_video_window(bd_ui::MessageLoop* loop) : loop_(loop), render_window_(this) {}
  ~bd_video_window() override;

  bool create_window(const bd_rect* rect, bool topmost) override;
  video_render* create_render() override;
  bool release_render() override;
  video_render* get_render() override { return &sink_; }
  bool attach_render(bool attach) override;
  bool is_attached() override { return attached_.load(); }
  bool move_to(const bd_rect* rect) override;
  void set_topmost(bool topmost) override;
  bool show_video(bool show) override;
  bool destroy_window() override;
  bd_ui::Handle get_hwnd() const { return render_window_.handle(); }
  bd_ui::UiWindow* render_window() const { return render_window_.window(); }

 private:
  bool on_paint() override { return sink_.on_paint(); }
  void on_size(int width, int height) override { sink_.on_size(width, height); }
  void on_display_change() override {}

  bd_ui::MessageLoop* const loop_;
  video_render sink_;  // declared before the window, so it goes after it
  video_render_window render_window_;
  std::atomic<bool> attached_{false};
};
