/*
 * Runs the pop-up that explains how to connect and lays out its texts for two themes. load_theme
 * fills the shared record and sizes the window to the picture; the desktop theme is then drawn on
 * a paint message, while the room theme is composed into an image and handed over as layered
 * content. The layout functions return placed texts without drawing them, so positions can be
 * worked out without a window. Painting copies the picture and texts out under the record's lock
 * and draws after releasing it. A close request is forwarded to the owner instead of destroying
 * this window.
 */
#include "app/ui/instruction_window.h"

#include "app/app_log.h"
#include "app/ui/ui_resources.h"
#include "app/ui/window_layout.h"

#include "platform/ui/canvas.h"
#include "platform/ui/desktop.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace bd_app {

namespace {

// Font heights of the room theme, passed negated and not scaled by the DPI, unlike those of the
// desktop theme.
constexpr int k_room_label = 34;
constexpr int k_room_note = 20;

bd_ui::Font ui_font(double height, bool bold, bool aa = true) {
  return bd_ui::Font{"Segoe UI", height, bold, aa};
}

// Width of text in a font, measured on a scratch surface.
double measure(const bd_ui::Font& f, const std::string& text) {
  // Measuring needs a cairo context but no pixels, so a surface of 1 by 1 is enough.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(s);
  bd_ui::SetFont(cr, f);
  const double w = bd_ui::TextWidth(cr, text);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return w;
}

}  // namespace

void centre_window(bd_ui::UiWindow* w) {
  if (!w || !w->IsAlive()) return;
  const bd_ui::Rect r = w->WindowRect();
  Display* d = w->loop()->display();
  bd_ui::Rect reference, limit;
  if (w->IsChild()) {
    bd_ui::UiWindow* parent = bd_ui::UiWindow::FromHandle(w->parent());
    // Without a known parent there is no area to centre in, so the child stays where it is.
    if (!parent) return;
    reference = limit = parent->ClientRect();
  } else {
    const bd_ui::Monitor m = bd_ui::MonitorNearest(d, r);
    limit = m.work;
    reference = m.work;
    bd_ui::UiWindow* owner = w->owner() ? bd_ui::UiWindow::FromHandle(w->owner()) : nullptr;
    if (owner && owner->IsShown()) reference = owner->WindowRect();
  }
  const bd_ui::Rect c = centre_rect(r, reference, limit);
  if (c.x != r.x || c.y != r.y) w->MoveTo(c.x, c.y);
}

// Destroyed in the body rather than left to the destructor of window_, so that the members and
// Deliver can still be used by a message that arrives meanwhile.
instruction_window::~instruction_window() { destroy(); }

bool instruction_window::create(bd_ui::MessageLoop* loop, bd_ui::Handle owner,
                                const bd_ui::Rect& r) {
  bd_ui::WindowSpec spec;
  spec.name = "instruction";
  spec.rect = r;
  spec.owner = owner;
  owner_ = owner;
  width_ = r.width;
  height_ = r.height;
  return bd_ui::UiWindow::Create(loop, spec, this, &window_);
}

void instruction_window::destroy() {
  if (window_) window_->Destroy();
}

intptr_t instruction_window::Deliver(uint32_t id, uintptr_t wparam, intptr_t lparam,
                                     bool* handled) {
  bd_ui::UiWindow* w = window_.get();
  switch (id) {
    case bd_ui::msg::kCreate:
      // window_ is set before the create message arrives.
      set_window_icons(w);
      if (w) w->SetProperty("BeamDock", 1);
      return 0;
    case bd_ui::msg::kDestroy:
      bd_log("instruction window destroyed.");
      // The picture lives in the process-wide record and would outlast the window. Setting the
      // theme back to 0 also makes the next load_theme read the resources again instead of taking
      // the early return.
      free_instruction_theme();
      if (w) w->RemoveProperty("BeamDock");
      return 0;
    case bd_ui::msg::kPaint: {
      bd_ui::Image picture;
      instruction_texts t;
      {
        instruction_resources& r = instruction_res();
        std::lock_guard<std::mutex> hold(r.lock);
        // Nothing is drawn here without the desktop picture: with theme 0 the message counts as
        // handled, with the room theme it is passed on.
        if (r.texts.theme != k_theme_desktop || r.picture.empty()) {
          *handled = r.texts.theme == k_theme_room ? false : true;  // room: the layer repaints
          return 0;
        }
        picture = r.picture;
        t = r.texts;
      }
      const bd_ui::Rect c = w->ClientRect();
      cairo_t* cr = w->BeginPaint();
      paint_desktop(cr, picture, t, c.width, c.height);
      w->EndPaint();
      return 0;
    }
    case bd_ui::msg::kClose:
      bd_log("instruction window closed.");
      if (owner_) bd_ui::PostMessage(owner_, bd_ui::msg::kClose, 0, 0);
      return 0;
    case bd_ui::msg::kEraseBackground:
      // Reports the background as erased. paint_desktop covers the client area itself: its fills
      // start at 10, and the frame's pen covers the first 10 pixels.
      return 1;
    case bd_ui::msg::kShowWindow:
      bd_log("on show instr window: %d, %d", int(wparam), 0);
      set_system_wake(wparam != 0);
      return 0;
    case bd_ui::msg::kLButtonDown:
      drag_.begin(w, bd_ui::LoSigned(lparam), bd_ui::HiSigned(lparam));
      return 0;
    case bd_ui::msg::kMouseMove:
      drag_.move(w, bd_ui::LoSigned(lparam), bd_ui::HiSigned(lparam));
      return 0;
    case bd_ui::msg::kLButtonUp:
      drag_.end();
      return 0;
    default:
      *handled = false;
      return 0;
  }
}

