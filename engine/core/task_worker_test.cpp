#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/engine_iids.h"
#include "engine/core/engine_test_support.h"
#include "engine/core/task_worker.h"

namespace Morvia {
namespace {

using namespace std::chrono_literals;

using test::WaitFor;

class CountingTask : public ITaskSink {
 public:
  void Run() override {
    ++runs;
    if (block) {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);
      finished = true;
    }
  }
  void Cancelled() override { ++cancels; }
  std::atomic<int> runs{0}, cancels{0};
  std::atomic<bool> block{false}, started{false}, release{false}, finished{false};
};

TEST(TaskWorkerTest, RunsInOrderAndCancelsEveryEntry) {
  ComPtr<ITaskWorker> w;
  ASSERT_EQ(CreateTaskWorker(w.Receive()), kOk);
  EXPECT_EQ(w->PostTask(nullptr), kErrInvalidArg);
  EXPECT_EQ(w->CancelTask(nullptr), kErrInvalidArg);

  CountingTask gate, twice, cancelled;
  gate.block = true;
  ASSERT_EQ(w->PostTask(&gate), kOk);
  ASSERT_TRUE(WaitFor([&] { return gate.started.load(); }));
  w->PostTask(&twice);
  w->PostTask(&twice);
  w->PostTask(&cancelled);
  w->PostTask(&cancelled);
  EXPECT_EQ(w->CancelTask(&cancelled), kOk);
  EXPECT_EQ(cancelled.cancels.load(), 2);
  gate.release = true;
  ASSERT_TRUE(WaitFor([&] { return twice.runs.load() == 2; }));
  EXPECT_EQ(cancelled.runs.load(), 0);
}

TEST(TaskWorkerTest, CancelWaitsForRunningTask) {
  ComPtr<ITaskWorker> w;
  ASSERT_EQ(CreateTaskWorker(w.Receive()), kOk);
  CountingTask t;
  t.block = true;
  w->PostTask(&t);
  ASSERT_TRUE(WaitFor([&] { return t.started.load(); }));
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    t.release = true;
  });
  w->CancelTask(&t);
  EXPECT_TRUE(t.finished.load());  // returned only after Run returned
  releaser.join();
}

TEST(TaskWorkerTest, DestroyCancelsQueuedTasks) {
  CountingTask gate, queued;
  gate.block = true;
  {
    ComPtr<ITaskWorker> w;
    ASSERT_EQ(CreateTaskWorker(w.Receive()), kOk);
    w->PostTask(&gate);
    ASSERT_TRUE(WaitFor([&] { return gate.started.load(); }));
    w->PostTask(&queued);
    w->PostTask(&queued);
    gate.release = true;  // the destructor joins after the running task
    // The worker may take one of the queued tasks before it sees stop; every entry ends one way.
  }
  EXPECT_EQ(queued.runs.load() + queued.cancels.load(), 2);
}

// A task that cancels itself on its own worker, and one that drops the worker's last reference.
class SelfCancellingTask : public ITaskSink {
 public:
  void Run() override {
    worker->CancelTask(this);  // must not wait for itself
    if (drop_worker) worker->Release();
    done = true;
  }
  void Cancelled() override {}
  ITaskWorker* worker = nullptr;
  bool drop_worker = false;
  std::atomic<bool> done{false};
};

TEST(TaskWorkerTest, TaskCancelsItselfAndMayEndItsWorker) {
  int base = GetWdNObjectCount();
  for (bool drop : {false, true}) {
    ITaskWorker* w = nullptr;
    ASSERT_EQ(CreateTaskWorker(&w), kOk);
    SelfCancellingTask t;
    t.worker = w;
    t.drop_worker = drop;
    w->PostTask(&t);
    ASSERT_TRUE(WaitFor([&] { return t.done.load(); }));
    if (!drop) w->Release();
    ASSERT_TRUE(WaitFor([&] { return GetWdNObjectCount() == base; }));
  }
}

// Cancelled runs outside the worker's lock, so it may post to the same worker.
class RepostingTask : public ITaskSink {
 public:
  void Run() override {}
  void Cancelled() override { worker->PostTask(next); }
  ITaskWorker* worker = nullptr;
  ITaskSink* next = nullptr;
};

TEST(TaskWorkerTest, CancelledMayPostAgain) {
  ComPtr<ITaskWorker> w;
  ASSERT_EQ(CreateTaskWorker(w.Receive()), kOk);
  CountingTask gate, follow;
  gate.block = true;
  RepostingTask t;
  t.worker = w.Get();
  t.next = &follow;
  w->PostTask(&gate);
  ASSERT_TRUE(WaitFor([&] { return gate.started.load(); }));
  w->PostTask(&t);
  EXPECT_EQ(w->CancelTask(&t), kOk);
  gate.release = true;
  EXPECT_TRUE(WaitFor([&] { return follow.runs.load() == 1; }));
}

