#include "app/ui/window_layout.h"

#include "app/ui/ui_resources.h"

#include <gtest/gtest.h>

namespace bd_app {
namespace {

using bd_ui::Rect;

// One pixel per byte: easy widths.
double bytes(const std::string& s) { return double(s.size()); }

TEST(WindowLayoutTest, CentringKeepsTheWindowInsideItsLimit) {
  const Rect work{0, 40, 1920, 1040};
  struct Case {
    Rect window, reference;
    int x, y;
  } cases[] = {
      {{0, 0, 400, 300}, work, 760, 410},                    // on the work area
      {{0, 0, 400, 300}, {100, 100, 200, 100}, 0, 40},       // small owner near the corner
      {{0, 0, 400, 300}, {1800, 900, 200, 200}, 1520, 780},  // pushed off the right and bottom
      {{0, 0, 2200, 1200}, work, 0, 40},                     // larger than the work area
  };
  for (const Case& c : cases) {
    Rect r = centre_rect(c.window, c.reference, work);
    EXPECT_EQ(r.x, c.x) << c.reference.x;
    EXPECT_EQ(r.y, c.y) << c.reference.x;
    EXPECT_EQ(r.width, c.window.width);
  }
}

TEST(WindowLayoutTest, ClientSizeRequestsStayInTheWorkArea) {
  const Rect work{0, 40, 1920, 1040};
  struct Case {
    Rect current;
    int w, h;
    Rect want;
  } cases[] = {
      {{100, 100, 800, 600}, 1024, 768, {100, 100, 1024, 768}},
      {{1500, 100, 400, 300}, 1024, 768, {896, 100, 1024, 768}},  // ends at the right edge
      {{100, 900, 400, 300}, 800, 600, {100, 480, 800, 600}},     // ends at the bottom
      {{-50, 0, 400, 300}, 640, 480, {0, 40, 640, 480}},          // clamped to left and top
      // Larger than the work area: shrunk with the aspect kept, then placed inside.
      {{100, 100, 400, 300}, 3000, 2000, {100, 40, 1560, 1040}},
      {{100, 100, 400, 300}, 720, 1280, {100, 40, 585, 1040}},  // a portrait stream
      {{100, 100, 400, 300}, 3840, 1000, {0, 100, 1920, 500}},  // wide: the width limits
  };
  for (const Case& c : cases) {
    Rect r = clamp_to_work_area(c.current, c.w, c.h, work);
    EXPECT_EQ(r.x, c.want.x) << c.current.x;
    EXPECT_EQ(r.y, c.want.y) << c.current.x;
    EXPECT_EQ(r.width, c.want.width) << c.w;
    EXPECT_EQ(r.height, c.want.height) << c.h;
  }
  int x = 0, y = 0;
  passcode_position(Rect{1920, 32, 1280, 992}, 680, &x, &y);
  EXPECT_EQ(x, 1920 + 300);
  EXPECT_EQ(y, 92);
}

TEST(WindowLayoutTest, EllipsisNotesAndFitting) {
  // 30 characters at x 100 with the limit at 120: 17 characters and "..." fit.
  const std::string name(30, 'n');
  EXPECT_EQ(fit_with_ellipsis(name, 100, 120, bytes), std::string(17, 'n') + "...");
  EXPECT_EQ(fit_with_ellipsis(name, 100, 130, bytes), name);
  EXPECT_EQ(fit_with_ellipsis(name, 100, 101, bytes), "...");
  // Cut by whole UTF-8 characters.
  EXPECT_EQ(fit_with_ellipsis("\xC3\xA4\xC3\xA4\xC3\xA4", 0, 5, bytes), "\xC3\xA4...");

  double x = 0, y = 0;
  note_position(176, 406, 500, 100, 1060, &x, &y);  // fits after the value
  EXPECT_EQ(x, 502);
  EXPECT_EQ(y, 417);
  note_position(176, 406, 1000, 100, 1060, &x, &y);  // wraps to the row's start
  EXPECT_EQ(x, 176);
  EXPECT_EQ(y, 440);

  int w = 600, h = 380;
  grow_to_fit(500, &w, &h);  // narrower texts keep the width
  grow_to_fit(700, &w, &h);
  EXPECT_EQ(w, 700);
  EXPECT_EQ(h, 420);  // two fits: 40 taller
}

TEST(WindowLayoutTest, StripAndWrapping) {
  EXPECT_EQ(strip_client_height(600, 1280, 720), 337 + 150);
  int w = 1280, h = 720;
  scale_to_strip(640, &w, &h);
  EXPECT_EQ(w, 640);
  EXPECT_EQ(h, 360);
  w = 0;
  scale_to_strip(640, &w, &h);
  EXPECT_EQ(w, 0);
  auto lines = wrap_text("aaa bbb ccc\ndddddddddd e", 7, bytes);
  EXPECT_EQ(lines, (std::vector<std::string>{"aaa bbb", "ccc", "dddddddddd", "e"}));
}

TEST(DpiTest, ScaleAtCommonDpis) {
  struct Case {
    int dpi, v, want;
  } cases[] = {{96, 100, 100}, {120, 100, 125}, {144, 100, 150}, {120, 3, 4}, {144, -7, -11}};
  for (const Case& c : cases) {
    reset_dpi_for_test(c.dpi);
    EXPECT_EQ(scale_x(c.v), c.want) << c.dpi;
    EXPECT_EQ(scale_y(c.v), c.want) << c.dpi;
    EXPECT_EQ(high_dpi(), c.dpi > 96);
  }
  reset_dpi_for_test(96);
  int px = 10, py = 20;
  EXPECT_TRUE(logical_to_physical_point(0, &px, &py));
  EXPECT_EQ(px, 10);
  EXPECT_EQ(mul_div(5, 1, 0), 0);
}

}  // namespace
}  // namespace bd_app
