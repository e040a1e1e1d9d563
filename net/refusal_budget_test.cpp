#include "net/refusal_budget.h"

#include <gtest/gtest.h>

namespace wdn {
namespace {

constexpr uint64_t ms = 1000000;  // in ns

TEST(RefusalBudget, AShareOfACoreWithABurstAndAPauseUntilPartIsBack) {
  refusal_budget_t b(500, 100000, 25000);  // half a core, 100 ms at once, resume at 25 ms back
  // The burst is free: 99 ms of CPU time at once.
  EXPECT_EQ(b.spend(99 * ms, 0), 0u);
  // Past it: the deficit (1 ms) and the resume part (25 ms) come back at half a core, 52 ms.
  EXPECT_EQ(b.spend(2 * ms, 0), 52u);
  // 52 ms later 26 ms of CPU time are back: refusing goes on until they are spent.
  EXPECT_EQ(b.spend(20 * ms, 52 * ms), 0u);
  EXPECT_GT(b.spend(10 * ms, 52 * ms), 0u);
  // A long quiet time fills the budget only up to its burst.
  refusal_budget_t q(500, 100000, 25000);
  q.spend(0, 0);
  EXPECT_EQ(q.spend(99 * ms, 3600000 * ms), 0u);
  EXPECT_GT(q.spend(2 * ms, 3600000 * ms), 0u);
}

TEST(RefusalBudget, SpendingAtTheShareNeverPausesSpendingAboveItDoes) {
  // A listener that refuses for 4 ms of CPU time every 10 ms (40 %) under a half-core budget
  // never stops; one at 60 % does, and its pauses keep it at the share on average.
  for (const uint64_t per_10ms : {4u, 6u}) {
    refusal_budget_t b(500, 100000, 25000);
    uint64_t now = 0, spent = 0, paused = 0;
    while (now < 10000 * ms) {
      const uint32_t wait = b.spend(per_10ms * ms, now);
      spent += per_10ms * ms;
      now += 10 * ms;
      if (wait) {
        paused += wait;
        now += uint64_t(wait) * ms;
      }
    }
    if (per_10ms == 4) {
      EXPECT_EQ(paused, 0u);
    } else {
      EXPECT_GT(paused, 0u);
      EXPECT_LE(double(spent) / double(now), 0.5 + 0.1 / 10);  // the burst over 10 s
    }
  }
}

}  // namespace
}  // namespace wdn
