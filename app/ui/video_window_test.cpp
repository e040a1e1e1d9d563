// A video window and its render window on a headless loop: what reaches the player when it is
// attached, its window's name and place, and what the render window passes on.
#include "app/ui/testing/fake_renderer.h"
#include "app/ui/video_render_window.h"
#include "app/ui/video_window.h"

#include "airplay/server/server_protocol.h"
#include "player/h/liveplay.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A player that keeps the output lists it is given.
struct list_player final : ns_liveplay::liveplay_it {
  // The instance made last, so a test can reach the player that the protocol creates through the
  // factory; null again after destroy.
  static inline list_player* current = nullptr;
  struct change {
    int kind;
    uint32_t count;
    Morvia::IVideoInput* first;
  };
  std::vector<change> changes;
  // What set returns for a change of outputs; a test makes it negative to play a refusal.
  int answer = 0;
  int open(const ns_liveplay::open_config_t*) override { return 0; }
  int push(const ns_liveplay::packet_t*) override { return 0; }
  int control(int, void*) override { return 0; }
  int query(int, void*) override { return 0; }
  // Records a change before answering, so a refused one is listed too. It reads outputs[0] without
  // looking at count, so the list must hold at least one entry; the sink's pointer is kept for
  // comparison, not owned.
  int set(int kind, void* value) override {
    if (kind == ns_liveplay::k_set_add_outputs || kind == ns_liveplay::k_set_remove_outputs) {
      const auto* l = static_cast<const ns_liveplay::output_list_t*>(value);
      changes.push_back({kind, l->count, l->outputs[0]});
      return answer;
    }
    return 0;
  }
  int close() override { return 0; }
  static int create(ns_liveplay::liveplay_it** out) {
    *out = current = new list_player;
    return 0;
  }
  static void destroy(ns_liveplay::liveplay_it* p) {
    delete p;
    current = nullptr;
  }
};

// Installs the fake renderer factory before each test body, so sinks get a renderer without a
// display, and takes it out afterwards. The loop is a member, so it is built before SetUp and
// outlives windows local to a test.
class VideoWindow : public ::testing::Test {
 protected:
  void SetUp() override { Morvia::SetVideoRendererFactory(&bd_app::test::fake_renderer::make); }
  void TearDown() override { Morvia::SetVideoRendererFactory(nullptr); }
  bd_ui::MessageLoop loop_{[] {
    bd_ui::LoopOptions o;
    o.headless = true;
    return o;
  }()};
};

TEST_F(VideoWindow, AttachHandsTheSinkToThePlayersOutputs) {
  auto& protocol = bd_air::bd_server_protocol::instance();
  // Must come before init, which creates the player; the factory is put back only after the
  // protocol is destroyed, so the same pair makes and frees it.
  bd_air::bd_server_protocol::set_player_factory(&list_player::create, &list_player::destroy);
  ASSERT_TRUE(protocol.init(nullptr, u""));
  ASSERT_NE(list_player::current, nullptr);
  {
    // The inner scope ends the window before the protocol and its player are destroyed.
    bd_video_window w(&loop_);
    const bd_rect r{10, 20, 320, 180};
    w.create_window(&r, false);
    ASSERT_EQ(w.create_render(), w.get_render());
    EXPECT_TRUE(w.get_render()->has_renderer());
    EXPECT_TRUE(w.attach_render(true));
    EXPECT_TRUE(w.is_attached());
    // A refusal still records what was asked: the window counts as detached.
    list_player::current->answer = -1;
    EXPECT_FALSE(w.attach_render(false));
    EXPECT_FALSE(w.is_attached());
    const auto& c = list_player::current->changes;
    // One add and one remove: the refused removal did reach the player.
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].kind, ns_liveplay::k_set_add_outputs);
    EXPECT_EQ(c[1].kind, ns_liveplay::k_set_remove_outputs);
    for (const auto& one : c) {
      EXPECT_EQ(one.count, 1u);
      // The cast gives the address of the sink's IVideoInput base, the type the list holds; it may
      // differ from the address of the whole object.
      EXPECT_EQ(one.first, static_cast<Morvia::IVideoInput*>(w.get_render()));
    }
    w.release_render();
    w.destroy_window();
  }
  protocol.destroy(true);
  bd_air::bd_server_protocol::set_player_factory(nullptr, nullptr);
}

TEST_F(VideoWindow, IsAHiddenNamedPopUpThatShowsMovesAndGoes) {
  bd_video_window w(&loop_);
  EXPECT_FALSE(w.show_video(true));  // no window yet
  const bd_rect r{10, 20, 320, 180};
  w.create_window(&r, true);
  // Borrowed from the video window, so it must not be used after destroy_window below.
  bd_ui::UiWindow* ui = w.render_window();
  ASSERT_NE(ui, nullptr);
  EXPECT_EQ(ui->Title(), "aux air render");
  EXPECT_FALSE(ui->IsChild());
  EXPECT_TRUE(ui->IsTopmost());
  EXPECT_FALSE(ui->IsShown());
  const bd_ui::Rect at = ui->WindowRect();
  EXPECT_EQ(at.x, 10);
  EXPECT_EQ(at.y, 20);
  EXPECT_EQ(at.width, 320);
  EXPECT_EQ(at.height, 180);
  EXPECT_TRUE(w.show_video(true));
  EXPECT_TRUE(ui->IsShown());
  const bd_rect moved{50, 60, 400, 200};
  EXPECT_TRUE(w.move_to(&moved));
  EXPECT_EQ(ui->WindowRect().x, 50);
  EXPECT_EQ(ui->WindowRect().width, 400);
  w.set_topmost(false);  // posted to the window's thread
  // Nothing else runs this loop, so the posted change takes effect only here.
  loop_.RunPending();
  EXPECT_FALSE(ui->IsTopmost());
  EXPECT_TRUE(w.show_video(false));
  EXPECT_FALSE(ui->IsShown());
  EXPECT_NE(w.get_hwnd(), 0u);
  EXPECT_TRUE(w.destroy_window());
  // Once destroyed, the handle reads 0 and showing or moving fails, just as before creation.
  EXPECT_EQ(w.get_hwnd(), 0u);
  EXPECT_FALSE(w.show_video(true));
  EXPECT_FALSE(w.move_to(&moved));
}