bool instruction_window::load_theme(int theme) {
  const bool ok = load_instruction_theme(theme);
  bd_ui::Image picture;
  {
    instruction_resources& r = instruction_res();
    std::lock_guard<std::mutex> hold(r.lock);
    picture = r.picture;
  }
  bd_log("load theme: %d, %x", theme, picture.empty() ? 0u : 1u);
  // On failure the recorded size stays as it was, and the main window goes on using it as its home
  // size.
  if (!ok || picture.empty() || !window_) return false;
  int w = picture.width(), h = picture.height();
  // paint_desktop scales its picture and positions by the DPI, so the window scales with them;
  // render_room draws its picture unscaled and places texts at fixed pixels.
  if (theme == k_theme_desktop) {
    w = scale_x(w);
    h = scale_y(h);
  }
  width_ = w;
  height_ = h;
  window_->Move(bd_ui::Rect{0, 0, w, h});
  // Comes after the Move, because render_layered takes the size of its image from the window's
  // rectangle.
  if (theme == k_theme_room) render_layered();
  centre();
  return true;
}

void instruction_window::centre() { centre_window(window_.get()); }

void instruction_window::redraw() {
  if (!window_) return;
  // The room theme's content is replaced through UpdateLayered, so it is rendered at once; the
  // desktop theme waits for the next paint message.
  if (instruction_snapshot().theme == k_theme_room) {
    render_layered();
  } else {
    window_->Invalidate();
  }
}

void instruction_window::render_layered() {
  if (!window_) return;
  bd_ui::Image picture;
  instruction_texts t;
  {
    instruction_resources& r = instruction_res();
    std::lock_guard<std::mutex> hold(r.lock);
    picture = r.picture;
    t = r.texts;
  }
  if (picture.empty()) return;
  // Size and corner both come from the window as it stands, so new texts do not move it.
  const bd_ui::Rect r = window_->WindowRect();
  bd_ui::Image content = render_room(picture, t, r.width, r.height);
  window_->UpdateLayered(content, r.x, r.y);
}

void instruction_window::fit() {
  const instruction_texts t = instruction_snapshot();
  if (t.theme != k_theme_desktop) return;
  // The recorded size is both input and result, so a call builds on what the last one left. It
  // changes even when there is no window yet.
  grow_to_fit(needed_width(t), &width_, &height_);
  if (!window_) return;
  // The window takes the fitted size, so that its texts are seen whole, within the work area.
  const bd_ui::Rect r = window_->WindowRect();
  const bd_ui::Rect work = bd_ui::MonitorNearest(window_->loop()->display(), r).work;
  // A side that is not positive sets no limit, since min would otherwise shrink the window to
  // nothing. The limited values are kept as the recorded size, which the main window reads too.
  if (work.width > 0) width_ = std::min(width_, work.width);
  if (work.height > 0) height_ = std::min(height_, work.height);
  window_->Move(bd_ui::Rect{r.x, r.y, width_, height_});
  centre();
}

void instruction_window::show(bool show) {
  if (!window_) return;
  if (show) {
    window_->Show(true, false);
    return;
  }
  bd_log("hide instruction window: %d", window_->IsShown() ? 1 : 0);
  if (window_->IsShown()) window_->Show(false);
}

