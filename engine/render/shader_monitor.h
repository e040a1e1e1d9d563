#pragma once
// Watches the cost of the expensive shaders (luma upscaler, bicubic resampler): frames drawn with
// one are timed from the start of the draw to a successful present, the times are smoothed, and
// after the 30th smoothed time above 25 ms the expensive shaders are given up for the rest of
// the render object's life. Only the render object's serialised drawing calls touch it.

#include <cstdint>

namespace Morvia {

class CShaderMonitor {
 public:
  using ClockFn = double (*)();  // milliseconds
  static constexpr int32_t kSlowFrameLimit = 30;
  static constexpr double kSlowThresholdMs = 25.0;
  static constexpr double kWeight = 0.5;

  explicit CShaderMonitor(ClockFn clock = nullptr);
  virtual ~CShaderMonitor() = default;

  void BeginFrame();
  // Index 1: the frame uses the expensive shader; 0 the cheap one; -1 neither.
  void SelectShader(int32_t index) { current_ = index; }
  // After a successful present.
  void EndFrame();
  bool IsAllowed() const { return state_ == -1 || state_ == 1; }

  int32_t measured_frames() const { return measured_; }
  int32_t slow_frames() const { return slow_; }
  double smoothed_ms() const { return smoothed_; }

 private:
  ClockFn clock_;
  bool disabled_ = false;
  int32_t measured_ = 0;
  int32_t slow_ = 0;
  int32_t state_ = -1;
  int32_t current_ = -1;
  double start_ = 0;
  double smoothed_ = 0;
};

}  // namespace Morvia
