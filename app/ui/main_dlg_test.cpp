// The main window on a headless loop with a renderer that draws nothing.
#include "app/ui/main_dlg.h"

#include "app/system_helpers.h"
#include "app/ui/testing/fake_renderer.h"
#include "app/ui/ui_resources.h"
#include "app/ui/window_layout.h"

#include "platform/ui/desktop.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using bd_ui::Rect;

// Each test drives a real CMainDlg on the test's own thread, which therefore plays the UI thread.
// The dialog's operations and simulated input leave their work queued, so the tests act, call
// Run() to drain the loop, and only then read window state. The DPI, monitors, renderer factory
// and render_started() flag are shared by the whole process, so SetUp puts them in a known state
// before each dialog is made.
class MainDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bd_app::reset_dpi_for_test(96);
    // The monitor is 1920 x 1080, but its work area starts at y 40. The gap lets a test tell a
    // window kept in the work area from one that covers the whole monitor.
    bd_ui::SetHeadlessMonitors({{Rect{0, 0, 1920, 1080}, Rect{0, 40, 1920, 1040}, true}});
    Morvia::SetVideoRendererFactory(&bd_app::test::fake_renderer::make);
    render_started() = false;
  }
  void TearDown() override {
    // The dialog goes first, while the renderer factory and the instruction theme it ran with are
    // still in place.
    dlg_.reset();
    Morvia::SetVideoRendererFactory(nullptr);
    bd_app::free_instruction_theme();
  }
  void Make(bool hosted = true, bd_app::standalone_app::maker make_app = nullptr) {
    // make_unique builds the new dialog before the assignment frees the old one. A test that calls
    // Make more than once resets dlg_ in between, so that two main windows never live side by
    // side.
    dlg_ = std::make_unique<CMainDlg>(hosted, bd_ui::LoopOptions{true, ""}, std::move(make_app));
    ASSERT_NE(dlg_->create_main_window(), 0u);
  }
  void Run() { dlg_->loop()->RunUntilIdle(); }
  std::unique_ptr<CMainDlg> dlg_;
};

TEST_F(MainDlgTest, CreationMakesTheRenderChildInstructionsAndProperty) {
  Make();
  bd_ui::UiWindow* w = dlg_->window();
  EXPECT_EQ(w->Title(), "air render");
  EXPECT_FALSE(w->IsShown());
  long v = 0;
  EXPECT_TRUE(w->GetProperty("BeamDock", &v));
  ASSERT_NE(dlg_->render_child(), nullptr);
  EXPECT_EQ(dlg_->render_child()->Title(), "air render");
  EXPECT_EQ(dlg_->render_child()->WindowRect().width, 924);
  ASSERT_NE(dlg_->instructions().window(), nullptr);
  EXPECT_EQ(dlg_->instructions().window()->owner(), w->handle());
  EXPECT_NE(bd_app::test::fake_renderer::last.load(), nullptr);
  EXPECT_TRUE(dlg_->is_window());
  // Centred on the work area.
  EXPECT_EQ(w->WindowRect().x, (1920 - 924) / 2);
}

// Writes down what the main window asks of its application object.
class recording_app final : public if_beamdock {
 public:
  // The list belongs to the test and must outlive this object, because the last release still
  // writes "gone" to it. The fixture's TearDown runs after a test's locals have died, so a test
  // must have the object released before its body ends.
  recording_app(if_main_window* window, std::vector<std::string>* calls)
      : window_(window), calls_(calls) {}
  int32_t add_ref() override { return ++refs_; }
  int32_t release() override {
    // The new count is kept in a local because refs_ can't be read once the object has deleted
    // itself.
    const int32_t n = --refs_;
    if (n == 0) {
      calls_->push_back("gone");
      delete this;
    }
    return n;
  }
  int32_t query_interface(uint32_t, void**) override { return -1; }
  // The sink is only noted, so a plain "create" in the list shows that the window passed null.
  bool create(if_beamdock_sink* sink) override {
    calls_->push_back(sink ? "create with a sink" : "create");
    return true;
  }
  bool destroy() override { return note("destroy"); }
  bool start(uint32_t flags) override {
    // The object reaches the window it runs in while it starts.
    const bool reachable = window_->is_window() && window_->get_window() != 0;
    // The suffix appears only when the window can't be reached, so a test that expects exactly
    // "start 0" also checks that the handle and is_window() are ready before the object starts.
    return note("start " + std::to_string(flags) + (reachable ? "" : " without a window"));
  }
  bool stop() override { return note("stop"); }
  bool publish(bool) override { return note("publish"); }
  bool show(int32_t flag) override { return note("show " + std::to_string(flag)); }
  bool operate_render_window(void* record, size_t length) override {
    bd_render_window_record r{};
    // The length is checked before the copy, since the record arrives as untyped memory. Operation
    // 3 on id 0 is written down as "operate 3 0".
    if (length != sizeof r) return note("operate with a short record");
    std::memcpy(&r, record, sizeof r);
    return note("operate " + std::to_string(r.operation) + " " + std::to_string(r.id));
  }
  bool set_caps(int32_t code, const void*, uint32_t) override {
    return note("caps " + std::to_string(code));
  }

