#include "engine/render/shader_monitor.h"

#include <gtest/gtest.h>

namespace Morvia {
namespace {

double g_monitor_now = 0;
double FakeClock() { return g_monitor_now; }

// Runs n frames whose durations come from step(i); the expensive shader is selected throughout.
int32_t RunFrames(CShaderMonitor& m, int n, double (*step)(int), int* disabled_at) {
  *disabled_at = -1;
  for (int i = 0; i < n; ++i) {
    m.BeginFrame();
    m.SelectShader(1);
    g_monitor_now += step(i);
    m.EndFrame();
    if (*disabled_at < 0 && !m.IsAllowed()) *disabled_at = i + 1;
  }
  return m.slow_frames();
}

TEST(ShaderMonitorTest, SlowShadersAreGivenUp) {
  int disabled_at = 0;
  {
    CShaderMonitor m(&FakeClock);
    RunFrames(
        m, 40, [](int) { return 40.0; }, &disabled_at);
    EXPECT_EQ(disabled_at, 30);          // off at the 30th frame
    EXPECT_EQ(m.measured_frames(), 30);  // and measuring stops
  }
  {
    CShaderMonitor m(&FakeClock);
    // Settles near 33 ms after the slow frames and 27 ms after the fast ones: all slow.
    EXPECT_EQ(RunFrames(
                  m, 20, [](int i) { return i % 2 ? 20.0 : 40.0; }, &disabled_at),
              20);
    EXPECT_NEAR(m.smoothed_ms(), 26.7, 0.5);
  }
  {
    CShaderMonitor m(&FakeClock);
    RunFrames(
        m, 100, [](int) { return 10.0; }, &disabled_at);
    EXPECT_TRUE(m.IsAllowed());
    EXPECT_EQ(m.slow_frames(), 0);
  }
}

TEST(ShaderMonitorTest, OnlyPresentedFramesWithTheExpensiveShaderAreTimed) {
  CShaderMonitor m(&FakeClock);
  m.BeginFrame();
  m.SelectShader(0);
  g_monitor_now += 100;
  m.EndFrame();
  // A frame whose present failed never reaches EndFrame.
  m.BeginFrame();
  m.SelectShader(1);
  g_monitor_now += 100;
  EXPECT_EQ(m.measured_frames(), 0);
  m.BeginFrame();
  g_monitor_now += 5;
  m.EndFrame();
  EXPECT_EQ(m.measured_frames(), 1);
  EXPECT_DOUBLE_EQ(m.smoothed_ms(), 5.0);
}

}  // namespace
}  // namespace Morvia
