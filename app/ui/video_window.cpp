/*
 * Joins a frame sink to a hidden pop-up window and puts that sink on the media player's output
 * list. The calls run in order: create_window(), create_render() on the resulting window, then
 * attach_render(true) and show_video(true). Teardown goes backwards, from the player to the
 * renderer to the window. A window that could not be made shows up later as a null
 * render_window_.window().
 */
#include "app/ui/video_window.h"

#include "airplay/server/server_protocol.h"
#include "app/app_log.h"
#include "platform/ui/desktop.h"
#include "player/h/liveplay.h"

bd_video_window::~bd_video_window() {
  // The controller detaches first; this covers a window dropped by other paths.
  if (attached_.load()) attach_render(false);
  sink_.release();
  render_window_.destroy();
}

bool bd_video_window::create_window(const bd_rect* rect, bool topmost) {
  if (!rect || !loop_) return true;
  bd_ui::WindowSpec spec;
  spec.name = "aux air render";
  spec.rect = {rect->left, rect->top, rect->width, rect->height};
  // The meeting client's room window owns every video window.
  spec.owner_native = bd_ui::FindTopLevel(loop_->display(), "DaisFTEWndClass", "Vexomeet");
  spec.topmost = topmost;
  spec.tool = true;
  spec.visible = false;
  // A failure is only logged, and the result stays true. move_to() and show_video() then return
  // false.
  if (!render_window_.create(loop_, spec)) bd_log("video window not made");
  return true;
}

video_render* bd_video_window::create_render() {
  // Without a render window the renderer is not made; the sink still takes (and drops) frames.
  sink_.create(render_window_.window());
  return &sink_;
}

bool bd_video_window::release_render() {
  bd_log("video window renderer took %u frames", sink_.frames_taken());
  return sink_.release();
}

bool bd_video_window::attach_render(bool attach) {
  ns_liveplay::output_list_t list{};
  list.count = 1;
  list.outputs[0] = &sink_;
  const bool ok = bd_air::bd_server_protocol::instance().config_player(
      attach ? ns_liveplay::k_set_add_outputs : ns_liveplay::k_set_remove_outputs, &list);
  // Records what was asked, not what the player answered, so the destructor also takes back an add
  // that was refused.
  attached_.store(attach);
  bd_log("attach render: %p, %d, %d", static_cast<void*>(&sink_), attach ? 1 : 0, ok ? 1 : 0);
  return ok;
}

bool bd_video_window::move_to(const bd_rect* rect) {
  bd_ui::UiWindow* w = render_window_.window();
  if (!w || !rect) return false;
  // The last two values are a width and a height, not a right and bottom edge.
  w->Move({rect->left, rect->top, rect->width, rect->height});
  w->Invalidate();
  return true;
}

void bd_video_window::set_topmost(bool topmost) {
  bd_log("set video window:%p, %d", static_cast<void*>(this), topmost ? 1 : 0);
  // Only queues a message, so it touches no window state on the calling thread.
  render_window_.post_topmost(topmost);
}

bool bd_video_window::show_video(bool show) {
  bd_ui::UiWindow* w = render_window_.window();
  if (!w) return false;
  if (show) {
    w->Show(true, true);
    w->BringToForeground();
  } else {
    w->Show(false);
  }
  return true;
}

bool bd_video_window::destroy_window() {
  // Logged before destroy(), which sets the handle to 0.
  bd_log("destroy video window: %llx", static_cast<unsigned long long>(get_hwnd()));
  render_window_.destroy();
  return true;
}
