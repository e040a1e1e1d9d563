#pragma once
// Processor-load samples to an encode performance level (0 spare, 1 hold, 2 overloaded), and a
// picture-size cap from the processor's count and speed. Plain state, no lock.

#include <cstdint>

#include "engine/send/encode_controller.h"

namespace Morvia {

// A load sample as the load sampler delivers it; only `load` (percent) is read.
struct PerformanceSample {
  uint32_t word0 = 0;
  uint32_t word1 = 0;
  uint32_t load = 0;
};

class CPerformanceController {
 public:
  class CActiveMonitor {
   public:
    virtual ~CActiveMonitor() = default;
    void AddSample(uint32_t load, uint32_t threshold);
    void GetStats(uint32_t* running, float* highFraction, float* mediumFraction) const;
    void Reset();
    uint32_t Count() const { return count_; }

   private:
    uint32_t count_ = 0;
    uint32_t running_ = 0;
    uint32_t high_ = 0;
    uint32_t medium_ = 0;
  };

  explicit CPerformanceController(EncodeClockFn clock = nullptr);
  virtual ~CPerformanceController() = default;

  bool Update(const PerformanceSample& sample, uint32_t mode);
  bool ChooseSizeCap();

  // Set by the owner: processor count and its speed in GHz; the flag lowers the speed bar.
  void SetProcessor(uint32_t count, float ghz) { cpuCount_ = count, cpuGhz_ = ghz; }
  void SetSpeedThresholdFlag(bool on) { speedFlag_ = on ? 1 : 0; }
  // The machine's processor count and its fastest speed from cpufreq (0 when unknown).
  static void ReadProcessor(uint32_t* count, float* ghz);

  uint32_t Level() const { return level_; }
  uint32_t Interval() const { return interval_; }
  uint32_t Mode() const { return mode_; }
  int32_t CapWidth() const { return capWidth_; }
  int32_t CapHeight() const { return capHeight_; }
  int32_t FrameRateValue() const { return frameRateValue_; }
  const CActiveMonitor& Monitor() const { return monitor_; }

 private:
  void Standard(uint32_t now);
  void Fast(uint32_t now);

  CActiveMonitor monitor_;
  uint32_t cpuCount_ = 0;
  float cpuGhz_ = 0;
  uint32_t lastLoad_ = 0;
  uint32_t lastEvalTime_ = 0;
  uint32_t interval_ = 12000;
  uint32_t mode_ = 0;
  uint32_t speedFlag_ = 0;
  uint32_t level_ = 0;
  uint8_t evaluated_ = 0;
  int32_t capWidth_ = 0, capHeight_ = 0;
  int32_t frameRateValue_ = 0;
  EncodeClockFn clock_;
};

}  // namespace Morvia
