#include "platform/ui/desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace bd_ui {
namespace {

std::mutex g_headless_lock;
std::vector<Monitor> g_headless_monitors{{Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 1080}, true}};
int g_headless_dpi = 96;

// The shared area in pixels. Sums are taken in 64 bits so that large coordinates do not overflow;
// rectangles that merely touch give 0.
int64_t Overlap(const Rect& a, const Rect& b) {
  const int64_t w = std::min<int64_t>(int64_t(a.x) + a.width, int64_t(b.x) + b.width) -
                    std::max<int64_t>(a.x, b.x);
  const int64_t h = std::min<int64_t>(int64_t(a.y) + a.height, int64_t(b.y) + b.height) -
                    std::max<int64_t>(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// Distance between two rectangles along each axis (0 when they overlap on that axis).
int64_t Gap(const Rect& a, const Rect& b) {
  // The free space between two spans, whichever comes first: 0..1920 and 2000..2100 are 80 apart.
  // The caller squares and adds both axes, which is enough to compare distances without a root.
  auto axis = [](int64_t a0, int64_t a1, int64_t b0, int64_t b1) -> int64_t {
    if (a1 <= b0) return b0 - a1;
    if (b1 <= a0) return a0 - b1;
    return 0;
  };
  const int64_t dx = axis(a.x, int64_t(a.x) + a.width, b.x, int64_t(b.x) + b.width);
  const int64_t dy = axis(a.y, int64_t(a.y) + a.height, b.y, int64_t(b.y) + b.height);
  return dx * dx + dy * dy;
}

// _NET_WORKAREA of the current desktop (the first one when unknown).
bool ReadWorkArea(Display* d, Rect* out) {
  ::Window root = DefaultRootWindow(d);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  long desktop = 0;
  if (XGetWindowProperty(d, root, XInternAtom(d, "_NET_CURRENT_DESKTOP", False), 0, 1, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data) {
    // Xlib hands out format-32 properties as an array of long, even where long has 64 bits, so the
    // data must not be read as int32_t.
    if (format == 32 && count == 1) desktop = reinterpret_cast<long*>(data)[0];
    XFree(data);
    data = nullptr;
  }
  bool ok = false;
  if (XGetWindowProperty(d, root, XInternAtom(d, "_NET_WORKAREA", False), 0, 1024, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data) {
    if (format == 32 && count >= 4) {
      // The property holds four values for each desktop. Desktop 2 needs 2 * 4 + 4 = 12 values and
      // reads numbers 8 to 11; with fewer than 12 the first desktop is used instead.
      if (desktop < 0 || static_cast<unsigned long>(desktop) * 4 + 4 > count) desktop = 0;
      const long* v = reinterpret_cast<long*>(data) + desktop * 4;
      *out = Rect{int32_t(v[0]), int32_t(v[1]), int32_t(v[2]), int32_t(v[3])};
      ok = out->width > 0 && out->height > 0;
    }
    XFree(data);
  }
  return ok;
}

// The class is compared first, because it rules out most windows without fetching a title. Both
// comparisons are exact.
bool ClassAndTitleMatch(Display* d, ::Window w, const std::string& cls, const std::string& title) {
  XClassHint hint{};
  if (!XGetClassHint(d, w, &hint)) return false;
  const bool class_ok = hint.res_class && cls == hint.res_class;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  if (!class_ok) return false;
  // _NET_WM_NAME (UTF-8) first, then WM_NAME.
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    // A UTF-8 title that differs does not settle the matter: the older WM_NAME may still match
    // below.
    const bool same = format == 8 && std::string(reinterpret_cast<char*>(data), count) == title;
    XFree(data);
    if (same) return true;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    const bool same = title == name;
    XFree(name);
    return same;
  }
  return false;
}

}  // namespace

size_t NearestMonitorIndex(const std::vector<Monitor>& monitors, const Rect& r) {
  size_t best = 0;
  // Starting at -1 lets the first monitor win with area 0. The strict comparison keeps the earlier
  // monitor on a tie, which favours the primary one in a list from Monitors.
  int64_t best_area = -1;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const int64_t a = Overlap(monitors[i].bounds, r);
    if (a > best_area) {
      best_area = a;
      best = i;
    }
  }
  // No overlap at all, so distance decides. This also covers a rectangle without area, which has
  // gap 0 to a monitor it lies inside.
  if (best_area > 0) return best;
  int64_t best_gap = -1;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const int64_t g = Gap(monitors[i].bounds, r);
    if (best_gap < 0 || g < best_gap) {
      best_gap = g;
      best = i;
    }
  }
  return best;
}

