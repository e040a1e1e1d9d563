// Threads, queues, timers and the library's start and stop. Run under TSan as well.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/platform/util/init.h"
#include "common/platform/util/events.h"
#include "common/platform/util/locks.h"
#include "common/platform/util/log.h"
#include "common/platform/util/msg.h"
#include "common/platform/util/observer.h"
#include "common/platform/util/ref_count.h"
#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/thread_wrapper.h"
#include "common/platform/util/timer.h"

namespace {

using namespace std::chrono;

// Drives the threading library from outside and checks library start and stop, messages between
// threads, queues, I/O loops, observers, timer wheels and the owner-thread checks. A test usually
// holds a lib_t for its scope, makes threads with worker, and uses run_on to execute a lambda on
// one of them, so that owner-bound calls and the expectations about them happen on that thread.
// Results come back through captured locals, which may be read once run_on has returned r_ok, or
// through atomics that the test polls with a bounded loop. Captured objects must therefore outlive
// the message, and timers and handlers are removed on their own thread before the test's locals go
// away.
struct fn_msg_t : wdn::msg_it {
  explicit fn_msg_t(std::function<void()> f) : f(std::move(f)) {}
  void run() override { f(); }
  std::function<void()> f;
};

// Runs f on the target thread and waits for it.
wdn::result_t run_on(wdn::thread_wrapper_t* t, std::function<void()> f) {
  // The message takes the function by move and lives on the heap, because it passes to the
  // target's queue when send accepts it.
  auto* m = new fn_msg_t(std::move(f));
  wdn::result_t r = t->send(m);
  // Ownership rule: after r_ok or r_timeout the message is no longer the caller's, since a target
  // that was merely slow may still hold it and run it. With any other result it was refused, so it
  // is released here; dropping this line would leak each refused message.
  if (r != wdn::r_ok && r != wdn::r_timeout) m->release();
  return r;
}

// Ties init and uninit to a scope. Declared first in a test, it is destroyed last, so thread
// references declared after it are dropped before uninit runs.
struct lib_t {
  lib_t() { wdn::init(); }
  ~lib_t() { wdn::uninit(); }
};

// Creates a user thread with timers on and channels to all others. It returns a bare pointer, so
// callers that go on using the thread wrap it in a ref_ptr_t. Passing thread_flag_io instead of
// the default flags gives a thread whose get_loop() can register descriptors.
wdn::thread_wrapper_t* worker(const char* name,
                              uint32_t flags = wdn::thread_flag_notify_when_empty |
                                               wdn::thread_flag_event) {
  return wdn::thread_mgr_t::instance()->create_thread(wdn::thread_kind_user, flags, 8192, true,
                                                      name, wdn::all_channels);
}

TEST(Library, InitIsCountedAndRestartable) {
  EXPECT_FALSE(wdn::is_initialized());
  // The second round shows that a full stop leaves nothing behind that prevents a new start.
  for (int round = 0; round < 2; ++round) {
    wdn::init();
    wdn::init();
    wdn::thread_mgr_t* m = wdn::thread_mgr_t::instance();
    ASSERT_NE(m, nullptr);
    wdn::thread_wrapper_t* timer = m->find_by_kind(wdn::thread_kind_timer);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->name(), "vexo.timer.do");
    // The timer kind exists once: asking for it again hands back the running thread and ignores
    // the different size, timer setting and name.
    EXPECT_EQ(m->create_thread(wdn::thread_kind_timer, wdn::thread_flag_event, 64, false, "x",
                               wdn::all_channels),
              timer);
    EXPECT_EQ(m->find_by_kind(wdn::thread_kind_current), m->main_thread());
    // Two init calls need two uninit calls. The first one only lowers the count, so the same
    // manager is still there; the second one ends the library.
    wdn::uninit();
    EXPECT_TRUE(wdn::is_initialized());
    EXPECT_EQ(wdn::thread_mgr_t::instance(), m);
    wdn::uninit();
    EXPECT_FALSE(wdn::is_initialized());
    EXPECT_EQ(wdn::thread_mgr_t::instance(), nullptr);  // not re-created after the last stop
  }
  wdn::uninit();  // unmatched: nothing happens
}

