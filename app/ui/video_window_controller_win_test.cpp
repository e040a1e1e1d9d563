// The controller on its own thread (a headless loop) with windows that only record.
#include "app/ui/video_render.h"
#include "app/ui/video_window_controller_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Shared between the test thread and the controller's thread: the counters are atomic so the test
// can poll them, while release and threads are touched under lock. The tests declare it before the
// controller, so it outlives the windows that hold a raw pointer to it.
struct shared_log {
  std::atomic<int> created{0};
  std::atomic<int> deleted{0};
  std::atomic<int> shown{0};
  std::atomic<bool> block_show{false};
  std::mutex lock;
  std::condition_variable cv;
  // Guarded by lock; show_video waits for it on cv while block_show is set.
  bool release = false;
  std::set<std::thread::id> threads;  // guarded by lock
};

// Stands in for a real window. It counts what is done to it and, through note(), on which thread;
// its sink is a plain member, so the pointer handed out lasts as long as the window.
class thread_window final : public if_video_window {
 public:
  explicit thread_window(shared_log* log) : log_(log) {}
  ~thread_window() override { log_->deleted++; }
  bool create_window(const bd_rect*, bool) override {
    note();
    log_->created++;
    return true;
  }
  video_render* create_render() override { return &sink_; }
  bool release_render() override { return true; }
  video_render* get_render() override { return &sink_; }
  bool attach_render(bool a) override {
    note();
    attached_ = a;
    return true;
  }
  bool is_attached() override { return attached_; }
  bool move_to(const bd_rect*) override { return true; }
  void set_topmost(bool) override {}
  bool show_video(bool) override {
    note();
    // The wait uses a predicate, so a release set before the thread gets here is not missed. shown
    // is counted after the wait, so a stuck call does not count as shown.
    if (log_->block_show) {
      std::unique_lock<std::mutex> hold(log_->lock);
      log_->cv.wait(hold, [&] { return log_->release; });
    }
    log_->shown++;
    return true;
  }
  bool destroy_window() override { return true; }

 private:
  void note() {
    std::lock_guard<std::mutex> hold(log_->lock);
    log_->threads.insert(std::this_thread::get_id());
  }
  shared_log* log_;
  bool attached_ = false;
  video_render sink_;
};

// Polls for roughly five seconds (1000 tries, 5 ms apart), because the controller's calls return
// once posted, before their effect can be seen.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 1000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::unique_ptr<bd_video_window_controller_win> start(shared_log* log) {
  bd_ui::LoopOptions o;
  o.headless = true;
  return bd_video_window_controller_win::start(
      o, [log] { return std::make_unique<thread_window>(log); });
}

TEST(ControllerThread, QuickAddsFromManyThreadsGetTheIdsTheyWereGiven) {
  shared_log log;
  auto c = start(&log);
  ASSERT_TRUE(c);
  // Sized up front and written without a lock: thread t fills t, t + 4, t + 8 and so on, 50 slots
  // each, so no two threads share an element.
  std::vector<int> ids(200);
  std::atomic<int> sinks_missing{0};
  std::vector<std::thread> threads;
  const bd_rect r{0, 0, 320, 180};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = t; i < 200; i += 4) {
        const int id = c->add_window_auto(&r);
        ids[size_t(i)] = id;
        // The frame sink is there at once, before the controller thread made the window.
        if (!c->get_window_render(id)) sinks_missing++;
        c->attach_window(id, true);
      }
    });
  for (auto& t : threads) t.join();
  const std::set<int> distinct(ids.begin(), ids.end());
  EXPECT_EQ(distinct.size(), 200u);
  // 0 is what a failed add returns, so it must not be among the identifiers.
  EXPECT_EQ(distinct.count(0), 0u);
  EXPECT_EQ(sinks_missing.load(), 0);
  EXPECT_TRUE(eventually([&] { return log.created == 200; }));
  EXPECT_EQ(c->size(), 200u);
  // Identifier 0 addresses every window, hence 200 shows from one request.
  EXPECT_TRUE(c->show_window(0, true));
  EXPECT_TRUE(eventually([&] { return log.shown == 200; }));
  {
    // Every window was made and touched on one thread, not the callers'.
    std::lock_guard<std::mutex> hold(log.lock);
    EXPECT_EQ(log.threads.size(), 1u);
    EXPECT_EQ(log.threads.count(std::this_thread::get_id()), 0u);
  }
  // True only says that the removal was posted; the size is polled for its effect.
  EXPECT_TRUE(c->remove_window(ids[0]));
  EXPECT_TRUE(eventually([&] { return c->size() == 199; }));
  EXPECT_FALSE(c->contains(ids[0]));
  bd_video_window_controller_win::shutdown(std::move(c));
  EXPECT_EQ(log.deleted.load(), 200);  // the rest went with the thread
}

TEST(ControllerThread, AStuckThreadIsLeftRunningAfterTheBoundNotKilled) {
  shared_log log;
  auto c = start(&log);
  ASSERT_TRUE(c);
  const bd_rect r{0, 0, 320, 180};
  const int id = c->add_window_auto(&r);
  // Set before the show is posted, so the thread is sure to block in it.
  log.block_show = true;
  c->show_window(id, true);
  // The 100 ms run out while the thread waits in show_video. The controller must stay alive, as
  // its thread still uses it.
  EXPECT_FALSE(c->stop(100));
  EXPECT_EQ(log.deleted.load(), 0);  // the thread is still inside show_video
  {
    // Changed under the lock, so the waiting thread cannot check the old value and then sleep
    // through the notification.
    std::lock_guard<std::mutex> hold(log.lock);
    log.release = true;
  }
  log.cv.notify_all();
  // Once it is free the thread takes the stop message, removes its window and ends.
  EXPECT_TRUE(c->stop(10000));
  // stop has joined the thread, so the counters are final and need no polling.
  EXPECT_EQ(log.deleted.load(), 1);
  EXPECT_EQ(log.shown.load(), 1);
}

TEST(ControllerThread, RealWindowsOnAHeadlessLoopFromSeveralThreads) {
  bd_ui::LoopOptions o;
  o.headless = true;
  // No factory is passed, so the controller makes real video windows.
  auto c = bd_video_window_controller_win::start(o);
  ASSERT_TRUE(c);
  std::vector<std::thread> threads;
  std::atomic<int> added{0};
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const bd_rect r{10 * i, 10 * t, 160, 90};
        const int id = c->add_window_auto(&r);
        if (id) added++;
        c->attach_window(id, true);  // no player here: refused, nothing attached
        const bd_rect moved{20 * i, 20 * t, 200, 100};
        c->move_window(id, &moved);
        c->set_topmost(i % 2 == 0);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(added.load(), 20);
  c->show_window(0, true);
  c->show_window(0, false);
  // The adding threads are joined, so their requests were posted before this wait and are handled
  // when it returns.
  ASSERT_TRUE(c->wait_idle(5000));
  EXPECT_EQ(c->size(), 20u);
  // 0 again means every window: the size drops from 20 to 0.
  EXPECT_TRUE(c->remove_window(0));
  ASSERT_TRUE(c->wait_idle(5000));
  EXPECT_EQ(c->size(), 0u);
  bd_video_window_controller_win::shutdown(std::move(c));
}

}  // namespace
