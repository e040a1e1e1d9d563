#pragma once
// The encode controller of one outgoing video stream: which level of the session's table the
// encoder runs at, chosen from bandwidth, send samples, the QP the layers reach, CPU feedback
// and (for temporal-loss streams) loss and delay; hands out new encoder parameters only when
// something changed. No lock: the owner calls from one thread at a time.

#include <cstdint>
#include <vector>

#include "codec/avc/encoder/qrt_enc_params.h"
#include "engine/send/encode_level.h"
#include "engine/send/temporal_loss_model.h"
#include "engine/send/video_encoder.h"

namespace Morvia {

using EncodeClockFn = uint32_t (*)();

class CEncodeController {
 public:
  static constexpr uint32_t kMaxLevels = 200;
  static constexpr uint32_t kMaxSwitchPoints = 10;
  static constexpr uint32_t kMaxLadder = 30;
  static constexpr uint32_t kSampleRing = 20;
  static constexpr uint32_t kQpRing = 20;

  // clock: milliseconds, compared as wrapping differences; null takes the shared tick.
  explicit CEncodeController(EncodeClockFn clock = nullptr);
  virtual ~CEncodeController();
  CEncodeController(const CEncodeController&) = delete;
  CEncodeController& operator=(const CEncodeController&) = delete;

  virtual bool Init(uint32_t mode);
  virtual void Uninit();
  virtual bool SetEncodeLevels(const EncodeLevel* levels, uint32_t count,
                               const EncodeLevelOptions* options);
  virtual bool SetSource(uint32_t width, uint32_t height, float frameRate);
  virtual void SetBandwidth(uint32_t bitsPerSecond, uint16_t lossValue, bool primary);
  virtual void OnCongestion(uint32_t value);
  virtual bool GetEncodeParam(ns_avc::qrtEncSeqParam** out);
  virtual void AddQpStatistics(const VideoNalInfo* records, uint32_t count);
  virtual void FillEncodeParam(const EncodeLevel* level, ns_avc::qrtEncSeqParam* param);
  virtual uint32_t MarkParamTime(bool force);

  bool SetMaxLevel(uint32_t index);
  void OnPerformanceLevel(const PerformanceReport* report);
  void Reevaluate();
  void AddSendSample(uint32_t produced, uint32_t sent, uint32_t redundant, uint32_t intervalMs,
                     bool primary);
  bool GetCurrentParam(ns_avc::qrtEncSeqParam** outParam, int32_t* outIndex);
  // The current level and its top layer's size, frame rate and bitrate (null outputs are
  // skipped); false while there is no current level.
  bool GetEncodeInfo(int32_t* level, uint32_t* width, uint32_t* height, float* frameRate,
                     uint32_t* bitrate);
  // Whether a level table may be handed to SetEncodeLevels: at most kMaxLevels levels, each
  // with 1..kMaxEncodeLayers layers. A table that cannot be held is refused before it is copied.
  static bool LevelTableFits(const EncodeLevel* levels, uint32_t count,
                             const EncodeLevelOptions* options);
  void ForceLevel(uint32_t index);
  void SetRateMode(uint32_t mode, uint32_t level);
  bool IsDirty() const { return dirty_; }
  bool IsDecreasing() const { return rateState_ == 1; }
  void SetComplexityOptionA(bool on);
  void SetComplexityOptionB(bool on);
  void SetSizeDependentSourceLevel(bool on);
  void SetAuxFlag(bool on);
  void SetRandomAccess(bool on);
  bool GetExtraBitrate(uint32_t* out) const;
  void SetPerformanceSizeLevel(int32_t level);
  void DisableReducedStart() { reducedStart_ = false; }
  void SetUsableShare90() { usablePct_ = 90; }
  void ClearQpOffset() { qpOffset_ = 0; }
  uint8_t GetSourceFlag() const { return sourceFlag_; }
  // Appends the output's NAL units as an Annex B stream to "video_<a hex>_<b>x<c>_<d>.264" in
  // the engine's private dumps folder; nothing once the file would pass kDumpFileCap.
  static constexpr uint64_t kDumpFileCap = 64ull << 20;
  bool DumpAccessUnit(const ns_avc::qrtEncOutput* output, uint32_t a, uint32_t b, uint32_t c,
                      uint32_t d) const;

  // Temporal-layer loss model (kind-2 tables only).
  void SetFecMapFlag(uint32_t flag);
  void SetDelay(uint32_t ms);
  void SetLossClass(uint16_t lossClass);
  void SetFecEnabled(bool on);
  int8_t ProtectionClass(uint32_t temporalLayer) const {
    return temporalLayer < 4 ? protectionClass_[temporalLayer] : -1;
  }

  // Read-outs for owners and tests.
  int32_t CurrentIndex() const { return curIndex_; }
  int32_t TargetIndex() const { return targetIndex_; }
  int32_t MaxUsable() const { return maxUsable_; }
  uint32_t RateState() const { return rateState_; }
  uint32_t FramesPerGroup() const { return framesPerGroup_; }
  uint8_t OverheadPercent(uint32_t path) const { return overheadPct_[path & 1]; }
  int8_t LayerLevel(uint32_t layer) const { return layer < 5 ? layerLevel_[layer] : 0; }
  const EncodeLevel* Levels() const { return levels_.data(); }
  uint32_t LevelCount() const { return levelCount_; }
  const LossModel& Model() const { return lossModel_; }
  uint32_t BitrateCap() const { return bitrateCap_; }
  void SetBitrateCap(uint32_t cap) { bitrateCap_ = cap; }
  uint32_t Now() const { return clock_(); }