// Balls hop around a ring of workers; every 100th hop also sends to a sink thread that never
// sends, and a plain thread sends into the workers' own queues.
TEST(Threads, PingPongMillionMessagesThenStopAll) {
  // The 32 balls start on b % 4, so each of the four workers begins with eight of them.
  constexpr int kWorkers = 4, kBalls = 32;
  constexpr uint32_t kHops = 1000000;
  // Declared outside the library's scope on purpose: these references keep the wrappers alive
  // after uninit, so their final state can be checked below.
  std::vector<wdn::ref_ptr_t<wdn::thread_wrapper_t>> ws;
  wdn::ref_ptr_t<wdn::thread_wrapper_t> sink;
  std::atomic<uint32_t> hops{0}, sent{0}, foreign{0};
  std::atomic<int> done{0};
  wdn::event_t finished;
  {
    lib_t lib;
    for (int i = 0; i < kWorkers; ++i) ws.emplace_back(worker("pp"));
    sink = worker("pp.sink");
    // A ball is used for one hop: run posts a newly allocated ball to the next worker, and the old
    // one is left to the thread that ran it. The pointers lead to the test's locals, which stay
    // valid because the test waits for all balls to retire.
    struct ball_t : wdn::msg_it {
      ball_t(int at, std::vector<wdn::ref_ptr_t<wdn::thread_wrapper_t>>* ws,
             wdn::thread_wrapper_t* sink, std::atomic<uint32_t>* hops, std::atomic<uint32_t>* sent,
             std::atomic<int>* done, wdn::event_t* fin)
          : at(at), ws(ws), sink(sink), hops(hops), sent(sent), done(done), fin(fin) {}
      void run() override {
        EXPECT_EQ(wdn::thread_wrapper_t::current(), (*ws)[size_t(at)].get());
        // fetch_add returns the old value, so adding 1 gives every hop its own number, starting at
        // 1, whichever worker runs it.
        uint32_t h = hops->fetch_add(1) + 1;
        // A ball retires at its first hop numbered 1000000 or more. The 32 balls take the numbers
        // 1000000 to 1000031 for this, and the one that raises done to 32 sets the event.
        if (h >= kHops) {
          if (done->fetch_add(1) + 1 == kBalls) fin->set();
          return;
        }
        // This send blocks the worker until the sink has run the function. It cannot close a
        // circle of waiting threads, because the sink itself sends to nobody.
        if (h % 100 == 0) {
          std::atomic<uint32_t>* s = sent;
          EXPECT_EQ(run_on(sink, [s] { s->fetch_add(1); }), wdn::r_ok);
        }
        int next = (at + 1) % int(ws->size());
        auto* b = new ball_t(next, ws, sink, hops, sent, done, fin);
        wdn::result_t r = (*ws)[size_t(next)]->post(b);
        EXPECT_EQ(r, wdn::r_ok);
        // A refused post leaves the message with the sender, which has to release it.
        if (r != wdn::r_ok) b->release();
      }
      int at;
      std::vector<wdn::ref_ptr_t<wdn::thread_wrapper_t>>* ws;
      wdn::thread_wrapper_t* sink;
      std::atomic<uint32_t>*hops, *sent;
      std::atomic<int>* done;
      wdn::event_t* fin;
    };
    for (int b = 0; b < kBalls; ++b) {
      int at = b % kWorkers;
      ASSERT_EQ(
          ws[size_t(at)]->post(new ball_t(at, &ws, sink.get(), &hops, &sent, &done, &finished)),
          wdn::r_ok);
    }
    // 200 sends spread by i % 4 give each worker 50 calls from a thread that has no wrapper.
    // Joining before the check makes the count final.
    std::thread plain([&] {
      for (int i = 0; i < 200; ++i)
        EXPECT_EQ(run_on(ws[size_t(i % kWorkers)].get(), [&] { foreign.fetch_add(1); }), wdn::r_ok);
    });
    plain.join();
    // The event is set by the last ball to retire, so from here on no ball posts again and the
    // library can stop without refusing a hop.
    ASSERT_EQ(finished.wait(120000), wdn::r_ok);
    // Hops 100, 200 and so on up to 999900 send to the sink, which makes 9999; hop 1000000 retires
    // before it gets there. The bound of 10000 - 32 = 9968 lies a little below that.
    EXPECT_GE(sent.load(), kHops / 100 - kBalls);
    EXPECT_EQ(foreign.load(), 200u);
  }
  // lib_t has already run uninit, so these checks see what stopping the whole library leaves:
  // stopped threads with no channel entries that could keep each other alive.
  for (auto& w : ws) {
    EXPECT_TRUE(w->is_stopped());
    EXPECT_EQ(w->channel_count(), 0u);
    // not_started() comes from thread_base_t, which thread_wrapper_t does not derive from, hence
    // the cast. It relies on worker having made a thread_loop_t.
    EXPECT_TRUE(static_cast<wdn::thread_loop_t*>(w.get())->not_started());  // joined
  }
  EXPECT_TRUE(sink->is_stopped());
}

TEST(Threads, PostRulesAndChannels) {
  lib_t lib;
  wdn::thread_mgr_t* m = wdn::thread_mgr_t::instance();
  wdn::ref_ptr_t<wdn::thread_wrapper_t> a(worker("a")), b(worker("b"));
  EXPECT_TRUE(a->has_channel(b.get()));
  EXPECT_TRUE(a->has_channel(m->main_thread()));
  EXPECT_TRUE(a->has_channel(m->find_by_kind(wdn::thread_kind_timer)));
  // Size 0: one channel, with the timer thread; timers off with all channels: none with it.
  wdn::ref_ptr_t<wdn::thread_wrapper_t> lone(
      m->create_thread(wdn::thread_kind_user, wdn::thread_flag_event, 0, true, "z", 0));
  EXPECT_EQ(lone->channel_count(), 1u);
  // Here the size is not 0 and the channel mask is 0, so even with timers on no channel is opened.
  // The post from a to this thread further down depends on that.
  wdn::ref_ptr_t<wdn::thread_wrapper_t> none(
      m->create_thread(wdn::thread_kind_user, wdn::thread_flag_event, 512, true, "n", 0));
  EXPECT_EQ(none->channel_count(), 0u);
  wdn::ref_ptr_t<wdn::thread_wrapper_t> quiet(m->create_thread(
      wdn::thread_kind_user, wdn::thread_flag_event, 64, false, "q", wdn::all_channels));
  EXPECT_FALSE(quiet->has_channel(m->find_by_kind(wdn::thread_kind_timer)));
  EXPECT_EQ(m->find_by_kind(7), nullptr);
  EXPECT_EQ(m->stop_thread(12345678), wdn::r_not_found);
  // Sends to oneself are refused; a wdn thread without a channel gets 5.
  EXPECT_EQ(run_on(a.get(),
                   [&] {
                     // Both messages are refused, so they still belong to the lambda and are
                     // released by hand.
                     auto* x = new fn_msg_t([] {});
                     EXPECT_EQ(a->send(x), wdn::r_wrong_thread);
                     x->release();
                     auto* y = new fn_msg_t([] {});
                     EXPECT_EQ(none->post(y), wdn::r_not_found);
                     y->release();
                   }),
            wdn::r_ok);
  // A rejected interval changes nothing: 5 is refused and the initial 10 stays in force, while
  // 1000 is accepted.
  EXPECT_EQ(a->set_wait_interval(5), wdn::r_invalid_arg);
  EXPECT_EQ(a->wait_interval(), 10u);
  EXPECT_EQ(a->set_wait_interval(1000), wdn::r_ok);
  EXPECT_EQ(b->stop(), wdn::r_ok);
  // Stopping is not repeatable: the second call reports r_not_ready instead of success, so callers
  // can tell who ended the thread.
  EXPECT_EQ(b->stop(), wdn::r_not_ready);
  auto* late = new fn_msg_t([] {});
  EXPECT_EQ(b->post(late), wdn::r_invalid_arg);
  late->release();
  // b->stop() returns before a has necessarily dropped its entry, so the test polls for up to 5000
  // steps of 1 ms.
  for (int i = 0; i < 5000 && a->has_channel(b.get()); ++i)
    usleep(1000);  // removed on a's own thread
  EXPECT_FALSE(a->has_channel(b.get()));
  // A stopped thread takes nothing more: no channel (its entry would hold both threads for
  // ever) and no message in its own queue (nobody would run or release it).
  EXPECT_NE(a->open_channel(b.get(), 8, 8), wdn::r_ok);
  EXPECT_FALSE(a->has_channel(b.get()));
  EXPECT_EQ(b->channel_count(), 0u);
  auto* stranded = new fn_msg_t([] {});
  // The same message can be tried twice because neither refusal takes it over; the single release
  // comes afterwards.
  EXPECT_EQ(b->own_queue()->post(stranded, nullptr), wdn::r_invalid_arg);
  EXPECT_EQ(b->own_queue()->send(stranded, nullptr, 10), wdn::r_invalid_arg);
  stranded->release();
}

