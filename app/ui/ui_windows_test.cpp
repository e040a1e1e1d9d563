// The instruction, passcode and message windows on a headless loop: what they draw, where they
// go and what their messages do.
#include "app/ui/instruction_window.h"
#include "app/ui/message_dialog.h"
#include "app/ui/password_window.h"
#include "app/ui/ui_resources.h"

#include "platform/ui/canvas.h"
#include "platform/ui/desktop.h"

#include <gtest/gtest.h>

namespace bd_app {
namespace {

struct Owner : bd_ui::MessageTarget {
  int closes = 0;
  intptr_t Deliver(uint32_t id, uintptr_t, intptr_t, bool* handled) override {
    if (id == bd_ui::msg::kClose) {
      ++closes;
      return 0;
    }
    *handled = false;
    return 0;
  }
};

class UiWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_dpi_for_test(96);
    bd_ui::SetHeadlessMonitors(
        {{bd_ui::Rect{0, 0, 1920, 1080}, bd_ui::Rect{0, 40, 1920, 1040}, true}});
    bd_ui::WindowSpec s;
    s.name = "owner";
    s.rect = bd_ui::Rect{100, 100, 1024, 768};
    ASSERT_TRUE(bd_ui::UiWindow::Create(&loop_, s, &owner_, &owner_window_));
    std::lock_guard<std::mutex> hold(instruction_res().lock);
    instruction_res().texts.network_name.clear();
    instruction_res().texts.receiver_name = "Meeting Room";
    instruction_res().texts.passcode = "4321";
  }
  void TearDown() override { free_instruction_theme(); }
  bd_ui::MessageLoop loop_{bd_ui::LoopOptions{true, ""}};
  Owner owner_;
  std::unique_ptr<bd_ui::UiWindow> owner_window_;
};

TEST_F(UiWindowsTest, DesktopInstructionsDrawBandFrameAndFitGrowsTheHomeSize) {
  instruction_window iw;
  ASSERT_TRUE(iw.create(&loop_, owner_window_->handle(), owner_window_->WindowRect()));
  long v = 0;
  EXPECT_TRUE(iw.window()->GetProperty("BeamDock", &v));
  ASSERT_TRUE(iw.load_theme(k_theme_desktop));
  const bd_ui::Rect r = iw.window()->WindowRect();
  EXPECT_EQ(r.width, 600);
  EXPECT_EQ(r.height, 380);
  // The owner is not shown: centred on the work area.
  EXPECT_EQ(r.x, (1920 - 600) / 2);
  EXPECT_EQ(r.y, 40 + (1040 - 380) / 2);
  iw.show(true);
  loop_.RunUntilIdle();
  bd_ui::Image shot;
  ASSERT_TRUE(iw.window()->ReadBack(&shot));
  EXPECT_EQ(shot.pixel(120, 30), 0xFFA0E1FFu);   // band
  EXPECT_EQ(shot.pixel(300, 125), 0xFFA0E1FFu);  // its last row
  EXPECT_EQ(shot.pixel(300, 127), 0xFFFFFFFFu);  // white below
  EXPECT_EQ(shot.pixel(2, 200), 0xFFF4F4F4u);    // frame
  EXPECT_EQ(shot.pixel(597, 200), 0xFFF4F4F4u);
  EXPECT_EQ(shot.pixel(300, 377), 0xFFF4F4F4u);
  // Two fits: 40 taller than the picture; the window takes the fitted size, so that no text
  // is cut at its edge.
  iw.fit();
  iw.fit();
  EXPECT_EQ(iw.height(), 420);
  EXPECT_GE(iw.width(), 600);
  EXPECT_EQ(iw.window()->WindowRect().height, 420);
  EXPECT_EQ(iw.window()->WindowRect().width, iw.width());
  // A theme that is not there leaves the resources empty.
  EXPECT_FALSE(iw.load_theme(99));
  EXPECT_EQ(instruction_snapshot().theme, k_theme_none);
  iw.destroy();
  EXPECT_FALSE(iw.window()->IsAlive());
}