 private:
  ~recording_app() override = default;
  bool note(const std::string& call) {
    calls_->push_back(call);
    return true;
  }
  if_main_window* window_;
  std::vector<std::string>* calls_;
  int32_t refs_ = 0;
};

bd_app::standalone_app::maker recording_maker(std::vector<std::string>* calls) {
  return [calls](if_main_window* window) -> if_beamdock* {
    auto* app = new recording_app(window, calls);
    // The object starts with a count of 0, so this reference is the one handed to the caller. A
    // single release then takes it from 1 to 0 and records "gone".
    app->add_ref();
    return app;
  };
}

TEST_F(MainDlgTest, StandaloneWindowRunsTheApplicationObjectAndItsCloseEndsTheLoop) {
  std::vector<std::string> calls;
  Make(/*hosted=*/false, recording_maker(&calls));
  // There is no Run() before this check: the object is made, started and shown inside
  // create_main_window itself.
  EXPECT_EQ(calls, (std::vector<std::string>{"create", "start 0", "show 1"}));
  calls.clear();
  bd_ui::PostMessage(dlg_->window()->handle(), bd_ui::msg::kClose, 0, 0);
  Run();
  // Every video window hidden and detached, then removed; then the object stops and goes.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"operate 3 0", "operate 4 0", "stop", "destroy", "gone"}));
  EXPECT_FALSE(dlg_->is_window());
  long v = 0;
  EXPECT_FALSE(dlg_->window()->GetProperty("BeamDock-Close", &v));
  // run_loop is entered only once the quit is known to be pending; without one it could wait for
  // messages forever and hang the test.
  ASSERT_TRUE(dlg_->loop()->QuitRequested());
  EXPECT_EQ(dlg_->run_loop(), 0);
}

TEST_F(MainDlgTest, StandaloneObjectGoesWithTheWindowObjectAndOnTheCloseMessage) {
  for (const bool by_message : {false, true}) {
    SCOPED_TRACE(by_message ? "close message" : "window object destroyed");
    std::vector<std::string> calls;
    Make(/*hosted=*/false, recording_maker(&calls));
    if (by_message) {
      dlg_->post_close();
      Run();
      ASSERT_TRUE(dlg_->loop()->QuitRequested());
      EXPECT_EQ(dlg_->run_loop(), 0);
    } else {
      dlg_.reset();
    }
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "gone");
    EXPECT_EQ(calls.size(), 8u);  // create, start, show; two operations, stop, destroy, gone
    // After the close message the dialog object still exists, so it is freed here, before its list
    // goes out of scope and the next round makes another. In the other round it is already null
    // and this does nothing.
    dlg_.reset();
  }
}

TEST_F(MainDlgTest, NoApplicationObjectWhenHostedOrWithoutARenderer) {
  for (const bool hosted : {true, false}) {
    SCOPED_TRACE(hosted ? "hosted" : "standalone without a renderer");
    if (!hosted) Morvia::SetVideoRendererFactory(nullptr);
    std::vector<std::string> calls;
    Make(hosted, recording_maker(&calls));
    // Draining the loop and then destroying the dialog before the check means that an object made
    // late, or touched only during shutdown, would also be caught.
    Run();
    dlg_.reset();
    EXPECT_TRUE(calls.empty());
  }
}

TEST_F(MainDlgTest, SenderCaptionOnceAndNotWhileRendering) {
  Make();
  bd_ui::UiWindow* w = dlg_->window();
  dlg_->set_sender_caption(u"Anna's iPhone", true);
  // Both calls are made before the loop runs, and the title must still carry the first name.
  dlg_->set_sender_caption(u"Other", true);  // the flag is taken: no second name
  Run();
  EXPECT_EQ(w->Title(), "air render - Anna's iPhone");
  dlg_->set_sender_caption(nullptr, false);
  Run();
  EXPECT_EQ(w->Title(), "Share iPhone/iPad Screen");
  // A counted render user holds the same flag.
  dlg_->show_render(true, 0);
  dlg_->set_sender_caption(u"Bob's iPad", true);
  Run();
  EXPECT_EQ(w->Title(), "Share iPhone/iPad Screen");
  dlg_->show_render(false, k_close_all);
}