// The work area spans the whole desktop, so each monitor takes its own share. A monitor at x 1920,
// 1920 x 1080, and a work area of 3840 x 1040 from the origin give 1920 x 1040 at x 1920.
Rect ClipWorkArea(const Rect& monitor, const Rect& work) {
  const int32_t x0 = std::max(monitor.x, work.x);
  const int32_t y0 = std::max(monitor.y, work.y);
  const int32_t x1 = std::min(monitor.x + monitor.width, work.x + work.width);
  const int32_t y1 = std::min(monitor.y + monitor.height, work.y + work.height);
  if (x1 <= x0 || y1 <= y0) return monitor;
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

std::vector<Monitor> Monitors(Display* d) {
  if (!d) {
    std::lock_guard<std::mutex> l(g_headless_lock);
    return g_headless_monitors;
  }
  std::vector<Monitor> out;
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(d, &event_base, &error_base)) {
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(d, DefaultRootWindow(d), True, &n);
    if (info) {
      for (int i = 0; i < n; ++i) {
        Monitor m;
        m.bounds = Rect{info[i].x, info[i].y, info[i].width, info[i].height};
        m.primary = info[i].primary;
        // Monitors without an area are dropped; if that leaves none, the whole screen stands in
        // below.
        if (m.bounds.width <= 0 || m.bounds.height <= 0) continue;
        if (m.primary) {
          out.insert(out.begin(), m);
        } else {
          out.push_back(m);
        }
      }
      XRRFreeMonitors(info);
    }
  }
  if (out.empty()) {
    const int s = DefaultScreen(d);
    out.push_back(Monitor{Rect{0, 0, DisplayWidth(d, s), DisplayHeight(d, s)}, Rect{}, true});
  }
  Rect work;
  const bool have_work = ReadWorkArea(d, &work);
  // Work areas are filled in last, so the fallback monitor gets one too.
  for (Monitor& m : out) m.work = have_work ? ClipWorkArea(m.bounds, work) : m.bounds;
  return out;
}

Monitor MonitorNearest(Display* d, const Rect& r) {
  std::vector<Monitor> all = Monitors(d);
  // Indexing needs no check because Monitors does not return an empty list.
  return all[NearestMonitorIndex(all, r)];
}

int ParseXftDpi(const char* resources) {
  if (!resources) return 96;
  const char* key = "Xft.dpi:";
  for (const char* p = resources; (p = std::strstr(p, key)) != nullptr; p += std::strlen(key)) {
    // The key must start a line.
    if (p != resources && p[-1] != '\n') continue;
    const char* v = p + std::strlen(key);
    while (*v == ' ' || *v == '\t') ++v;
    char* end = nullptr;
    const double dpi = std::strtod(v, &end);
    // Written as a negated range so that NaN, which strtod accepts, is refused as well. A valid
    // 143.5 is rounded to 144 below.
    if (end == v || !(dpi >= 1 && dpi <= 960)) return 96;
    return int(dpi + 0.5);
  }
  return 96;
}

int ScreenDpi(Display* d) {
  if (!d) {
    std::lock_guard<std::mutex> l(g_headless_lock);
    return g_headless_dpi;
  }
  // Xlib keeps the resource string it read when the connection was opened, so later changes to it
  // do not show here. Without one it returns null, which parses as 96.
  return ParseXftDpi(XResourceManagerString(d));
}

unsigned long FindTopLevel(Display* d, const std::string& cls, const std::string& title) {
  if (!d) return 0;
  ::Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  unsigned long found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    // The child itself is tried before its own children, so a client that sits directly under the
    // root is found without the second query.
    if (ClassAndTitleMatch(d, children[i], cls, title)) {
      found = children[i];
      break;
    }
    // A reparenting window manager puts the client one level down.
    ::Window r2 = 0, p2 = 0, *inner = nullptr;
    unsigned int m = 0;
    if (XQueryTree(d, children[i], &r2, &p2, &inner, &m)) {
      for (unsigned int j = 0; j < m && !found; ++j) {
        if (ClassAndTitleMatch(d, inner[j], cls, title)) found = inner[j];
      }
      if (inner) XFree(inner);
    }
  }
  if (children) XFree(children);
  return found;
}

unsigned long WindowFromPoint(Display* d, int32_t x, int32_t y) {
  if (!d) return 0;
  ::Window root = DefaultRootWindow(d), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  unsigned long found = 0;
  // Children come bottom to top.
  for (unsigned int i = n; i-- > 0;) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a)) continue;
    if (a.map_state != IsViewable || a.c_class == InputOnly) continue;
    // Positions are relative to the root and mark the outer corner of the border, so the border
    // counts twice in the extent. At x 100 with width 200 and border 1, columns 100 to 301 belong
    // to the window.
    if (x >= a.x && y >= a.y && x < a.x + a.width + 2 * a.border_width &&
        y < a.y + a.height + 2 * a.border_width) {
      // This is the root's direct child: under a reparenting window manager it is the frame, while
      // FindTopLevel may return the client inside it.
      found = children[i];
      break;
    }
  }
  if (children) XFree(children);
  return found;
}

void SetHeadlessMonitors(const std::vector<Monitor>& monitors) {
  // An empty list is ignored, which keeps Monitors non-empty for headless callers. The order is
  // kept as given, so the primary monitor should come first.
  if (monitors.empty()) return;
  std::lock_guard<std::mutex> l(g_headless_lock);
  g_headless_monitors = monitors;
}

void SetHeadlessDpi(int dpi) {
  std::lock_guard<std::mutex> l(g_headless_lock);
  g_headless_dpi = dpi > 0 ? dpi : 96;
}

}  // namespace bd_ui
