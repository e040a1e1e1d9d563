// The loop's windows on a private Xvfb, checked through a second X connection as another
// program would see them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ui/canvas.h"
#include "platform/ui/desktop.h"
#include "platform/ui/testing/xvfb_server.h"
#include "platform/ui/ui_window.h"

// Xlib last: its macros (None, Bool) clash with GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace bd_ui {
namespace {

// Paints a white area with a blue band over its top 116 rows, and records button messages. Until a
// test sets window, paint messages go to the default handling.
struct Painter : MessageTarget {
  UiWindow* window = nullptr;
  std::vector<uint32_t> mouse;
  intptr_t Deliver(uint32_t id, uintptr_t, intptr_t, bool* handled) override {
    if (id == msg::kPaint && window) {
      cairo_t* cr = window->BeginPaint();
      FillRect(cr, 0, 0, 400, 300, 0xFFFFFF);
      // Drawn after the white fill, which would otherwise cover it.
      FillRect(cr, 0, 0, 400, 116, 0xA0E1FF);
      // Takes and drops one reference, so the context stays valid for EndPaint.
      cairo_destroy(cairo_reference(cr));
      window->EndPaint();
      return 0;
    }
    if (id >= msg::kMouseMove && id <= msg::kLButtonDblClk) {
      // Moves are handled but not recorded, as their number depends on how the pointer travels.
      if (id != msg::kMouseMove) mouse.push_back(id);
      return 0;
    }
    *handled = false;
    return 0;
  }
};

// Gives each test its own Xvfb server with two connections: the loop's, which owns the windows
// under test, and peer_, which plays the other program. Requests on different connections have no
// fixed order, so a test syncs the writing side before the other side reads.
class UiWindowX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves SetUp and the test body does not run, but TearDown still does, which is
    // why it accepts a null peer_.
    if (!server_.Start("1280x720x24")) GTEST_SKIP() << "Xvfb is not available";
    peer_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(peer_, nullptr);
    loop_ = std::make_unique<MessageLoop>(LoopOptions{false, server_.display()});
    ASSERT_FALSE(loop_->IsHeadless());
  }
  void TearDown() override {
    // Both connections are closed here, while server_ is still alive; it goes later, with the
    // fixture.
    loop_.reset();
    if (peer_) XCloseDisplay(peer_);
  }
  // Reads the first 32-bit item of a property through the peer connection. Any property type is
  // accepted, so it also reads the atom list in _NET_WM_STATE.
  long Cardinal(unsigned long xid, const char* name, bool* found) {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long v = 0;
    *found = false;
    // A missing property also returns Success, with no items, so the status alone does not prove
    // that there is a value.
    if (XGetWindowProperty(peer_, xid, XInternAtom(peer_, name, False), 0, 16, False,
                           AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
        data) {
      if (n >= 1 && format == 32) {
        // Xlib hands out format 32 items as an array of long, even where long has 64 bits.
        v = reinterpret_cast<long*>(data)[0];
        *found = true;
      }
      XFree(data);
    }
    return v;
  }
  test::XvfbServer server_;
  Display* peer_ = nullptr;
  std::unique_ptr<MessageLoop> loop_;
};

TEST_F(UiWindowX11Test, OtherProgramsSeeNameClassPropertiesStateAndOwner) {
  // The meeting client's window, made by another connection.
  ::Window client = XCreateSimpleWindow(peer_, DefaultRootWindow(peer_), 0, 0, 50, 50, 0, 0, 0);
  XClassHint hint{const_cast<char*>("vexo"), const_cast<char*>("DaisFTEWndClass")};
  XSetClassHint(peer_, client, &hint);
  XStoreName(peer_, client, "Vexomeet");
  // A decoy with the right class and another title.
  ::Window decoy = XCreateSimpleWindow(peer_, DefaultRootWindow(peer_), 0, 0, 50, 50, 0, 0, 0);
  XSetClassHint(peer_, decoy, &hint);
  XStoreName(peer_, decoy, "Other");
  // Makes sure the server has both windows, with class and title, before the loop's connection
  // searches for them.
  XSync(peer_, False);
  EXPECT_EQ(FindTopLevel(loop_->display(), "DaisFTEWndClass", "Vexomeet"), client);
  EXPECT_EQ(FindTopLevel(loop_->display(), "DaisFTEWndClass", "Nothing"), 0u);

  WindowSpec s;
  s.name = "password";
  s.class_name = "BeamDockMainWindow";
  s.rect = Rect{100, 80, 200, 60};
  s.topmost = true;
  s.layered = true;
  s.owner_native = client;
  Painter p;
  std::unique_ptr<UiWindow> w;
  ASSERT_TRUE(UiWindow::Create(loop_.get(), s, &p, &w));
  w->SetProperty("BeamDock", 1);
  XSync(loop_->display(), False);
  const unsigned long xid = w->NativeWindow();

  char* name = nullptr;
  ASSERT_TRUE(XFetchName(peer_, xid, &name));
  EXPECT_STREQ(name, "password");
  XFree(name);
  XClassHint got{};
  ASSERT_TRUE(XGetClassHint(peer_, xid, &got));
  EXPECT_STREQ(got.res_class, "BeamDockMainWindow");
  XFree(got.res_name);
  XFree(got.res_class);
  bool found = false;
  EXPECT_EQ(Cardinal(xid, "BeamDock", &found), 1);
  EXPECT_TRUE(found);
  // The window has not been shown yet; the state is already on it as a property whose first atom
  // is the "above" state.
  EXPECT_EQ(Cardinal(xid, "_NET_WM_STATE", &found),
            long(XInternAtom(peer_, "_NET_WM_STATE_ABOVE", False)));
  ::Window owner = 0;
  ASSERT_TRUE(XGetTransientForHint(peer_, xid, &owner));
  EXPECT_EQ(owner, client);
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(peer_, xid, &a));
  EXPECT_EQ(a.depth, 32);  // a layered window has an alpha channel
  w->RemoveProperty("BeamDock");
  // "Above" was the only state set, so the whole property disappears and the lookup below finds
  // nothing.
  w->SetTopmost(false);
  XSync(loop_->display(), False);
  Cardinal(xid, "BeamDock", &found);
  EXPECT_FALSE(found);
  Cardinal(xid, "_NET_WM_STATE", &found);
  EXPECT_FALSE(found);
}