TEST_F(MainDlgTest, NoRendererShowsTheRenderingErrorAndItsOkClosesTheWindow) {
  Morvia::SetVideoRendererFactory(nullptr);
  Make(/*hosted=*/true);
  Run();
  bd_app::message_dialog& d = dlg_->dialog();
  ASSERT_NE(d.window(), nullptr);
  EXPECT_TRUE(d.window()->IsShown());
  EXPECT_EQ(d.kind(), bd_app::k_message_error);
  EXPECT_EQ(d.text(), bd_app::res_string(60053));
  // The window starts hidden, so it is shown first; otherwise the final check that it is not
  // visible would pass without the close doing anything.
  dlg_->show_ui_window(k_ui_main_window, true);
  Run();
  EXPECT_TRUE(dlg_->is_visible());
  const Rect ok = d.ok_button();
  d.window()->SimulateMouse(bd_ui::msg::kLButtonDown, ok.x + 3, ok.y + 3);
  d.window()->SimulateMouse(bd_ui::msg::kLButtonUp, ok.x + 3, ok.y + 3);
  Run();
  // Hosted: the close hides the window and marks it.
  long v = 0;
  EXPECT_TRUE(dlg_->window()->GetProperty("BeamDock-Close", &v));
  EXPECT_FALSE(dlg_->is_visible());
}

TEST_F(MainDlgTest, RenderUsersAndTheHomeSize) {
  Make();
  dlg_->load_theme();
  dlg_->fit_to_instructions();
  Run();
  const int home_h = dlg_->instructions().height();
  EXPECT_EQ(home_h, 380 + 20);
  EXPECT_FALSE(dlg_->show_render(false, 0));  // nobody counted
  EXPECT_TRUE(dlg_->show_render(true, 0));
  EXPECT_TRUE(dlg_->show_render(true, 1));
  EXPECT_FALSE(dlg_->is_single_render(0));
  // Two users were counted, so one leaving returns false and rendering stays on. Only the call
  // that takes the count to zero returns true.
  EXPECT_FALSE(dlg_->show_render(false, 0));
  EXPECT_TRUE(render_started().load());
  // The picture asks for its size; the window follows.
  dlg_->window()->Move(Rect{0, 0, 300, 200});
  int w = 1280, h = 720;
  bd_ui::PostMessage(dlg_->window()->handle(), CMainDlg::k_msg_client_size, 0,
                     bd_ui::MakeLParam(w, h));
  Run();
  EXPECT_EQ(dlg_->window()->WindowRect().width, 1280);
  EXPECT_EQ(dlg_->render_child()->WindowRect().height, 720);
  // The last user leaves: the picture is cleared, the window drawn blank and the home size
  // comes back.
  auto* fake = bd_app::test::fake_renderer::last.load();
  // The counters are read beforehand because earlier steps may already have cleared or drawn.
  // Exactly one more draw is allowed when the last user leaves.
  const int cleared = fake->cleared.load(), draws = fake->draws.load();
  EXPECT_TRUE(dlg_->show_render(false, 0));
  Run();
  EXPECT_FALSE(render_started().load());
  EXPECT_EQ(dlg_->window()->WindowRect().height, home_h);
  EXPECT_GT(fake->cleared.load(), cleared);
  EXPECT_EQ(fake->draws.load(), draws + 1);
  // Kind 9 ends three users at once.
  for (int i = 0; i < 3; ++i) dlg_->show_render(true, 0);
  EXPECT_TRUE(dlg_->show_render(false, k_close_all));
  EXPECT_EQ(dlg_->renders().count(), 0);
  EXPECT_FALSE(render_started().load());
}

TEST_F(MainDlgTest, TheWindowDragsByItsPicture) {
  Make();
  bd_ui::UiWindow* w = dlg_->window();
  const Rect before = w->WindowRect();
  bd_ui::UiWindow* picture = dlg_->render_child();
  // The press at (10, 10) is the anchor. Moving to (60, 40) shifts the window by 50 and 30, and
  // the release at that same point must add nothing.
  picture->SimulateMouse(bd_ui::msg::kLButtonDown, 10, 10);
  Run();
  picture->SimulateMouse(bd_ui::msg::kMouseMove, 60, 40);
  Run();
  picture->SimulateMouse(bd_ui::msg::kLButtonUp, 60, 40);
  Run();
  EXPECT_EQ(w->WindowRect().x, before.x + 50);
  EXPECT_EQ(w->WindowRect().y, before.y + 30);
  EXPECT_EQ(w->WindowRect().width, before.width);
  // Released: a later move drags nothing.
  picture->SimulateMouse(bd_ui::msg::kMouseMove, 90, 90);
  Run();
  EXPECT_EQ(w->WindowRect().x, before.x + 50);
}

