// Idle loops block until their next timer or message; the wheel moved in bulk fires each timer
// on the tick it would have fired on when stepped. Run under TSan as well.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/platform/util/init.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "common/platform/util/timer.h"

namespace {

using namespace std::chrono;

// ---- the wheel, driven by hand ----

// A wrapper whose wheel is never behind the clock, so positions depend on the test alone.
class hand_wheel_t : public wdn::thread_wrapper_t {
 public:
  hand_wheel_t()
      : thread_wrapper_t(nullptr, wdn::thread_kind_user, wdn::thread_flag_adopt, true, "hand") {
    start_timers();
  }
  uint32_t wheel_lag_ms() override { return 0; }
};

struct tick_recorder_t : wdn::timer_sink_it {
  const uint32_t* now = nullptr;
  std::vector<uint32_t> at;
  void on_timer(wdn::timer_it*) override { at.push_back(*now); }
};

// Files one timer after moving the empty wheel by `start` ticks and returns the ticks (counted
// from the filing) at which it fired, moving the wheel either one tick at a time or in the
// largest jumps the queue allows.
std::vector<uint32_t> fire_ticks(uint32_t start, uint32_t ms, uint32_t repeat, bool precise,
                                 bool bulk) {
  wdn::ref_ptr_t<hand_wheel_t> w(new hand_wheel_t);
  wdn::timer_queue_t* q = w->timer_queue();
  // A parked far timer puts the wheel in its fine step; the start moves it off zero.
  tick_recorder_t park_rec, rec;
  uint32_t now = 0;
  park_rec.now = rec.now = &now;
  wdn::timer_elem_t park(1, w.get());
  EXPECT_EQ(park.schedule(&park_rec, wdn::timer_max_ms, 1, true), wdn::r_ok);
  for (uint32_t i = 0; i < start; ++i) q->advance(1);
  wdn::timer_elem_t t(2, w.get());
  EXPECT_EQ(t.schedule(&rec, ms, repeat, precise), wdn::r_ok);
  const uint32_t limit = (ms / 10 + 200) * repeat;
  while (now < limit && rec.at.size() < repeat) {
    uint32_t n = 1;
    if (bulk) {
      n = q->ticks_to_next();
      EXPECT_NE(n, wdn::timer_queue_t::no_timer);
      n = std::max(n, 1u);
    }
    now += n;
    q->advance(n);
  }
  EXPECT_TRUE(park_rec.at.empty());
  return rec.at;
}

TEST(LoopWait, BulkWheelMovesFireOnTheSteppedTicks) {
  struct case_t {
    uint32_t start, ms, repeat;
    bool precise;
  } cases[] = {
      {0, 10, 1, true},         {5, 30, 3, true},       {63, 630, 1, true},
      {1, 640, 2, true},        {60, 650, 1, true},     {100, 1000, 2, true},
      {4000, 40950, 1, true},   {4095, 40960, 1, true}, {777, 123450, 1, true},
      {262100, 50000, 1, true}, {0, 1000, 2, false},    {37, 7000, 1, false},
      {4093, 64000, 1, false},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE("start " + std::to_string(c.start) + ", ms " + std::to_string(c.ms));
    std::vector<uint32_t> stepped = fire_ticks(c.start, c.ms, c.repeat, c.precise, false);
    std::vector<uint32_t> bulk = fire_ticks(c.start, c.ms, c.repeat, c.precise, true);
    ASSERT_EQ(stepped.size(), c.repeat);
    EXPECT_EQ(bulk, stepped);
    if (c.precise) {
      for (uint32_t k = 0; k < c.repeat; ++k)
        EXPECT_EQ(stepped[k], (k + 1) * (c.ms / 10)) << "firing " << k;
    }
  }
}

TEST(LoopWait, NextSlotOfAnEmptyAndAFilledWheel) {
  wdn::ref_ptr_t<hand_wheel_t> w(new hand_wheel_t);
  wdn::timer_queue_t* q = w->timer_queue();
  EXPECT_EQ(q->ticks_to_next(), wdn::timer_queue_t::no_timer);
  EXPECT_EQ(w->next_wait_ms(), wdn::wait_forever);
  tick_recorder_t rec;
  uint32_t now = 0;
  rec.now = &now;
  wdn::timer_elem_t t(1, w.get());
  ASSERT_EQ(t.schedule(&rec, 250, 1, true), wdn::r_ok);
  EXPECT_EQ(q->ticks_to_next(), 25u);
  EXPECT_LE(w->next_wait_ms(), 250u);
  t.cancel();
  // A cancelled entry still holds its slot until the wheel passes it: an early wake, not a miss.
  EXPECT_EQ(q->ticks_to_next(), 25u);
}

// ---- real loops ----

struct wait_fn_msg_t : wdn::msg_it {
  explicit wait_fn_msg_t(std::function<void()> f) : f(std::move(f)) {}
  void run() override { f(); }
  std::function<void()> f;
};

wdn::result_t wait_run_on(wdn::thread_wrapper_t* t, std::function<void()> f) {
  auto* m = new wait_fn_msg_t(std::move(f));
  wdn::result_t r = t->send(m);
  if (r != wdn::r_ok && r != wdn::r_timeout) m->release();
  return r;
}

struct wait_lib_t {
  wait_lib_t() { wdn::init(); }
  ~wait_lib_t() { wdn::uninit(); }
};

wdn::thread_wrapper_t* wait_worker(const char* name, uint32_t flags) {
  return wdn::thread_mgr_t::instance()->create_thread(wdn::thread_kind_user, flags, 8192, true,
                                                      name, wdn::all_channels);
}

// Times the thread went to sleep and was woken: a blocked thread does not add to it.
long wakes_of(uint32_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  return -1;
}

size_t catch_up_warnings() {
  std::string log;
  wdn::mem_log_file::instance()->visit(&log, [](void* c, const char* b, uint32_t n) {
    static_cast<std::string*>(c)->assign(b, n);
    return 0;
  });
  size_t n = 0;
  for (size_t at = log.find("should wake up from sleep"); at != std::string::npos;
       at = log.find("should wake up from sleep", at + 1))
    ++n;
  return n;
}

TEST(LoopWait, IdleLoopsBlock) {
  wait_lib_t lib;
  wdn::thread_mgr_t* m = wdn::thread_mgr_t::instance();
  wdn::ref_ptr_t<wdn::thread_wrapper_t> ev(
      wait_worker("idle.event", wdn::thread_flag_notify_when_empty | wdn::thread_flag_event));
  wdn::ref_ptr_t<wdn::thread_wrapper_t> io(wait_worker("idle.io", wdn::thread_flag_io));
  wdn::thread_wrapper_t* timer = m->find_by_kind(wdn::thread_kind_timer);
  ASSERT_NE(timer, nullptr);
  std::vector<wdn::thread_wrapper_t*> loops = {ev.get(), io.get(), timer};
  // Let start-up settle, then watch the loops over a window in which a polling loop would wake
  // dozens of times.
  for (auto* t : loops) ASSERT_EQ(wait_run_on(t, [] {}), wdn::r_ok);
  usleep(50000);
  std::vector<long> before;
  for (auto* t : loops) before.push_back(wakes_of(t->thread_id()));
  usleep(400000);
  for (size_t i = 0; i < loops.size(); ++i) {
    ASSERT_GE(before[i], 0);
    EXPECT_LE(wakes_of(loops[i]->thread_id()) - before[i], 2) << loops[i]->name();
  }
}

TEST(LoopWait, PostedMessageWakesABlockedLoop) {
  wait_lib_t lib;
  const uint32_t kinds[] = {wdn::thread_flag_notify_when_empty | wdn::thread_flag_event,
                            wdn::thread_flag_io};
  for (uint32_t flags : kinds) {
    wdn::ref_ptr_t<wdn::thread_wrapper_t> w(wait_worker("wake", flags));
    ASSERT_EQ(wait_run_on(w.get(), [] {}), wdn::r_ok);
    // No timer is filed, so the loop blocks without limit: only the post's wake-up runs this.
    for (int round = 0; round < 20; ++round) {
      usleep(round % 4 == 0 ? 20000 : 0);
      std::atomic<bool> ran{false};
      ASSERT_EQ(w->post_to_queue(new wait_fn_msg_t([&] { ran = true; })), wdn::r_ok);
      for (int i = 0; i < 10000 && !ran.load(); ++i) usleep(1000);
      ASSERT_TRUE(ran.load()) << "round " << round;
    }
  }
}

// A new thread opens a channel to a sleeping loop; the next two posts share one wake-up. The
// loop must not go back to sleep after the first because its channel list changed.
TEST(LoopWait, MessagesBehindAChannelChangeAreNotStranded) {
  wait_lib_t lib;
  const uint32_t flags = wdn::thread_flag_notify_when_empty | wdn::thread_flag_event;
  wdn::ref_ptr_t<wdn::thread_wrapper_t> sleeper(wait_worker("sleeper", flags));
  wdn::ref_ptr_t<wdn::thread_wrapper_t> poster(wait_worker("poster", flags));
  std::vector<wdn::ref_ptr_t<wdn::thread_wrapper_t>> newcomers;
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(wait_run_on(sleeper.get(), [] {}), wdn::r_ok);
    usleep(20000);
    std::atomic<int> ran{0};
    ASSERT_EQ(wait_run_on(poster.get(),
                     [&] {
                       newcomers.emplace_back(wait_worker("newcomer", flags));
                       for (int i = 0; i < 2; ++i)
                         EXPECT_EQ(sleeper->post(new wait_fn_msg_t([&] { ran++; })), wdn::r_ok);
                     }),
              wdn::r_ok);
    for (int i = 0; i < 10000 && ran.load() < 2; ++i) usleep(1000);
    ASSERT_EQ(ran.load(), 2) << "round " << round;
  }
  for (auto& n : newcomers) n->stop();
}

