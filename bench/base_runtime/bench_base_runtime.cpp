// Base runtime against two peers in one run:
//  - post+dispatch throughput: one producer thread posts N small jobs to one consumer thread;
//  - cross-thread send latency: a thread hands a job to another and waits until it ran;
//  - timers: cost per timer to schedule and to fire.
// Peers: a plain mutex + condition-variable job queue, and Asio's io_context::post / steady_timer.
// Ratios > 1 mean the base runtime is faster.
#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/init.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "common/platform/util/timer.h"

namespace {

using clk = std::chrono::steady_clock;

double seconds_since(clk::time_point t) {
  return std::chrono::duration<double>(clk::now() - t).count();
}

// ---- the plain peer ----
class cv_queue_t {
 public:
  // The lock covers only the push. Notifying after it is released lets the woken consumer take the
  // mutex at once instead of blocking on the poster.
  void post(std::function<void()> f) {
    {
      std::lock_guard<std::mutex> g(m_);
      q_.push_back(std::move(f));
    }
    cv_.notify_one();
  }
  // Runs on the consumer thread until stop() has been called and the queue is empty. Both
  // conditions are needed, so jobs queued before the stop still run.
  void run() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      // The predicate is tested before sleeping, so a job posted before the consumer got here is
      // found without a notification, and a spurious wakeup goes back to sleep.
      cv_.wait(g, [this] { return !q_.empty() || stop_; });
      if (q_.empty() && stop_) return;
      // The job is moved out and popped under the lock, then run with the lock released. Producers
      // can go on posting meanwhile, and a job may itself post without deadlocking.
      auto f = std::move(q_.front());
      q_.pop_front();
      g.unlock();
      f();
      // The lock must be held again before the loop returns to wait(), which requires it.
      g.lock();
    }
  }
  void stop() {
    {
      // Setting the flag under the mutex keeps it from slipping in between the consumer's
      // predicate test and its sleep, where the notification would be lost.
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  bool stop_ = false;
};

// Smallest possible job, one relaxed increment, so the measured time is nearly all queueing and
// dispatch. The counter is borrowed and has to outlive every posted message.
struct count_msg_t : wdn::msg_it {
  explicit count_msg_t(std::atomic<uint64_t>* c) : c(c) {}
  void run() override { c->fetch_add(1, std::memory_order_relaxed); }
  std::atomic<uint64_t>* c;
};

struct fn_msg_t : wdn::msg_it {
  explicit fn_msg_t(std::function<void()> f) : f(std::move(f)) {}
  void run() override { f(); }
  std::function<void()> f;
};

// Yields until the counter reaches n. Relaxed order is enough because the count itself is the only
// thing the waiter needs from the jobs.
void wait_count(std::atomic<uint64_t>& c, uint64_t n) {
  while (c.load(std::memory_order_relaxed) < n) std::this_thread::yield();
}

// ---- throughput ----

double wdn_throughput(uint64_t n) {
  wdn::init();
  auto* mgr = wdn::thread_mgr_t::instance();
  wdn::ref_ptr_t<wdn::thread_wrapper_t> consumer(mgr->create_thread(
      wdn::thread_kind_user, wdn::thread_flag_notify_when_empty | wdn::thread_flag_event, 8192,
      true, "consumer", wdn::all_channels));
  wdn::ref_ptr_t<wdn::thread_wrapper_t> producer(mgr->create_thread(
      wdn::thread_kind_user, wdn::thread_flag_notify_when_empty | wdn::thread_flag_event, 8192,
      true, "producer", wdn::all_channels));
  std::atomic<uint64_t> done{0};
  std::promise<double> secs;
  // The posting loop runs as a job on a runtime thread, and the clock starts inside it, so neither
  // thread creation nor this first handover is timed. The lambda borrows locals of this function;
  // waiting on the future keeps them alive until it has finished with them.
  producer->post(new fn_msg_t([&] {
    auto t0 = clk::now();
    for (uint64_t i = 0; i < n; ++i) {
      // One message is allocated per count and the same pointer is offered again until a post is
      // accepted. Allocation and retries are part of the measured time.
      auto* m = new count_msg_t(&done);
      while (consumer->post(m) != wdn::r_ok) std::this_thread::yield();  // channel full: retry
    }
    // The clock stops when the last job has run, not when it was posted, so the rate covers
    // dispatch too.
    wait_count(done, n);
    secs.set_value(seconds_since(t0));
  }));
  double s = secs.get_future().get();
  // Both thread references are given up before uninit(), so none is still held when the runtime
  // shuts down.
  consumer = nullptr;
  producer = nullptr;
  wdn::uninit();
  return n / s;
}

// Here the calling thread is the producer. The consumer thread is created before the clock starts,
// as in the other variants.
double cv_throughput(uint64_t n) {
  cv_queue_t q;
  std::thread consumer([&] { q.run(); });
  std::atomic<uint64_t> done{0};
  auto t0 = clk::now();
  for (uint64_t i = 0; i < n; ++i)
    q.post([&done] { done.fetch_add(1, std::memory_order_relaxed); });
  wait_count(done, n);
  double s = seconds_since(t0);
  // All n jobs have been counted by now, so stop() finds no work left to run. It has to precede
  // join(), which would otherwise wait on run() forever.
  q.stop();
  consumer.join();
  return n / s;
}

double asio_throughput(uint64_t n) {
  asio::io_context ctx(1);
  // Without the guard, run() would return as soon as the context had no work, which could be
  // before the first post.
  auto work = asio::make_work_guard(ctx);
  std::thread consumer([&] { ctx.run(); });
  std::atomic<uint64_t> done{0};
  auto t0 = clk::now();
  for (uint64_t i = 0; i < n; ++i)
    asio::post(ctx, [&done] { done.fetch_add(1, std::memory_order_relaxed); });
  wait_count(done, n);
  double s = seconds_since(t0);
  work.reset();
  ctx.stop();
  consumer.join();
  return n / s;
}

// ---- send latency (round trip of one job, waited for) ----

double wdn_latency_us(int n) {
  wdn::init();
  auto* mgr = wdn::thread_mgr_t::instance();
  wdn::ref_ptr_t<wdn::thread_wrapper_t> a(mgr->create_thread(
      wdn::thread_kind_user, wdn::thread_flag_event, 8192, true, "a", wdn::all_channels));
  wdn::ref_ptr_t<wdn::thread_wrapper_t> b(mgr->create_thread(
      wdn::thread_kind_user, wdn::thread_flag_event, 8192, true, "b", wdn::all_channels));
  std::promise<double> secs;
  a->post(new fn_msg_t([&] {
    int x = 0;
    auto t0 = clk::now();
    // x can be a plain int because send() waits for the job: the two threads take turns and do not
    // touch it at the same time.
    for (int i = 0; i < n; ++i) b->send(new fn_msg_t([&x] { ++x; }));
    secs.set_value(seconds_since(t0));
  }));
  double s = secs.get_future().get();
  a = nullptr;
  b = nullptr;
  wdn::uninit();
  // Average per send in microseconds: 0.1 s for 20000 sends gives 5 us.
  return s / n * 1e6;
}

// n jobs handed over one at a time through post, each waited for on a condition variable.
template <class Post>
double waited_latency_us(int n, Post post) {
  std::mutex m;
  std::condition_variable cv;
  auto t0 = clk::now();
  for (int i = 0; i < n; ++i) {
    bool ran = false;
    post([&] {
      // Notifying while m is held means the waiter cannot see ran, return and destroy cv before
      // notify_one() is done with it.
      std::lock_guard<std::mutex> g(m);
      ran = true;
      cv.notify_one();
    });
    // The job may already have run by the time this lock is taken; the predicate is then true and
    // wait() returns without sleeping.
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return ran; });
  }
  return seconds_since(t0) / n * 1e6;
}