// Eight plain threads ask for the network kind at once and all must receive the same wrapper. Each
// writes only its own slot of got, so the vector needs no lock, and the joins make the slots
// readable here.
TEST(Threads, SingleNetworkThreadUnderRace) {
  lib_t lib;
  std::vector<wdn::thread_wrapper_t*> got(8);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      got[size_t(i)] = wdn::thread_mgr_t::instance()->create_thread(
          wdn::thread_kind_network, wdn::thread_flag_notify_when_empty | wdn::thread_flag_io, 8192,
          true, "vexo.network", wdn::all_channels);
    });
  for (auto& t : ts) t.join();
  for (auto* g : got) EXPECT_EQ(g, got[0]);
  EXPECT_NE(got[0], nullptr);
}

TEST(Threads, PoolSpreadsTasksAndNomadicThreadStops) {
  lib_t lib;
  // Both bounds are checked before a pool is made: a minimum of 4 above a maximum of 3 is refused,
  // and so is a maximum of 1025.
  EXPECT_EQ(wdn::thread_pool_t::create_pool(4, 3, true, wdn::all_channels), nullptr);
  EXPECT_EQ(wdn::thread_pool_t::create_pool(1, 1025, true, wdn::all_channels), nullptr);
  wdn::thread_pool_t* pool = wdn::thread_pool_t::create_pool(2, 4, true, wdn::all_channels);
  ASSERT_NE(pool, nullptr);
  // The test takes its own reference so that the pool can still be used after stop_all.
  // release_ptr gives it back and sets the pointer to null.
  pool->add_ref();
  EXPECT_EQ(pool->thread_count(), 2u);
  std::atomic<int> ran{0};
  uint32_t id1 = 0, id2 = 0;
  wdn::thread_wrapper_t *t1 = nullptr, *t2 = nullptr;
  // The 5 is the task's load, and the id handed out identifies the assignment for finish. Two
  // tasks of 5 give a total of 10, even if the first message has already run.
  EXPECT_EQ(pool->assign(new fn_msg_t([&] { ran++; }), 5, &id1, &t1), wdn::r_ok);
  EXPECT_EQ(pool->assign(new fn_msg_t([&] { ran++; }), 5, &id2, &t2), wdn::r_ok);
  EXPECT_NE(t1, t2);  // the least loaded thread takes the next task
  EXPECT_EQ(pool->total_load(), 10u);
  // An assignment ends through finish and not by its message having run. The id is valid once, so
  // repeating the call finds nothing.
  EXPECT_EQ(pool->finish(nullptr, id1), wdn::r_ok);
  EXPECT_EQ(pool->finish(nullptr, id1), wdn::r_not_found);
  for (int i = 0; i < 5000 && ran.load() < 2; ++i) usleep(1000);
  EXPECT_EQ(ran.load(), 2);
  pool->stop_all();
  wdn::thread_pool_t::release_ptr(pool);
  EXPECT_EQ(pool, nullptr);

  wdn::thread_nomadic_t nomad(false, 7, 64);
  ASSERT_NE(nomad.start(), 0u);
  std::atomic<bool> done{false};
  // The lambda writes to a local, so the test waits for done before it stops the thread and moves
  // on.
  EXPECT_EQ(nomad.post(new fn_msg_t([&] { done = true; })), wdn::r_ok);
  for (int i = 0; i < 5000 && !done.load(); ++i) usleep(1000);
  EXPECT_TRUE(done.load());
  EXPECT_EQ(nomad.stop(5000), wdn::r_ok);
  auto* late = new fn_msg_t([] {});
  EXPECT_EQ(nomad.post(late), wdn::r_not_ready);
  late->release();
}

TEST(Queues, FullQueueBlocksUntilTheReaderTakes) {
  wdn::notifier_event_t n;
  // The queue works without the library; it needs just a notifier. n is declared first and so
  // outlives the queue that points to it.
  wdn::ref_ptr_t<wdn::msg_queue_t> q(new wdn::msg_queue_t(&n, 1024, false));
  std::vector<fn_msg_t*> ms;
  // One place of the ring stays free: a queue of size 1024 accepts 1023 messages, and the next
  // post gets r_full.
  for (int i = 0; i < 1023; ++i) {
    ms.push_back(new fn_msg_t([] {}));
    ASSERT_EQ(q->post(ms.back(), nullptr), wdn::r_ok);
  }
  auto* extra = new fn_msg_t([] {});
  EXPECT_EQ(q->post(extra, nullptr), wdn::r_full);
  EXPECT_EQ(q->send(extra, nullptr, 10), wdn::r_full);  // no wait, message untouched
  // A refused message also marks the queue as blocked. One pop brings it back to open, after which
  // extra fits in.
  EXPECT_EQ(q->state.load(), wdn::msg_queue_base_t::state_blocked);
  wdn::msg_it* m;
  ASSERT_EQ(q->pop(m), wdn::r_ok);
  m->release();
  EXPECT_EQ(q->state.load(), wdn::msg_queue_base_t::state_open);
  EXPECT_EQ(q->post(extra, nullptr), wdn::r_ok);
  // The queue is full again here, with the 1022 messages left after the pop plus extra, so it has
  // to be emptied before it goes.
  q->release_all();
}

