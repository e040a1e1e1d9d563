/*
 * Runs a small message box in one framed window and draws all of it with cairo. There are no child
 * controls, so the button is just a rectangle that painting and hit testing both take from
 * ok_button(). create() has to come first; show_message() then stores the kind and text for
 * paint() to read. Mouse clicks, keys, the frame's close button and kCommand all end in command(),
 * which hides the window and, after an error, asks the owner to close.
 */
#include "app/ui/message_dialog.h"

#include "app/ui/instruction_window.h"
#include "app/ui/ui_resources.h"
#include "app/ui/window_layout.h"

#include "platform/ui/canvas.h"

#include <X11/keysym.h>

#include <cmath>

namespace bd_app {

namespace {
// The dialog is laid out in dialog units of its 9-point Tahoma: 1.5 pixels across and 1.75
// pixels down at 96 DPI.
int dlu_x(double v) { return scale_x(int(std::lround(v * 1.5))); }
// Rounds to whole pixels before the DPI scaling: a height of 82 units is 143.5, so 144 pixels at
// 96 DPI and 180 at 120 DPI.
int dlu_y(double v) { return scale_y(int(std::lround(v * 1.75))); }
bd_ui::Rect dlu_rect(double x, double y, double w, double h) {
  return bd_ui::Rect{dlu_x(x), dlu_y(y), dlu_x(w), dlu_y(h)};
}
// The right and bottom edges count as outside: at 96 DPI the OK button starts at x = 339 and is 75
// wide, so it takes clicks from 339 to 413.
bool inside(const bd_ui::Rect& r, int x, int y) {
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}
}  // namespace

message_dialog::~message_dialog() { destroy(); }

bool message_dialog::create(bd_ui::MessageLoop* loop, bd_ui::Handle owner) {
  owner_ = owner;
  bd_ui::WindowSpec spec;
  spec.name = "Share iPhone/iPad";
  spec.rect = dlu_rect(0, 0, 287, 82);
  spec.owner = owner;
  spec.framed = true;
  return bd_ui::UiWindow::Create(loop, spec, this, &window_);
}

void message_dialog::destroy() {
  if (window_) window_->Destroy();
}

bd_ui::Rect message_dialog::ok_button() const { return dlu_rect(226, 61, 50, 14); }

void message_dialog::show_message(int kind, const std::string& utf8) {
  // Without a live window the message is dropped, and the previous kind, icon and text stay as
  // they were.
  if (!window_ || !window_->IsAlive()) return;
  kind_ = kind;
  // kind_ decides what OK does, icon_ only what is drawn. Kind 64 after kind 16 still shows the
  // red cross, but OK then leaves the owner open.
  if (kind == k_message_error || kind == k_message_warning) icon_ = kind;
  text_ = utf8;
  centre_window(window_.get());
  // The dialog may already be on screen with an older text, so showing it is not enough to get the
  // new one painted.
  window_->Invalidate();
  window_->Show(true, true);
}

void message_dialog::command(int id) {
  if (id != k_id_ok || !window_) return;
  window_->Show(false);
  if (kind_ == k_message_error && owner_) bd_ui::PostMessage(owner_, bd_ui::msg::kClose, 0, 0);
}

intptr_t message_dialog::Deliver(uint32_t id, uintptr_t wparam, intptr_t lparam, bool* handled) {
  switch (id) {
    case bd_ui::msg::kCreate:
      if (window_) window_->SetTitle("Share iPad/iPhone");
      return 0;
    case bd_ui::msg::kPaint:
      paint();
      return 0;
    case bd_ui::msg::kClose:  // the frame's close button: as Cancel
      command(k_id_ok);
      return 0;
    case bd_ui::msg::kCommand:
      command(int(wparam));
      return 0;
    case bd_ui::msg::kKeyDown:
      // Enter, the space bar and Escape answer the dialog as its only button would.
      if (wparam == XK_Return || wparam == XK_KP_Enter || wparam == XK_space ||
          wparam == XK_Escape) {
        command(k_id_ok);
      }
      return 0;
    case bd_ui::msg::kLButtonDown:
      pressed_ = inside(ok_button(), bd_ui::LoSigned(lparam), bd_ui::HiSigned(lparam));
      return 0;
    case bd_ui::msg::kLButtonUp: {
      const bool hit = inside(ok_button(), bd_ui::LoSigned(lparam), bd_ui::HiSigned(lparam));
      // A click counts only if the button went down and came up inside OK; pressed_ is cleared
      // either way, so an old press cannot pair with a later release.
      if (pressed_ && hit) command(k_id_ok);
      pressed_ = false;
      return 0;
    }
    default:
      *handled = false;
      return 0;
  }
}

void message_dialog::paint() {
  bd_ui::UiWindow* w = window_.get();
  if (!w) return;
  const bd_ui::Rect c = w->ClientRect();
  cairo_t* cr = w->BeginPaint();
  bd_ui::FillRect(cr, 0, 0, c.width, c.height, 0xF0F0F0);
  // The icon.
  const bd_ui::Rect ir = dlu_rect(17, 17, 18, 18);
  const double cx = ir.x + ir.width / 2.0, cy = ir.y + ir.height / 2.0;
  const double rad = std::min(ir.width, ir.height) / 2.0;
  if (icon_ == k_message_error) {
    cairo_set_source_rgb(cr, 0.85, 0.15, 0.15);
    cairo_arc(cr, cx, cy, rad, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, rad / 4);
    cairo_move_to(cr, cx - rad / 2.5, cy - rad / 2.5);
    cairo_line_to(cr, cx + rad / 2.5, cy + rad / 2.5);
    cairo_move_to(cr, cx + rad / 2.5, cy - rad / 2.5);
    cairo_line_to(cr, cx - rad / 2.5, cy + rad / 2.5);
    cairo_stroke(cr);
  } else if (icon_ == k_message_warning) {
    cairo_set_source_rgb(cr, 0.98, 0.78, 0.1);
    cairo_move_to(cr, cx, ir.y);
    cairo_line_to(cr, ir.x + ir.width, ir.y + ir.height);
    cairo_line_to(cr, ir.x, ir.y + ir.height);
    cairo_close_path(cr);
    cairo_fill(cr);
    bd_ui::SetFont(cr, bd_ui::Font{"Tahoma", -rad * 1.3, true, true});
    const double ew = bd_ui::TextWidth(cr, "!");
    bd_ui::DrawText(cr, cx - ew / 2, ir.y + rad * 0.45, "!", 0x000000);
  }
  // The text, wrapped in its box.
  const bd_ui::Rect tr = dlu_rect(47, 18, 229, 32);
  // Set the font before measuring: the line height and the widths that wrap_text asks for both
  // come from the context's current font.
  bd_ui::SetFont(cr, bd_ui::Font{"Tahoma", double(-scale_y(12)), false, true});
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  const auto lines =
      wrap_text(text_, tr.width, [&](const std::string& s) { return bd_ui::TextWidth(cr, s); });
  // Nothing limits the number of lines, so the clip cuts off what does not fit. The restore below
  // must come before the button: at 96 DPI the text box ends at y = 88 and the button starts at
  // 107, so it would be clipped away.
  cairo_save(cr);
  cairo_rectangle(cr, tr.x, tr.y, tr.width, tr.height);
  cairo_clip(cr);
  double y = tr.y;
  for (const std::string& line : lines) {
    bd_ui::DrawText(cr, tr.x, y, line, 0x000000);
    y += fe.height;
  }
  cairo_restore(cr);
  // The OK button.
  const bd_ui::Rect b = ok_button();
  bd_ui::FillRect(cr, b.x, b.y, b.width, b.height, 0xE1E1E1);
  cairo_set_source_rgb(cr, 0, 0.47, 0.84);
  cairo_set_line_width(cr, 2);
  // Cairo centres a stroke on its path, so a 2-pixel line inset by 1 stays within the button's
  // edges.
  cairo_rectangle(cr, b.x + 1, b.y + 1, b.width - 2, b.height - 2);
  cairo_stroke(cr);
  const double ow = bd_ui::TextWidth(cr, "OK");
  bd_ui::DrawText(cr, b.x + (b.width - ow) / 2, b.y + (b.height - fe.height) / 2, "OK", 0x000000);
  w->EndPaint();
}

}  // namespace bd_app