TEST_F(UiWindowsTest, RoomThemeCutsALongNetworkNameAndShowsTheHintAlone) {
  ASSERT_TRUE(load_instruction_theme(k_theme_room));
  instruction_texts t = instruction_snapshot();
  bd_ui::Image picture;
  ASSERT_TRUE(load_png_image(k_png_room, &picture));
  const uint32_t background = picture.pixel(1000, 240);
  // Row 1 sits at y 222; its value must stay left of the width less 40.
  auto value_right_edge = [&](const bd_ui::Image& img) {
    int right = 0;
    for (int y = 222; y < 262; ++y)
      for (int x = 0; x < img.width(); ++x)
        if (img.pixel(x, y) != picture.pixel(x, y)) right = std::max(right, x);
    return right;
  };
  t.network_name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";  // 30 characters
  bd_ui::Image room = instruction_window::render_room(picture, t, 900, 720);
  const int cut_right = value_right_edge(room);
  EXPECT_LE(cut_right, 900 - 40);
  EXPECT_GT(cut_right, 600);
  EXPECT_EQ(room.pixel(880, 240), picture.pixel(880, 240));
  // No network: the hint alone, no value after it.
  t.network_name.clear();
  bd_ui::Image hint = instruction_window::render_room(picture, t, 1100, 720);
  EXPECT_LT(value_right_edge(hint), 176 + 800);
  EXPECT_EQ(hint.pixel(1000, 240), background);
}

// On screens narrower than the desktop texts need with the longest receiver and network names
// the settings take (63 bytes), each theme keeps every text inside its window and frame: names
// cut with "...", the restart note on a line of its own (on the desktop clear of the lines
// around it), and the columns next to the right frame stay empty.
TEST_F(UiWindowsTest, LongestNamesStayInsideTheWindowOnSmallScreens) {
  const std::string longest(63, 'W');
  struct screen_case {
    int theme, width, height;
  } cases[] = {{k_theme_desktop, 1366, 768},
               {k_theme_desktop, 1280, 720},
               {k_theme_room, 1366, 768},
               {k_theme_room, 1280, 720}};
  for (const screen_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.theme) + " on " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    // A panel of 40 along the top.
    const bd_ui::Rect work{0, 40, c.width, c.height - 40};
    bd_ui::SetHeadlessMonitors({{bd_ui::Rect{0, 0, c.width, c.height}, work, true}});
    instruction_window iw;
    ASSERT_TRUE(iw.create(&loop_, owner_window_->handle(), owner_window_->WindowRect()));
    ASSERT_TRUE(iw.load_theme(c.theme));
    {
      std::lock_guard<std::mutex> hold(instruction_res().lock);
      instruction_res().texts.receiver_name = longest;
      instruction_res().texts.network_name = longest;
    }
    const instruction_texts t = instruction_snapshot();
    bd_ui::Image shown;
    int w = 0, h = 0;
    std::vector<instruction_window::placed_text> texts;
    // Inside the frame (a 10-pixel pen along the edges) on the desktop, clear of the picture's
    // edge in the room.
    double left = 10, top = 10, right = 0, bottom = 0;
    if (c.theme == k_theme_desktop) {
      EXPECT_GT(instruction_window::needed_width(t), c.width);
      iw.fit();
      const bd_ui::Rect r = iw.window()->WindowRect();
      EXPECT_GE(r.x, work.x);
      EXPECT_LE(r.x + r.width, work.x + work.width);
      w = r.width;
      h = r.height;
      texts = instruction_window::desktop_texts(t, w, h);
      right = w - 10;
      bottom = h - 10;
      iw.show(true);
      loop_.RunUntilIdle();
      ASSERT_TRUE(iw.window()->ReadBack(&shown));
      ASSERT_EQ(shown.width(), w);
      for (int y = 10; y < h - 10; ++y) {
        ASSERT_EQ(shown.pixel(w - 3, y), 0xFFF4F4F4u) << "the right frame at " << y;
        const uint32_t background = y < 10 + 116 ? 0xFFA0E1FFu : 0xFFFFFFFFu;
        for (int x = w - 20; x < w - 10; ++x)
          ASSERT_EQ(shown.pixel(x, y), background) << "a text at " << x << "," << y;
      }
    } else {
      bd_ui::Image picture;
      ASSERT_TRUE(load_png_image(k_png_room, &picture));
      w = picture.width();
      h = picture.height();
      texts = instruction_window::room_texts(t, w, h);
      right = w - 20;
      bottom = h;
      shown = instruction_window::render_room(picture, t, w, h);
      for (int y = 0; y < h; ++y)
        for (int x = w - 20; x < w; ++x)
          ASSERT_EQ(shown.pixel(x, y), picture.pixel(x, y)) << "a text at " << x << "," << y;
    }
    ASSERT_FALSE(texts.empty());
    bool name_cut = false;
    for (size_t i = 0; i < texts.size(); ++i) {
      const auto& a = texts[i];
      SCOPED_TRACE(a.text);
      EXPECT_GE(a.x, left);
      EXPECT_GE(a.y, top);
      EXPECT_LE(a.x + a.width, right);
      EXPECT_LE(a.y + a.height, bottom);
      name_cut |= a.text.size() > 3 && a.text.compare(a.text.size() - 3, 3, "...") == 0 &&
                  a.text.rfind("WWW", 0) == 0;
      // The room's note goes a fixed 34 below its row, into the line box (not the ink) of the
      // label above: only the desktop's lines are checked apart.
      for (size_t j = i + 1; c.theme == k_theme_desktop && j < texts.size(); ++j) {
        const auto& b = texts[j];
        const bool apart = a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y ||
                           b.y + b.height <= a.y;
        EXPECT_TRUE(apart) << "overlaps " << b.text;
      }
    }
    EXPECT_TRUE(name_cut);
    iw.destroy();
    free_instruction_theme();
  }
}

