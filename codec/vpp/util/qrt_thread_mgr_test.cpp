/*
 * Tests the worker pool, its wrapper, the row splitter and the size and clock helpers with
 * GoogleTest. The pool tests use two kinds of work item: one holds its thread until the test opens
 * it, so that a full pool can be observed, and one just counts its runs. Items are declared after
 * the pool and so die before it, which is why the threaded tests call WaitAll before they end.
 */
#include "codec/vpp/util/qrt_thread_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "codec/vpp/util/qrt_thread_mgr_wrapper.h"
#include "codec/vpp/util/qrt_time.h"

namespace ns_util {
namespace {

// Blocks in Run until released; records which threads ran items.
class Gate final : public qrtIThreadRoutine {
 public:
  qrtStatus Run(void* arg) override {
    std::unique_lock<std::mutex> l(m_);
    ++running_;
    threads_.insert(std::this_thread::get_id());
    cv_.notify_all();
    // The wait gives up m_, so other workers can enter and be counted while this item blocks.
    cv_.wait(l, [this] { return open_; });
    --running_;
    ++done_;
    return static_cast<qrtStatus>(reinterpret_cast<intptr_t>(arg));
  }
  // Use before Open: once items pass the gate, running_ drops again and n may not be reached.
  void WaitRunning(int n) {
    std::unique_lock<std::mutex> l(m_);
    cv_.wait(l, [&] { return running_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  int Done() {
    std::lock_guard<std::mutex> l(m_);
    return done_;
  }
  size_t Threads() {
    std::lock_guard<std::mutex> l(m_);
    return threads_.size();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int running_ = 0, done_ = 0;
  bool open_ = false;
  std::set<std::thread::id> threads_;
};

void* Arg(intptr_t v) { return reinterpret_cast<void*>(v); }

// Failures a work item reports; the pool hands the first one back through Result().
constexpr qrtStatus kQueuedItemFailure = qrtMakeStatus(0xff00, kQrtNullArgument);
constexpr qrtStatus kInlineItemFailure = qrtMakeStatus(0xff01, kQrtNullArgument);

TEST(ThreadMgr, FourthItemWaitsForAFreeWorker) {
  auto pool = qrtCreateThreadMgr(3);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->WaitAll(), 0);  // nothing started yet
  Gate gate;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pool->Run(&gate, Arg(0)), 0);
  gate.WaitRunning(3);
  EXPECT_EQ(pool->LiveCount(), 3);
  std::atomic<bool> fourth_returned{false};
  // Run is expected to block, so it needs a thread of its own. Joining t before WaitAll ensures
  // that the fourth item has been handed over and is waited for too.
  std::thread t([&] {
    pool->Run(&gate, Arg(static_cast<intptr_t>(kQueuedItemFailure)));
    fourth_returned = true;
  });
  // A slow start of t can't make the check below fail; it can only let it pass without proving the
  // wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(fourth_returned.load());
  gate.Open();
  t.join();
  EXPECT_EQ(pool->WaitAll(), 0);
  EXPECT_EQ(gate.Done(), 4);
  EXPECT_EQ(gate.Threads(), 3u);
  EXPECT_EQ(pool->LiveCount(), 3);
  EXPECT_EQ(pool->Result(), kQueuedItemFailure);
  EXPECT_EQ(pool->Result(), 0);
}

class Counter final : public qrtIThreadRoutine {
 public:
  qrtStatus Run(void*) override {
    n_.fetch_add(1);
    return 0;
  }
  std::atomic<int> n_{0};
};

TEST(ThreadMgr, ManyItemsReuseWorkers) {
  for (int round = 0; round < 20; ++round) {
    auto pool = qrtCreateThreadMgr(8);
    Counter c;
    for (int i = 0; i < 200; ++i) ASSERT_EQ(pool->Run(&c, nullptr), 0);
    pool->WaitAll();
    EXPECT_EQ(c.n_.load(), 200);
    EXPECT_LE(pool->LiveCount(), 8);
  }
}

TEST(ThreadMgr, InlinePool) {
  for (int n : {0, 1}) {
    auto pool = qrtCreateThreadMgr(n);
    EXPECT_EQ(pool->GetThreadCount(), 1);
    Gate gate;
    // Opened first because the item runs on this thread, where a closed gate would block forever.
    gate.Open();
    EXPECT_EQ(pool->Run(&gate, Arg(static_cast<intptr_t>(kInlineItemFailure))), kInlineItemFailure);
    EXPECT_EQ(pool->Run(&gate, Arg(0)), 0);
    EXPECT_EQ(pool->Result(), kInlineItemFailure);
    EXPECT_EQ(pool->Result(), 0);
  }
  EXPECT_EQ(qrtCreateThreadMgr(20)->GetThreadCount(), 8);
}

TEST(ThreadMgrWrapper, DecideThreadCount) {
  qrtCThreadMgrWrapper h;
  // The default 640x360 rounds to 640x368, or 235520 pixels. 1280x176 covers 225280, so it gets 1
  // thread; 368x640 has the same area but different sides, which doesn't count as equal, so it
  // keeps 4. 8000x40 is bigger, yet 40 >> 4 leaves 2.
  struct Case {
    int w, h, want;
  } cases[] = {{640, 360, 1},   {1280, 176, 1}, {368, 640, 4},
               {1920, 1080, 4}, {8000, 40, 2},  {320, 240, 1}};
  for (const Case& c : cases) {
    int n = 4;
    h.DecideThreadCount(c.w, c.h, &n);
    EXPECT_EQ(n, c.want) << c.w << "x" << c.h;
  }
  h.SetThreadCap(2);
  int n = 4;
  h.DecideThreadCount(1920, 1080, &n);
  EXPECT_EQ(n, 2);
  EXPECT_GE(h.ThreadCount(), 1);
  EXPECT_LE(h.ThreadCount(), 8);
}

TEST(ThreadMgrWrapper, EnsurePoolReplacesOutsidePoolWithoutDeletingIt) {
  auto outside = qrtCreateThreadMgr(2);
  qrtCThreadMgrWrapper h;
  h.UseOutsidePool(outside.get());
  // Asking for 4 swaps out the adopted pool, which still belongs to outside and must survive.
  ASSERT_EQ(h.EnsurePool(4), 0);
  EXPECT_NE(h.Pool(), outside.get());
  EXPECT_EQ(h.Pool()->GetThreadCount(), 4);
  qrtCThreadMgr* owned = h.Pool();
  ASSERT_EQ(h.EnsurePool(3), 0);
  EXPECT_EQ(h.Pool(), owned);               // big enough: kept
  EXPECT_EQ(outside->GetThreadCount(), 2);  // still alive
}

TEST(SplitRows, Cases) {
  // In {0, 5, 4}, bands of 5 / 4 + 1 = 2 rows give 0-1 and 2-3, and the single row 4 joins the
  // second, so 2 bands remain. In {1, 10, 2} the extra row makes the first band 7 rows instead of
  // 6.
  struct Case {
    int e;
    unsigned rows;
    int n;
    std::vector<std::pair<unsigned, unsigned>> want;
  } cases[] = {
      {0, 68, 4, {{0, 17}, {18, 35}, {36, 53}, {54, 67}}},
      {0, 5, 4, {{0, 1}, {2, 4}}},
      {1, 10, 2, {{0, 6}, {7, 9}}},
      {0, 10, 1, {{0, 9}}},
      {0, 0, 3, {{0, 0}}},
  };
  for (const Case& c : cases) {
    qrtCPairList list;
    int n = c.n;
    qrtSplitRows(c.e, &list, 16, c.rows, &n);
    ASSERT_EQ(n, static_cast<int>(c.want.size())) << c.rows;
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(list.At(static_cast<size_t>(i))->first, c.want[static_cast<size_t>(i)].first);
      EXPECT_EQ(list.At(static_cast<size_t>(i))->last, c.want[static_cast<size_t>(i)].second);
    }
    for (int i = n; i < c.n; ++i) EXPECT_EQ(list.At(static_cast<size_t>(i))->last, 0u);
  }
  qrtCPairList scaled;
  scaled.SetScale(true);
  int n = 2;
  // Bands 0-3 and 4-5 in units of 16 become 0-63 and 64-95.
  qrtSplitRows(0, &scaled, 16, 6, &n);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(scaled.At(0)->first, 0u);
  EXPECT_EQ(scaled.At(0)->last, 63u);
  EXPECT_EQ(scaled.At(1)->first, 64u);
  EXPECT_EQ(scaled.At(1)->last, 95u);
}

TEST(Primitives, CompareSizesAndTimer) {
  EXPECT_EQ(qrtCompareSizes(640, 360, 640, 368), 0);
  EXPECT_EQ(qrtCompareSizes(320, 240, 640, 360), -1);
  EXPECT_EQ(qrtCompareSizes(640, 360, 320, 240), 1);
  // Static, so that the lambda needs no capture and converts to the timer's plain function
  // pointer.
  static int64_t now = 0;
  qrtCTimer t([] { return now; });
  now = 600 * 1000;
  EXPECT_EQ(t.ElapsedOver(1000), 0);
  now += 600 * 1000;
  // Only 600 ms have passed since the previous call, which restarted the interval; measured from
  // construction it would be 1200 and give 1.
  EXPECT_EQ(t.ElapsedOver(1000), 0);
  now += 1200 * 1000;
  EXPECT_EQ(t.ElapsedOver(1000), 1);
  const int64_t a = qrtGetTimeMicroseconds();
  EXPECT_GE(qrtGetTimeMicroseconds(), a);
  qrtLocalTime lt;
  qrtGetLocalTime(&lt);
  EXPECT_GE(lt.year, 2020);
}

}  // namespace
}  // namespace ns_util