TEST_F(MainDlgTest, ClientSizeRequestsDoubleClicksAndTheRoom) {
  Make();
  bd_ui::UiWindow* w = dlg_->window();
  const Rect before = w->WindowRect();
  // A double click on an idle picture changes nothing.
  dlg_->render_child()->SimulateMouse(bd_ui::msg::kLButtonDblClk, 10, 10);
  Run();
  EXPECT_EQ(w->WindowRect().width, before.width);
  EXPECT_EQ(w->WindowRect().x, before.x);
  // A request wider than the work area's right part ends inside the work area.
  w->Move(Rect{1500, 100, 300, 200});
  // Left at x 1500, a width of 1280 would reach 2780, so the window has to move left to 640 or
  // less to end within 1920.
  bd_ui::PostMessage(w->handle(), CMainDlg::k_msg_client_size, 0, bd_ui::MakeLParam(1280, 720));
  Run();
  Rect r = w->WindowRect();
  EXPECT_EQ(r.width, 1280);
  EXPECT_LE(r.x + r.width, 1920);
  EXPECT_GE(r.y, 40);
  // The room theme covers the whole monitor whatever is asked.
  dlg_->set_window_option(CMainDlg::k_option_theme, bd_app::k_theme_room);
  dlg_->load_theme();
  Run();
  EXPECT_TRUE(dlg_->room());
  EXPECT_TRUE(dlg_->passcode_window().exists());
  bd_ui::PostMessage(w->handle(), CMainDlg::k_msg_client_size, 0, bd_ui::MakeLParam(640, 480));
  Run();
  r = w->WindowRect();
  EXPECT_EQ(r.width, 1920);
  EXPECT_EQ(r.height, 1080);
  // A sender's challenge while the main window is hidden shows the passcode.
  const bd_rect screen{0, 0, 1920, 1080};
  dlg_->set_screen_rect(&screen);
  dlg_->set_passcode("4321", 4);
  EXPECT_TRUE(dlg_->show_passcode("4321", 4));
  Run();
  bd_ui::UiWindow* pw = dlg_->passcode_window().window();
  EXPECT_TRUE(pw->IsShown());
  EXPECT_EQ(pw->WindowRect().y, 100);
  dlg_->hide_passcode();
  Run();
  EXPECT_FALSE(pw->IsShown());
}

TEST_F(MainDlgTest, SongStripOpensOnATitleAndPaintsItsText) {
  Make();
  song_info none;
  dlg_->set_song_info(&none);
  // A null record and one without a title must both leave the strip closed.
  dlg_->set_song_info(nullptr);
  Run();
  EXPECT_EQ(dlg_->strip_height(), 0);
  song_info only_title;
  only_title.title = "Blue in Green";
  dlg_->set_song_info(&only_title);
  Run();
  EXPECT_EQ(dlg_->strip_height(), CMainDlg::k_strip_height);
  bd_ui::UiWindow* w = dlg_->window();
  const Rect r = w->WindowRect();
  const Rect child = dlg_->render_child()->WindowRect();
  EXPECT_EQ(child.height + CMainDlg::k_strip_height, r.height);
  bd_ui::Image shot;
  ASSERT_TRUE(w->ReadBack(&shot));
  EXPECT_EQ(shot.pixel(5, r.height - 5), 0xFF000000u);  // black strip
  bool text = false;
  // The scan covers 40 rows starting 20 below the picture and stops at the first exact match. One
  // pixel in the full text colour is enough, so the check does not depend on the font's shapes or
  // blended edges.
  for (int y = child.height + 20; y < child.height + 60 && !text; ++y)
    for (int x = 100; x < r.width && !text; ++x) text = shot.pixel(x, y) == 0xFFE9E9E9u;
  EXPECT_TRUE(text);
}

TEST_F(MainDlgTest, StandaloneCloseEndsTheLoop) {
  std::vector<std::string> calls;
  Make(/*hosted=*/false, recording_maker(&calls));
  bd_ui::PostMessage(dlg_->window()->handle(), bd_ui::msg::kClose, 0, 0);
  // Here run_loop itself takes the posted close from the queue, instead of Run() handling it
  // beforehand, so it must both process the close and return.
  EXPECT_EQ(dlg_->run_loop(), 0);
  EXPECT_FALSE(dlg_->is_window());
}

}  // namespace