TEST(Queues, ChannelSinkIsToldOnceOnTheWritersThread) {
  lib_t lib;
  wdn::ref_ptr_t<wdn::thread_wrapper_t> writer(worker("w")), reader(worker("r"));
  struct sink_t : wdn::msg_queue_sink_it {
    std::atomic<int> calls{0};
    std::atomic<wdn::thread_wrapper_t*> on{nullptr};
    void on_message_push(wdn::msg_queue_it*) override {
      on = wdn::thread_wrapper_t::current();  // before the count the test polls
      calls.fetch_add(1);
    }
  } sink;
  // Size 4 holds three messages, so the fourth post below is the first to fail. The writer is
  // passed in so that the queue knows on which thread to call the sink.
  wdn::ref_ptr_t<wdn::o2o_msg_queue_t> q(
      new wdn::o2o_msg_queue_t(4, reader->notifier(), writer.get(), false));
  ASSERT_EQ(run_on(writer.get(),
                   [&] {
                     for (int i = 0; i < 3; ++i)
                       EXPECT_EQ(q->post(new fn_msg_t([] {}), &sink), wdn::r_ok);
                     auto* m = new fn_msg_t([] {});
                     EXPECT_EQ(q->post(m, &sink), wdn::r_full);
                     EXPECT_EQ(q->post(m, &sink), wdn::r_full);  // registered once
                     // r_already means that the sink is registered. After it has been called, the
                     // same query gives r_not_found, because a registration serves one
                     // notification.
                     EXPECT_EQ(q->has_sink(&sink), wdn::r_already);
                     m->release();
                   }),
            wdn::r_ok);
  wdn::msg_it* m;
  ASSERT_EQ(q->pop(m), wdn::r_ok);
  m->release();
  for (int i = 0; i < 10000 && sink.calls.load() == 0; ++i) usleep(1000);  // runs on the writer
  EXPECT_EQ(sink.calls.load(), 1);
  EXPECT_EQ(sink.on.load(), writer.get());
  // This pop also frees a place, but no sink is registered any more, so the count must stay at 1.
  ASSERT_EQ(q->pop(m), wdn::r_ok);
  m->release();
  // An empty round trip gives the writer the chance to run a callback that the second pop might
  // have queued, before the count is read again.
  ASSERT_EQ(run_on(writer.get(), [] {}), wdn::r_ok);
  EXPECT_EQ(sink.calls.load(), 1);
  EXPECT_EQ(q->has_sink(&sink), wdn::r_not_found);
}

TEST(Messages, AgeAndTimeOut) {
  struct probe_t : wdn::msg_it {
    void run() override {}
  };
  auto* m = new probe_t;
  EXPECT_FALSE(m->is_timed_out());
  m->timeout = 0;
  // Moving the creation stamp back ages the message without sleeping. With a timeout of 0, an age
  // of one tick is already too old.
  m->m_ticks -= 1;
  EXPECT_TRUE(m->is_timed_out());
  // Together with the 1 taken off above, the stamp is now 5006 back, just beyond the 5 s at which
  // release writes its warning.
  m->m_ticks -= 5005;
  m->release();  // warns and deletes
  std::string log;
  // The callback captures nothing and gets its target string through the void pointer; it copies
  // the n bytes of the log so that they can be searched.
  wdn::mem_log_file::instance()->visit(&log, [](void* c, const char* b, uint32_t n) {
    static_cast<std::string*>(c)->assign(b, n);
    return 0;
  });
  EXPECT_NE(log.find("msg_it::release the message stay in message queue over 5s"),
            std::string::npos);
}

TEST(Events, WaitAndTimeOut) {
  wdn::event_t e;
  EXPECT_EQ(e.wait(5), wdn::r_timeout);
  e.set();
  // A set made before the wait is remembered, so even a wait of 0 succeeds, and that wait uses it
  // up.
  EXPECT_EQ(e.wait(0), wdn::r_ok);
  EXPECT_EQ(e.wait(0), wdn::r_timeout);  // auto-reset
  wdn::notifier_event_t n;
  EXPECT_EQ(n.wait(1, false), wdn::r_timeout);
  std::thread t([&] {
    usleep(2000);
    n.notify();
  });
  // This wait has no time limit, so a lost notification would show as a hanging test and not as a
  // failed expectation.
  EXPECT_EQ(n.wait(wdn::wait_forever, false), wdn::r_ok);
  t.join();
  wdn::spin_lock s;
  s.lock();
  // The spin lock does not recognise its holder: a second attempt fails even on the same thread.
  // The recursive mutex below grants it and then needs two unlocks.
  EXPECT_EQ(s.try_lock(), wdn::r_timeout);
  s.unlock();
  EXPECT_EQ(s.try_lock(), wdn::r_ok);
  s.unlock();
  wdn::thread_mutex_recursive r;
  r.lock();
  EXPECT_EQ(r.try_lock(), wdn::r_ok);
  r.unlock();
  r.unlock();
}

