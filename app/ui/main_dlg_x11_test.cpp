// The main window and its instruction, passcode and message windows on a private Xvfb, looked
// at and clicked by other programs: xwininfo, xprop and xdotool.
#include "app/ui/main_dlg.h"

#include "app/ui/testing/fake_renderer.h"
#include "app/ui/ui_resources.h"

#include "platform/ui/canvas.h"
#include "platform/ui/desktop.h"
#include "platform/ui/testing/xvfb_server.h"
#include "common/platform/util/testing/temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

// Xlib last: its macros clash with GoogleTest.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class MainDlgX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (run("for p in xdotool xprop xwininfo; do command -v $p; done | wc -l") != "3\n")
      GTEST_SKIP() << "needs xdotool, xprop and xwininfo";
    if (!xvfb_.Start("1920x1080x24")) GTEST_SKIP() << "needs Xvfb";
    env_ = "DISPLAY=" + xvfb_.display() + " ";
    // A panel of 40 pixels along the top, as a window manager publishes it.
    Display* d = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(d, nullptr);
    long area[4] = {0, 40, 1920, 1040};
    XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
    XCloseDisplay(d);
    bd_app::reset_dpi_for_test(0);
    Morvia::SetVideoRendererFactory(&bd_app::test::fake_renderer::make);
    render_started() = false;
    dlg_ = std::make_unique<CMainDlg>(true, bd_ui::LoopOptions{false, xvfb_.display()});
    ASSERT_NE(dlg_->create_main_window(), 0u);
    ASSERT_FALSE(dlg_->loop()->IsHeadless());
  }
  void TearDown() override {
    dlg_.reset();
    Morvia::SetVideoRendererFactory(nullptr);
    bd_app::free_instruction_theme();
  }
  // Runs a command of another program while the window's loop keeps dispatching.
  std::string x(const std::string& cmd) {
    auto f = std::async(std::launch::async, [&] { return run(env_ + cmd + " 2>&1"); });
    dlg_->loop()->RunUntil(
        [&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
    return f.get();
  }
  void Settle() { dlg_->loop()->RunUntil(nullptr, 150); }
  static std::string Id(bd_ui::UiWindow* w) { return std::to_string(w->NativeWindow()); }
  // Pictures go to a folder of this run's own, so runs side by side never read each other's.
  static const std::string& ShotDir() {
    static const std::string dir = bd_test::NewTempFolder("main_dlg_shots_");
    return dir;
  }
  // Takes the window's picture with xwd (optionally cut to crop, "WxH+X+Y") and compares it
  // with the reviewed reference of that name: at most 0.5 % of the pixels may differ by more
  // than 8 %. Painting is asynchronous and a loaded machine may be slow to finish it, so a
  // differing picture is taken again a few times before it counts. BD_WRITE_SCREENS=folder
  // writes the pictures there instead, for review.
  void ExpectLooksLike(const std::string& name, bd_ui::UiWindow* w, const std::string& crop = "") {
    const std::string shot = ShotDir() + "/" + name;
    const std::string cut = crop.empty() ? "" : " -crop " + crop + " +repage";
    const std::string take = "xwd -silent -id " + Id(w) + " | convert xwd:-" + cut + " png:" + shot;
    x(take);
    if (const char* out = std::getenv("BD_WRITE_SCREENS")) {
      run("cp " + shot + " " + std::string(out) + "/" + name);
      return;
    }
    const std::string ref = std::string(BD_SCREENS_DIR) + "/" + name;
    const std::string size = run("identify -format '%w %h' " + ref);
    int rw = 0, rh = 0;
    ASSERT_EQ(std::sscanf(size.c_str(), "%d %d", &rw, &rh), 2) << size;
    std::string ae;
    double differing = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (attempt > 0) {
        Settle();
        x(take);
      }
      ae = run("compare -metric AE -fuzz 8% " + ref + " " + shot + " null: 2>&1");
      char* end = nullptr;
      differing = std::strtod(ae.c_str(), &end);
      ASSERT_NE(end, ae.c_str()) << name << ": " << ae;
      if (differing <= 0.005 * rw * rh) break;
    }
    EXPECT_LE(differing, 0.005 * rw * rh)
        << name << " differs in " << ae << " pixels; see " << shot;
  }
  bd_ui::test::XvfbServer xvfb_;
  std::string env_;
  std::unique_ptr<CMainDlg> dlg_;
};