struct notices : video_render_window_sink {
  int paints = 0, sizes = 0, displays = 0;
  int width = 0, height = 0;
  // Counts the paint and returns true, since the count is above 0 after the increment.
  bool on_paint() override { return ++paints > 0; }
  void on_size(int w, int h) override {
    ++sizes;
    width = w;
    height = h;
  }
  void on_display_change() override { ++displays; }
};

// Takes the parent's messages and keeps those in the range from kMouseMove to kLButtonDblClk, with
// the position packed in lparam. handled stays false, so recording does not claim the message.
struct recorder : bd_ui::MessageTarget {
  std::vector<std::pair<uint32_t, intptr_t>> got;
  intptr_t Deliver(uint32_t id, uintptr_t, intptr_t lparam, bool* handled) override {
    if (id >= bd_ui::msg::kMouseMove && id <= bd_ui::msg::kLButtonDblClk)
      got.emplace_back(id, lparam);
    *handled = false;
    return 0;
  }
};

TEST_F(VideoWindow, RenderWindowPassesNoticesOnAndAChildForwardsTheMouseToItsParent) {
  recorder parent_target;
  bd_ui::WindowSpec ps;
  ps.rect = {100, 100, 800, 600};
  std::unique_ptr<bd_ui::UiWindow> parent;
  ASSERT_TRUE(bd_ui::UiWindow::Create(&loop_, ps, &parent_target, &parent));

  notices n;
  video_render_window child(&n);
  bd_ui::WindowSpec cs;
  cs.name = "air render";
  cs.parent = parent->handle();
  cs.rect = {30, 40, 320, 180};
  cs.visible = true;
  ASSERT_TRUE(child.create(&loop_, cs));
  // The size differs from the 320 x 180 it was created with, so a size notice is due; Invalidate
  // asks for a paint. Both are checked after the loop has run, as lower bounds, since more than
  // one may come.
  child.window()->Resize(640, 360);
  child.window()->Invalidate();
  loop_.RunPending();
  EXPECT_GE(n.sizes, 1);
  EXPECT_EQ(n.width, 640);
  EXPECT_EQ(n.height, 360);
  EXPECT_GE(n.paints, 1);

  const uint32_t mouse[] = {bd_ui::msg::kLButtonDown, bd_ui::msg::kMouseMove,
                            bd_ui::msg::kLButtonUp, bd_ui::msg::kLButtonDblClk};
  // Client position (5, 6) in the child, which sits at (30, 40) in its parent: the parent should
  // see 5 + 30 = 35 and 6 + 40 = 46.
  for (uint32_t m : mouse) child.window()->SimulateMouse(m, 5, 6);
  loop_.RunPending();
  ASSERT_EQ(parent_target.got.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(parent_target.got[i].first, mouse[i]);
    EXPECT_EQ(bd_ui::LoSigned(parent_target.got[i].second), 35);  // in the parent's client area
    EXPECT_EQ(bd_ui::HiSigned(parent_target.got[i].second), 46);
  }

  // A pop-up has no parent of ours: nothing is forwarded. It gets the application's icon, which
  // a child does not.
  static std::vector<bd_ui::UiWindow*> iconed;
  // Static because the setter's lambda captures nothing; cleared so a repeated run in the same
  // process starts empty.
  iconed.clear();
  video_render_window::set_icon_setter([](bd_ui::UiWindow* w) { iconed.push_back(w); });
  // The first child was created before the setter was installed and proves nothing about icons, so
  // a second one is made under it.
  video_render_window child2(&n);
  ASSERT_TRUE(child2.create(&loop_, cs));
  notices pn;
  video_render_window popup(&pn);
  bd_ui::WindowSpec us;
  us.name = "aux air render";
  us.rect = {0, 0, 100, 100};
  ASSERT_TRUE(popup.create(&loop_, us));
  // Taken out before the checks, so windows made later do not add to the list.
  video_render_window::set_icon_setter(nullptr);
  EXPECT_EQ(iconed, std::vector<bd_ui::UiWindow*>{popup.window()});
  child2.destroy();
  // Drops the four messages forwarded earlier, so anything found below came from the pop-up.
  parent_target.got.clear();
  popup.window()->SimulateMouse(bd_ui::msg::kLButtonDown, 5, 6);
  loop_.RunPending();
  EXPECT_TRUE(parent_target.got.empty());
  // The windows go before their parent, and before the notices and recorder they report to, which
  // are locals declared ahead of them.
  popup.destroy();
  child.destroy();
  parent->Destroy();
}

}  // namespace