TEST(Events, IoLoopDispatchesReadiness) {
  lib_t lib;
  wdn::ref_ptr_t<wdn::thread_wrapper_t> io(worker("io", wdn::thread_flag_io));
  ASSERT_NE(io->get_loop(), nullptr);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct h_t : wdn::io_t {
    std::atomic<int> reads{0};
    wdn::event_t ev;
    int32_t on_read(wdn::handle_t h) override {
      char c;
      // The handler has to take the byte out of the pipe; while it stays there the descriptor
      // remains readable and the loop could report it again.
      EXPECT_EQ(read(h, &c, 1), 1);
      reads.fetch_add(1);
      ev.set();
      return 0;
    }
  } h;
  ASSERT_EQ(run_on(io.get(),
                   [&] {
                     EXPECT_EQ(io->get_loop()->add(fds[0], wdn::io_read, &h), wdn::r_ok);
                     // A descriptor can be registered once; adding it again is refused, even with
                     // the same handler and mask.
                     EXPECT_EQ(io->get_loop()->add(fds[0], wdn::io_read, &h), wdn::r_invalid_arg);
                   }),
            wdn::r_ok);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(h.ev.wait(10000), wdn::r_ok);
  EXPECT_EQ(h.reads.load(), 1);
  // The handler is a local and the descriptors are about to be closed, so the registration is
  // taken out first, on the loop's own thread, and run_on waits until that is done.
  ASSERT_EQ(run_on(io.get(), [&] { io->get_loop()->remove(fds[0]); }), wdn::r_ok);
  close(fds[0]);
  close(fds[1]);
}

// Objects still registered when a loop ends must not outlive it pointing at a dead loop.
TEST(Events, HandlersLeftWhenTheLoopEndsHearTheClose) {
  lib_t lib;
  wdn::ref_ptr_t<wdn::thread_wrapper_t> io(worker("io3", wdn::thread_flag_io));
  int a[2], b[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
  // One type plays both roles: with leaves set it removes itself in on_close and returns 0,
  // otherwise it stays registered and returns a failure. The fields need no atomics, because the
  // loop's thread writes them and the test reads them after stop() has returned.
  struct h_t : wdn::io_t {
    bool leaves = false;
    wdn::io_repo_t* loop = nullptr;
    int closes = 0;
    uint32_t mask = 0;
    std::thread::id on;
    int32_t on_close(wdn::handle_t h, uint32_t m) override {
      ++closes;
      mask = m;
      on = std::this_thread::get_id();
      if (leaves) loop->remove(h);
      return leaves ? 0 : wdn::r_failure;
    }
  } leaving, staying;
  leaving.leaves = true;
  std::thread::id loop_thread;
  ASSERT_EQ(run_on(io.get(),
                   [&] {
                     loop_thread = std::this_thread::get_id();
                     leaving.loop = staying.loop = io->get_loop();
                     EXPECT_EQ(io->get_loop()->add(a[0], wdn::io_read | wdn::io_close, &leaving),
                               wdn::r_ok);
                     // This one did not ask for io_close, yet it must still hear the close when
                     // the loop ends.
                     EXPECT_EQ(io->get_loop()->add(b[0], wdn::io_read, &staying), wdn::r_ok);
                   }),
            wdn::r_ok);
  EXPECT_EQ(io->stop(), wdn::r_ok);
  for (h_t* h : {&leaving, &staying}) {
    // Exactly one close each: staying is not called again for having failed, and leaving can
    // remove itself during the call without upsetting the loop's walk through its handlers.
    EXPECT_EQ(h->closes, 1);
    EXPECT_EQ(h->mask, wdn::io_close);
    EXPECT_EQ(h->on, loop_thread);
  }
  // The one that did not leave was let go; so was the thread's own notifier.
  EXPECT_EQ(io->get_loop()->registered(), 0);
  for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

TEST(Events, SelectReportsTheFirstReadinessUnderTheMask) {
  lib_t lib;
  wdn::ref_ptr_t<wdn::thread_wrapper_t> io(worker("io2", wdn::thread_flag_io));
  int rw[2], conn[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, rw), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, conn), 0);
  ASSERT_EQ(write(rw[1], "x", 1), 1);  // rw[0]: readable and writable
  // Each callback removes its descriptor, since a socket that stays writable would be reported
  // again and spoil the counts. The count rises before the removal, so the polling test may see it
  // while the callback is still running.
  struct h_t : wdn::io_t {
    std::atomic<int> reads{0}, writes{0}, events{0};
    wdn::io_repo_t* loop = nullptr;
    int32_t on_read(wdn::handle_t h) override {
      reads++;
      loop->remove(h);
      return 0;
    }
    int32_t on_write(wdn::handle_t h) override {
      writes++;
      loop->remove(h);
      return 0;
    }
    int32_t on_event(wdn::handle_t h) override {
      events++;
      loop->remove(h);
      return 0;
    }
  } both, connecting;
  ASSERT_EQ(run_on(io.get(),
                   [&] {
                     both.loop = connecting.loop = io->get_loop();
                     EXPECT_EQ(io->get_loop()->add(rw[0], wdn::io_read | wdn::io_write, &both),
                               wdn::r_ok);
                     // An end of a fresh socket pair is already connected and writable, so this
                     // registration becomes ready without any traffic.
                     EXPECT_EQ(io->get_loop()->add(conn[0], wdn::io_connect, &connecting),
                               wdn::r_ok);
                   }),
            wdn::r_ok);
  for (int i = 0; i < 10000 && (both.reads + both.writes == 0 ||
                                connecting.events + connecting.reads + connecting.writes == 0);
       ++i)
    usleep(1000);
  EXPECT_EQ(both.reads.load(), 1);  // read wins over write
  EXPECT_EQ(both.writes.load(), 0);
  EXPECT_EQ(connecting.events.load(),
            1);  // a connect registration reports through the further event
  EXPECT_EQ(connecting.writes.load(), 0);
  ASSERT_EQ(run_on(io.get(), [] {}), wdn::r_ok);  // the handlers' removals are done
  for (int fd : {rw[0], rw[1], conn[0], conn[1]}) close(fd);
}

