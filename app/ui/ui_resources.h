// The windows' own pictures and the shell's DPI record.
//
// Pictures 201 (desktop instructions), 204 (passcode background), 205 (room instructions) and
// icon 124 are PNG files of ours, embedded at build time and decoded into premultiplied ARGB32.
//
// DPI: X coordinates are physical pixels, so the windows are laid out in logical units scaled by
// the screen's DPI (Xft.dpi, 96 without it) and conversions between logical and physical points
// leave them as they are.
#pragma once

#include "platform/ui/ui_window.h"

namespace bd_app {

enum : int {
  k_png_desktop = 201,
  k_png_passcode = 204,
  k_png_room = 205,
  k_icon_app = 124,
};

// False for an unknown id (out untouched).
bool load_png_image(int id, bd_ui::Image* out);
// Icon 124 scaled to size x size.
bool resource_icon(int size, bd_ui::Image* out);
// Sets a top-level window's icon from icon 124 (its big and small sizes).
void set_window_icons(bd_ui::UiWindow* window);

// The process-wide DPI record: read once from the display on first use (logging "get dpi").
void init_dpi(Display* display);
int dpi_x();
int dpi_y();
// v unchanged below 97 DPI, else v * DPI / 96 rounded half away from zero.
int scale_x(int v);
int scale_y(int v);
bool high_dpi();
// v * num / den rounded half away from zero (0 when den is 0).
int mul_div(int v, int num, int den);
// Tests: forget the record, then use this DPI on the next query (0: read the display again).
void reset_dpi_for_test(int dpi);

// The monitor's DPI: the screen's (X has one DPI for the whole screen).
int monitor_dpi();
// Logical to physical: X coordinates are already physical, so these succeed unchanged.
bool logical_to_physical_point(bd_ui::Handle window, int* x, int* y);
bool logical_to_physical_rect(bd_ui::Handle window, bd_ui::Rect* r);
// The window's rectangle in physical screen coordinates; false without a live window of this
// thread.
bool physical_window_rect(bd_ui::Handle window, bd_ui::Rect* r);
// The top-level window under a physical point, skipping unmapped and input-only windows.
unsigned long window_from_point(Display* display, int x, int y);

}  // namespace bd_app

namespace bd_app {
// Asks the display to stay on while a window of ours is shown (logs "make system wake"). X has
// no standing request: the screen saver's idle timer is reset instead.
bool set_system_wake(bool wake);
// Wakes the display from the screen saver through the X server (no input is injected).
void wake_display();
}  // namespace bd_app