// The holder may take the lock again; another thread gets it only after the last Unlock.
TEST(EngineLockTest, TheHolderTakesItAgainOthersWaitForTheLastUnlock) {
  CCritSec cs;
  std::atomic<bool> taken{false};
  cs.Lock();
  cs.Lock();
  EXPECT_TRUE(cs.HeldByCurrentThread());
  std::thread other([&] {
    CAutoLock lock(cs);
    taken = true;
  });
  cs.Unlock();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(taken.load());
  cs.Unlock();
  other.join();
  EXPECT_TRUE(taken.load());
  EXPECT_FALSE(cs.HeldByCurrentThread());
}

// A wait gives the lock up for the waiter's one hold; waiting under two holds would open an
// outer critical section, which checked builds refuse.
TEST(EngineLockTest, AConditionWaitsOnASingleHold) {
  CCritSec cs;
  CCondition c;
  {
    CAutoLock lock(cs);
    EXPECT_FALSE(c.TimedWait(cs, 1));
    EXPECT_TRUE(cs.HeldByCurrentThread());
  }
  EXPECT_FALSE(cs.HeldByCurrentThread());
#ifdef BD_THREAD_CHECKS
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        CAutoLock outer(cs);
        CAutoLock inner(cs);
        c.TimedWait(cs, 1);
      },
      "waited on while taken more than once");
#endif
}

class TimerSink : public ITimeScheduleSink {
 public:
  int32_t OnTimer() override {
    ++fired;
    if (kill_self) schedule->KillTimer(handle);  // from its own callback: no self-wait
    if (ITimeSchedule* last = give_back.exchange(nullptr)) last->Release();
    if (slow) std::this_thread::sleep_for(40ms);
    last_done = true;
    return 0;
  }
  std::atomic<int> fired{0};
  std::atomic<bool> last_done{false};
  bool kill_self = false;
  bool slow = false;
  std::atomic<ITimeSchedule*> give_back{nullptr};  // released from inside the callback
  ITimeSchedule* schedule = nullptr;
  TimerHandle handle = 0;
};

TEST(TimeScheduleTest, OneShotPeriodicAndKill) {
  ComPtr<ITimeSchedule> s;
  ASSERT_EQ(CreateTimeSchedule(s.Receive()), kOk);
  TimerHandle h = 0;
  EXPECT_EQ(s->SetTimer(10, false, nullptr, &h), kErrInvalidArg);

  TimerSink once, periodic, self_kill;
  TimerHandle h_once = 0, h_periodic = 0;
  ASSERT_EQ(s->SetTimer(5, false, &once, &h_once), kOk);
  ASSERT_EQ(s->SetTimer(5, true, &periodic, &h_periodic), kOk);
  self_kill.kill_self = true;
  self_kill.schedule = s.Get();
  ASSERT_EQ(s->SetTimer(5, true, &self_kill, &self_kill.handle), kOk);
  ASSERT_TRUE(WaitFor([&] { return periodic.fired.load() >= 4; }));
  EXPECT_EQ(s->KillTimer(h_periodic), kOk);
  int after_kill = periodic.fired.load();
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(periodic.fired.load(), after_kill);
  EXPECT_EQ(once.fired.load(), 1);
  EXPECT_EQ(self_kill.fired.load(), 1);
  EXPECT_EQ(s->KillTimer(h_once), kOk);  // already gone: harmless
}

TEST(TimeScheduleTest, KillWaitsForRunningCallback) {
  ComPtr<ITimeSchedule> s;
  ASSERT_EQ(CreateTimeSchedule(s.Receive()), kOk);
  TimerSink slow;
  slow.slow = true;
  TimerHandle h = 0;
  ASSERT_EQ(s->SetTimer(1, false, &slow, &h), kOk);
  ASSERT_TRUE(WaitFor([&] { return slow.fired.load() == 1; }));
  s->KillTimer(h);
  EXPECT_TRUE(slow.last_done.load());
}

// The last reference to a schedule may go inside one of its callbacks: the schedule ends on
// its timer thread once the callback has returned.
TEST(TimeScheduleTest, LastReleaseFromInsideACallback) {
  const int base = GetWdNObjectCount();
  ITimeSchedule* s = nullptr;
  ASSERT_EQ(CreateTimeSchedule(&s), kOk);
  TimerSink sink, other;
  TimerHandle h = 0;
  ASSERT_EQ(s->SetTimer(50, true, &other, &h), kOk);
  sink.give_back = s;
  ASSERT_EQ(s->SetTimer(1, false, &sink, &h), kOk);
  ASSERT_TRUE(WaitFor([&] { return sink.last_done.load(); }));
  EXPECT_EQ(test::SettledObjectCount(base), base);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(other.fired.load(), 0) << "no timer of a schedule that is gone";
}

}  // namespace
}  // namespace Morvia