TEST(Threads, WaitOnAThreadThatDoesNotEndDetachesIt) {
  static std::atomic<bool> release{false};  // outlives the detached thread's last look
  auto* t = new wdn::thread_base_t;
  ASSERT_NE(t->start(
                [](void* p) {
                  while (!static_cast<std::atomic<bool>*>(p)->load()) usleep(1000);
                },
                &release, 0, 0),
            0u);
  // The thread loops until release is set, so 20 ms always run out. The wait then gives the thread
  // up, which is why not_started() is true although the thread still runs.
  EXPECT_EQ(t->wait(20), wdn::r_timeout);
  EXPECT_TRUE(t->not_started());
  delete t;  // detached: nothing to join
  // Set only now, so that the thread is still running throughout the wait and the delete.
  release = true;
}

// ---- observers ----

struct obs_t : wdn::observer_it {
  obs_t() : observer_it(1) {}
  std::atomic<int> calls{0};
  std::atomic<wdn::thread_wrapper_t*> on{nullptr};
  std::atomic<uintptr_t> tag{0};
  void notify(uintptr_t t, uintptr_t) override {
    on = wdn::thread_wrapper_t::current();
    tag = t;
    calls.fetch_add(1);
  }
};

TEST(Observers, NotifiedOnceOnTheirThreadsAndNeverWhenStale) {
  lib_t lib;
  wdn::ref_ptr_t<wdn::thread_wrapper_t> t1(worker("o1")), t2(worker("o2")), t3(worker("o3"));
  wdn::ref_ptr_t<obs_t> a(new obs_t), b(new obs_t), c(new obs_t), stale(new obs_t);
  wdn::thread_wrapper_t* got = nullptr;
  EXPECT_EQ(stale->get_opt(1, &got), wdn::r_not_found);
  // Without a registration the observer still knows one thread, the one that created it. The
  // objects were made on the test's thread, which is the manager's main thread.
  EXPECT_EQ(stale->get_opt(2, &got), wdn::r_ok);  // home: the creating thread
  EXPECT_EQ(got, wdn::thread_mgr_t::instance()->main_thread());
  wdn::observer_holder_t h;
  EXPECT_EQ(h.add_observer(a.get(), 1, t1.get()), wdn::r_ok);
  EXPECT_EQ(h.add_observer(a.get(), 1, t1.get()), wdn::r_already);
  // A target thread is required; null is refused and not taken to mean the calling thread.
  EXPECT_EQ(h.add_observer(b.get(), 2, nullptr), wdn::r_wrong_thread);
  EXPECT_EQ(h.add_observer(b.get(), 2, t2.get()), wdn::r_ok);
  EXPECT_EQ(h.add_observer(c.get(), 3, t3.get()), wdn::r_ok);
  EXPECT_EQ(h.notify_all(false, true), wdn::r_ok);  // waits for each target
  // A delivery uses up the registrations, so the holder is empty and an observer must be added
  // again to hear the next one.
  EXPECT_EQ(h.count(), 0u);
  EXPECT_EQ(a->on.load(), t1.get());
  EXPECT_EQ(b->on.load(), t2.get());
  EXPECT_EQ(c->tag.load(), 3u);
  // Removed after its message was queued: the message runs and calls nothing.
  ASSERT_EQ(run_on(t1.get(),
                   [&] {
                     EXPECT_EQ(h.add_observer(stale.get(), 9, t2.get()), wdn::r_ok);
                     EXPECT_EQ(h.add_observer(a.get(), 9, t1.get()), wdn::r_ok);
                     EXPECT_EQ(h.notify_all(false, true),
                               wdn::r_ok);  // the one on t1 itself is dropped
                   }),
            wdn::r_ok);
  // The notification ran on t1, where the registration for t1 itself is dropped without a call, so
  // a still has just the call from the first delivery. The one for stale went to t2 and was made.
  EXPECT_EQ(a->calls.load(), 1);
  EXPECT_EQ(h.add_observer(stale.get(), 9, t3.get()), wdn::r_ok);
  EXPECT_EQ(h.remove_observer(stale.get()), wdn::r_ok);
  EXPECT_EQ(h.remove_observer(stale.get()), wdn::r_not_found);
  // A stopped target fails the delivery and keeps it and the later registrations.
  EXPECT_EQ(t3->stop(), wdn::r_ok);
  EXPECT_EQ(h.add_observer(c.get(), 3, t3.get()), wdn::r_ok);
  EXPECT_EQ(h.add_observer(b.get(), 2, t2.get()), wdn::r_ok);
  // c comes first and its target has stopped, so the delivery ends there with the error from the
  // post. Neither c nor b is taken out, which leaves a count of 2.
  EXPECT_EQ(h.notify_all(false, false), wdn::r_invalid_arg);
  EXPECT_EQ(h.count(), 2u);
  // The single call came from the delivery made on t1; the later registration on t3 was removed
  // before any delivery.
  EXPECT_EQ(stale->calls.load(), 1);
}

// ---- timers ----

struct recorder_t : wdn::timer_sink_it {
  struct hit_t {
    int32_t id;
    steady_clock::time_point at;
    wdn::thread_wrapper_t* on;
  };
  std::mutex m;
  std::vector<hit_t> hits;
  std::function<void(wdn::timer_it*)> extra;
  void on_timer(wdn::timer_it* t) override {
    {
      // The lock covers just the list, because the test's thread reads it through count(). It must
      // be free again before extra runs: extra may call count(), and this mutex cannot be locked
      // twice by one thread.
      std::lock_guard<std::mutex> g(m);
      hits.push_back({t->id(), steady_clock::now(), wdn::thread_wrapper_t::current()});
    }
    if (extra) extra(t);
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return hits.size();
  }
};