// The widest of three rows decides: the title, the network row, or the receiver row with its note.
// The fonts repeat those of desktop_texts, so a change there has to be made here too, or texts are
// cut. With a scale of 1, a title 300 wide needs 130 + 300 + 72 + 20 = 522.
int instruction_window::needed_width(const instruction_texts& t) {
  const int m = scale_x(72) + 20;
  const int x0 = scale_x(130);
  const std::string& net = t.network_name.empty() ? t.hint : t.network_name;
  const double a = x0 + measure(ui_font(scale_y(18), false), t.title) + m;
  const double b = x0 + measure(ui_font(scale_y(15), false), t.steps[0]) +
                   measure(ui_font(scale_y(20), true), net) + m;
  // The receiver name's row ends with the grey note, 4 past the name (as painted).
  const double c = x0 + measure(ui_font(scale_y(15), false), t.steps[2]) +
                   measure(ui_font(scale_y(20), true), t.receiver_name) + 16 +
                   measure(ui_font(scale_y(12), false), t.restart_note) + m;
  return int(std::max({a, b, c}) + 0.5);
}

namespace {

// Lays texts out on a scratch surface: each is measured in its font as it is placed.
class text_layout {
 public:
  text_layout()
      : surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1)),
        cr_(cairo_create(surface_)) {}
  ~text_layout() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  // A copy would share the surface and context, and both destructors would then destroy them.
  text_layout(const text_layout&) = delete;
  text_layout& operator=(const text_layout&) = delete;

  double width(const bd_ui::Font& f, const std::string& text) {
    bd_ui::SetFont(cr_, f);
    return bd_ui::TextWidth(cr_, text);
  }
  // Places text with the top of its line at (x, y), cut with "..." where it would pass limit;
  // its width.
  double place(const bd_ui::Font& f, double x, double y, const std::string& text, uint32_t c,
               double limit) {
    bd_ui::SetFont(cr_, f);
    const std::string shown = fit_with_ellipsis(
        text, x, limit, [&](const std::string& s) { return bd_ui::TextWidth(cr_, s); });
    cairo_font_extents_t fe;
    cairo_font_extents(cr_, &fe);
    const double w = bd_ui::TextWidth(cr_, shown);
    // A text cut down to nothing adds no entry, but its width still goes back, since callers place
    // what follows by it.
    if (!shown.empty()) out_.push_back({shown, f, c, x, y, w, fe.ascent + fe.descent});
    return w;
  }
  // Moves the collected texts out, so it is the last call on a layout.
  std::vector<instruction_window::placed_text> take() { return std::move(out_); }

 private:
  cairo_surface_t* surface_;
  cairo_t* cr_;
  std::vector<instruction_window::placed_text> out_;
};

void draw_texts(cairo_t* cr, const std::vector<instruction_window::placed_text>& texts) {
  for (const auto& t : texts) {
    bd_ui::SetFont(cr, t.font);
    bd_ui::DrawText(cr, t.x, t.y, t.text, t.colour);
  }
}

}  // namespace

std::vector<instruction_window::placed_text> instruction_window::desktop_texts(
    const instruction_texts& t, int w, int) {
  text_layout l;
  // A window narrower than its texts need (a small screen's work area) keeps them inside its
  // frame as the room theme does: values cut with "...", the note on a line of its own.
  const double value_limit = w - 40, note_limit = w - 20;
  // Every text sits 10 right of and below its position.
  const int x0 = scale_x(130);
  const double left = x0 + 10;
  l.place(ui_font(scale_y(18), false), left, scale_y(50) + 10, t.title, t.text_colour, note_limit);
  // The four labels are placed before the values, because their widths w1 to w4 decide where the
  // values begin. w1 belongs to the top row although it is measured last.
  const bd_ui::Font step = ui_font(scale_y(15), false);
  const double w2 = l.place(step, left, scale_y(206) + 10, t.steps[1], t.text_colour, note_limit);
  const double w3 = l.place(step, left, scale_y(258) + 10, t.steps[2], t.text_colour, note_limit);
  const double w4 = l.place(step, left, scale_y(310) + 10, t.steps[3], t.text_colour, note_limit);
  const double w1 = l.place(step, left, scale_y(154) + 10, t.steps[0], t.text_colour, note_limit);
  const bd_ui::Font value = ui_font(scale_y(20), true);
  // Without a network name the hint takes its place, as in needed_width.
  const std::string& net = t.network_name.empty() ? t.hint : t.network_name;
  // A value's top lies 5 above that of its label (149 against 154), because its font is larger, 20
  // against 15.
  l.place(value, left + w1 + 12, scale_y(149) + 10, net, t.value_colour, value_limit);
  l.place(value, left + w2 + 12, scale_y(201) + 10, t.airplay, t.value_colour, value_limit);
  const double wr = l.place(value, left + w3 + 12, scale_y(253) + 10, t.receiver_name,
                            t.value_colour, value_limit);
  l.place(value, left + w4 + 12, scale_y(305) + 10, t.mirroring, t.value_colour, value_limit);
  const bd_ui::Font note = ui_font(scale_y(12), false);
  // The 16 is the gap of 12 before the name plus 4 after it. With left 140, w3 100 and wr 200 the
  // note starts at 456; if it is 150 wide it ends at 606, past the limit of 580 in a window 600
  // wide, so it moves under the name.
  double nx = left + wr + w3 + 16, ny = scale_y(262) + 10;
  if (nx + l.width(note, t.restart_note) > note_limit) {
    // Under the receiver name, above the next row.
    nx = left;
    ny = scale_y(253 + 24) + 10;
  }
  l.place(note, nx, ny, t.restart_note, t.note_colour, note_limit);
  return l.take();
}