TEST_F(MainDlgX11Test, RoomThemeWindowsPropertiesPasscodeAndDrag) {
  dlg_->set_window_option(CMainDlg::k_option_theme, 33);
  dlg_->load_theme();
  const bd_rect screen{0, 0, 1920, 1080};
  dlg_->set_screen_rect(&screen);
  dlg_->show_ui_window(k_ui_instruction_window, true);
  Settle();
  const std::string tree = x("xwininfo -root -tree");
  EXPECT_TRUE(has(tree, "\"air render\"")) << tree;
  EXPECT_TRUE(has(tree, "\"instruction\"")) << tree;
  EXPECT_TRUE(has(tree, "\"password\"")) << tree;
  const std::string main = x("xprop -id " + Id(dlg_->window()));
  EXPECT_TRUE(has(main, "WM_CLASS(STRING) = \"beamdock\", \"BeamDockMainWindow\"")) << main;
  EXPECT_TRUE(has(main, "BeamDock(CARDINAL) = 1")) << main;
  EXPECT_TRUE(has(main, "_NET_WM_ICON(CARDINAL)")) << main;
  EXPECT_TRUE(has(x("xprop -id " + Id(dlg_->instructions().window())), "BeamDock(CARDINAL) = 1"));

  // A sender's challenge: the passcode window, topmost, centred across the work area at its
  // top + 60, gone 15 seconds later.
  dlg_->set_passcode("8642", 4);
  ASSERT_TRUE(dlg_->show_passcode("8642", 4));
  Settle();
  bd_ui::UiWindow* pw = dlg_->passcode_window().window();
  const std::string pass = x("xprop -id " + Id(pw));
  EXPECT_TRUE(has(pass, "_NET_WM_STATE(ATOM) = _NET_WM_STATE_ABOVE")) << pass;
  const std::string geo = x("xwininfo -id " + Id(pw));
  EXPECT_TRUE(has(geo, "Absolute upper-left X:  620")) << geo;
  EXPECT_TRUE(has(geo, "Absolute upper-left Y:  100")) << geo;
  EXPECT_TRUE(has(geo, "Map State: IsViewable")) << geo;
  const auto shown_at = std::chrono::steady_clock::now();
  // It stays above the instruction window, even when that is brought forward again.
  dlg_->show_ui_window(k_ui_instruction_window, true);
  Settle();
  EXPECT_EQ(bd_ui::WindowFromPoint(dlg_->loop()->display(), 960, 230), pw->NativeWindow());

  // Dragging the instruction window by its content moves it by as much.
  bd_ui::UiWindow* iw = dlg_->instructions().window();
  const bd_ui::Rect before = iw->WindowRect();
  const int sx = before.x + 300, sy = before.y + 150;
  x("xdotool mousemove " + std::to_string(sx) + " " + std::to_string(sy) +
    " mousedown 1 sleep 0.1 mousemove " + std::to_string(sx + 60) + " " + std::to_string(sy + 30) +
    " sleep 0.1 mousemove " + std::to_string(sx + 120) + " " + std::to_string(sy + 50) +
    " sleep 0.1 mouseup 1");
  Settle();
  EXPECT_EQ(iw->WindowRect().x, before.x + 120);
  EXPECT_EQ(iw->WindowRect().y, before.y + 50);

  ASSERT_TRUE(dlg_->loop()->RunUntil([&] { return !pw->IsShown(); }, 17000));
  const double after =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - shown_at).count();
  EXPECT_GT(after, 14.0);
  EXPECT_TRUE(has(x("xwininfo -id " + Id(pw)), "Map State: IsUnMapped"));
}

