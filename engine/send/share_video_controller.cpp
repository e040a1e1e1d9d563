/*
 * Runs the base controller's decisions and then corrects them for a shared screen. Bandwidth and
 * send samples go to the base between a Save and a possible Restore, so a rise it made can be
 * taken back. Send samples also feed a three-second window of excess rate that sizes decreases
 * and, at the lowest level, a frame-rate step. FillEncodeParam finally applies that step to the
 * record the base has filled.
 */
#include "engine/send/share_video_controller.h"

#include <algorithm>
#include <vector>

#include "engine/send/screen_encoder.h"

namespace Morvia {
namespace {

// Indexed by frameRateStep_: a level of 30 frames a second becomes 30, 25.5, 21, 16.5, 13.5 and 9.
constexpr float kShareFrameRateFactor[CShareVideoController::kFrameRateSteps] = {
    1.0f, 0.85f, 0.7f, 0.55f, 0.45f, 0.3f};

}  // namespace

CShareVideoController::CShareVideoController(EncodeClockFn clock) : CEncodeController(clock) {
  ApplyShareSettings();
}

CShareVideoController::~CShareVideoController() { excessSamples_.clear(); }

void CShareVideoController::ApplyShareSettings() {
  usablePct_ = 90;
  nativeAllowed_ = false;
  maxDownStep_ = 2;
  reducedStart_ = false;
  qpOffset_ = 0;
  for (auto& rates : temporalRates_) std::fill(std::begin(rates), std::end(rates), 0.0f);
}

bool CShareVideoController::Init(uint32_t mode) {
  const bool ok = CEncodeController::Init(mode);
  // Repeated after the base's Init so that the share values hold whatever that call leaves in
  // these fields. The state below is reset even when the base reports failure.
  ApplyShareSettings();
  saved_ = {};
  frameRateStep_ = 0;
  lastStepUpTime_ = lastStepDownTime_ = 0;
  excessSamples_.clear();
  return ok;
}

// There is one snapshot, and a new Save overwrites it. Its curIndex also serves as the level
// before the base call in SetBandwidth and AddSendSample.
void CShareVideoController::Save() {
  saved_ = {lastDownTime_, lastUpTime_, stableTop_, dirty_, targetIndex_, curIndex_};
}

void CShareVideoController::Restore() {
  lastDownTime_ = saved_.lastDownTime;
  lastUpTime_ = saved_.lastUpTime;
  stableTop_ = saved_.stableTop;
  dirty_ = saved_.dirty;
  targetIndex_ = saved_.targetIndex;
  curIndex_ = saved_.curIndex;
}

// Rounds odd sides up, so 1279 x 721 counts as 1280 x 722. A source of another size is stored, and
// its frame rate still caps FillEncodeParam, but the level stays as it is and the result is false.
bool CShareVideoController::SetSource(uint32_t width, uint32_t height, float frameRate) {
  width += width & 1;
  height += height & 1;
  if (int64_t(width) != options_.frameWidth || int64_t(height) != options_.frameHeight) {
    srcWidth_ = width;
    srcHeight_ = height;
    srcFrameRate_ = frameRate;
    return false;
  }
  const int32_t old = curIndex_;
  if (CEncodeController::SetSource(width, height, frameRate)) {
    const int32_t t = Clamp(curIndex_, old, BandwidthIndex(), clock_());
    if (t != old) {
      curIndex_ = t;
      dirty_ = true;
    }
  }
  return true;
}

void CShareVideoController::SetBandwidth(uint32_t bitsPerSecond, uint16_t lossValue, bool primary) {
  Save();
  CEncodeController::SetBandwidth(bitsPerSecond, lossValue, primary);
  // A rise stays only with full delivery over the last two seconds and no frame-rate step in
  // force. The unsigned compare turns a saved index of -1 into the largest value, so the first
  // level chosen is not taken for a rise. Restore leaves alone whatever else the base noted about
  // the new bandwidth.
  if (uint32_t(saved_.curIndex) < uint32_t(curIndex_) &&
      (DeliveryRatio(2000, clock_()) != 100 || frameRateStep_ > 0)) {
    Restore();
  }
}

void CShareVideoController::ExcessWindow(uint32_t produced, uint32_t intervalMs, bool primary,
                                         bool* belowBandwidth) {
  // Bytes times 8 over milliseconds gives kbit/s: 143750 bytes in 1000 ms are 1150. The product is
  // taken in 64 bits so that large samples do not wrap, and an interval of 0 counts as rate 0.
  const int64_t rate = intervalMs ? int64_t(uint64_t(produced) * 8 / intervalMs) : 0;
  if (!primary) {
    maxDownStep_ = 2;
    if (belowBandwidth) *belowBandwidth = false;
    return;
  }
  const uint32_t now = clock_();
  const int64_t bandwidthKbps = bandwidth_[0] / 1000;
  bool flag = true;
  if (curIndex_ >= 0 && uint32_t(curIndex_) < levelCount_) {
    const uint32_t top = levels_[curIndex_].layerCount - 1;
    // qpNext_ is the slot written next, so the newest average lies one before it; adding kQpRing
    // first keeps the unsigned index from going below zero.
    const uint8_t newest = qpAvg_[top][(qpNext_[top] + kQpRing - 1) % kQpRing];
    // The flag drops only if the newest average QP is at least 32 and the rate is over 120 % of
    // the bandwidth. At 512 kbit/s that means more than 614.4.
    flag = qpFill_[top] == 0 || newest < 32 || rate * 100 <= bandwidthKbps * 120;
  }
  sourceFlag_ = flag ? 1 : 0;
  for (auto it = excessSamples_.begin(); it != excessSamples_.end();) {
    // The unsigned difference stays right when the millisecond clock wraps. After a wrap the keys
    // no longer run from old to new, so the loop visits the whole map instead of stopping at the
    // first young sample.
    const uint32_t age = now - it->first;
    it = (age > 3000) ? excessSamples_.erase(it) : std::next(it);
  }
  excessSamples_.emplace(now, rate - bandwidthKbps);
  int64_t sum = 0;
  for (const auto& sample : excessSamples_) sum += sample.second;
  if (sum < 0) {
    if (belowBandwidth) *belowBandwidth = true;
    maxDownStep_ = 4;
  } else {
    if (belowBandwidth) *belowBandwidth = false;
    // The excess is summed, not averaged, and capped at 30 %; a bandwidth of 0 counts as 30. An
    // excess of 15 % gives 15 * 3 / 30 + 1 = 2, none gives 1 and the cap gives 4.
    const int64_t pct = bandwidthKbps ? std::min<int64_t>(sum * 100 / bandwidthKbps, 30) : 30;
    maxDownStep_ = uint32_t(pct * 3 / 30 + 1);
  }
}

// A higher step means a lower frame rate. Below 80 % delivery it goes up, at 100 % it comes down,
// and between them it holds. The two directions have separate timers, so a step down does not wait
// for the last step up.
void CShareVideoController::AdjustFrameRateStep(uint32_t ratio) {
  const uint32_t now = clock_();
  if (ratio < 80) {
    if (now - lastStepUpTime_ > 2000 && frameRateStep_ < kFrameRateSteps - 1) {
      ++frameRateStep_;
      lastStepUpTime_ = now;
      dirty_ = true;
    }
  } else if (ratio == 100 && now - lastStepDownTime_ > 2000 && frameRateStep_ > 0) {
    --frameRateStep_;
    lastStepDownTime_ = now;
    dirty_ = true;
  }
}

void CShareVideoController::AddSendSample(uint32_t produced, uint32_t sent, uint32_t redundant,
                                          uint32_t intervalMs, bool primary,
                                          bool* belowBandwidth) {
  if (produced == 0) return;
  // Runs before the base call, so maxDownStep_ and sourceFlag_ already reflect this sample when
  // the base handles it.
  ExcessWindow(produced, intervalMs, primary, belowBandwidth);
  Save();
  CEncodeController::AddSendSample(produced, sent, redundant, intervalMs, primary);
  const int32_t stepBefore = frameRateStep_;
  // Looks at the level before this sample: one that has just brought the level down to 0 does not
  // lower the frame rate as well.
  if (saved_.curIndex == 0) AdjustFrameRateStep(DeliveryRatio(2000, clock_()));
  if (frameRateStep_ > 0 && rateState_ == 0) {
    Restore();
    // The increase is undone, a frame-rate step taken just now still needs new parameters.
    if (frameRateStep_ != stepBefore) dirty_ = true;
  }
}

void CShareVideoController::FillEncodeParam(const EncodeLevel* level, ns_avc::qrtEncSeqParam* param) {
  CEncodeController::FillEncodeParam(level, param);
  if (!level || !param || encLayers_.empty()) return;
  param->nSourceLevel = 1;
  const float factor = kShareFrameRateFactor[std::clamp(frameRateStep_, 0, kFrameRateSteps - 1)];
  for (int32_t l = 0; l < param->nSpatialLayerNum; ++l) {
    ns_avc::qrtEncLayerParam& P = encLayers_[l];
    // The step scales the level's rate, not the source's: at step 5 a 30-frame level gives 9,
    // while a source of 5 frames a second stays at 5.
    P.nFrameRate = std::min(srcFrameRate_, level->frameRate[l] * factor);
    // With the loss model on and a kind other than 4, the layer count set by the base stands.
    if (options_.kind == 4) {
      P.nTemporalLayerNum = 1;
    } else if (!lossModelOn_) {
      P.nTemporalLayerNum = 2;
    }
    P.nLayerComplexityLevel = 1;
  }
}

void CShareVideoController::AddQpStatistics18(const AsVideoNalInfo* records, uint32_t count) {
  if (!records || count == 0) return;
  // Same fields at the same places; copied so the base reads its own record type.
  std::vector<VideoNalInfo> converted(count);
  for (uint32_t i = 0; i < count; ++i) {
    converted[i].spatialLayer = records[i].spatialLayer;
    converted[i].idr = records[i].idr;
    converted[i].averageQp = records[i].averageQp;
  }
  CEncodeController::AddQpStatistics(converted.data(), count);
}

}  // namespace Morvia