TEST_F(UiWindowsTest, PasscodeWindowPlacesShowsOnceAndHidesOnItsTimer) {
  password_window pw;
  // Before it exists nothing shows.
  EXPECT_FALSE(pw.show_passcode(bd_ui::Rect{0, 0, 1920, 1080}, "1"));
  ASSERT_TRUE(pw.create(&loop_));
  EXPECT_TRUE(pw.window()->IsTopmost());
  EXPECT_FALSE(pw.show_passcode(bd_ui::Rect{0, 0, 200, 1080}, "1"));  // screen too small
  EXPECT_FALSE(pw.show_passcode(bd_ui::Rect{0, 0, 1920, 1080}, nullptr));
  ASSERT_TRUE(pw.show_passcode(bd_ui::Rect{0, 0, 1920, 1080}, "1"));
  const bd_ui::Rect r = pw.window()->WindowRect();
  EXPECT_EQ(r.width, 680);
  EXPECT_EQ(r.x, (1920 - 680) / 2);
  EXPECT_EQ(r.y, 40 + 60);
  EXPECT_TRUE(pw.window()->IsShown());
  EXPECT_FALSE(pw.show_passcode(bd_ui::Rect{0, 0, 1920, 1080}, "1"));  // already shown
  // The passcode is drawn in the value colour somewhere right of the label.
  bd_ui::Image shot;
  ASSERT_TRUE(pw.window()->ReadBack(&shot));
  bool black = false;
  for (int y = 40; y < 140 && !black; ++y)
    for (int x = 200; x < 680 && !black; ++x) black = shot.pixel(x, y) == 0xFF000000u;
  EXPECT_TRUE(black);
  // The hide timer's message hides it and stops the timer.
  bd_ui::PostMessage(pw.window()->handle(), bd_ui::msg::kTimer, password_window::k_timer_hide, 0);
  loop_.RunUntil([&] { return !pw.window()->IsShown(); }, 1000);
  EXPECT_FALSE(pw.window()->IsShown());
  EXPECT_FALSE(bd_ui::KillTimer(pw.window()->handle(), password_window::k_timer_hide));
  EXPECT_TRUE(pw.hide_passcode());
}

TEST_F(UiWindowsTest, OkOnAnErrorClosesTheOwnerAndOnAWarningOnlyHides) {
  message_dialog dlg;
  ASSERT_TRUE(dlg.create(&loop_, owner_window_->handle()));
  EXPECT_EQ(dlg.window()->Title(), "Share iPad/iPhone");
  EXPECT_FALSE(dlg.window()->IsShown());
  const bd_ui::Rect ok = dlg.ok_button();
  auto click_ok = [&] {
    dlg.window()->SimulateMouse(bd_ui::msg::kLButtonDown, ok.x + 5, ok.y + 5);
    dlg.window()->SimulateMouse(bd_ui::msg::kLButtonUp, ok.x + 5, ok.y + 5);
    loop_.RunUntilIdle();
  };
  dlg.show_message(k_message_warning, "There is no sound.");
  EXPECT_TRUE(dlg.window()->IsShown());
  click_ok();
  EXPECT_FALSE(dlg.window()->IsShown());
  EXPECT_EQ(owner_.closes, 0);
  dlg.show_message(k_message_error, "zAveza/rOza Zeruz failed due to rendering.");
  // A press outside the button and a release on it is not a click.
  dlg.window()->SimulateMouse(bd_ui::msg::kLButtonDown, 1, 1);
  dlg.window()->SimulateMouse(bd_ui::msg::kLButtonUp, ok.x + 5, ok.y + 5);
  EXPECT_TRUE(dlg.window()->IsShown());
  click_ok();
  EXPECT_FALSE(dlg.window()->IsShown());
  EXPECT_EQ(owner_.closes, 1);
}

struct TextCaches : ::testing::Environment {
  void TearDown() override { bd_ui::ReleaseTextCaches(); }
};
const auto* const kTextCaches = ::testing::AddGlobalTestEnvironment(new TextCaches);

}  // namespace
}  // namespace bd_app
