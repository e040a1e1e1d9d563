#pragma once
// The encode controller of the screen-share video stream: the base decisions, more cautious
// about going up, a frame-rate step when even the lowest level is too much, decreases sized by
// how far the produced rate exceeded the bandwidth over three seconds, and only a source of the
// options' frame size followed.

#include <cstdint>
#include <map>

#include "engine/send/encode_controller.h"

namespace Morvia {

struct AsVideoNalInfo;

class CShareVideoController : public CEncodeController {
 public:
  static constexpr int32_t kFrameRateSteps = 6;

  explicit CShareVideoController(EncodeClockFn clock = nullptr);
  ~CShareVideoController() override;

  bool Init(uint32_t mode) override;
  bool SetSource(uint32_t width, uint32_t height, float frameRate) override;
  void SetBandwidth(uint32_t bitsPerSecond, uint16_t lossValue, bool primary) override;
  void FillEncodeParam(const EncodeLevel* level, ns_avc::qrtEncSeqParam* param) override;
  virtual void AddQpStatistics18(const AsVideoNalInfo* records, uint32_t count);

  void AddSendSample(uint32_t produced, uint32_t sent, uint32_t redundant, uint32_t intervalMs,
                     bool primary, bool* belowBandwidth);
  bool IsFrameHeight(uint32_t height) const {
    return int64_t(height) == int64_t(options_.frameHeight);
  }

  int32_t FrameRateStep() const { return frameRateStep_; }
  uint32_t MaxDownStep() const { return maxDownStep_; }

 private:
  struct SavedSwitch {
    uint32_t lastDownTime = 0, lastUpTime = 0;
    bool stableTop = false, dirty = false;
    int32_t targetIndex = -1, curIndex = -1;
  };
  void Save();
  void Restore();
  void ExcessWindow(uint32_t produced, uint32_t intervalMs, bool primary, bool* belowBandwidth);
  void AdjustFrameRateStep(uint32_t ratio);
  void ApplyShareSettings();

  int32_t frameRateStep_ = 0;
  uint32_t lastStepUpTime_ = 0, lastStepDownTime_ = 0;
  SavedSwitch saved_{};
  // Time -> produced minus available kbit/s; samples of one millisecond all count.
  std::multimap<uint32_t, int64_t> excessSamples_;
};

}  // namespace Morvia
