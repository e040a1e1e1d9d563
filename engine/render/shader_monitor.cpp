/*
 * Keeps a running average of the time between BeginFrame and EndFrame, and switches the expensive
 * shaders off for good once enough averages were slow.
 */
#include "engine/render/shader_monitor.h"

#include <chrono>

namespace Morvia {
namespace {
double SteadyMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

CShaderMonitor::CShaderMonitor(ClockFn clock) : clock_(clock ? clock : &SteadyMs) {}

void CShaderMonitor::BeginFrame() {
  if (!disabled_) start_ = clock_();
}

void CShaderMonitor::EndFrame() {
  if (disabled_ || current_ != 1) return;
  const double elapsed = clock_() - start_;
  // The first time seeds the average: 40 ms gives 40, not 20, and 20 ms after it gives 30.
  if (smoothed_ == 0.0) smoothed_ = elapsed;
  smoothed_ = elapsed * (1.0 - kWeight) + kWeight * smoothed_;
  if (smoothed_ > kSlowThresholdMs) ++slow_;
  ++measured_;
  if (slow_ >= kSlowFrameLimit) {
    state_ = 0;
    disabled_ = true;
  }
}

}  // namespace Morvia
