#pragma once
// Encoder parameters for the shared-screen stream of the second-generation video channel: one
// size and frame rate from the far end's H.264 capabilities and the source, lowered in fifteen
// steps while the pacer cannot send what the encoder makes. No lock: one caller thread.

#include <cstdint>
#include <vector>

#include "codec/avc/encoder/qrt_enc_params.h"
#include "engine/send/encode_controller.h"
#include "engine/send/video_level_manager.h"

namespace Morvia {

class ShareParamManager {
 public:
  static constexpr uint32_t kReductionSteps = 15;

  explicit ShareParamManager(EncodeClockFn clock = nullptr);

  // configPath: the "video.cfg" to read; null takes the user's.
  bool Init(uint32_t mode, const char* configPath = nullptr);
  bool Uninit();
  void SetLowFrameRate(bool on);
  void SetKeepSourceSize(bool on);
  void SetFullFrameRate(bool on);
  void SetCapability(uint32_t value, uint32_t kind);
  void SetSizeList(const PictureSize* sizes, uint32_t count);
  void SetSource(uint32_t width, uint32_t height, float frameRate);
  void SetBandwidthLimit(uint32_t bps);
  void OnSendSample(uint32_t sent, uint32_t produced);
  uint32_t AdjustReduction(bool force, uint32_t ratio);
  bool GetEncodeParam(ns_avc::qrtEncSeqParam** out);
  bool GetCurrentParam(ns_avc::qrtEncSeqParam** out);

  static void SizeForCapabilities(const H264Capabilities& caps, const PictureSize* sizes,
                                  uint32_t count, uint32_t srcWidth, uint32_t srcHeight,
                                  bool lowFrameRate, bool keepSourceSize, bool fullFrameRate,
                                  uint32_t* outWidth, uint32_t* outHeight);

  // The 16:9 size around width x height, both sides even and the width a multiple of 16;
  // sides past 32 bits stop at the largest such value.
  static void FitSize16x9(uint32_t width, uint32_t height, uint32_t* outWidth,
                          uint32_t* outHeight);

  uint32_t EffectiveBandwidth() const;
  uint32_t Reduction() const { return reduction_; }

 private:
  struct FitInput {
    int levelRow;
    uint64_t mbps, fs, dpb;
    float maxFrameRate;
    bool lowFrameRate, keepSourceSize, fullFrameRate;
    uint32_t srcWidth, srcHeight;
  };
  static void FitShareSize(const FitInput& in, const std::vector<PictureSize>& list, uint32_t* w,
                           uint32_t* h);
  static void FinalSize(const FitInput& in, uint32_t* w, uint32_t* h);

  EncodeClockFn clock_;
  bool lowFrameRate_ = false, keepSourceSize_ = false, fullFrameRate_ = false;
  bool paramsProduced_ = false, dirty_ = false, capsChanged_ = false;
  uint32_t srcWidth_ = 0, srcHeight_ = 0;
  float srcFrameRate_ = 0;
  ns_avc::qrtEncSeqParam encParam_{};
  std::vector<ns_avc::qrtEncLayerParam> encLayers_;
  float layerRate_[1] = {};
  int32_t levelIndex_ = -1;
  uint32_t profileIdc_ = 0;
  uint32_t customMaxMbps_ = 0, customMaxFs_ = 0, customMaxDpb_ = 0, maxBitrate_ = 0;
  float maxFrameRate_ = 0;
  uint32_t sliceBytes_ = 1100;
  uint32_t bandwidthLimit_ = 0;
  std::vector<PictureSize> sizeList_;
  uint32_t fitWidth_ = 0, fitHeight_ = 0, finalWidth_ = 0, finalHeight_ = 0;
  float finalFrameRate_ = 0;
  float frameRate_ = 1.0f;
  uint32_t refFrames_ = 1;
  uint32_t lastUpTime_ = 0, lastDownTime_ = 0;
  uint32_t reduction_ = 0;
  uint32_t cfgRefNum_ = 0, cfgWidth_ = 0, cfgHeight_ = 0;
};

}  // namespace Morvia
