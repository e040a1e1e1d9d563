#include "common/platform/util/allocator.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(a->alloc(120), p);
    a->free(p, 120);
  }).join();
}

TEST(AllocatorDeathTest, FreeWithSizeOfAnotherClassIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        wdn::i8_allocator_it* a = wdn::wdn_allocator_t::instance();
        char* p = a->alloc(40);
        a->free(p, 1000);
      },
      "another class");
}

TEST(Allocator, GcdAndTimePairs) {
  EXPECT_EQ(wdn::gcd(12, 18), 6u);
  EXPECT_EQ(wdn::gcd(6, 9), 3u);
  EXPECT_EQ(wdn::gcd(0, 5), 5u);
  EXPECT_EQ(wdn::gcd(7, 0), 7u);
  EXPECT_EQ(wdn::gcd(0, 0), 0u);
  auto d = wdn::time_pair_diff({1, 900000}, {3, 100000});
  EXPECT_EQ(d.sec, 1);
  EXPECT_EQ(d.usec, 200000);
}

}  // namespace
