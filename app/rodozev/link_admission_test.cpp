#include "app/rodozev/link_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace bd_rodozev {
namespace {

using decision = link_admission::decision;

// Small numbers, so each bound shows after a few connections.
constexpr link_admission::limits k_small{3, 5, 4, 10, 3};

TEST(LinkAdmission, ConnectionsAreCountedFromAcceptToTheirTicketsRelease) {
  link_admission a(k_small);
  std::vector<decision> held;
  for (int i = 0; i < 3; ++i) held.push_back(a.on_accept("user 7", false, 0));
  for (const auto& d : held) EXPECT_TRUE(d.admit && d.ticket);
  EXPECT_EQ(a.held("user 7"), 3u);
  // The fourth passes the user's share, whatever its stage would have been.
  EXPECT_FALSE(a.on_accept("user 7", false, 0).admit);
  held.pop_back();  // its descriptor closed
  EXPECT_EQ(a.held("user 7"), 2u);
  EXPECT_TRUE(a.on_accept("user 7", false, 1000).admit);  // a ticket dropped at once
  EXPECT_EQ(a.held("user 7"), 2u);
  EXPECT_EQ(a.held_by_others(), 2u);
}

TEST(LinkAdmission, OtherUsersShareOneTotalAndTheOwnUserIsApart) {
  link_admission a(k_small);
  std::vector<decision> held;
  for (const char* u : {"user 1", "user 1", "user 2", "user 2", "user 3"})
    held.push_back(a.on_accept(u, false, 0));
  EXPECT_EQ(a.held_by_others(), 5u);
  EXPECT_FALSE(a.on_accept("user 4", false, 0).admit);
  // The receiver's own user neither counts in nor is held back by the others' total.
  for (int i = 0; i < 4; ++i) held.push_back(a.on_accept("user 0", true, 0));
  EXPECT_TRUE(held.back().admit);
  EXPECT_EQ(a.held("user 0"), 4u);
  EXPECT_EQ(a.held_by_others(), 5u);
  // A runaway process of its own still meets a cap.
  EXPECT_FALSE(a.on_accept("user 0", true, 0).admit);
}

TEST(LinkAdmission, AnotherUsersConnectionsComeAtItsRateTheOwnUsersAtAnyRate) {
  link_admission::limits l = k_small;
  l.held_per_user = l.held_other_users = l.held_own_user = 1000;
  link_admission a(l);
  // The burst, then one every 100 ms (10 a second).
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(a.on_accept("user 5", false, 0).admit) << i;
  EXPECT_FALSE(a.on_accept("user 5", false, 0).admit);
  EXPECT_FALSE(a.on_accept("user 5", false, 99).admit);
  EXPECT_TRUE(a.on_accept("user 5", false, 100).admit);
  EXPECT_FALSE(a.on_accept("user 5", false, 150).admit);
  // Another user has a bucket of its own; the own user has none.
  EXPECT_TRUE(a.on_accept("user 6", false, 150).admit);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(a.on_accept("user 0", true, 150).admit);
  // A long quiet time fills the bucket only up to its burst; the clock may wrap.
  link_admission w(l);
  const uint32_t t0 = 0xFFFFFF00u;
  for (int i = 0; i < 3; ++i) w.on_accept("user 5", false, t0);
  EXPECT_FALSE(w.on_accept("user 5", false, t0).admit);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(w.on_accept("user 5", false, t0 + 60000).admit);
  EXPECT_FALSE(w.on_accept("user 5", false, t0 + 60000).admit);
}

// Refusals are counted for the log, whichever bound refused them.
TEST(LinkAdmission, RefusalsAreCounted) {
  link_admission a(k_small);
  std::vector<decision> held;
  for (int i = 0; i < 3; ++i) held.push_back(a.on_accept("user 9", false, 0));
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(a.on_accept("user 9", false, 0).admit);
  // Refused elsewhere (a full waiting share, the descriptor reserve): counted alike.
  EXPECT_FALSE(a.on_accept("user 0", true, 0, true).admit);
  EXPECT_EQ(a.take_refused(), 11u);
  EXPECT_EQ(a.take_refused(), 0u);
}

// The listener's thread admits while descriptors close on others: the counts stay exact.
TEST(LinkAdmission, TicketsGoOnOtherThreadsWhileTheListenerAdmits) {
  link_admission::limits l = k_small;
  l.held_per_user = l.held_other_users = l.held_own_user = 100000;
  l.rate_per_user = l.burst_per_user = 100000;
  link_admission a(l);
  std::vector<std::thread> closers;
  for (int t = 0; t < 4; ++t) {
    closers.emplace_back([&a, t] {
      for (int i = 0; i < 2000; ++i) {
        decision d = a.on_accept("user " + std::to_string(t % 2), t == 0, uint32_t(i));
        EXPECT_TRUE(d.admit);
      }
    });
  }
  for (auto& c : closers) c.join();
  EXPECT_EQ(a.held("user 0"), 0u);
  EXPECT_EQ(a.held("user 1"), 0u);
  EXPECT_EQ(a.held_by_others(), 0u);
}

TEST(LinkAdmission, TicketsOutliveTheirAdmission) {
  decision d;
  {
    link_admission a(k_small);
    d = a.on_accept("user 3", false, 0);
  }
  EXPECT_TRUE(d.ticket);
  d.ticket = nullptr;  // no use of freed state (sanitizer builds)
}

}  // namespace
}  // namespace bd_rodozev
