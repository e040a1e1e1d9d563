// The controller's table with windows that only record what they are asked.
#include "app/ui/video_render.h"
#include "app/ui/video_window_controller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Collects one line per call, such as "2 shown", where the number tells which fake window was
// called. The lock is needed because the concurrent test creates windows on several threads.
struct journal {
  std::mutex lock;
  std::vector<std::string> lines;
  void add(int n, const std::string& what) {
    std::lock_guard<std::mutex> hold(lock);
    lines.push_back(std::to_string(n) + " " + what);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> hold(lock);
    // Moving the vector out leaves it empty, so each take() returns only what happened since the
    // last one. Tests also call it just to drop the lines of their setup.
    return std::move(lines);
  }
};

// Stands in for a real window and writes its calls to the journal. Its sink is a member, so
// create_render() never returns null and add_window() always succeeds with it.
class fake_window final : public if_video_window {
 public:
  fake_window(journal* j, int n) : j_(j), n_(n) {}
  ~fake_window() override { j_->add(n_, "deleted"); }
  bool create_window(const bd_rect*, bool topmost) override {
    created_ = true;
    j_->add(n_, topmost ? "created topmost" : "created");
    return true;
  }
  video_render* create_render() override { return &sink_; }
  bool release_render() override {
    j_->add(n_, "released");
    return true;
  }
  video_render* get_render() override { return &sink_; }
  bool attach_render(bool attach) override {
    attached_ = attach;
    j_->add(n_, attach ? "attached" : "detached");
    return true;
  }
  bool is_attached() override { return attached_; }
  bool move_to(const bd_rect* r) override {
    j_->add(n_, "moved " + std::to_string(r->left));
    return true;
  }
  void set_topmost(bool t) override { j_->add(n_, t ? "topmost" : "normal"); }
  bool show_video(bool show) override {
    j_->add(n_, show ? "shown" : "hidden");
    return created_;
  }
  bool destroy_window() override {
    j_->add(n_, "destroyed");
    return true;
  }

 private:
  journal* j_;
  int n_;
  bool created_ = false;
  bool attached_ = false;
  video_render sink_;
};

// Windows are numbered 1, 2 and so on in the order the factory makes them. The journal is declared
// before the controller so that it outlives it: the fakes still write "deleted" while the
// controller is destroyed.
struct Controller : ::testing::Test {
  journal j;
  // Atomic because reserve() calls the factory outside the table's lock.
  std::atomic<int> made{0};
  bd_video_window_controller c{[this] { return std::make_unique<fake_window>(&j, ++made); }};
  const bd_rect r{10, 20, 640, 360};
};

TEST_F(Controller, ShowAllReachesOnlyAttachedWindowsAndHideAllReachesEvery) {
  const int a = c.add_window_auto(&r);
  const int b = c.add_window_auto(&r);
  ASSERT_NE(a, 0);
  ASSERT_NE(b, 0);
  ASSERT_NE(a, b);
  EXPECT_TRUE(c.attach_window(b, true));
  j.take();
  EXPECT_TRUE(c.show_window(0, true));
  EXPECT_EQ(j.take(), (std::vector<std::string>{"2 shown"}));
  EXPECT_TRUE(c.show_window(0, false));
  auto hidden = j.take();
  // Compared as sets because the table is sorted by random identifiers, so either window may be
  // hidden first.
  EXPECT_EQ(std::set<std::string>(hidden.begin(), hidden.end()),
            (std::set<std::string>{"1 hidden", "2 hidden"}));
  EXPECT_TRUE(c.show_window(a, true));  // one window by its id: shown attached or not
  EXPECT_EQ(j.take(), (std::vector<std::string>{"1 shown"}));
}

TEST_F(Controller, RemovalDetachesBeforeTheWindowGoes) {
  const int a = c.add_window_auto(&r);
  c.attach_window(a, true);
  j.take();
  EXPECT_TRUE(c.remove_window(a));
  // The order matters as much as the calls: off the player, renderer released, window destroyed,
  // object deleted.
  EXPECT_EQ(j.take(),
            (std::vector<std::string>{"1 detached", "1 released", "1 destroyed", "1 deleted"}));
  EXPECT_EQ(c.size(), 0u);
  c.add_window_auto(&r);
  c.add_window_auto(&r);
  EXPECT_TRUE(c.remove_window(0));  // 0: every window
  EXPECT_EQ(c.size(), 0u);
}

TEST_F(Controller, UnknownIdentifiers) {
  const int a = c.add_window_auto(&r);
  // Picks a positive identifier that differs from a, whatever the random value was. It must not be
  // 0, which would mean every window.
  const int missing = a == 1 ? 2 : 1;
  j.take();
  EXPECT_FALSE(c.remove_window(missing));
  EXPECT_FALSE(c.show_window(missing, true));
  EXPECT_FALSE(c.attach_window(missing, true));
  EXPECT_EQ(c.get_window_render(missing), nullptr);
  const bd_rect moved{99, 99, 1, 1};
  EXPECT_TRUE(c.move_window(missing, &moved));  // success, nothing changes
  EXPECT_TRUE(j.take().empty());
  bd_rect got;
  ASSERT_TRUE(c.rect_of(a, &got));
  EXPECT_EQ(got.left, 10);
  EXPECT_TRUE(c.move_window(a, &moved));
  ASSERT_TRUE(c.rect_of(a, &got));
  EXPECT_EQ(got.left, 99);
  EXPECT_EQ(j.take(), (std::vector<std::string>{"1 moved 99"}));
}

// Nothing is reserved here, so the first add takes 5 as asked. The second finds 5 taken and steps
// to 6.
TEST_F(Controller, ClashingIdentifierMovesToTheNextFreeOne) {
  int id = 5;
  ASSERT_TRUE(c.add_window(&id, &r));
  int again = 5;
  ASSERT_TRUE(c.add_window(&again, &r));
  EXPECT_EQ(again, 6);
  EXPECT_NE(c.get_window_render(5), c.get_window_render(6));
}

TEST_F(Controller, TopmostReachesEveryWindowAndEveryLaterOne) {
  c.add_window_auto(&r);
  j.take();
  c.set_topmost(true);
  EXPECT_EQ(j.take(), (std::vector<std::string>{"1 topmost"}));
  c.add_window_auto(&r);
  // The new window gets the flag when it is created, so no separate "topmost" line is needed.
  EXPECT_EQ(j.take().front(), "2 created topmost");
}

// Four threads add 50 windows each, and none is removed meanwhile.
TEST_F(Controller, ConcurrentAddsGetDistinctStoredIdentifiers) {
  std::vector<int> ids(200);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread t fills slots t, t + 4, t + 8 and so on, so no two threads write the same element
      // and the vector needs no lock.
      for (int i = t; i < 200; i += 4) ids[size_t(i)] = c.add_window_auto(&r);
    });
  for (auto& t : threads) t.join();
  std::set<int> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 200u);
  // 0 is what a failed add returns.
  EXPECT_EQ(distinct.count(0), 0u);
  EXPECT_EQ(c.size(), 200u);
  for (int id : ids) EXPECT_NE(c.get_window_render(id), nullptr);
}

}  // namespace