 protected:
  // Index computations; indexes compare as unsigned, so -1 ranks above every real index.
  uint32_t TotalRate(int32_t index) const;
  int32_t IndexForRate(uint64_t rate) const;
  uint64_t UsableRate(uint32_t path) const;
  int32_t PathIndex(uint32_t path) const;
  int32_t CapIndex() const;
  int32_t BandwidthIndex();
  int32_t Clamp(int32_t proposal, int32_t current, int32_t bwIndex, uint32_t now);
  int32_t StepUp(int32_t current, int32_t bwIndex) const;
  int32_t StepDown(int32_t current, uint32_t ratio) const;
  // Stride (1, 2 or 4 indexes) from current towards target, growing with the distance to
  // min(maxUsable, bound).
  uint32_t SwitchStride(int32_t current, int32_t target, int32_t bound) const;
  bool IsResolutionStep(int32_t index) const;
  uint32_t DeliveryRatio(uint32_t windowMs, uint32_t now) const;
  void SetSwitchTimes(uint32_t now);
  void RateDecision(bool congestion);
  void UpSwitchCheck(uint32_t now);

  bool SameTopSize(int32_t a, int32_t b) const;
  uint64_t TopArea(int32_t index) const;
  void BuildSwitchPoints();
  void BuildLadder();
  int32_t PerformanceCap() const;
  int32_t LadderIndexFor(int32_t index);
  void RescaleLevels();

  // Layer bit-rate levels.
  void ClearQpStatistics();
  bool QpLow(uint32_t layer) const;
  bool QpHigh(uint32_t layer) const;
  void QpThresholds(uint32_t layer, int* low, int* high) const;
  bool Fits(int32_t index, const int8_t candidate[5]) const;
  bool AdjustLayerLevels(int32_t* current, int32_t* target);

  // Loss model.
  bool RunLossModel(uint32_t* pictures);
  void RefreshProtectionClasses();
  float LossModelFrameRate() const;

  EncodeClockFn clock_;
  uint32_t mode_ = 0;
  bool paramsProduced_ = false;
  ns_avc::qrtEncSeqParam encParam_{};
  std::vector<ns_avc::qrtEncLayerParam> encLayers_;
  std::vector<EncodeLevel> levels_, origLevels_;
  uint32_t levelCount_ = 0;
  EncodeLevelOptions options_{};
  uint32_t bwIndex_ = 512000, bwIndexPath0_ = 512000, bwIndexPath1_ = 512000, capIndex_ = 512000;
  int32_t maxUsable_ = -1, sourceIndex_ = -1, maxLevel_ = -1, ladderIndex_ = -1;
  bool sourceChanged_ = false;
  uint32_t srcWidth_ = 0, srcHeight_ = 0;
  float srcFrameRate_ = 0;
  uint32_t bandwidth_[2] = {512000, 512000};
  uint16_t lossValue_[2] = {0, 0};
  uint8_t overheadPct_[2] = {0, 0};
  struct SendSample {
    uint32_t produced, sent, interval, time;
  };
  SendSample samples_[2][kSampleRing] = {};
  uint32_t sampleNext_[2] = {0, 0}, sampleCount_[2] = {0, 0};
  double weights_[kSampleRing];
  uint32_t bitrateCap_ = 1024000000;
  int32_t curIndex_ = -1, targetIndex_ = -1;
  uint32_t lastUpTime_ = 0, lastDownTime_ = 0;
  uint32_t rateState_ = 2;
  bool dirty_ = true;
  bool stableTop_ = false;
  uint32_t switchPoints_[kMaxSwitchPoints] = {};
  uint32_t switchCount_ = 0;
  bool forced_ = false;
  int32_t forcedIndex_ = 0;
  int32_t appliedIndex_ = -1;
  int8_t layerLevel_[5] = {};
  bool nativeMode_ = false;
  EncodeLevel nativeLevel_{};
  uint32_t ladder_[kMaxLadder] = {};
  uint32_t ladderCount_ = 0;
  int32_t perfPos_ = -1, lastPos_ = -1, firstLargePos_ = -1, sourcePos_ = -1;
  uint32_t perfLimitWidth_ = 0, perfLimitHeight_ = 0;
  LossModel lossModel_{};
  bool lossModelOn_ = false;
  uint32_t framesPerGroup_ = 1;
  uint32_t lastGroupLength_ = 0;
  uint16_t lastLossClass_ = 0;
  uint32_t lastMapFlag_ = 1;
  bool lastFecOn_ = false;
  uint32_t lastBaseBitrate_ = 0;
  float lastFrameRate_ = 0;
  int8_t protectionClass_[4] = {-1, -1, -1, -1};
  bool classMapDirty_ = false;
  uint32_t rateMode_ = 0, rateModeLevel_ = 3;
  bool cpuLimited_ = false;
  float temporalRates_[5][4] = {};
  bool complexityOptA_ = false, complexityOptB_ = false;
  bool sizeDependentSourceLevel_ = true;
  bool randomAccess_ = false;
  bool reducedStart_ = true;
  uint32_t usablePct_ = 95;
  uint32_t largeWidth_ = 320, largeHeight_ = 180;
  bool auxFlag_ = false;
  bool nativeAllowed_ = true;
  uint32_t maxDownStep_ = 4;
  uint8_t sourceFlag_ = 0;
  uint32_t lastParamTime_ = 0;
  // QP statistics per spatial layer number.
  uint32_t qpSum_[5] = {}, qpCount_[5] = {}, qpStart_[5] = {};
  uint8_t qpAvg_[5][kQpRing] = {};
  uint32_t qpNext_[5] = {}, qpFill_[5] = {};
  int8_t qpOffset_ = 0;

 private:
  void ResetMembers();
};

}  // namespace Morvia
