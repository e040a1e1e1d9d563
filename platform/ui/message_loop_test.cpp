/*
 * Exercises the loop, its timers and the handles registered with it, on headless loops so that no
 * X server is needed. The tests that need a window give it a small recording or replying target,
 * send to its handle from the test's thread or a helper thread, and let the loop turn until the
 * expected effect shows. Waiting on a condition with a generous limit keeps slow machines from
 * failing the tests.
 */
#include "platform/ui/message_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/ui/ui_window.h"

namespace bd_ui {
namespace {

// Keeps ids and lparams in step, one entry in each per recorded message. The answer is twice the
// id, so a sender can tell a delivered message from the 0 that a dead handle gives.
struct Log : MessageTarget {
  std::vector<uint32_t> ids;
  std::vector<intptr_t> lparams;
  std::thread::id last_thread;
  intptr_t Deliver(uint32_t id, uintptr_t, intptr_t lparam, bool* handled) override {
    last_thread = std::this_thread::get_id();
    // Window messages such as kCreate stay out of the record, so the tests can count just what
    // they sent; kTimer is below kUser but wanted.
    if (id < msg::kUser && id != msg::kTimer) {
      *handled = false;
      return 0;
    }
    ids.push_back(id);
    lparams.push_back(lparam);
    return intptr_t(id) * 2;
  }
};

std::unique_ptr<UiWindow> MakeWindow(MessageLoop* loop, MessageTarget* t) {
  WindowSpec s;
  s.rect = Rect{0, 0, 100, 50};
  std::unique_ptr<UiWindow> w;
  UiWindow::Create(loop, s, t, &w);
  return w;
}

TEST(MessageLoopTest, PostedMessagesArriveInOrderOnTheOwnerThread) {
  MessageLoop loop(LoopOptions{true, ""});
  Log log;
  auto w = MakeWindow(&loop, &log);
  ASSERT_TRUE(w);
  const Handle h = w->handle();
  std::thread t([h] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(PostMessage(h, msg::kUser + 1, 0, i));
  });
  // All 100 messages are queued before the loop turns, so the check is about order and not about
  // timing.
  t.join();
  ASSERT_TRUE(loop.RunUntil([&] { return log.ids.size() == 100; }, 5000));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(log.lparams[i], i);
  EXPECT_EQ(log.last_thread, std::this_thread::get_id());
}

TEST(MessageLoopTest, SendWaitsForTheAnswerAndRunsDirectlyOnTheOwner) {
  MessageLoop loop(LoopOptions{true, ""});
  Log log;
  auto w = MakeWindow(&loop, &log);
  const Handle h = w->handle();
  // On the owner thread: no loop turn needed.
  EXPECT_EQ(SendMessage(h, msg::kUser + 2, 0, 0), intptr_t(msg::kUser + 2) * 2);
  // -1 stands for no answer yet; the real one is 1027 * 2 = 2054.
  std::atomic<intptr_t> answer{-1};
  std::thread t([&] { answer = SendMessage(h, msg::kUser + 3, 0, 0); });
  ASSERT_TRUE(loop.RunUntil([&] { return answer.load() != -1; }, 5000));
  t.join();
  EXPECT_EQ(answer.load(), intptr_t(msg::kUser + 3) * 2);
  // A notify from another thread does not wait.
  std::thread n([h] { EXPECT_TRUE(SendNotifyMessage(h, msg::kUser + 4, 0, 0)); });
  n.join();
  ASSERT_TRUE(loop.RunUntil([&] { return log.ids.back() == msg::kUser + 4; }, 5000));
}

// b answers a's sent message only after sending one back to a: a must answer while it waits.
struct Echo : MessageTarget {
  Handle peer = 0;
  intptr_t Deliver(uint32_t id, uintptr_t, intptr_t, bool* handled) override {
    if (id != msg::kUser + 5) {
      *handled = false;
      return 0;
    }
    return SendMessage(peer, msg::kUser + 7, 0, 0) + 1;
  }
};

TEST(MessageLoopTest, TwoLoopsSendingToEachOtherDoNotLockUp) {
  MessageLoop a(LoopOptions{true, ""});
  Log la;
  auto wa = MakeWindow(&a, &la);
  const Handle ha = wa->handle();
  std::atomic<Handle> hb{0};
  std::atomic<bool> stop{false};
  std::thread tb([&] {
    MessageLoop b(LoopOptions{true, ""});
    Echo echo;
    echo.peer = ha;
    auto wb = MakeWindow(&b, &echo);
    hb = wb->handle();
    // Loop b turns until the main thread has its answer, and its window is then destroyed on the
    // thread that made it.
    b.RunUntil([&] { return stop.load(); }, 10000);
  });
  while (!hb.load()) std::this_thread::yield();
  // The reply from a is 1031 * 2 = 2062 and Echo adds 1, so 2063 proves that both sends were
  // answered.
  EXPECT_EQ(SendMessage(hb.load(), msg::kUser + 5, 0, 0), intptr_t(msg::kUser + 7) * 2 + 1);
  stop = true;
  tb.join();
}

TEST(MessageLoopTest, GoneWindowsTakeNoMessagesAndTimersStop) {
  MessageLoop loop(LoopOptions{true, ""});
  Log log;
  auto w = MakeWindow(&loop, &log);
  const Handle h = w->handle();
  ASSERT_TRUE(SetTimer(h, 7, 10));
  ASSERT_TRUE(loop.RunUntil([&] { return log.ids.size() >= 3; }, 5000));
  EXPECT_EQ(log.ids[0], msg::kTimer);
  EXPECT_TRUE(KillTimer(h, 7));
  EXPECT_FALSE(KillTimer(h, 7));
  const size_t seen = log.ids.size();
  // 60 ms spans six intervals of the killed timer, so one still running would add entries.
  loop.RunUntil(nullptr, 60);
  EXPECT_EQ(log.ids.size(), seen);
  ASSERT_TRUE(SetTimer(h, 8, 1000));
  w->Destroy();
  EXPECT_FALSE(IsWindowHandle(h));
  EXPECT_FALSE(PostMessage(h, msg::kUser, 0, 0));
  EXPECT_EQ(SendMessage(h, msg::kUser, 0, 0), 0);
  EXPECT_FALSE(SetTimer(h, 9, 10));
}

TEST(MessageLoopTest, ThreadMessagesTasksAndQuit) {
  MessageLoop loop(LoopOptions{true, ""});
  EXPECT_EQ(MessageLoop::Current(), &loop);
  EXPECT_TRUE(loop.IsHeadless());
  std::vector<uint32_t> got;
  loop.SetThreadMessageHandler([&](uint32_t id, uintptr_t w, intptr_t) {
    got.push_back(id);
    if (id == 1072) loop.Quit(int(w));
  });
  std::thread t([&] {
    loop.PostThreadMessage(1073, 0, 0);
    loop.PostTask([&] { got.push_back(1); });
    loop.PostThreadMessage(1072, 42, 0);
  });
  // Everything is queued before Run starts, which makes the order in got predictable.
  t.join();
  EXPECT_EQ(loop.Run(), 42);
  EXPECT_EQ(got, (std::vector<uint32_t>{1073, 1, 1072}));
}

TEST(MessageLoopTest, LParamHalves) {
  // -5 is stored as 0xFFFB, and only the signed reader turns that back into -5.
  const intptr_t l = MakeLParam(-5, 1080);
  EXPECT_EQ(LoSigned(l), -5);
  EXPECT_EQ(HiSigned(l), 1080);
  // 40000 is above 32767, so it survives only through the unsigned reader; the signed one would
  // give -25536.
  const intptr_t s = MakeLParam(40000, 2000);
  EXPECT_EQ(LoUnsigned(s), 40000);
  EXPECT_EQ(HiUnsigned(s), 2000);
}

}  // namespace
}  // namespace bd_ui