void instruction_window::paint_desktop(cairo_t* cr, const bd_ui::Image& picture,
                                       const instruction_texts& t, int w, int h) {
  const int band = scale_y(116);
  // The rectangles start at 10 but keep the full width and height, so they reach into the right
  // and bottom sides of the frame. The frame is stroked last to cover that.
  bd_ui::FillRect(cr, 10, 10, w, band, 0xA0E1FF);
  bd_ui::FillRect(cr, 10, 10 + band, w, h - band, 0xFFFFFF);
  // Up to 96 DPI the picture keeps its own pixels; above that it is stretched by the same
  // functions that place the texts.
  if (dpi_x() <= 96) {
    bd_ui::DrawImage(cr, picture, 10, 10);
  } else {
    bd_ui::DrawImage(cr, picture, 10, 10, scale_x(picture.width()), scale_y(picture.height()));
  }
  draw_texts(cr, desktop_texts(t, w, h));
  // The frame: a 10-pixel pen centred on (5, 5) - (right - 4, bottom - 4).
  cairo_set_source_rgb(cr, 0xF4 / 255.0, 0xF4 / 255.0, 0xF4 / 255.0);
  cairo_set_line_width(cr, 10);
  cairo_rectangle(cr, 5, 5, (w - 4) - 5, (h - 4) - 5);
  cairo_stroke(cr);
}

std::vector<instruction_window::placed_text> instruction_window::room_texts(
    const instruction_texts& t, int width, int) {
  text_layout l;
  // The title and the labels are cut only where even they would leave the window.
  const double edge = width - 20;
  l.place(ui_font(-40, false), 96, 66, t.title, t.text_colour, edge);
  struct row {
    std::string label, value, note;
    bool has_value;
  };
  auto cut32 = [](const std::string& s) { return s.size() > 32 ? s.substr(0, 32) : s; };
  // Without a network name the first row holds the hint as a label alone, and has_value keeps the
  // loop from placing a value beside it.
  const row rows[5] = {
      t.network_name.empty() ? row{t.hint, "", "", false}
                             : row{t.steps[0], cut32(t.network_name), "", true},
      {t.steps[1], t.airplay, "", true},
      {t.steps[2], t.receiver_name, t.restart_note, true},
      {t.steps[3], t.mirroring, "", true},
      {t.steps[4], cut32(t.passcode), "", true},
  };
  const int ys[5] = {222, 314, 406, 498, 590};
  const bd_ui::Font label_font = ui_font(-k_room_label, false);
  const bd_ui::Font value_font = ui_font(-k_room_label, true);
  const bd_ui::Font note_font = ui_font(-k_room_note, false);
  for (int i = 0; i < 5; ++i) {
    const row& r = rows[i];
    double x = 176, y = ys[i];
    const double lw = l.place(label_font, x, y, r.label, t.text_colour, edge);
    if (!r.has_value) continue;
    x += lw + 15;
    const double vw = l.place(value_font, x, y, r.value, t.value_colour, width - 40);
    if (r.note.empty()) continue;
    double nx = 0, ny = 0;
    // Gets the end of the value and the width of the note, from which it settles whether the note
    // follows the value or goes below it.
    note_position(176, y, x + vw, l.width(note_font, r.note), width - 20, &nx, &ny);
    l.place(note_font, nx, ny, r.note, t.note_colour, edge);
  }
  return l.take();
}

bd_ui::Image instruction_window::render_room(const bd_ui::Image& picture,
                                             const instruction_texts& t, int width, int height) {
  bd_ui::Image out(width, height);
  cairo_surface_t* s = bd_ui::SurfaceFor(&out);
  cairo_t* cr = cairo_create(s);
  bd_ui::DrawImage(cr, picture, 0, 0);
  draw_texts(cr, room_texts(t, width, height));
  // Both go before out is returned: the surface draws into out and must not outlive it.
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return out;
}

}  // namespace bd_app
