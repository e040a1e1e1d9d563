#pragma once
// Facts about the desktop a window lives on: monitors (XRandR) and their work areas
// (_NET_WORKAREA, else the whole monitor), the DPI (Xft.dpi, 96 without it), another program's
// top-level window by class and title, and the window under a screen point. X coordinates are
// physical pixels. With a null display (a headless loop) the answers come from a configurable
// stand-in screen, 1920 x 1080 at 96 DPI unless a test sets another.

#include <string>
#include <vector>

#include "platform/ui/window.h"

namespace bd_ui {

struct Monitor {
  Rect bounds;
  Rect work;
  bool primary = false;
};

// Every monitor, the primary one first; never empty.
std::vector<Monitor> Monitors(Display* display);
// The monitor that shares the most area with r, else the one nearest to it.
Monitor MonitorNearest(Display* display, const Rect& r);
// The same choice over a list (pure; index into monitors, which must not be empty).
size_t NearestMonitorIndex(const std::vector<Monitor>& monitors, const Rect& r);
// The work area rectangle intersected with a monitor; the monitor when they do not meet.
Rect ClipWorkArea(const Rect& monitor, const Rect& work_area);

// The screen's DPI: Xft.dpi of the resource database, 96 without it.
int ScreenDpi(Display* display);
// Xft.dpi from a resource-manager string; 96 when missing or not a sane number (1..960).
int ParseXftDpi(const char* resources);

// A top-level window (a child of the root, or one level below it under a reparenting window
// manager) with this WM_CLASS class and title; 0 when none.
unsigned long FindTopLevel(Display* display, const std::string& class_name,
                           const std::string& title);
// The topmost mapped, input-capable top-level window that contains the screen point; 0 when
// none.
unsigned long WindowFromPoint(Display* display, int32_t x, int32_t y);

// The stand-in screen of headless loops (tests).
void SetHeadlessMonitors(const std::vector<Monitor>& monitors);
void SetHeadlessDpi(int dpi);

}  // namespace bd_ui
