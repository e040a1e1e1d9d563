/*
 * Checks the size-class rule, the ring's capacity and block reuse within and across threads, then
 * the gcd and time-pair helpers. The allocator tests go through one process-wide instance, but
 * each thread has its own cache, so the thread that frees a block is the one that can get it back
 * at once.
 */
#include "common/platform/util/allocator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(Allocator, ClassRuleAndRingCapacity) {
  struct row {
    size_t size;
    uint32_t cls;
  } rows[] = {{0, 0}, {31, 0}, {32, 1}, {63, 1}, {64, 2}, {2047, 6}, {2048, 7}, {4095, 7}};
  for (auto& r : rows) EXPECT_EQ(wdn::alloc_class(r.size), r.cls) << r.size;
  wdn::ring_queue_t<int> q(64);
  int pushed = 0;
  while (q.push(pushed) == 0) ++pushed;
  // One of the 64 nodes stays empty, since equal read and write positions already mean an empty
  // ring.
  EXPECT_EQ(pushed, 63);
  int v, popped = 0;
  while (q.pop(v) == 0) EXPECT_EQ(v, popped++);
  EXPECT_EQ(popped, 63);
  EXPECT_EQ(q.pop(v), wdn::r_empty);
}

TEST(Allocator, ThreadCacheReturnsLastFreedBlockOfItsClass) {
  std::thread([] {
    wdn::i8_allocator_it* a = wdn::wdn_allocator_t::instance();
    char* p = a->alloc(40);
    a->free(p, 40);
    // 40 / 32 and 50 / 32 are both 1, which is class 1.
    char* q = a->alloc(50);  // same class
    EXPECT_EQ(p, q);
    a->free(q, 50);
    char* big = a->alloc(4096);
    ASSERT_NE(big, nullptr);
    big[4095] = 1;
    a->free(big, 4096);
    std::vector<char*> many;
    for (int i = 0; i < 1000; ++i) many.push_back(a->alloc(20));
    for (char* m : many) a->free(m, 20);
    wdn::wdn_allocator_t::release_thread_cache();
  }).join();
}

TEST(Allocator, FreedOnAnotherThreadJoinsThatThreadsCache) {
  wdn::i8_allocator_it* a = wdn::wdn_allocator_t::instance();
  char* p = a->alloc(100);
  std::thread([&] {
    a->free(p, 100);
    // 100 and 120 both fall in class 2, so the block can serve the larger request.
    EXPECT_EQ(a->alloc(120), p);
    a->free(p, 120);
  }).join();
}

// Blocks made on one thread and freed on another, as messages and their data are: they travel
// back to the allocating thread in batches, every one whole.
TEST(Allocator, BlocksFreedOnAnotherThreadCirculateIntact) {
  wdn::i8_allocator_it* a = wdn::wdn_allocator_t::instance();
  // The classes are 0, 1, 6, 6 and 7; 1200 and 2047 share one.
  constexpr size_t sizes[] = {24, 56, 1200, 2047, 3000};
  constexpr int per_size = 20000;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::pair<char*, size_t>> handed;
  bool done = false, intact = true;
  std::thread consumer([&] {
    for (;;) {
      std::unique_lock<std::mutex> g(m);
      cv.wait(g, [&] { return done || !handed.empty(); });
      // Waking with an empty queue means done is set, so blocks still queued are consumed before
      // the thread leaves.
      if (handed.empty()) break;
      auto [p, n] = handed.front();
      handed.pop_front();
      g.unlock();
      for (size_t i = 0; i < n; i += 97)
        if (p[i] != static_cast<char>(n + i)) intact = false;
      a->free(p, n);
    }
    wdn::wdn_allocator_t::release_thread_cache();
  });
  for (int i = 0; i < per_size; ++i)
    for (size_t n : sizes) {
      char* p = a->alloc(n);
      ASSERT_NE(p, nullptr);
      for (size_t j = 0; j < n; j += 97) p[j] = static_cast<char>(n + j);
      std::lock_guard<std::mutex> g(m);
      handed.emplace_back(p, n);
      cv.notify_one();
    }
  {
    std::lock_guard<std::mutex> g(m);
    done = true;
    cv.notify_one();
  }
  // The join must precede the read of intact, a plain bool that the consumer writes without the
  // lock.
  consumer.join();
  EXPECT_TRUE(intact);
}

// The block tag is checked in builds with assertions only.
#ifndef NDEBUG
TEST(AllocatorDeathTest, FreeWithSizeOfAnotherClassIsCaught) {
  // This style runs the death test in a freshly started process, which matters because other tests
  // start threads. Size 40 is class 1 and 1000 is class 5.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        wdn::i8_allocator_it* a = wdn::wdn_allocator_t::instance();
        char* p = a->alloc(40);
        a->free(p, 1000);
      },
      "another class");
}
#endif

TEST(Allocator, GcdAndTimePairs) {
  EXPECT_EQ(wdn::gcd(12, 18), 6u);
  EXPECT_EQ(wdn::gcd(6, 9), 3u);
  EXPECT_EQ(wdn::gcd(0, 5), 5u);
  EXPECT_EQ(wdn::gcd(7, 0), 7u);
  EXPECT_EQ(wdn::gcd(0, 0), 0u);
  // The raw difference is 2 s and -800000 us; borrowing one second gives 1 s and 200000 us.
  auto d = wdn::time_pair_diff({1, 900000}, {3, 100000});
  EXPECT_EQ(d.sec, 1);
  EXPECT_EQ(d.usec, 200000);
}

}  // namespace
