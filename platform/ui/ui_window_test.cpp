/*
 * Runs windows on a headless message loop, so messages, geometry and pixels are checked in memory
 * without an X server. A recording handler notes what each window sends it, and the tests compare
 * that record with the window's own state. Direct calls such as Show and Move are checked at once,
 * while posted messages and paints need the loop to run first. Separate tables of cases cover the
 * monitor, work area and DPI arithmetic, and the last tests cover PNG decoding and text measuring.
 */
#include "platform/ui/ui_window.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/ui/canvas.h"
#include "platform/ui/desktop.h"

namespace bd_ui {
namespace {

struct WindowRecorder : MessageTarget {
  std::vector<uint32_t> ids;
  intptr_t create_answer = 0;
  int32_t last_w = 0, last_h = 0, move_x = 0, move_y = 0;
  // Points at the test's own window pointer, because the handler must exist before Create has a
  // window to give. While that pointer is null, a paint message draws nothing.
  UiWindow** self = nullptr;
  intptr_t Deliver(uint32_t id, uintptr_t, intptr_t lparam, bool* handled) override {
    ids.push_back(id);
    switch (id) {
      case msg::kCreate:
        return create_answer;
      case msg::kSize:
        last_w = LoUnsigned(lparam);
        last_h = HiUnsigned(lparam);
        return 0;
      case msg::kMove:
        // Read as signed, unlike the size, because a window can lie left of or above the screen
        // origin.
        move_x = LoSigned(lparam);
        move_y = HiSigned(lparam);
        return 0;
      case msg::kPaint:
        if (self && *self) {
          cairo_t* cr = (*self)->BeginPaint();
          FillRect(cr, 0, 0, 10, 10, 0xA0E1FF);
          (*self)->EndPaint();
        }
        return 0;
      // Leaves the message to the window's default action; an unhandled close message, for
      // example, destroys the window.
      default:
        *handled = false;
        return 0;
    }
  }
  int Count(uint32_t id) const { return int(std::count(ids.begin(), ids.end(), id)); }
};

class UiWindowTest : public ::testing::Test {
 protected:
  MessageLoop loop_{LoopOptions{true, ""}};
  std::unique_ptr<UiWindow> Make(WindowRecorder* r, Rect rect = Rect{10, 20, 300, 200}) {
    WindowSpec s;
    s.name = "test";
    s.rect = rect;
    std::unique_ptr<UiWindow> w;
    // The result is not checked here: on failure w stays empty, and callers test the pointer.
    UiWindow::Create(&loop_, s, r, &w);
    return w;
  }
};

TEST_F(UiWindowTest, LifecycleMessagesAndDefaultClose) {
  WindowRecorder r;
  auto w = Make(&r);
  ASSERT_TRUE(w);
  EXPECT_EQ(r.ids.front(), msg::kCreate);
  EXPECT_EQ(UiWindow::FromHandle(w->handle()), w.get());
  w->Show(true);
  w->Show(true);  // no second show message
  EXPECT_EQ(r.Count(msg::kShowWindow), 1);
  EXPECT_TRUE(w->IsShown());
  w->Move(Rect{30, 40, 320, 240});
  EXPECT_EQ(r.move_x, 30);
  EXPECT_EQ(r.last_w, 320);
  EXPECT_EQ(r.last_h, 240);
  // The close message is not handled: the default destroys the window.
  EXPECT_TRUE(PostMessage(w->handle(), msg::kClose, 0, 0));
  // PostMessage only queues the message, so the loop has to run before the window goes. The wait
  // ends after 2000 ms at the latest, hence the separate check that follows.
  loop_.RunUntil([&] { return !w->IsAlive(); }, 2000);
  EXPECT_FALSE(w->IsAlive());
  EXPECT_EQ(r.ids.back(), msg::kDestroy);
  // The destroyed window's object is still held by w, so its handle can be read, but the handle no
  // longer leads to a window.
  EXPECT_EQ(UiWindow::FromHandle(w->handle()), nullptr);

  // A create answered with -1 leaves no window.
  WindowRecorder refuse;
  // Must be set before Make, since the create message is sent inside Create.
  refuse.create_answer = -1;
  EXPECT_FALSE(Make(&refuse));
  EXPECT_EQ(refuse.ids, (std::vector<uint32_t>{msg::kCreate, msg::kDestroy}));
}

TEST_F(UiWindowTest, PaintsCoalesceAndLandInTheWindowsPixels) {
  WindowRecorder r;
  UiWindow* raw = nullptr;
  r.self = &raw;
  auto w = Make(&r);
  raw = w.get();
  // All five requests are made before the loop runs, so they merge into one paint message.
  for (int i = 0; i < 5; ++i) w->Invalidate();
  loop_.RunUntilIdle();
  EXPECT_EQ(r.Count(msg::kPaint), 1);
  Image shot;
  ASSERT_TRUE(w->ReadBack(&shot));
  EXPECT_EQ(shot.width(), 300);
  EXPECT_EQ(shot.pixel(5, 5), 0xFFA0E1FFu);
  // Outside the 10 x 10 square the handler fills, so it shows the opaque black background.
  EXPECT_EQ(shot.pixel(50, 50), 0xFF000000u);
  // Layered content moves and sizes the window.
  Image layer(40, 30);
  layer.fill(0xFF102030u);
  ASSERT_TRUE(w->UpdateLayered(layer, 100, 60));
  EXPECT_EQ(w->WindowRect().x, 100);
  EXPECT_EQ(w->WindowRect().width, 40);
  ASSERT_TRUE(w->ReadBack(&shot));
  // The last pixel of the 40 x 30 picture, which shows that the whole picture arrived.
  EXPECT_EQ(shot.pixel(39, 29), 0xFF102030u);
}

TEST_F(UiWindowTest, PropertiesChildrenAndScreenPoints) {
  WindowRecorder r;
  auto w = Make(&r);
  w->SetProperty("BeamDock", 1);
  long v = 0;
  EXPECT_TRUE(w->GetProperty("BeamDock", &v));
  EXPECT_EQ(v, 1);
  w->RemoveProperty("BeamDock");
  EXPECT_FALSE(w->GetProperty("BeamDock", &v));
  WindowSpec cs;
  cs.parent = w->handle();
  cs.rect = Rect{5, 6, 50, 40};
  WindowRecorder cr;
  std::unique_ptr<UiWindow> child;
  ASSERT_TRUE(UiWindow::Create(&loop_, cs, &cr, &child));
  EXPECT_TRUE(child->IsChild());
  int32_t x = 1, y = 2;
  child->ClientToScreen(&x, &y);
  // Parent origin, child offset and client point add up: 10 + 5 + 1 = 16 across and 20 + 6 + 2 =
  // 28 down.
  EXPECT_EQ(x, 10 + 5 + 1);
  EXPECT_EQ(y, 20 + 6 + 2);
  // A child of a window that does not exist is refused.
  cs.parent = 12345;
  std::unique_ptr<UiWindow> orphan;
  EXPECT_FALSE(UiWindow::Create(&loop_, cs, &cr, &orphan));
}

TEST(DesktopTest, NearestMonitorAndWorkArea) {
  // The monitors stand side by side, the second starting at x = 1920. A window at x = 1800 that is
  // 400 wide has 120 columns on the first and 280 on the second, so the second wins.
  std::vector<Monitor> m = {{Rect{0, 0, 1920, 1080}, {}, true},
                            {Rect{1920, 0, 1280, 1024}, {}, false}};
  struct Case {
    Rect r;
    size_t want;
  } cases[] = {
      {{100, 100, 200, 200}, 0},  // inside the first
      {{1800, 10, 400, 100}, 1},  // mostly on the second
      {{5000, 200, 10, 10}, 1},   // right of both: the nearer
      {{-500, -500, 10, 10}, 0},  // above and left
      {{1910, 1070, 20, 20}, 0},  // corner: equal areas go to the first
  };
  for (const Case& c : cases) EXPECT_EQ(NearestMonitorIndex(m, c.r), c.want) << c.r.x;
  // A panel along the top of the first monitor; a work area that misses gives the monitor.
  Rect w = ClipWorkArea(Rect{0, 0, 1920, 1080}, Rect{0, 32, 3200, 1048});
  // The work area spans 3200 pixels, both monitors together. Cut to the first one it keeps 1920
  // columns and rows 32 to 1080, which is 1048 rows.
  EXPECT_EQ(w.y, 32);
  EXPECT_EQ(w.height, 1048);
  EXPECT_EQ(w.width, 1920);
  Rect miss = ClipWorkArea(Rect{1920, 0, 1280, 1024}, Rect{0, 0, 100, 100});
  EXPECT_EQ(miss.x, 1920);
  EXPECT_EQ(miss.width, 1280);
}

// The key is found on any line, with a tab or a space before the number. Null, empty, zero,
// non-numeric and far too large values all give 96.
TEST(DesktopTest, XftDpi) {
  struct Case {
    const char* text;
    int dpi;
  } cases[] = {
      {nullptr, 96},
      {"", 96},
      {"Xft.dpi:\t120\n", 120},
      {"Xft.antialias:\t1\nXft.dpi: 144\nXft.hinting:\t1\n", 144},
      {"Xft.dpi:\t96.4\n", 96},
      {"Xft.dpi:\t0\n", 96},
      {"Xft.dpi:\tabc\n", 96},
      {"XXft.dpi:\t200\n", 96},  // not the key
      {"Xft.dpi:\t100000\n", 96},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseXftDpi(c.text), c.dpi) << (c.text ? c.text : "null");
}

TEST(CanvasTest, PngDecodesPremultipliedAndRejectsBadInput) {
  // A 2 x 1 RGBA picture: opaque red, then half-transparent white.
  const uint8_t png[] = {0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d,
                         0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01,
                         0x08, 0x06, 0x00, 0x00, 0x00, 0xf4, 0x22, 0x7f, 0x8a, 0x00, 0x00, 0x00,
                         0x0f, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xf8, 0xcf, 0xc0, 0xf0,
                         0x1f, 0x08, 0x1a, 0x00, 0x16, 0x73, 0x05, 0x7c, 0x9f, 0xec, 0xbd, 0x95,
                         0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  Image img;
  ASSERT_TRUE(DecodePng(png, sizeof png, &img));
  ASSERT_EQ(img.width(), 2);
  EXPECT_EQ(img.pixel(0, 0), 0xFFFF0000u);
  // Premultiplied: white at alpha 0x80 stores 0xFF * 0x80 / 0xFF = 0x80 in each colour channel.
  EXPECT_EQ(img.pixel(1, 0), 0x80808080u);
  Image untouched(1, 1);
  // Only the first 20 bytes are passed, so the picture is cut short. A failed decode must leave
  // the output image as it was, still 1 pixel wide.
  EXPECT_FALSE(DecodePng(png, 20, &untouched));
  EXPECT_FALSE(DecodePng(nullptr, 0, &untouched));
  EXPECT_EQ(untouched.width(), 1);
}

TEST(CanvasTest, TextIsMeasuredInTheUiFace) {
  EXPECT_EQ(FaceFor("Segoe UI"), "DejaVu Sans");
  EXPECT_EQ(FaceFor("Tahoma"), "DejaVu Sans");
  Image img(200, 60);
  cairo_surface_t* s = SurfaceFor(&img);
  cairo_t* cr = cairo_create(s);
  SetFont(cr, Font{"Segoe UI", 20, false, true});
  const double plain = TextWidth(cr, "AirPlay");
  SetFont(cr, Font{"Segoe UI", 20, true, true});
  const double bold = TextWidth(cr, "AirPlay");
  EXPECT_GT(plain, 40);
  EXPECT_GT(bold, plain);
  // A positive height is the line's height.
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  EXPECT_NEAR(fe.ascent + fe.descent, 20, 1.0);
  // A two-byte and a three-byte UTF-8 character; nothing is compared afterwards, the call only has
  // to run.
  DrawText(cr, 0, 0, "\xC3\x84\xE2\x82\xAC", 0x000000);  // UTF-8 text draws
  cairo_destroy(cr);
  cairo_surface_destroy(s);
}

// Frees the text caches once, after the last test of the whole program, not after each test.
struct TextCaches : ::testing::Environment {
  void TearDown() override { ReleaseTextCaches(); }
};
// The initializer registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here deletes it.
const auto* const kTextCaches = ::testing::AddGlobalTestEnvironment(new TextCaches);

}  // namespace
}  // namespace bd_ui
