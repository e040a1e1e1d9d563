/*
 * Supplies the app's windows with embedded pictures, DPI scaling and a few desktop helpers. The
 * DPI is found once, on first use or through init_dpi(), and kept for the whole process; scale_x()
 * and scale_y() then work from the kept value. Calls that take no display use the one of the
 * current message loop, if there is one.
 */
#include "app/ui/ui_resources.h"

#include "app/app_log.h"

#include "platform/ui/canvas.h"
#include "platform/ui/desktop.h"

#include <atomic>
#include <mutex>

// Declared outside bd_app because the definition is in the global namespace.
bool ui_picture_bytes(int id, const uint8_t** data, size_t* size);  // generated

namespace bd_app {

bool load_png_image(int id, bd_ui::Image* out) {
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (!ui_picture_bytes(id, &data, &size)) return false;
  return bd_ui::DecodePng(data, size, out);
}

bool resource_icon(int size, bd_ui::Image* out) {
  bd_ui::Image icon;
  if (size <= 0 || !load_png_image(k_icon_app, &icon)) return false;
  bd_ui::Image scaled(size, size);
  cairo_surface_t* s = bd_ui::SurfaceFor(&scaled);
  // The context and surface are released before the image they draw on is moved to the caller, and
  // *out is written only on success.
  cairo_t* cr = cairo_create(s);
  bd_ui::DrawImage(cr, icon, 0, 0, size, size);
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  *out = std::move(scaled);
  return true;
}

void set_window_icons(bd_ui::UiWindow* window) {
  bd_ui::Image icon;
  // One size: the window manager scales it for the task list and the title bar.
  if (window && resource_icon(64, &icon)) window->SetIcon(icon);
}

namespace {

std::mutex g_dpi_lock;
bool g_dpi_ready = false;  // guarded by g_dpi_lock
int g_dpi_forced = 0;      // guarded by g_dpi_lock
// Atomic because dpi_x() and dpi_y() read them after the lock has been released.
std::atomic<int> g_dpi_x{96}, g_dpi_y{96};

void ensure_dpi(Display* display) {
  std::lock_guard<std::mutex> hold(g_dpi_lock);
  // The first caller settles the value; a different display passed later changes nothing until
  // reset_dpi_for_test().
  if (g_dpi_ready) return;
  const int dpi = g_dpi_forced > 0 ? g_dpi_forced : bd_ui::ScreenDpi(display);
  g_dpi_x = dpi;
  g_dpi_y = dpi;
  g_dpi_ready = true;
  bd_log("get dpi: %d, %d, %p, %p", dpi, dpi, static_cast<void*>(display), nullptr);
}

Display* current_display() {
  bd_ui::MessageLoop* loop = bd_ui::MessageLoop::Current();
  return loop ? loop->display() : nullptr;
}

}  // namespace

void init_dpi(Display* display) { ensure_dpi(display); }

int dpi_x() {
  ensure_dpi(current_display());
  return g_dpi_x;
}

int dpi_y() {
  ensure_dpi(current_display());
  return g_dpi_y;
}

// Rounds to nearest, halves away from zero, by working on magnitudes and putting the sign back:
// 431 * 120 / 96 = 538.75 gives 539, and -3 * 1 / 2 gives -2. The 64-bit product cannot overflow,
// but the result must fit an int.
int mul_div(int v, int num, int den) {
  if (den == 0) return 0;
  const int64_t p = int64_t(v) * num;
  const int64_t ap = p < 0 ? -p : p;
  const int64_t ad = den < 0 ? -int64_t(den) : int64_t(den);
  const int64_t q = (ap + ad / 2) / ad;
  return int((p < 0) != (den < 0) ? -q : q);
}

int scale_x(int v) {
  const int dpi = dpi_x();
  // Sizes are never shrunk: 96 DPI or less returns v as it is, while 144 DPI turns 10 into 15.
  return dpi < 97 ? v : mul_div(v, dpi, 96);
}

int scale_y(int v) {
  const int dpi = dpi_y();
  return dpi < 97 ? v : mul_div(v, dpi, 96);
}

bool high_dpi() { return dpi_x() > 96; }

// A dpi of 0 goes back to asking the screen. The new value takes effect at the next DPI query.
void reset_dpi_for_test(int dpi) {
  std::lock_guard<std::mutex> hold(g_dpi_lock);
  g_dpi_ready = false;
  g_dpi_forced = dpi;
}

int monitor_dpi() { return dpi_x(); }

bool logical_to_physical_point(bd_ui::Handle, int*, int*) { return true; }
bool logical_to_physical_rect(bd_ui::Handle, bd_ui::Rect*) { return true; }

bool physical_window_rect(bd_ui::Handle window, bd_ui::Rect* r) {
  bd_ui::UiWindow* w = window ? bd_ui::UiWindow::FromHandle(window) : nullptr;
  if (!w || !r) return false;
  *r = w->WindowRect();
  // For a child, the position is replaced by the screen position of its client origin; width and
  // height stay.
  if (w->IsChild()) {
    int32_t x = 0, y = 0;
    w->ClientToScreen(&x, &y);
    r->x = x;
    r->y = y;
  }
  return true;
}

unsigned long window_from_point(Display* display, int x, int y) {
  return bd_ui::WindowFromPoint(display, x, y);
}

}  // namespace bd_app

#include <X11/Xlib.h>

namespace bd_app {

bool set_system_wake(bool wake) {
  bd_log("make system wake: %d", wake ? 1 : 0);
  bd_ui::MessageLoop* loop = bd_ui::MessageLoop::Current();
  if (wake && loop && loop->display()) {
    XResetScreenSaver(loop->display());
    // Xlib buffers requests, so without the flush the reset could wait until later traffic.
    XFlush(loop->display());
  }
  return true;
}

void wake_display() {
  bd_ui::MessageLoop* loop = bd_ui::MessageLoop::Current();
  if (!loop || !loop->display()) return;
  XForceScreenSaver(loop->display(), ScreenSaverReset);
  XFlush(loop->display());
}

}  // namespace bd_app
