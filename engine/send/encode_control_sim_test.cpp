#include <gtest/gtest.h>

#include <vector>

#include "engine/send/testing/encode_control_sim.h"

namespace Morvia {
namespace {

// Capacity 4 -> 1 -> 3 Mbit/s, loss class 0 -> 3 -> 0, a CPU overload pulse.
std::vector<sim::TracePoint> SimScenario() {
  return {{0, 4000000, 0, 30},
          {30000, 1000000, 3, 30},
          {60000, 3000000, 0, 30},
          {80000, 3000000, 0, 100},
          {95000, 3000000, 0, 30}};
}

void CheckTrace(const std::vector<sim::SimSecond>& seconds, uint32_t usablePct, uint32_t maxDown,
                const char* who) {
  const auto trace = SimScenario();
  uint32_t lastRise = 0;
  for (const sim::SimSecond& s : seconds) {
    SCOPED_TRACE(std::string(who) + " at " + std::to_string(s.timeMs));
    // The segment this second belongs to and when it began.
    uint32_t segmentStart = 0;
    for (const auto& p : trace) {
      if (p.timeMs <= s.timeMs) segmentStart = p.timeMs;
    }
    if (s.timeMs >= segmentStart + 10000) {
      EXPECT_LE(uint64_t(s.totalBps) * 100, uint64_t(s.capacityBps) * usablePct);
    }
    // The rate decision never falls by more than its step, nor rises faster than its hold.
    if (s.indexAfterSample < s.indexBeforeSample) {
      EXPECT_LE(s.indexBeforeSample - s.indexAfterSample, int32_t(maxDown));
    }
    if (s.indexAfterSample > s.indexBeforeSample) {
      EXPECT_TRUE(lastRise == 0 || s.timeMs - lastRise > 2000);
      lastRise = s.timeMs;
    }
    for (uint32_t l = 0; l < kMaxEncodeLayers; ++l) {
      EXPECT_GE(s.layerLevel[l], -5);
      EXPECT_LE(s.layerLevel[l], 7);
    }
    EXPECT_GE(s.index, 0);
    EXPECT_LT(s.index, 12);
  }
}

TEST(EncodeControlSim, ControllerFollowsTheTrace) {
  CEncodeController c(sim::SimClock);
  const auto seconds = sim::RunTrace(c, false, SimScenario(), 110000, 2);
  ASSERT_EQ(seconds.size(), 110u);
  CheckTrace(seconds, 95, 4, "controller");
  // The drop to 1 Mbit/s is followed by a lower level, the rise by a higher one.
  EXPECT_LT(seconds[45].index, seconds[25].index);
  EXPECT_GT(seconds[75].index, seconds[45].index);
}

TEST(EncodeControlSim, ShareControllerFollowsTheTrace) {
  CShareVideoController c(sim::SimClock);
  const auto seconds = sim::RunTrace(c, true, SimScenario(), 110000, 2);
  ASSERT_EQ(seconds.size(), 110u);
  CheckTrace(seconds, 90, 4, "share");
  EXPECT_LT(seconds[45].index, seconds[25].index);
}

}  // namespace
}  // namespace Morvia