TEST_F(MainDlgX11Test, DesktopColoursIdleDoubleClickAndOkOnAnError) {
  dlg_->load_theme();
  dlg_->show_ui_window(k_ui_instruction_window, true);
  bd_ui::Image shot;
  ASSERT_TRUE(dlg_->loop()->RunUntil(
      [&] {
        return dlg_->instructions().window()->ReadBack(&shot) && shot.pixel(2, 200) == 0xFFF4F4F4u;
      },
      5000));
  EXPECT_EQ(shot.pixel(120, 30), 0xFFA0E1FFu);   // band
  EXPECT_EQ(shot.pixel(2, 200), 0xFFF4F4F4u);    // frame
  EXPECT_EQ(shot.pixel(300, 360), 0xFFFFFFFFu);  // white below the band

  // The main window with a song strip: black, its text E9E9E9.
  dlg_->show_ui_window(k_ui_main_window, true);
  song_info song;
  song.title = "So What";
  song.artist = "Miles Davis";
  song.album = "Kind of Blue";
  dlg_->set_song_info(&song);
  Settle();
  bd_ui::UiWindow* w = dlg_->window();
  int strip_top = 0, text = 0;
  // The X server paints in its own time: look until the strip's text is there.
  dlg_->loop()->RunUntil(
      [&] {
        if (!w->ReadBack(&shot)) return false;
        strip_top = dlg_->render_child()->WindowRect().height;
        text = 0;
        for (int y = strip_top; y < shot.height(); ++y)
          for (int xx = 0; xx < shot.width(); ++xx) text += shot.pixel(xx, y) == 0xFFE9E9E9u;
        return text > 50;
      },
      5000);
  EXPECT_GT(text, 50);
  EXPECT_EQ(shot.height() - strip_top, CMainDlg::k_strip_height);
  EXPECT_EQ(shot.pixel(5, shot.height() - 5), 0xFF000000u);

  // A double click on the idle picture changes nothing.
  const bd_ui::Rect r = w->WindowRect();
  x("xdotool mousemove " + std::to_string(r.x + 50) + " " + std::to_string(r.y + 50) +
    " click --repeat 2 --delay 60 1");
  Settle();
  EXPECT_EQ(w->WindowRect().width, r.width);
  EXPECT_EQ(w->WindowRect().height, r.height);

  // Enter answers a warning: the dialog hides, the main window stays.
  dlg_->show_message(u"There is no sound.", 2);
  Settle();
  ASSERT_TRUE(dlg_->dialog().window()->IsShown());
  x("xdotool key Return");
  Settle();
  EXPECT_FALSE(dlg_->dialog().window()->IsShown());
  EXPECT_TRUE(dlg_->is_visible());

  // OK on an error message closes the main window: hosted, it hides and is marked.
  dlg_->show_message(u"zAveza/rOza Zeruz failed due to rendering.", 1);
  Settle();
  bd_ui::UiWindow* dw = dlg_->dialog().window();
  ASSERT_TRUE(dw->IsShown());
  const bd_ui::Rect ok = dlg_->dialog().ok_button();
  const bd_ui::Rect d = dw->WindowRect();
  x("xdotool mousemove " + std::to_string(d.x + ok.x + ok.width / 2) + " " +
    std::to_string(d.y + ok.y + ok.height / 2) + " click 1");
  Settle();
  EXPECT_FALSE(dw->IsShown());
  EXPECT_FALSE(dlg_->is_visible());
  EXPECT_TRUE(has(x("xprop -id " + Id(w)), "BeamDock-Close(CARDINAL) = 1"));
  EXPECT_TRUE(has(x("xwininfo -id " + Id(w)), "Map State: IsUnMapped"));
}

TEST_F(MainDlgX11Test, ScreensMatchTheReviewedPictures) {
  if (run("for p in xwd compare identify; do command -v $p; done | wc -l") != "3\n")
    GTEST_SKIP() << "needs xwd and imagemagick";
  dlg_->set_receiver_name(u"Meeting Room", 12);
  dlg_->set_network_name("", 1);
  dlg_->load_theme();
  dlg_->show_ui_window(k_ui_instruction_window, true);
  Settle();
  ExpectLooksLike("desktop_theme.png", dlg_->instructions().window());

  // The main window's song strip (the picture above it is the renderer's).
  dlg_->show_ui_window(k_ui_main_window, true);
  song_info song;
  song.title = "So What";
  song.artist = "Miles Davis";
  song.album = "Kind of Blue";
  dlg_->set_song_info(&song);
  Settle();
  dlg_->window()->Invalidate();
  Settle();
  const bd_ui::Rect r = dlg_->window()->WindowRect();
  ExpectLooksLike("song_strip.png", dlg_->window(),
                  std::to_string(r.width) + "x150+0+" + std::to_string(r.height - 150));

  // The room theme with a network name too long for its row, and the passcode window.
  dlg_->show_ui_window(k_ui_main_window, false);
  const std::string net = "Conference-Floor-3-Guests-5GHz";  // 30 characters
  dlg_->set_network_name(net.c_str(), int(net.size()));
  dlg_->set_passcode("4321", 4);
  dlg_->set_window_option(CMainDlg::k_option_theme, 33);
  dlg_->load_theme();
  dlg_->show_ui_window(k_ui_instruction_window, true);
  Settle();
  ExpectLooksLike("room_theme.png", dlg_->instructions().window());
  dlg_->show_passcode("4321", 4);
  Settle();
  ExpectLooksLike("passcode.png", dlg_->passcode_window().window());
}

struct TextCaches : ::testing::Environment {
  void TearDown() override { bd_ui::ReleaseTextCaches(); }
};
const auto* const kTextCaches = ::testing::AddGlobalTestEnvironment(new TextCaches);

}  // namespace