double cv_latency_us(int n) {
  cv_queue_t q;
  std::thread consumer([&] { q.run(); });
  double us = waited_latency_us(n, [&](std::function<void()> f) { q.post(std::move(f)); });
  q.stop();
  consumer.join();
  return us;
}

double asio_latency_us(int n) {
  asio::io_context ctx(1);
  auto work = asio::make_work_guard(ctx);
  std::thread consumer([&] { ctx.run(); });
  double us = waited_latency_us(n, [&](std::function<void()> f) { asio::post(ctx, std::move(f)); });
  work.reset();
  ctx.stop();
  consumer.join();
  return us;
}

// ---- timers: ns per timer to schedule, and to fire ----

struct timer_cost_t {
  double schedule_ns, fire_ns;
};

// Shared by all timers of a run. It keeps only the count and the times of the first and latest
// firing, from which the cost per firing is derived.
struct sink_t : wdn::timer_sink_it {
  uint64_t fired = 0;
  clk::time_point first, last;
  void on_timer(wdn::timer_it*) override {
    auto now = clk::now();
    if (fired++ == 0) first = now;
    last = now;
  }
};

timer_cost_t wdn_timers(int n) {
  wdn::init();
  auto* mgr = wdn::thread_mgr_t::instance();
  wdn::ref_ptr_t<wdn::thread_wrapper_t> t(mgr->create_thread(
      wdn::thread_kind_user, wdn::thread_flag_event, 8192, true, "timers", wdn::all_channels));
  std::promise<timer_cost_t> out;
  sink_t sink;
  std::vector<std::unique_ptr<wdn::timer_elem_t>> timers;
  // The timers are built before the clock starts, so only the schedule() calls are timed. This
  // first job reports fire_ns as 0; the second job below fills it in.
  t->post(new fn_msg_t([&] {
    for (int i = 0; i < n; ++i) timers.push_back(std::make_unique<wdn::timer_elem_t>(i));
    auto t0 = clk::now();
    for (auto& e : timers) e->schedule(&sink, 50, 1, true);
    double sched = seconds_since(t0);
    // Fired on this thread's later cycles; measured from the first firing to the last.
    out.set_value(timer_cost_t{sched / n * 1e9, 0});
  }));
  timer_cost_t c = out.get_future().get();
  for (int i = 0; i < 3000 && sink.fired < uint64_t(n); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::promise<void> cleared;
  // The timers are destroyed on the thread that scheduled them, and before the sink they point to
  // goes out of scope. Waiting on the promise keeps the borrowed locals valid until then.
  t->post(new fn_msg_t([&] {
    c.fire_ns = std::chrono::duration<double>(sink.last - sink.first).count() / n * 1e9;
    timers.clear();
    cleared.set_value();
  }));
  cleared.get_future().get();
  t = nullptr;
  wdn::uninit();
  return c;
}

// No second thread and no work guard are needed: the pending waits are the context's work, so
// run() returns after the last handler. All handlers run on this thread, hence the plain counter.
timer_cost_t asio_timers(int n) {
  asio::io_context ctx(1);
  std::vector<std::unique_ptr<asio::steady_timer>> timers;
  for (int i = 0; i < n; ++i) timers.push_back(std::make_unique<asio::steady_timer>(ctx));
  uint64_t fired = 0;
  clk::time_point first, last;
  auto t0 = clk::now();
  for (auto& t : timers) {
    // Each deadline is 50 ms after that timer's own call, so the deadlines spread over the length
    // of this loop. No handler can run before ctx.run().
    t->expires_after(std::chrono::milliseconds(50));
    t->async_wait([&](const asio::error_code&) {
      auto now = clk::now();
      if (fired++ == 0) first = now;
      last = now;
    });
  }
  double sched = seconds_since(t0);
  ctx.run();
  return timer_cost_t{sched / n * 1e9,
                      std::chrono::duration<double>(last - first).count() / n * 1e9};
}

// The first call seeds the result, so f runs once even if runs is below 1. Results of 5, 7 and 6
// give 7 for a rate and 5 for a latency.
template <class F>
double best_of(int runs, F f, bool higher_is_better) {
  double best = f();
  for (int i = 1; i < runs; ++i) {
    double v = f();
    best = higher_is_better ? std::max(best, v) : std::min(best, v);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2000000;
  int lat_n = 20000, timer_n = 100000, runs = 3;

  // The mode is the second argument, so a message count has to come first even here, where it is
  // not used.
  if (argc > 2 && std::string(argv[2]) == "timers-only") {
    timer_cost_t wt = wdn_timers(timer_n);
    std::printf("wdn timers schedule %.1f fire %.1f ns\n", wt.schedule_ns, wt.fire_ns);
    return 0;
  }
  if (argc > 2 && std::string(argv[2]) == "wdn-only") {  // for profiling the runtime alone
    std::printf("wdn throughput %.3g msgs/s\n", wdn_throughput(n));
    return 0;
  }
  double w = best_of(
      runs, [&] { return wdn_throughput(n); }, true);
  double c = best_of(
      runs, [&] { return cv_throughput(n); }, true);
  double a = best_of(
      runs, [&] { return asio_throughput(n); }, true);
  std::printf("post+dispatch throughput (msgs/s): wdn %.3g  mutex+cv %.3g  asio %.3g\n", w, c, a);
  std::printf("  ratio wdn/mutex+cv %.2f   wdn/asio %.2f\n", w / c, w / a);

  double wl = best_of(
      runs, [&] { return wdn_latency_us(lat_n); }, false);
  double cl = best_of(
      runs, [&] { return cv_latency_us(lat_n); }, false);
  double al = best_of(
      runs, [&] { return asio_latency_us(lat_n); }, false);
  std::printf("cross-thread send latency (us/round trip): wdn %.2f  mutex+cv %.2f  asio %.2f\n", wl,
              cl, al);
  // Latencies are better when lower, so the peer goes on top: 6 us against 4 us prints 1.50, and
  // above 1 still means the base runtime is faster.
  std::printf("  ratio mutex+cv/wdn %.2f   asio/wdn %.2f\n", cl / wl, al / wl);

  timer_cost_t wt = wdn_timers(timer_n), at = asio_timers(timer_n);
  std::printf("timers (ns/timer): wdn schedule %.1f fire %.1f   asio schedule %.1f fire %.1f\n",
              wt.schedule_ns, wt.fire_ns, at.schedule_ns, at.fire_ns);
  std::printf("  ratio asio/wdn schedule %.2f   fire %.2f\n", at.schedule_ns / wt.schedule_ns,
              at.fire_ns / wt.fire_ns);
  return 0;
}