TEST(Timers, FireInOrderOnTheOwnerAndNeverEarly) {
  lib_t lib;
  wdn::ref_ptr_t<wdn::thread_wrapper_t> w(worker("timers"));
  recorder_t rec;
  struct plan_t {
    int32_t id;
    uint32_t ms;
    bool precise;
  } plan[] = {{1, 30, true},   {2, 10, true},  {3, 55, true},   {4, 5, false},
              {5, 640, false}, {6, 700, true}, {7, 1280, false}};
  std::vector<std::unique_ptr<wdn::timer_elem_t>> timers;
  std::map<int32_t, steady_clock::time_point> due;
  ASSERT_EQ(run_on(w.get(),
                   [&] {
                     for (auto& p : plan) {
                       timers.push_back(std::make_unique<wdn::timer_elem_t>(p.id));
                       // The due time is read before schedule, so it can't lie later than the
                       // timer's real one and a correct timer never looks early. The wheel works
                       // in ticks of 10 ms, so the 5 ms timer counts as 10.
                       due[p.id] = steady_clock::now() + milliseconds(p.ms < 10 ? 10 : p.ms);
                       EXPECT_EQ(timers.back()->schedule(&rec, p.ms, 1, p.precise), wdn::r_ok);
                     }
                   }),
            wdn::r_ok);
  for (int i = 0; i < 3000 && rec.count() < std::size(plan); ++i) usleep(10000);
  ASSERT_EQ(rec.count(), std::size(plan));
  // In order of their due times (within one 10 ms tick); non-precise timers of 640 ms and more
  // fire at the wheel's first 640 ms mark after their time, so they are left out of the order.
  steady_clock::time_point last_due{};
  for (auto& h : rec.hits) {
    EXPECT_EQ(h.on, w.get());
    EXPECT_GE(h.at, due[h.id]) << "timer " << h.id << " early";
    if (h.id == 5 || h.id == 7) continue;
    // Allows one tick of disorder: timers 2 and 4 are both due at about 10 ms and may come either
    // way round. Timer 1 after timer 3 would fail, as 30 + 10 is less than 55.
    EXPECT_GE(due[h.id] + milliseconds(10), last_due) << "timer " << h.id << " out of order";
    last_due = std::max(last_due, due[h.id]);
  }
  // The timers are filed on w's wheel, so they are destroyed on w's thread and not by the vector
  // at the end of the test.
  ASSERT_EQ(run_on(w.get(), [&] { timers.clear(); }), wdn::r_ok);
}

TEST(Timers, ScheduleRulesRepeatAndCancel) {
  lib_t lib;
  wdn::ref_ptr_t<wdn::thread_wrapper_t> w(worker("timers2"));
  recorder_t rec;
  std::thread([&] {
    wdn::timer_elem_t outside(9);
    // A timer goes onto the wheel of the calling thread, and a plain thread has none.
    EXPECT_EQ(outside.schedule(&rec, 10, 1, true), wdn::r_not_ready);  // not a wdn thread
  }).join();
  std::unique_ptr<wdn::timer_elem_t> a, b, c, d;
  recorder_t again;
  ASSERT_EQ(run_on(w.get(),
                   [&] {
                     a = std::make_unique<wdn::timer_elem_t>(1);
                     EXPECT_EQ(a->schedule(&rec, 5, 3, true), wdn::r_ok);
                     // 5 ms is raised to one tick of 10 ms. The 3 is the number of firings, after
                     // which the timer is no longer scheduled.
                     EXPECT_EQ(a->interval_ticks(), 1u);
                     EXPECT_EQ(a->schedule(&rec, 5, 3, true), wdn::r_already);
                     b = std::make_unique<wdn::timer_elem_t>(2);
                     EXPECT_EQ(b->schedule(&rec, 1000, 1, false), wdn::r_ok);
                     // A timer that is not precise is cut down to a multiple of 640 ms: 1000
                     // becomes 640, which is 64 ticks. The precise one below keeps its 1000 ms as
                     // 100 ticks.
                     EXPECT_EQ(b->interval_ticks(), 64u);
                     EXPECT_EQ(b->cancel(), wdn::r_ok);
                     EXPECT_EQ(b->cancel(), wdn::r_not_ready);
                     EXPECT_EQ(b->schedule(&rec, 1000, 1, true), wdn::r_ok);
                     EXPECT_EQ(b->interval_ticks(), 100u);
                     b->cancel();
                     EXPECT_EQ(b->schedule(&rec, wdn::timer_max_ms, 1, true), wdn::r_ok);
                     b->cancel();
                     // The limit itself is accepted and one more is refused. b was cancelled just
                     // before, so the answer is about the range and not r_already.
                     EXPECT_EQ(b->schedule(&rec, wdn::timer_max_ms + 1, 1, true),
                               wdn::r_out_of_range);
                     EXPECT_EQ(b->schedule(nullptr, 10, 1, true), wdn::r_invalid_arg);
                     auto* dep = wdn::timer_deposit_t::create(3, nullptr);
                     // A count of 0 means repeating without end, which does not suit an object
                     // that deletes itself after its last firing, so it is refused. The refused
                     // object remains usable for the next call.
                     EXPECT_EQ(dep->schedule(&rec, 10, 0, true), wdn::r_wrong_thread);
                     EXPECT_EQ(dep->schedule(&rec, 10, 1, true),
                               wdn::r_ok);  // deletes itself after firing
                     // A periodic timer cancelled in its own callback stops; a one-shot re-armed inside runs again.
                     c = std::make_unique<wdn::timer_elem_t>(4);
                     // The counter lives inside the stored function and keeps its value between
                     // calls. The recorder adds the hit before it calls this, so count() includes
                     // the current one: c gives two hits, and d re-arms itself until the total is
                     // 8, which makes six of its own.
                     again.extra = [&, fours = 0](wdn::timer_it* t) mutable {
                       if (t->id() == 4 && ++fours == 2) t->cancel();
                       if (t->id() == 5 && again.count() < 8) {
                         EXPECT_EQ(d->schedule(&again, 10, 1, true), wdn::r_ok);
                       }
                     };
                     // d does not exist yet, but the callbacks run on this same thread, so none
                     // can start before this function has returned and d is set.
                     EXPECT_EQ(c->schedule(&again, 10, 0, true), wdn::r_ok);
                     d = std::make_unique<wdn::timer_elem_t>(5);
                     EXPECT_EQ(d->schedule(&again, 10, 1, true), wdn::r_ok);
                   }),
            wdn::r_ok);
  for (int i = 0; i < 500 && (rec.count() < 4 || again.count() < 8); ++i) usleep(10000);
  // Another 100 ms, about ten periods of these timers, so that one that failed to stop would show
  // up in the counts.
  usleep(100000);
  EXPECT_EQ(rec.count(), 4u);  // three of a, one deposit
  ASSERT_EQ(run_on(w.get(),
                   [&] {
                     EXPECT_FALSE(a->scheduled());
                     EXPECT_FALSE(c->scheduled());
                     a.reset();
                     b.reset();
                     c.reset();
                     d.reset();
                   }),
            wdn::r_ok);
  int fours = 0;
  for (auto& h : again.hits) fours += h.id == 4;
  EXPECT_EQ(fours, 2);
}