TEST_F(UiWindowX11Test, PaintedPixelsGeometryAndDoubleClicks) {
  WindowSpec s;
  s.name = "instruction";
  s.rect = Rect{200, 100, 400, 300};
  Painter p;
  std::unique_ptr<UiWindow> w;
  ASSERT_TRUE(UiWindow::Create(loop_.get(), s, &p, &w));
  // Set only now because the window does not exist until Create returns; it must precede the paint
  // that Show brings about.
  p.window = w.get();
  w->Show(true);
  Image shot;
  // The condition itself reads the window back, so shot holds the painted frame once it succeeds.
  // Pixel (200, 200) lies in the white part and turns white only after the paint.
  ASSERT_TRUE(loop_->RunUntil(
      [&] { return w->ReadBack(&shot) && shot.pixel(200, 200) == 0xFFFFFFFFu; }, 5000));
  EXPECT_EQ(shot.pixel(10, 10), 0xFFA0E1FFu);
  // The band covers rows 0 to 115, so row 115 is its last and row 116 the first white one.
  EXPECT_EQ(shot.pixel(10, 115), 0xFFA0E1FFu);
  EXPECT_EQ(shot.pixel(10, 116), 0xFFFFFFFFu);
  // Where another program sees it.
  ::Window child;
  int x = 0, y = 0;
  // Translating the client origin to the root window gives the position on screen as the peer sees
  // it.
  XTranslateCoordinates(peer_, w->NativeWindow(), DefaultRootWindow(peer_), 0, 0, &x, &y, &child);
  EXPECT_EQ(x, 200);
  EXPECT_EQ(y, 100);
  EXPECT_EQ(WindowFromPoint(peer_, 250, 150), w->NativeWindow());
  w->MoveTo(300, 150);
  // There is no condition to wait for; the loop just runs for 50 ms so the move can take effect.
  loop_->RunUntil(nullptr, 50);
  XTranslateCoordinates(peer_, w->NativeWindow(), DefaultRootWindow(peer_), 0, 0, &x, &y, &child);
  EXPECT_EQ(x, 300);

  // The checks above have already run by this point; only the click part is left out.
  if (std::system("command -v xdotool > /dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
  // The point (350, 200) lies inside the window after its move to (300, 150). The clicks come 80
  // ms apart at one spot, close enough for a double click.
  const std::string cmd =
      "DISPLAY=" + server_.display() + " xdotool mousemove 350 200 click --repeat 2 --delay 80 1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_TRUE(loop_->RunUntil([&] { return p.mouse.size() >= 4; }, 5000));
  // The second press arrives as a double-click message in place of a button-down, so two clicks
  // make four messages.
  EXPECT_EQ(p.mouse, (std::vector<uint32_t>{msg::kLButtonDown, msg::kLButtonUp, msg::kLButtonDblClk,
                                            msg::kLButtonUp}));
  int32_t cx = 0, cy = 0;
  loop_->LastCursorPos(&cx, &cy);
  // Screen coordinates: the same point in client coordinates would be (50, 50).
  EXPECT_EQ(cx, 350);
  EXPECT_EQ(cy, 200);
}

TEST_F(UiWindowX11Test, MonitorsWorkAreaDpiAndHiddenWindowsAtAPoint) {
  Display* d = loop_->display();
  std::vector<Monitor> m = Monitors(d);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0].bounds.width, 1280);
  EXPECT_EQ(m[0].work.height, 720);  // no _NET_WORKAREA: the whole monitor
  EXPECT_EQ(ScreenDpi(d), 96);
  // A panel of 40 pixels at the top, as a window manager would publish it.
  long area[4] = {0, 40, 1280, 680};
  XChangeProperty(peer_, DefaultRootWindow(peer_), XInternAtom(peer_, "_NET_WORKAREA", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
  XSync(peer_, False);
  m = Monitors(d);
  EXPECT_EQ(m[0].work.y, 40);
  EXPECT_EQ(m[0].work.height, 680);

  // Unmapped and input-only windows under a point are skipped.
  ::Window root = DefaultRootWindow(peer_);
  ::Window shown = XCreateSimpleWindow(peer_, root, 10, 10, 100, 100, 0, 0, 0);
  XMapWindow(peer_, shown);
  ::Window hidden = XCreateSimpleWindow(peer_, root, 10, 10, 100, 100, 0, 0, 0);
  XSetWindowAttributes attrs{};
  ::Window input_only =
      XCreateWindow(peer_, root, 10, 10, 100, 100, 0, 0, InputOnly, CopyFromParent, 0, &attrs);
  XMapWindow(peer_, input_only);
  XSync(peer_, False);
  (void)hidden;
  // All three windows cover (50, 50), and the two made later are stacked above this one. The
  // search must pass over both to reach it.
  EXPECT_EQ(WindowFromPoint(d, 50, 50), shown);
  // Only the root window is here, and that counts as no window.
  EXPECT_EQ(WindowFromPoint(d, 500, 500), 0u);
}

}  // namespace
}  // namespace bd_ui
