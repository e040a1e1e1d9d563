// The instruction window: how to connect an iPhone or iPad (Wi-Fi network, receiver name,
// passcode in the room theme). Desktop theme: drawn on paint over picture 201 with a light blue
// band; room theme: picture 205 with the texts, shown as a layered window. It belongs to the main
// window, which creates it, drives it and hears its close.
//
// Threads: the UI thread (the loop that made it) uses it.
#pragma once

#include "app/ui/instruction_resources.h"
#include "app/ui/window_drag.h"

#include "platform/ui/canvas.h"
#include "platform/ui/ui_window.h"

#include <memory>
#include <string>
#include <vector>

namespace bd_app {

class instruction_window final : private bd_ui::MessageTarget {
 public:
  instruction_window() = default;
  ~instruction_window();

  // A pop-up named "instruction" owned by owner at r; hidden.
  bool create(bd_ui::MessageLoop* loop, bd_ui::Handle owner, const bd_ui::Rect& r);
  void destroy();
  // Loads the theme's resources, sizes the window to the picture (scaled by the DPI in the
  // desktop theme), renders the room content, centres the window. False without a picture.
  bool load_theme(int theme);
  void redraw();
  // Desktop theme: widens the recorded size to the texts (the height grows by 20 every call)
  // and gives the window that size, within its monitor's work area.
  void fit();
  // Shows without activating, or hides (logging "hide instruction window").
  void show(bool show);

  bd_ui::UiWindow* window() const { return window_.get(); }
  bd_ui::Handle handle() const { return window_ ? window_->handle() : 0; }
  // The recorded size: the main window's home size.
  int width() const { return width_; }
  int height() const { return height_; }

  // A text as it is drawn: the top left of its line, its advance width and line height.
  struct placed_text {
    std::string text;
    bd_ui::Font font;
    uint32_t colour;
    double x, y, width, height;
  };
  // The texts of each theme as laid out in a window of w x h: values that would pass the
  // window's right side are cut with "...", a restart note that does not fit after the
  // receiver name goes under it.
  static std::vector<placed_text> desktop_texts(const instruction_texts& t, int w, int h);
  static std::vector<placed_text> room_texts(const instruction_texts& t, int w, int h);
  // The room theme's content for a window of this width and height (tests and the layered
  // window).
  static bd_ui::Image render_room(const bd_ui::Image& picture, const instruction_texts& t,
                                  int width, int height);
  // The desktop theme's paint onto cr for a client area of w x h.
  static void paint_desktop(cairo_t* cr, const bd_ui::Image& picture, const instruction_texts& t,
                            int w, int h);
  // The width the desktop texts need.
  static int needed_width(const instruction_texts& t);

 private:
  intptr_t Deliver(uint32_t id, uintptr_t wparam, intptr_t lparam, bool* handled) override;
  void render_layered();
  void centre();

  std::unique_ptr<bd_ui::UiWindow> window_;
  bd_ui::Handle owner_ = 0;
  window_drag drag_;
  int width_ = 0;
  int height_ = 0;
};

// The centring rule: a child centres on its parent's client area, an owned window on its
// visible owner, else on its monitor's work area; it stays within that work area (or the
// parent's client area).
void centre_window(bd_ui::UiWindow* w);

}  // namespace bd_app
