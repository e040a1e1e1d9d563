/*
 * Turns negotiated H.264 capabilities, the shared source's size and rate, and send feedback into
 * one single-layer encoder parameter set. Setters store their input and mostly raise dirty_; those
 * that can alter the picture size also raise capsChanged_. GetEncodeParam does the work on demand:
 * it refits size and frame rate if capsChanged_ is set, then scales rate and bitrate by the
 * current reduction step. OnSendSample moves that step up or down as sending falls behind or
 * recovers. A profile must be set before a level, and both before parameters can be produced.
 */
#include "engine/send/share_param_manager.h"

#include <algorithm>
#include <cmath>

#include "common/platform/util/clock.h"
#include "engine/send/h264_levels.h"
#include "engine/send/video_config.h"

namespace Morvia {
namespace {

// Both tables are indexed by reduction_, and step 0 means no reduction. Early steps cut mainly
// bitrate, later ones mainly frame rate: step 2 gives 0.8 of the bitrate at full rate, step 14
// gives half the bitrate at a tenth of the rate.
constexpr float kReductionBitrate[ShareParamManager::kReductionSteps] = {
    1.0f, 0.9f, 0.8f, 0.8f, 0.8f, 0.7f, 0.6f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
constexpr float kReductionFrameRate[ShareParamManager::kReductionSteps] = {
    1.0f, 1.0f, 1.0f, 0.9f, 0.8f, 0.8f, 0.8f, 0.8f, 0.7f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f};

// Partial macroblocks count as whole ones, so 1920x1080 costs 120 * 68 = 8160.
uint32_t ShareMacroblocks(uint32_t w, uint32_t h) { return ((w + 15) / 16) * ((h + 15) / 16); }

// Width from the macroblock budget at aspect a (height / width), height made even.
void AspectSize(double v, double a, uint32_t* w, uint32_t* h) {
  *w = 16 * uint32_t(std::sqrt(v / a) + 0.5);
  *h = uint32_t(a * *w + 0.5);
  if (*h & 1) ++*h;
}

}  // namespace

ShareParamManager::ShareParamManager(EncodeClockFn clock) : clock_(clock ? clock : wdn::get_ticks) {}

bool ShareParamManager::Init(uint32_t, const char* configPath) {
  // The assignment resets every member to its default, so the clock is saved first and handed to
  // the fresh object.
  const EncodeClockFn clock = clock_;
  *this = ShareParamManager(clock);
  // GetEncodeParam refuses to run while this vector is empty, so it must be filled here. The
  // pointer is taken after the assign because that may reallocate.
  encLayers_.assign(kMaxEncodeLayers, ns_avc::qrtEncLayerParam{});
  encParam_.pLayers = encLayers_.data();
  // Read after the reset so the values survive it. Zero counts as not configured in
  // GetEncodeParam.
  ReadConfigPositive("[as_codec]", "as_ref_num", &cfgRefNum_, configPath);
  ReadConfigSize("[as_codec]", "as_width", &cfgWidth_, configPath);
  ReadConfigSize("[as_codec]", "as_height", &cfgHeight_, configPath);
  return true;
}

bool ShareParamManager::Uninit() {
  encLayers_.clear();
  encParam_.pLayers = nullptr;
  sizeList_.clear();
  return true;
}

void ShareParamManager::SetLowFrameRate(bool on) {
  // The three switches feed the size fit, so a real change forces a refit, while repeating the
  // same value costs nothing.
  if (on != lowFrameRate_) capsChanged_ = dirty_ = true;
  lowFrameRate_ = on;
}
void ShareParamManager::SetKeepSourceSize(bool on) {
  if (on != keepSourceSize_) capsChanged_ = dirty_ = true;
  keepSourceSize_ = on;
}
void ShareParamManager::SetFullFrameRate(bool on) {
  if (on != fullFrameRate_) capsChanged_ = dirty_ = true;
  fullFrameRate_ = on;
}

// Takes the larger of the explicit maximum and the level's bitrate, then caps it with the
// bandwidth limit. Zero means unset on either side: a 2,000,000 maximum with a 1,500,000 limit
// gives 1,500,000, and with no limit stays 2,000,000.
uint32_t ShareParamManager::EffectiveBandwidth() const {
  uint32_t b = maxBitrate_;
  if (levelIndex_ != -1) b = std::max(b, SaturatedScale(H264LevelRow(levelIndex_).maxBrKbps, 1000));
  if (b && bandwidthLimit_) return std::min(b, bandwidthLimit_);
  return b ? b : bandwidthLimit_;
}

void ShareParamManager::SetCapability(uint32_t value, uint32_t kind) {
  switch (kind) {
    case 0:
      if (value == 0) return;
      profileIdc_ = H264ProfileFromCapability(value);
      // A new profile drops the level, so kind 1 has to follow kind 0 before parameters can be
      // produced again.
      levelIndex_ = -1;
      break;
    case 1:
      levelIndex_ = H264LevelRowFromCapability(value);
      // A level starts from its own table limits, so kinds 2 to 5, 8 and 12 must arrive after it
      // to have a lasting effect.
      customMaxMbps_ = customMaxFs_ = customMaxDpb_ = maxBitrate_ = 0;
      maxFrameRate_ = 0;
      sliceBytes_ = 1100;
      capsChanged_ = true;
      break;
    case 2:
      // Custom limits can only raise what the level already grants. A smaller value, or one that
      // arrives before a level is set, is ignored.
      if (levelIndex_ != -1 && H264LevelRow(levelIndex_).maxMbps < SaturatedScale(value, 500)) {
        customMaxMbps_ = SaturatedScale(value, 500);
        capsChanged_ = true;
      }
      break;
    case 3:
      if (levelIndex_ != -1 && H264LevelRow(levelIndex_).maxFs < SaturatedScale(value, 256)) {
        customMaxFs_ = SaturatedScale(value, 256);
        capsChanged_ = true;
      }
      break;
    case 4:
      if (levelIndex_ != -1 &&
          H264LevelRow(levelIndex_).maxDpbMbs < SaturatedScale(value, 256, 3)) {
        customMaxDpb_ = SaturatedScale(value, 256, 3);
        capsChanged_ = true;
      }
      break;
    case 5:
      maxBitrate_ = SaturatedScale(value, 30000);
      capsChanged_ = true;
      break;
    case 8:
      sliceBytes_ = value;
      break;
    case 12:
      // The value is in hundredths of a frame per second: 1500 means 15.
      maxFrameRate_ = float(value) / 100.0f;
      capsChanged_ = true;
      break;
    case 6:
      capsChanged_ = true;
      break;
    default:
      break;
  }
  dirty_ = true;
}

void ShareParamManager::SetSizeList(const PictureSize* sizes, uint32_t count) {
  sizeList_.clear();
  if (!sizes || count == 0) return;
  sizeList_.assign(sizes, sizes + std::min(count, VideoLevelManager::kMaxSizeList));
}

void ShareParamManager::SetSource(uint32_t width, uint32_t height, float frameRate) {
  // Only a size change needs a refit. The source rate is applied afresh on each GetEncodeParam
  // run, so dirty_ is enough for it.
  if (width != srcWidth_ || height != srcHeight_) capsChanged_ = true;
  srcWidth_ = width;
  srcHeight_ = height;
  srcFrameRate_ = std::max(frameRate, 1.0f);
  dirty_ = true;
}

void ShareParamManager::SetBandwidthLimit(uint32_t bps) {
  bandwidthLimit_ = bps;
  dirty_ = true;
}

void ShareParamManager::OnSendSample(uint32_t sent, uint32_t produced) {
  // Nothing produced says nothing about congestion, and would divide by zero below. The percentage
  // truncates, so 999 of 1000 gives 99 and does not count as full recovery.
  if (produced == 0) return;
  AdjustReduction(false, uint32_t(std::min<uint64_t>(uint64_t(sent) * 100 / produced, UINT32_MAX)));
}

uint32_t ShareParamManager::AdjustReduction(bool force, uint32_t ratio) {
  const uint32_t now = clock_();
  // Below 80 percent, or when forced, the step goes up by one; at exactly 100 it goes down by one;
  // 80 to 99 holds it, which damps swinging. Each direction has its own timer and moves at most
  // once per 1000 ticks. Unsigned subtraction keeps the interval right when the clock wraps.
  if (force || ratio < 80) {
    if (now - lastUpTime_ > 1000 && reduction_ < kReductionSteps - 1) {
      ++reduction_;
      lastUpTime_ = now;
      dirty_ = true;
    }
  } else if (ratio == 100 && now - lastDownTime_ > 1000 && reduction_ > 0) {
    --reduction_;
    lastDownTime_ = now;
    dirty_ = true;
  }
  return now;
}

void ShareParamManager::FitShareSize(const FitInput& in, const std::vector<PictureSize>& list,
                                     uint32_t* w, uint32_t* h) {
  const H264LevelLimits& L = H264LevelRow(in.levelRow);
  // The full-rate switch wins over the low-rate one. A lower assumed rate leaves more macroblocks
  // for each picture.
  const float bound = in.fullFrameRate ? 25.0f : in.lowFrameRate ? 5.0f : 10.0f;
  const float r = in.maxFrameRate > 0 ? std::min(in.maxFrameRate, bound) : bound;
  const uint64_t mbps = std::max<uint64_t>(L.maxMbps, in.mbps);
  // The budget v is macroblocks per picture, limited by throughput, frame size and decoded picture
  // buffer. With 40500 macroblocks per second at 25 fps and larger or equal other limits of 1620,
  // v is 1620.
  const uint64_t v = std::min({uint64_t(double(mbps) / r), std::max<uint64_t>(L.maxFs, in.fs),
                               std::max<uint64_t>(L.maxDpbMbs, in.dpb)});
  if (!list.empty()) {
    const PictureSize* best = nullptr;
    uint64_t bestArea = 0;
    for (const PictureSize& s : list) {
      if (s.width <= 0 || s.height <= 0) continue;
      if (ShareMacroblocks(uint32_t(s.width), uint32_t(s.height)) > v) continue;
      const uint64_t area = uint64_t(s.width) * uint64_t(s.height);
      // The largest listed size within budget wins; on equal area the later entry does.
      if (!best || area >= bestArea) best = &s, bestArea = area;
    }
    if (!best) {
      *w = 352, *h = 288;
    } else if (best->width > 1920 || best->height > 1080) {
      *w = 1920, *h = 1080;
    } else {
      *w = uint32_t(best->width), *h = uint32_t(best->height);
    }
    return;
  }
  // Following the source's shape needs a source with both sides.
  if (in.keepSourceSize && in.srcWidth > 0 && in.srcHeight > 0) {
    AspectSize(double(v), double(in.srcHeight) / double(in.srcWidth), w, h);
  } else if (v < 920) {
    *w = 352, *h = 288;
    return;
  } else if (v < 3600) {
    // For v = 1620, sqrt(1620 / 0.5625) rounds to 54 macroblocks, giving 864x486, which the
    // alignment below turns into 864x480, exactly 1620 macroblocks.
    AspectSize(double(v), 0.5625, w, h);
  } else if (v < 8160) {
    *w = 1280, *h = 720;
    return;
  } else {
    *w = 1920, *h = 1088;
    return;
  }
  *w = std::max<uint32_t>(*w / 16 * 16, 16);
  *h = std::max<uint32_t>(*h / 16 * 16, 16);
  bool widthTurn = true;
  // Rounding in AspectSize can overshoot the budget, so 16 pixels come off width and height in
  // turn, keeping the shape close. Neither side drops below 16, and stopping at 256 pixels ends
  // the loop even for a zero budget.
  while (256 * v < uint64_t(*w) * *h && uint64_t(*w) * *h > 256) {
    if (widthTurn && *w > 16) {
      *w -= 16;
    } else if (*h > 16) {
      *h -= 16;
    } else if (*w > 16) {
      *w -= 16;
    } else {
      break;
    }
    widthTurn = !widthTurn;
  }
}

void ShareParamManager::FinalSize(const FitInput& in, uint32_t* w, uint32_t* h) {
  const uint64_t mbps = std::max<uint64_t>(H264LevelRow(in.levelRow).maxMbps, in.mbps);
  // Full HD needs throughput for at least 8100 macroblocks per picture at 10 fps, or 5 in low-rate
  // mode, as well as the fitted size. Anything else is held to the 1280 wide class.
  const bool fullHd = *w >= 1920 && *h >= 1080 && mbps / (in.lowFrameRate ? 5 : 10) > 8099;
  if (fullHd && uint64_t(*w) * *h > 2073599) {
    *w = 1920, *h = 1080;
  } else {
    *w = std::min(*w, 1280u);
    // Tested after the width cap. A 1024x768 source fitted to 1104x816 may keep 768 lines and ends
    // at 1024x768; a 720 cap would squash it.
    const bool tall = in.keepSourceSize && *w >= in.srcWidth && *h >= in.srcHeight;
    *h = std::min(*h, tall ? 768u : 720u);
  }
  if (in.keepSourceSize && in.srcWidth && in.srcHeight) {
    *w = std::min(*w, in.srcWidth);
    *h = std::min(*h, in.srcHeight);
  }
}

bool ShareParamManager::GetEncodeParam(ns_avc::qrtEncSeqParam** out) {
  if (!out) return false;
  *out = nullptr;
  // False here also means nothing changed since the last set, so a caller can keep using the one
  // it has.
  if (!dirty_ || !srcWidth_ || !srcHeight_ || srcFrameRate_ < 1 || encLayers_.empty()) return false;
  if (!profileIdc_ || levelIndex_ == -1) {
    paramsProduced_ = false;
    return false;
  }
  if (capsChanged_) {
    const FitInput in{levelIndex_,     customMaxMbps_,  customMaxFs_,  customMaxDpb_,
                      maxFrameRate_,   lowFrameRate_,   keepSourceSize_, fullFrameRate_,
                      srcWidth_,       srcHeight_};
    FitShareSize(in, sizeList_, &fitWidth_, &fitHeight_);
    finalWidth_ = fitWidth_;
    finalHeight_ = fitHeight_;
    // Sizes from the list are used as listed; only computed ones go through the extra caps.
    if (sizeList_.empty()) FinalSize(in, &finalWidth_, &finalHeight_);
    const uint64_t mbps = std::max<uint64_t>(H264LevelRow(levelIndex_).maxMbps, customMaxMbps_);
    const uint64_t mbs = uint64_t(finalWidth_ / 16) * (finalHeight_ / 16);
    // 108000 macroblocks per second at 1280x720, or 3600 macroblocks, gives 30 fps. A side under
    // 16 makes mbs zero, hence the guard.
    finalFrameRate_ = mbs ? std::min(float(double(mbps) / double(mbs)), 30.0f) : 30.0f;
    if (maxFrameRate_ > 0) finalFrameRate_ = std::min(finalFrameRate_, maxFrameRate_);
    capsChanged_ = false;
  }
  // Whatever the level allows, the rate sent to the encoder stays within 1 to 25.
  frameRate_ = std::clamp(std::min(srcFrameRate_, finalFrameRate_), 1.0f, 25.0f);
  refFrames_ = cfgRefNum_ ? cfgRefNum_ : 1;
  encParam_.nInputFrameRate = encParam_.nActualFrameRate = srcFrameRate_;
  encParam_.nConnectMode = keepSourceSize_ ? 256 : 0;
  encParam_.nSourceLevel = 1;
  encParam_.nSeqQosLevel = 2;
  encParam_.nSpatialLayerNum = 1;
  encParam_.pLayers = encLayers_.data();
  ns_avc::qrtEncLayerParam& P = encLayers_[0];
  P = {};
  // Configured sides replace the fitted ones only here; the frame rate above still comes from the
  // fitted size.
  P.stSize = {int32_t(cfgWidth_ ? cfgWidth_ : finalWidth_),
              int32_t(cfgHeight_ ? cfgHeight_ : finalHeight_)};
  // The floor matters at deep reduction: 0.1 * 5 fps would otherwise give 0.5.
  P.nFrameRate = std::max(kReductionFrameRate[reduction_] * frameRate_, 1.0f);
  P.nTemporalLayerNum = 1;
  layerRate_[0] = P.nFrameRate;
  P.nTemporalFrameRate = layerRate_;
  P.nBitrate = int32_t(std::min<double>(double(EffectiveBandwidth()) * kReductionBitrate[reduction_],
                                        INT32_MAX));
  P.nFixQp = -1;
  P.stRandomAccessCtrl = {0, 0, -1};
  P.stReferenceFrameCtrl = {uint8_t(std::min<uint32_t>(refFrames_, 255)), refFrames_ < 3 ? 1 : 0,
                            refFrames_ >= 3 ? 1 : 0};
  P.nProfileIdx = profileIdc_ == 66 ? 0 : profileIdc_ == 77 ? 1 : 2;
  P.nLevelIdx = int8_t(levelIndex_);
  P.nCodedMbRate = P.nStaticMbRate = 0;
  P.nLayerQosLevel = 1;
  P.nLayerComplexityLevel = 1;
  P.nSliceBytes = int32_t(std::min<uint32_t>(sliceBytes_, INT32_MAX));
  *out = &encParam_;
  paramsProduced_ = true;
  dirty_ = false;
  return true;
}

bool ShareParamManager::GetCurrentParam(ns_avc::qrtEncSeqParam** out) {
  if (!out) return false;
  if (!paramsProduced_) {
    *out = nullptr;
    return false;
  }
  *out = &encParam_;
  return true;
}

void ShareParamManager::SizeForCapabilities(const H264Capabilities& caps, const PictureSize* sizes,
                                            uint32_t count, uint32_t srcWidth, uint32_t srcHeight,
                                            bool lowFrameRate, bool keepSourceSize,
                                            bool fullFrameRate, uint32_t* outWidth,
                                            uint32_t* outHeight) {
  std::vector<PictureSize> list;
  if (sizes && count) list.assign(sizes, sizes + std::min(count, VideoLevelManager::kMaxSizeList));
  // Runs the same fit as GetEncodeParam on passed values, touching no members. A maximum rate of 0
  // leaves the mode's own bound in force.
  const FitInput in{H264LevelRowFromCapability(caps.level), SaturatedScale(caps.customMaxMbps, 500),
                    SaturatedScale(caps.customMaxFs, 256),   SaturatedScale(caps.customMaxDpb, 256, 3),
                    0,                                       lowFrameRate,
                    keepSourceSize,                          fullFrameRate,
                    srcWidth,                                srcHeight};
  uint32_t w, h;
  FitShareSize(in, list, &w, &h);
  if (list.empty()) {
    FinalSize(in, &w, &h);
    // Computed sizes short of 1280x720 but at or above the area of 640x360 fall back to that box,
    // so 864x480 becomes 640x360.
    if (!keepSourceSize && !(w >= 1280 && h >= 720) && uint64_t(w) * h >= 230400) {
      w = std::min(w, 640u);
      h = std::min(h, 360u);
    }
  }
  if (outWidth) *outWidth = w;
  if (outHeight) *outHeight = h;
}

void ShareParamManager::FitSize16x9(uint32_t width, uint32_t height, uint32_t* outWidth,
                                    uint32_t* outHeight) {
  auto even = [](uint64_t v) { return v + (v & 1); };
  uint64_t w, h;
  // Grows the shorter side until the input fits a 16:9 box, in 64 bits to avoid overflow. 1024x768
  // gives a width of 1365, made even as 1366 and aligned to 1376, with height 768.
  if (uint64_t(width) * 9 >= uint64_t(height) * 16) {
    w = even(width);
    h = even(uint64_t(width) * 9 / 16);
  } else {
    w = even(uint64_t(height) * 16 / 9);
    h = even(height);
  }
  w = (w + 15) / 16 * 16;
  // The caps are the largest 32-bit values that are still a multiple of 16 and even, respectively.
  if (outWidth) *outWidth = uint32_t(std::min<uint64_t>(w, 0xFFFFFFF0u));
  if (outHeight) *outHeight = uint32_t(std::min<uint64_t>(h, 0xFFFFFFFEu));
}

}  // namespace Morvia
