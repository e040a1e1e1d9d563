#pragma once
// Encoder configuration for the second-generation video channels from the far end's H.264
// capabilities: the largest size its level allows, a level table for that size and an encode
// controller running on it with the temporal-layer loss model. No lock: one caller thread.

#include <cstdint>
#include <vector>

#include "codec/avc/encoder/qrt_enc_params.h"
#include "engine/send/encode_controller.h"

namespace Morvia {

struct PictureSize {
  int32_t width = 0;
  int32_t height = 0;
};

// What SizeForCapabilities reads of a far end's capability set.
struct H264Capabilities {
  uint32_t level = 0;  // as SetCapability kind 1
  uint32_t customMaxMbps = 0;
  uint32_t customMaxFs = 0;
  uint32_t customMaxDpb = 0;
};

class VideoLevelManager {
 public:
  static constexpr uint32_t kMaxSizeList = 64;
  static constexpr uint32_t kMaxLevels = 200;

  explicit VideoLevelManager(EncodeClockFn clock = nullptr);
  ~VideoLevelManager();

  // configPath: the "video.cfg" to read; null takes the user's.
  bool Init(uint32_t mode, const char* configPath = nullptr);
  bool Uninit();
  void SetAuxOption(bool on);
  void SetCapability(uint32_t value, uint32_t kind);
  void SetSizeList(const PictureSize* sizes, uint32_t count);
  bool SetSource(uint32_t width, uint32_t height, float frameRate);
  bool SetFrameRateLimit(float limit);
  void SetBandwidthLimit(uint32_t bps);
  bool GetEncodeParam(ns_avc::qrtEncSeqParam** out);
  bool GetCurrentParam(ns_avc::qrtEncSeqParam** out);
  void AddSendSample(uint32_t produced, uint32_t sent, uint32_t redundant, uint32_t intervalMs,
                     bool* decreasing);
  void AddQpStatistics(const VideoLayerOutput* layers, uint32_t count);
  void OnPerformanceLevel(const PerformanceReport* report);

  static void SizeForCapabilities(const H264Capabilities& caps, const PictureSize* sizes,
                                  uint32_t count, uint32_t* outWidth, uint32_t* outHeight);

  uint32_t EffectiveBandwidth() const;
  const CEncodeController& Controller() const { return controller_; }
  uint32_t LevelCount() const { return uint32_t(levels_.size()); }

 private:
  void BuildLevels(uint32_t w, uint32_t h);
  static void FitSize(int levelRow, uint64_t mbps, uint64_t fs, uint64_t dpb, float cap,
                      const std::vector<PictureSize>& list, uint32_t* w, uint32_t* h);

  CEncodeController controller_;
  bool paramsProduced_ = false;
  uint32_t srcWidth_ = 0, srcHeight_ = 0;
  float srcFrameRate_ = 0;
  float frameRateLimit_ = 0;
  bool dirty_ = false;
  ns_avc::qrtEncSeqParam encParam_{};
  std::vector<ns_avc::qrtEncLayerParam> encLayers_;
  float temporalRates_[kMaxEncodeLayers][4] = {};
  uint32_t profileIdc_ = 0;
  int32_t levelIndex_ = -1;
  uint32_t customMaxMbps_ = 0, customMaxFs_ = 0, customMaxDpb_ = 0;
  uint32_t maxBitrate_ = 0;
  uint32_t sliceBytes_ = 1100;
  float maxFrameRate_ = 0;
  uint32_t bandwidthLimit_ = 0;
  int32_t stepLevels_[4] = {};
  std::vector<EncodeLevel> levels_;
  bool capsChanged_ = false;
  bool auxOption_ = false;
  uint32_t cfgWidth_ = 0, cfgHeight_ = 0, cfgBitrate_ = 0, cfgFrameRate_ = 0;
  std::vector<PictureSize> sizeList_;
  uint32_t chosenWidth_ = 0, chosenHeight_ = 0;
};

}  // namespace Morvia