TEST(Timers, AThreadThatSleptWarnsOnceAndCatchesUpLate) {
  lib_t lib;
  wdn::ref_ptr_t<wdn::thread_wrapper_t> w(worker("sleepy"));
  recorder_t rec;
  std::unique_ptr<wdn::timer_elem_t> t;
  steady_clock::time_point scheduled;
  ASSERT_EQ(run_on(w.get(),
                   [&] {
                     t = std::make_unique<wdn::timer_elem_t>(1);
                     scheduled = steady_clock::now();
                     EXPECT_EQ(t->schedule(&rec, 20, 1, true), wdn::r_ok);
                     // Sleeping inside the message holds up the whole loop, so the timer due after
                     // 20 ms cannot be handled until about 1300 ms have passed.
                     usleep(1300000);  // the thread is busy well past the timer
                   }),
            wdn::r_ok);
  for (int i = 0; i < 5000 && rec.count() == 0; ++i) usleep(1000);
  ASSERT_EQ(rec.count(), 1u);
  EXPECT_GE(rec.hits[0].at - scheduled, milliseconds(1300));
  std::string log;
  wdn::mem_log_file::instance()->visit(&log, [](void* c, const char* b, uint32_t n) {
    static_cast<std::string*>(c)->assign(b, n);
    return 0;
  });
  size_t first = log.find("thread_wrapper_t::process_timer should wake up from sleep, hurry up");
  ASSERT_NE(first, std::string::npos);
  // The shorter text begins 18 characters into the first match, so starting 40 characters in skips
  // that warning, and a hit would mean a second one.
  EXPECT_EQ(log.find("process_timer should wake up", first + 40), std::string::npos);
  ASSERT_EQ(run_on(w.get(), [&] { t.reset(); }), wdn::r_ok);
}

TEST(Timers, WheelPositionDigits) {
  wdn::timer_pos_t p;
  // The position is kept in digits of base 64: 63 + 1 turns the lowest to 0 and the next to 1. The
  // carry of 3 has bits 0 and 1 set, matching the two digits that changed, and adding 0 changes
  // none.
  p.set(63);
  p.add(1);
  EXPECT_EQ(p.d[0], 0u);
  EXPECT_EQ(p.d[1], 1u);
  EXPECT_EQ(p.carry, 3u);
  p.add(0);
  EXPECT_EQ(p.carry, 0u);
  // 262143 is 64 * 64 * 64 - 1, so adding 1 rolls over three digits and sets the fourth. That
  // gives the four bits of 15.
  p.set(262143);
  p.add(1);
  EXPECT_EQ(p.carry, 15u);
  EXPECT_EQ(p.combine(), 262144u);
  // The flag picks the direction: 1000 lies between 640 and 1280, and true goes down while false
  // goes up.
  EXPECT_EQ(wdn::round_to_640(1000, true), 640u);
  EXPECT_EQ(wdn::round_to_640(1000, false), 1280u);
}

}  // namespace

namespace {

// Debug and sanitizer builds abort a call made on another thread than the object's owner.
TEST(ThreadChecksDeathTest, WrongThreadCallsAbort) {
#ifndef BD_THREAD_CHECKS
  GTEST_SKIP() << "owner-thread checks are compiled into debug and sanitizer builds only";
#else
  // Other threads are running here, so the death tests use the style that starts a new process and
  // runs the test again up to the checked statement, instead of just forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  lib_t lib;
  wdn::ref_ptr_t<wdn::thread_wrapper_t> w(worker("checked"));
  // On the owner thread the same calls pass.
  ASSERT_EQ(run_on(w.get(),
                   [&] {
                     wdn::timer_elem_t t(1, w.get());
                     w->timer_queue()->advance(0);
                   }),
            wdn::r_ok);
  struct case_t {
    const char* name;
    std::function<void(wdn::thread_wrapper_t*)> call;
    const char* message;
  };
  // Each call is made on the test's thread against a wheel or loop that belongs to w. The first
  // one already stops at the reference the timer takes on the wrapper, whose count has no lock and
  // is therefore bound to the owner, so the message names add_ref.
  const case_t cases[] = {
      {"a timer bound to another thread's wheel",
       [](wdn::thread_wrapper_t* t) { wdn::timer_elem_t e(1, t); },
       "null_lock_checker>::add_ref called on thread"},
      {"another thread's wheel advanced",
       [](wdn::thread_wrapper_t* t) { t->timer_queue()->advance(1); },
       "timer_queue_t::advance called on thread"},
      {"another thread's loop cycle run", [](wdn::thread_wrapper_t* t) { t->process_msgs(); },
       "thread_wrapper_t::process_msgs called on thread"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    // The abort ends the child process only, so the loop goes on to the next case. The text is
    // matched as a pattern anywhere in the child's error output.
    EXPECT_DEATH(c.call(w.get()), c.message);
  }
#endif
}

}  // namespace
