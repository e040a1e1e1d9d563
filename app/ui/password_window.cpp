/*
 * Shows the passcode as a ready-made picture in a layered window and takes it away again by timer.
 * show_passcode() composes the picture with render(), hands it to the window, sends k_msg_position
 * to place it, then shows it and starts the timer. Deliver() handles the placing and the timed
 * hiding. There is no paint case, since the pixels go in through UpdateLayered.
 */
#include "app/ui/password_window.h"

#include "app/app_log.h"
#include "app/ui/ui_resources.h"
#include "app/ui/window_layout.h"

#include "platform/ui/canvas.h"
#include "platform/ui/desktop.h"

namespace bd_app {

password_window::~password_window() { destroy(); }

bool password_window::create(bd_ui::MessageLoop* loop) {
  bd_ui::WindowSpec spec;
  spec.name = "password";
  spec.rect = bd_ui::Rect{0, 0, 200, 60};
  spec.layered = true;
  spec.tool = true;
  spec.topmost = true;
  return bd_ui::UiWindow::Create(loop, spec, this, &window_);
}

void password_window::destroy() {
  if (window_) window_->Destroy();
}

intptr_t password_window::Deliver(uint32_t id, uintptr_t wparam, intptr_t lparam, bool* handled) {
  bd_ui::UiWindow* w = window_.get();
  switch (id) {
    case bd_ui::msg::kCreate:
      bd_log("pass window create");
      return 0;
    case bd_ui::msg::kDestroy:
      bd_log("pass window destroy");
      return 0;
    case bd_ui::msg::kTimer:
      if (w) {
        w->Show(false);
        // Stops the timer after its first tick, so it works as a one-shot.
        bd_ui::KillTimer(w->handle(), k_timer_hide);
      }
      return 0;
    case k_msg_position: {
      if (!w) return 0;
      // The casts through intptr_t keep the sign, so a monitor left of the origin, say at x =
      // -1920, survives the trip through the unsigned wparam.
      const int x = int(intptr_t(wparam)), y = int(lparam);
      bd_log("on set screen rect: %d, %d", x, y);
      const bd_ui::Monitor m = bd_ui::MonitorNearest(w->loop()->display(), bd_ui::Rect{x, y, 1, 1});
      int px = 0, py = 0;
      // Uses the window's width at this moment, so the content must be in place before the message
      // is sent. On a 1920-wide work area starting at y = 40, a 680-wide picture lands at (620,
      // 100).
      passcode_position(m.work, w->WindowRect().width, &px, &py);
      w->MoveTo(px, py);
      return 0;
    }
    default:
      *handled = false;
      return 0;
  }
}

bd_ui::Image password_window::render(const bd_ui::Image& picture, const instruction_texts& t) {
  bd_ui::Image out(picture.width(), picture.height());
  cairo_surface_t* s = bd_ui::SurfaceFor(&out);
  cairo_t* cr = cairo_create(s);
  bd_ui::DrawImage(cr, picture, 0, 0);
  bd_ui::SetFont(cr, bd_ui::Font{"Segoe UI", -28, false, true});
  bd_ui::DrawText(cr, 63, 66, t.steps[4], t.text_colour);
  // Measured while the label's font is still set; a label 200 pixels wide puts the passcode at x =
  // 293.
  const double label = bd_ui::TextWidth(cr, t.steps[4]);
  bd_ui::SetFont(cr, bd_ui::Font{"Segoe UI", -100, false, true});
  const std::string code = t.passcode.size() > 32 ? t.passcode.substr(0, 32) : t.passcode;
  bd_ui::DrawText(cr, 63 + label + 30, 20, code, t.value_colour);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return out;
}

// The text is only checked for null; the passcode drawn comes from instruction_snapshot(), so it
// has to be stored there beforehand.
bool password_window::show_passcode(const bd_ui::Rect& screen, const char* text) {
  if (screen.width < 201 || screen.height < 201 || !text) return false;
  // A request while the window is up is refused, so it neither changes the picture nor extends the
  // time.
  if (!exists() || window_->IsShown()) return false;
  // The passcode itself never reaches the log.
  bd_log("show pass: %s", "(a passcode)");
  bd_ui::Image picture;
  if (!load_png_image(k_png_passcode, &picture)) return false;
  const bd_ui::Image content = render(picture, instruction_snapshot());
  window_->UpdateLayered(content, 0, 0);
  bd_log("set pass rect: %d, %d, %d, %d", screen.x, screen.y, screen.width, screen.height);
  bd_ui::SendNotifyMessage(window_->handle(), k_msg_position, uintptr_t(intptr_t(screen.x)),
                           screen.y);
  window_->Show(true);
  wake_display();
  bd_ui::SetTimer(window_->handle(), k_timer_hide, k_show_ms);
  return true;
}

bool password_window::hide_passcode() {
  if (exists()) {
    bd_log("hide pass: %d", window_->IsShown() ? 1 : 0);
    if (window_->IsShown()) window_->Show(false);
  }
  return true;
}

}  // namespace bd_app