TEST(LoopWait, TimerAfterALongIdleFiresOnTimeWithoutCatchingUp) {
  wait_lib_t lib;
  wdn::ref_ptr_t<wdn::thread_wrapper_t> w(
      wait_worker("long.idle", wdn::thread_flag_notify_when_empty | wdn::thread_flag_event));
  ASSERT_EQ(wait_run_on(w.get(), [] {}), wdn::r_ok);
  const size_t warnings = catch_up_warnings();
  usleep(1200000);  // idle for longer than a second
  struct hit_t : wdn::timer_sink_it {
    std::atomic<int> n{0};
    steady_clock::time_point at[2];
    void on_timer(wdn::timer_it*) override {
      int i = n.load();
      if (i < 2) at[i] = steady_clock::now();
      n = i + 1;
    }
  } near, far;
  std::unique_ptr<wdn::timer_elem_t> a, b;
  steady_clock::time_point filed;
  ASSERT_EQ(wait_run_on(w.get(),
                   [&] {
                     a = std::make_unique<wdn::timer_elem_t>(1);
                     b = std::make_unique<wdn::timer_elem_t>(2);
                     filed = steady_clock::now();
                     EXPECT_EQ(a->schedule(&near, 30, 1, true), wdn::r_ok);
                     EXPECT_EQ(b->schedule(&far, 1500, 2, true),
                               wdn::r_ok);  // spans the wheel's second level
                   }),
            wdn::r_ok);
  for (int i = 0; i < 10000 && far.n.load() < 2; ++i) usleep(1000);
  ASSERT_EQ(near.n.load(), 1);
  ASSERT_EQ(far.n.load(), 2);
  EXPECT_GE(near.at[0] - filed, milliseconds(30));
  EXPECT_GE(far.at[0] - filed, milliseconds(1500));
  EXPECT_GE(far.at[1] - filed, milliseconds(3000));
  // Late by scheduling noise only, never by lost wheel ticks (generous: sanitizer builds on a
  // loaded machine).
  EXPECT_LT(far.at[1] - filed, milliseconds(4500));
  EXPECT_EQ(catch_up_warnings(), warnings);
  ASSERT_EQ(wait_run_on(w.get(),
                   [&] {
                     a.reset();
                     b.reset();
                   }),
            wdn::r_ok);
}

}  // namespace
