/*
 * Drives the controller with a settable clock, so evaluation intervals are checked to the tick
 * without waiting. The cases cover the monitor's averaging, both evaluation rules and the size-cap
 * table.
 */
#include "engine/send/performance_controller.h"

#include <gtest/gtest.h>

namespace Morvia {
namespace {

uint32_t g_perfNow = 10000;
uint32_t PerfTestClock() { return g_perfNow; }

PerformanceSample Load(uint32_t v) {
  PerformanceSample s;
  s.load = v;
  return s;
}

TEST(PerformanceController, MonitorRunningValue) {
  CPerformanceController::CActiveMonitor m;
  m.AddSample(0, 60);
  EXPECT_EQ(m.Count(), 0u);
  m.AddSample(100, 60);
  m.AddSample(100, 60);
  uint32_t running;
  float high, medium;
  m.GetStats(&running, &high, &medium);
  EXPECT_EQ(running, 100u);
  EXPECT_FLOAT_EQ(high, 1.0f);
  // 100 is over 60 too, but counts only as high.
  EXPECT_FLOAT_EQ(medium, 0.0f);
  m.AddSample(65, 60);  // (100 + 65) / 2 rounded
  m.GetStats(&running, &high, &medium);
  EXPECT_EQ(running, 83u);
  EXPECT_FLOAT_EQ(medium, 1.0f / 3);
}

TEST(PerformanceController, StandardEvaluation) {
  g_perfNow = 10000;
  CPerformanceController p(PerfTestClock);
  EXPECT_FALSE(p.Update(Load(0), 4));  // ignored, mode included
  EXPECT_EQ(p.Mode(), 0u);
  EXPECT_TRUE(p.Update(Load(100), 0));  // the first update evaluates at once
  EXPECT_EQ(p.Level(), 2u);
  EXPECT_EQ(p.Interval(), 6000u);
  // Exactly 6000 ticks after the first evaluation is still too early; one more tick is enough.
  g_perfNow = 16000;
  EXPECT_FALSE(p.Update(Load(70), 0));
  g_perfNow = 16001;
  EXPECT_TRUE(p.Update(Load(70), 0));
  EXPECT_EQ(p.Level(), 1u);  // 70 after an overload holds
  EXPECT_EQ(p.Interval(), 12000u);

  g_perfNow = 10000;
  CPerformanceController q(PerfTestClock);
  EXPECT_TRUE(q.Update(Load(70), 0));
  EXPECT_EQ(q.Level(), 0u);  // the same value from spare capacity is spare
}

TEST(PerformanceController, FastModeKeepsCountsAtHold) {
  g_perfNow = 10000;
  CPerformanceController p(PerfTestClock);
  // 80 is over 75 but not over 85, so the level holds and the sample stays counted.
  EXPECT_TRUE(p.Update(Load(80), 1));
  EXPECT_EQ(p.Level(), 1u);
  EXPECT_EQ(p.Monitor().Count(), 1u);
  g_perfNow = 12000;
  EXPECT_FALSE(p.Update(Load(80), 1));
  // Loads 80, 80 and 95 average to 80 and then 88, over the limit of 85, though only one sample in
  // three is high. Level 2 then clears the monitor.
  g_perfNow = 12001;
  EXPECT_TRUE(p.Update(Load(95), 1));
  EXPECT_EQ(p.Level(), 2u);
  EXPECT_EQ(p.Monitor().Count(), 0u);
}

TEST(PerformanceController, SizeCap) {
  struct Case {
    uint32_t mode, cpus;
    float ghz;
    bool flag;
    int32_t w, h, fps;
  } cases[] = {
      {0, 2, 1.7f, false, 640, 480, -1}, {0, 2, 1.7f, true, 1280, 720, -1},
      {0, 1, 3.0f, false, 360, 240, -1}, {0, 8, 2.5f, false, 1280, 720, -1},
      {4, 2, 2.5f, false, -1, -1, 10},   {4, 1, 2.5f, false, -1, -1, 5},
      {3, 8, 3.0f, false, -1, -1, -1},
  };
  for (const Case& c : cases) {
    CPerformanceController p(PerfTestClock);
    // The cap depends on the stored mode, and a zero load would be dropped without storing it.
    p.Update(Load(10), c.mode);
    p.SetProcessor(c.cpus, c.ghz);
    p.SetSpeedThresholdFlag(c.flag);
    EXPECT_TRUE(p.ChooseSizeCap());
    EXPECT_EQ(p.CapWidth(), c.w) << c.mode << " " << c.cpus << " " << c.ghz << " " << c.flag;
    EXPECT_EQ(p.CapHeight(), c.h);
    EXPECT_EQ(p.FrameRateValue(), c.fps);
  }
  uint32_t count = 0;
  float ghz = -1;
  CPerformanceController::ReadProcessor(&count, &ghz);
  // The speed may be 0 when cpufreq gives nothing, so only a negative value would fail.
  EXPECT_GE(count, 1u);
  EXPECT_GE(ghz, 0.0f);
}

}  // namespace
}  // namespace Morvia
