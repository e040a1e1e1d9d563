// Release registry, thread-local slots and the channel id pool.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/platform/util/channel_slots.h"
#include "common/platform/util/singleton_life.h"
#include "common/platform/util/tls_slots.h"

namespace {

std::vector<char> g_order;
// Takes itself out of the registry from inside its own callback, so run_all has to cope with its
// list changing while it runs.
void rel_a() {
  wdn::singleton_life_t::instance().remove(&rel_a);
  g_order.push_back('A');
}
void rel_b() {
  wdn::singleton_life_t::instance().remove(&rel_b);
  g_order.push_back('B');
}
void rel_c() { g_order.push_back('C'); }  // forgets to remove itself: still runs once

TEST(Singletons, ReleasedInReverseOrderOfFirstUse) {
  auto& r = wdn::singleton_life_t::instance();
  size_t before = r.count();
  r.add(&rel_a);
  r.add(&rel_b);
  // A second add of the same function must not count: four add calls raise the count by three.
  r.add(&rel_b);
  r.add(&rel_c);
  EXPECT_EQ(r.count(), before + 3);
  g_order.clear();
  // Added as A, B, C, the callbacks run as C, B, A. Functions registered before this test run as
  // well, so the count falls to zero and not to the earlier value.
  r.run_all();
  EXPECT_EQ(r.count(), 0u);
  // ASSERT and not EXPECT, because with fewer than three letters begin() + 3 would run past the
  // end.
  ASSERT_GE(g_order.size(), 3u);
  EXPECT_EQ(std::string(g_order.begin(), g_order.begin() + 3), "CBA");
}

struct thing_t {
  static int alive;
  thing_t() { ++alive; }
  ~thing_t() { --alive; }
};
int thing_t::alive = 0;

TEST(Singletons, NotCreatedAgainAfterReleaseUntilTheNextStart) {
  using inst = wdn::process_instance_t<thing_t>;
  thing_t* a = inst::instance();
  EXPECT_EQ(inst::instance(), a);
  EXPECT_EQ(thing_t::alive, 1);
  wdn::singleton_life_t::instance().run_all();
  EXPECT_EQ(thing_t::alive, 0);
  // Once released, the instance stays gone: null comes back instead of a second object until
  // next_library_epoch is called.
  EXPECT_EQ(inst::instance(), nullptr);
  wdn::next_library_epoch();
  EXPECT_NE(inst::instance(), nullptr);
  inst::release();
}

struct cleanup_log_t {
  static std::vector<uintptr_t> seen;
  static void fn(uintptr_t v) { seen.push_back(v); }
};
std::vector<uintptr_t> cleanup_log_t::seen;

TEST(TlsSlots, AllocateSetGetFreeAndThreadExit) {
  wdn::next_library_epoch();  // fresh allocator, whatever earlier tests released
  uint32_t s0, s1, s2, s3;
  ASSERT_EQ(wdn::tls_slot_alloc(&s0), 0);
  ASSERT_EQ(wdn::tls_slot_alloc(&s1), 0);
  ASSERT_EQ(wdn::tls_slot_alloc(&s2), 0);
  EXPECT_EQ(s1, s0 + 1);
  EXPECT_EQ(s2, s0 + 2);
  uintptr_t v = 0;
  // A thread that has stored nothing at all gets r_not_ready; a thread that has used slots but
  // holds no value in this one gets r_not_found, as below.
  std::thread([&] { EXPECT_EQ(wdn::tls_slot_get(s0, &v), wdn::r_not_ready); }).join();
  cleanup_log_t::seen.clear();
  EXPECT_EQ(wdn::tls_slot_set(s0, 11, &cleanup_log_t::fn), 0);
  EXPECT_EQ(wdn::tls_slot_set(s0, 12, &cleanup_log_t::fn), 0);  // the old value is cleaned once
  EXPECT_EQ(cleanup_log_t::seen, (std::vector<uintptr_t>{11}));
  EXPECT_EQ(wdn::tls_slot_get(s0, &v), 0);
  EXPECT_EQ(v, 12u);
  EXPECT_EQ(wdn::tls_slot_set(s2, 0, nullptr), 0);
  EXPECT_EQ(wdn::tls_slot_get(s2, &v), wdn::r_not_found);
  // Freeing clears the slot in every thread, so its next owner starts empty everywhere.
  std::thread other([&] { EXPECT_EQ(wdn::tls_slot_set(s1, 21, &cleanup_log_t::fn), 0); });
  other.join();  // thread exit cleaned 21
  EXPECT_EQ(cleanup_log_t::seen, (std::vector<uintptr_t>{11, 21}));
  EXPECT_EQ(wdn::tls_slot_free(s0), 0);
  // Freeing runs the cleanup for the value this thread still holds, so 12 is logged after 21.
  EXPECT_EQ(cleanup_log_t::seen, (std::vector<uintptr_t>{11, 21, 12}));
  ASSERT_EQ(wdn::tls_slot_alloc(&s3), 0);
  EXPECT_EQ(s3, s0);
  EXPECT_EQ(wdn::tls_slot_get(s3, &v), wdn::r_not_found);
  EXPECT_EQ(wdn::tls_slot_set(s2 + 700, 1, nullptr), wdn::r_out_of_range);
  // A slot far out creates the pages it needs.
  for (uint32_t i = 0; i < 601; ++i) wdn::tls_slot_alloc(&s3);
  std::thread([&] {
    EXPECT_EQ(wdn::tls_slot_set(s3, 5, nullptr), 0);
    EXPECT_EQ(wdn::tls_slot_get(s3, &v), 0);
  }).join();
}

TEST(ChannelSlots, PrefilledThenReleasedThenCounter) {
  wdn::channel_slots_t p(0);
  EXPECT_EQ(p.acquire(), 1u);
  uint32_t last = 0;
  for (int i = 1; i < 100000; ++i) last = p.acquire();
  EXPECT_EQ(last, 100000u);
  p.release_id(7);
  p.release_id(5);
  // With the prefilled 1 to 100000 used up, released ids come back in the order of their release,
  // 7 before 5.
  EXPECT_EQ(p.acquire(), 7u);
  EXPECT_EQ(p.acquire(), 5u);
  EXPECT_EQ(p.acquire(), 100002u);
  // From the 32-bit maximum the counter goes round to 1, so 0 is not handed out.
  p.set_counter(0xFFFFFFFFu);
  EXPECT_EQ(p.acquire(), 1u);
  // Of a non-zero start only the low 24 bits survive: 0xAB123456 gives 0x123456.
  wdn::channel_slots_t r(0xAB123456u);
  EXPECT_EQ(r.acquire(), 0x123456u);
}

}  // namespace
