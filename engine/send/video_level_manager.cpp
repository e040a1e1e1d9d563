/*
 * Works out the encode parameters of a single-layer stream from the far end's H.264 limits, the
 * source, the bandwidth and the override file. Setters store values, dirty_ marks that a rebuild
 * is due and capsChanged_ that the picture size may differ; GetEncodeParam then refits the size,
 * rebuilds the quality ladder if it changed, asks controller_ and lays the overrides on top. Send
 * samples, QP and performance reports go to controller_, which then decides dirty_. Init comes
 * first, and parameters appear only once source, frame-rate limit, profile and level are known.
 */
#include "engine/send/video_level_manager.h"

#include <algorithm>

#include "engine/send/bitrate_model.h"
#include "engine/send/h264_levels.h"
#include "engine/send/video_config.h"

namespace Morvia {
namespace {

struct LevelLadderRow {
  uint32_t w, h;
  float fps, quality, lowFactor, lowRef, highFactor, highRef;
};

constexpr LevelLadderRow kLargeLadder[] = {
    {1280, 720, 6, 0.3f, 0.2f, 9, 0.4f, 12},
    {1280, 720, 12, 0.4f, 0.65f, 12, 0.6f, 15},
    {1280, 720, 24, 0.6f, 0.75f, 15, 0.8f, 24},
    {1280, 720, 30, 0.8f, 0.75f, 24, 1.35f, 30},
};
// The top row is larger than 640x360, so a choice of 640x360 has GetEncodeParam cap the controller
// at the highest level that still fits.
constexpr LevelLadderRow kMediumLadder[] = {
    {640, 360, 6, 0.5f, 0.2f, 6, 0.9f, 12},
    {640, 360, 12, 0.6f, 0.65f, 12, 1.2f, 15},
    {640, 360, 24, 0.6f, 0.8f, 21, 1.2f, 24},
    {1280, 720, 30, 0.8f, 1.1f, 21, 1.5f, 30},
};
constexpr LevelLadderRow kSmallLadder[] = {{352, 288, 15, 1.0f, 0.2f, 9, 1.5f, 15}};

struct SizeStep {
  uint32_t w, h;
  float fps;
};
// Ordered by rising load, because FitSize stops at the first step that does not fit.
constexpr SizeStep kSizeLadder[] = {
    {352, 288, 15}, {352, 288, 15}, {352, 288, 15}, {640, 360, 24}, {1280, 720, 30}};

LevelLadderStep ToStep(const LevelLadderRow& r) {
  LevelLadderStep s;
  s.layerCount = 1;
  s.width[0] = r.w;
  s.height[0] = r.h;
  s.frameRate[0] = r.fps;
  s.quality[0] = r.quality;
  s.lowFactor[0] = r.lowFactor;
  s.lowRefRate[0] = r.lowRef;
  s.highFactor[0] = r.highFactor;
  s.highRefRate[0] = r.highRef;
  return s;
}

}  // namespace

VideoLevelManager::VideoLevelManager(EncodeClockFn clock) : controller_(clock) {}
VideoLevelManager::~VideoLevelManager() = default;

bool VideoLevelManager::Init(uint32_t mode, const char* configPath) {
  paramsProduced_ = false;
  srcWidth_ = srcHeight_ = 0;
  srcFrameRate_ = frameRateLimit_ = 0;
  dirty_ = false;
  encParam_ = {};
  encLayers_.assign(kMaxEncodeLayers, ns_avc::qrtEncLayerParam{});
  encParam_.pLayers = encLayers_.data();
  profileIdc_ = 0;
  levelIndex_ = -1;
  customMaxMbps_ = customMaxFs_ = customMaxDpb_ = maxBitrate_ = 0;
  sliceBytes_ = 1100;
  maxFrameRate_ = 0;
  bandwidthLimit_ = 0;
  std::fill(std::begin(stepLevels_), std::end(stepLevels_), 0);
  capsChanged_ = false;
  sizeList_.clear();
  chosenWidth_ = chosenHeight_ = 0;
  controller_.Init(mode);
  // Starts with the 1280x720 ladder until capabilities arrive. sizeList_ is already empty here,
  // which selects the full ladder, and controller_ is initialised, as BuildLevels hands it the
  // levels.
  BuildLevels(1280, 720);
  // The readers leave their output alone when a key is missing, so 0 is set first and stands for
  // no override.
  cfgWidth_ = cfgHeight_ = cfgBitrate_ = cfgFrameRate_ = 0;
  ReadConfigSize("[video]", "width", &cfgWidth_, configPath);
  ReadConfigSize("[video]", "height", &cfgHeight_, configPath);
  ReadConfigPositive("[video]", "bitrate", &cfgBitrate_, configPath);
  ReadConfigPositive("[video]", "fps", &cfgFrameRate_, configPath);
  return true;
}

bool VideoLevelManager::Uninit() {
  encLayers_.clear();
  encParam_.pLayers = nullptr;
  sizeList_.clear();
  controller_.Uninit();
  return true;
}

void VideoLevelManager::SetAuxOption(bool on) {
  if (on == auxOption_) return;
  auxOption_ = on;
  capsChanged_ = dirty_ = true;
}

// Zero stands for unknown. The far end's rate can raise the level's maximum but not lower it, and
// the local limit then caps the result: a level of 4000 kbit/s with a limit of 1500000 gives
// 1500000. When neither rate nor level is known, the limit stands alone.
uint32_t VideoLevelManager::EffectiveBandwidth() const {
  uint32_t b = maxBitrate_;
  if (levelIndex_ != -1) {
    b = std::max(b, SaturatedScale(H264LevelRow(levelIndex_).maxBrKbps, 1000));
  }
  if (b && bandwidthLimit_) return std::min(b, bandwidthLimit_);
  return b ? b : bandwidthLimit_;
}

void VideoLevelManager::SetCapability(uint32_t value, uint32_t kind) {
  // Far-end values are scaled in 64 bits and held to 32: a hostile value must not wrap small.
  switch (kind) {
    case 0:
      if (value == 0) return;
      profileIdc_ = H264ProfileFromCapability(value);
      // Drops the level, so the level has to be announced after the profile; until it comes
      // GetEncodeParam produces nothing.
      levelIndex_ = -1;
      break;
    case 1:
      levelIndex_ = H264LevelRowFromCapability(value);
      // A new level voids the extras announced for the old one; kinds 2 to 5, 8 and 12 count only
      // when they follow it.
      customMaxMbps_ = customMaxFs_ = customMaxDpb_ = maxBitrate_ = 0;
      maxFrameRate_ = 0;
      sliceBytes_ = 1100;
      capsChanged_ = true;
      break;
    case 2:
      // A custom limit counts only when it exceeds the level's own: value 100 becomes 50000
      // macroblocks a second, which is taken at a level allowing 40500 and ignored at one allowing
      // 108000.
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
      capsChanged_ = dirty_ = true;
      controller_.SetBandwidth(EffectiveBandwidth(), 0, true);
      break;
    case 8:
      sliceBytes_ = value;
      break;
    case 12:
      // Given in hundredths of a frame per second: 3000 means 30.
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

void VideoLevelManager::SetSizeList(const PictureSize* sizes, uint32_t count) {
  // Only stored here: the list takes effect when capsChanged_ next makes GetEncodeParam refit the
  // size.
  sizeList_.clear();
  if (!sizes || count == 0) return;
  // A longer list is cut: the far end's announcement is bounded here.
  sizeList_.assign(sizes, sizes + std::min(count, kMaxSizeList));
}

// Finds a picture size within the far end's limits. Each limit is the larger of the level's and
// the custom value, where 0 means none. With a size list the largest fitting area wins; without
// one the built-in ladder is climbed. Both ways end at 352x288 when nothing fits, so *w and *h are
// always set.
void VideoLevelManager::FitSize(int row, uint64_t mbps, uint64_t fs, uint64_t dpb, float cap,
                                const std::vector<PictureSize>& list, uint32_t* w, uint32_t* h) {
  const H264LevelLimits& L = H264LevelRow(row);
  mbps = std::max<uint64_t>(L.maxMbps, mbps);
  fs = std::max<uint64_t>(L.maxFs, fs);
  dpb = std::max<uint64_t>(L.maxDpbMbs, dpb);
  if (!list.empty()) {
    const double r = cap > 0 && cap <= 30 ? cap : 30;
    const PictureSize* best = nullptr;
    uint64_t bestArea = 0;
    for (const PictureSize& s : list) {
      if (s.width <= 0 || s.height <= 0) continue;
      if (!H264SizeFits(uint32_t(s.width), uint32_t(s.height), r, mbps, fs, dpb)) continue;
      const uint64_t area = uint64_t(s.width) * uint64_t(s.height);
      // With >= the later of two equal areas wins.
      if (!best || area >= bestArea) {
        best = &s;
        bestArea = area;
      }
    }
    // Sizes beyond 1280 wide or 768 high are replaced, not scaled: 1920x1080 becomes 1280x720.
    if (!best) {
      *w = 352, *h = 288;
    } else if (best->width > 1280 || best->height > 768) {
      *w = 1280, *h = 720;
    } else {
      *w = uint32_t(best->width), *h = uint32_t(best->height);
    }
    return;
  }
  size_t chosen = 0;
  for (size_t i = 0; i < std::size(kSizeLadder); ++i) {
    const SizeStep& s = kSizeLadder[i];
    // A frame-rate cap lightens the load: 1280x720 is 3600 macroblocks, so 108000 a second at 30
    // but 54000 at 15, which a lower level can take.
    const double r = cap > 0 ? std::min<double>(s.fps, cap) : s.fps;
    if (!H264SizeFits(s.w, s.h, r, mbps, fs, dpb)) break;
    chosen = i;
  }
  *w = kSizeLadder[chosen].w;
  *h = kSizeLadder[chosen].h;
}

void VideoLevelManager::SizeForCapabilities(const H264Capabilities& caps, const PictureSize* sizes,
                                            uint32_t count, uint32_t* outWidth,
                                            uint32_t* outHeight) {
  std::vector<PictureSize> list;
  if (sizes && count) list.assign(sizes, sizes + std::min(count, kMaxSizeList));
  uint32_t w, h;
  FitSize(H264LevelRowFromCapability(caps.level), SaturatedScale(caps.customMaxMbps, 500),
          SaturatedScale(caps.customMaxFs, 256), SaturatedScale(caps.customMaxDpb, 256, 3), 0,
          list, &w, &h);
  // Without a list the answer is held to 640x360: a fit of 1280x720 is returned as 640x360, while
  // 352x288 is kept.
  if (list.empty()) {
    w = std::min(w, 640u);
    h = std::min(h, 360u);
  }
  if (outWidth) *outWidth = w;
  if (outHeight) *outHeight = h;
}

void VideoLevelManager::BuildLevels(uint32_t w, uint32_t h) {
  std::vector<LevelLadderStep> steps;
  if (!sizeList_.empty()) {
    LevelLadderStep s = ToStep({w, h, 30, 1.0f, 0.2f, 18, 1.5f, 30});
    steps.push_back(s);
  } else {
    const LevelLadderRow* rows = kSmallLadder;
    size_t n = std::size(kSmallLadder);
    // Both sides have to reach the bound: 1280x600 gets the medium ladder.
    if (w >= 1280 && h >= 720) {
      rows = kLargeLadder, n = std::size(kLargeLadder);
    } else if (w >= 640 && h >= 360) {
      rows = kMediumLadder, n = std::size(kMediumLadder);
    }
    for (size_t i = 0; i < n; ++i) steps.push_back(ToStep(rows[i]));
  }
  levels_.assign(kMaxLevels, EncodeLevel{});
  size_t count = 0;
  int32_t stepLevels[kMaxLadderSteps];
  BuildEncodeLevels(steps.data(), steps.size(), levels_.data(), levels_.size(), &count, stepLevels);
  levels_.resize(count);
  for (size_t i = 0; i < 4; ++i) stepLevels_[i] = i < steps.size() ? stepLevels[i] : -1;
  if (levels_.empty()) return;
  EncodeLevelOptions o{};
  InitLevelOptions(&o, 2);
  controller_.SetEncodeLevels(levels_.data(), uint32_t(levels_.size()), &o);
  controller_.DisableReducedStart();
  controller_.ClearQpOffset();
}

bool VideoLevelManager::SetSource(uint32_t width, uint32_t height, float frameRate) {
  srcWidth_ = width;
  srcHeight_ = height;
  srcFrameRate_ = frameRate;
  dirty_ = true;
  if (chosenWidth_ && chosenHeight_) {
    controller_.SetSource(chosenWidth_, chosenHeight_, frameRate);
  } else {
    // Before a size is chosen, small sources count as at least 640x360: 320x240 is passed as
    // 640x360.
    controller_.SetSource(std::max(width, 640u), std::max(height, 360u), frameRate);
  }
  ns_avc::qrtEncSeqParam* current = nullptr;
  if (controller_.GetCurrentParam(&current, nullptr) && current && !encLayers_.empty()) {
    encParam_.nInputFrameRate = current->nInputFrameRate;
    // This line can only lower the rate; GetEncodeParam computes it afresh from the source rate
    // and the limit.
    encParam_.nActualFrameRate = std::min(encParam_.nActualFrameRate, current->nInputFrameRate);
    for (int32_t l = 0; l < encParam_.nSpatialLayerNum && l < int32_t(kMaxEncodeLayers); ++l) {
      if (cfgFrameRate_) {
        encLayers_[l].nFrameRate = std::min(float(cfgFrameRate_), encParam_.nActualFrameRate);
      } else if (l < current->nSpatialLayerNum) {
        float r = current->pLayers[l].nFrameRate;
        if (maxFrameRate_ > 0) r = std::min(r, maxFrameRate_);
        encLayers_[l].nFrameRate = r;
      }
    }
  }
  return true;
}

bool VideoLevelManager::SetFrameRateLimit(float limit) {
  frameRateLimit_ = limit;
  ns_avc::qrtEncSeqParam* current = nullptr;
  if (controller_.GetCurrentParam(&current, nullptr) && current) {
    encParam_.nActualFrameRate = std::min(limit, current->nInputFrameRate);
  }
  return true;
}

void VideoLevelManager::SetBandwidthLimit(uint32_t bps) {
  bandwidthLimit_ = bps;
  controller_.SetBandwidth(EffectiveBandwidth(), 0, true);
  dirty_ = true;
}

bool VideoLevelManager::GetEncodeParam(ns_avc::qrtEncSeqParam** out) {
  if (!out) return false;
  *out = nullptr;
  // A false result can also mean that nothing changed since the last call; GetCurrentParam still
  // gives the earlier parameters then.
  if (!dirty_ || !srcWidth_ || !srcHeight_ || srcFrameRate_ == 0 || frameRateLimit_ == 0 ||
      encLayers_.empty()) {
    return false;
  }
  if (!profileIdc_ || levelIndex_ == -1) {
    // dirty_ stays set, so the next call tries again, and GetCurrentParam no longer offers the
    // earlier parameters.
    paramsProduced_ = false;
    return false;
  }
  if (capsChanged_) {
    uint32_t w, h;
    FitSize(levelIndex_, customMaxMbps_, customMaxFs_, customMaxDpb_, maxFrameRate_, sizeList_,
            &w, &h);
    if (w != chosenWidth_ || h != chosenHeight_) {
      chosenWidth_ = w;
      chosenHeight_ = h;
      controller_.SetSource(w, h, srcFrameRate_);
      BuildLevels(w, h);
      // The first step's level is the fallback; the search runs from the top down, so it stops at
      // the highest level no larger than the chosen size.
      int32_t top = stepLevels_[0];
      for (int32_t i = int32_t(levels_.size()) - 1; i >= 0; --i) {
        if (levels_[i].width[0] <= w && levels_[i].height[0] <= h) {
          top = i;
          break;
        }
      }
      if (top >= 0) controller_.SetMaxLevel(uint32_t(top));
      controller_.SetBandwidth(EffectiveBandwidth(), 0, true);
    }
    capsChanged_ = false;
  }
  ns_avc::qrtEncSeqParam* p = nullptr;
  if (!controller_.GetEncodeParam(&p) || !p) {
    dirty_ = false;
    return false;
  }
  encParam_ = *p;
  // The copy above brought the controller's pointer along; without this line the record would show
  // the controller's layers and not the adjusted ones in encLayers_.
  encParam_.pLayers = encLayers_.data();
  encLayers_[0] = p->pLayers[0];
  encParam_.nInputFrameRate = srcFrameRate_;
  encParam_.nActualFrameRate = std::min(srcFrameRate_, frameRateLimit_);
  encParam_.nConnectMode = 0;
  encParam_.nSourceLevel = 1;
  encParam_.nSeqQosLevel = 2;
  encParam_.nSpatialLayerNum = 1;
  ns_avc::qrtEncLayerParam& L = encLayers_[0];
  if (cfgWidth_) L.stSize.nWidth = int32_t(cfgWidth_);
  if (cfgHeight_) L.stSize.nHeight = int32_t(cfgHeight_);
  // Held to INT32_MAX because a larger value would not fit the signed field.
  if (cfgBitrate_) L.nBitrate = int32_t(std::min<uint32_t>(cfgBitrate_, INT32_MAX));
  if (cfgFrameRate_) {
    L.nFrameRate = std::min(float(cfgFrameRate_), encParam_.nActualFrameRate);
  } else if (maxFrameRate_ > 0) {
    L.nFrameRate = std::min(L.nFrameRate, maxFrameRate_);
  }
  L.nTemporalLayerNum = 1;
  // H.264 profile_idc 66 maps to 0 and 77 to 1; others, such as 100, get 2.
  L.nProfileIdx = profileIdc_ == 66 ? 0 : profileIdc_ == 77 ? 1 : 2;
  L.nLevelIdx = int8_t(levelIndex_);
  L.nFixQp = -1;
  L.nTemporalFrameRate = temporalRates_[0];
  L.stRandomAccessCtrl = {0, 0, -1};
  L.stReferenceFrameCtrl = {1, 1, 0};
  L.nLayerQosLevel = 2;
  L.nLayerComplexityLevel = 1;
  L.nSliceBytes = int32_t(std::min<uint32_t>(sliceBytes_, INT32_MAX));
  L.nCodedMbRate = 0;
  L.nStaticMbRate = 0;
  *out = &encParam_;
  paramsProduced_ = true;
  dirty_ = false;
  return true;
}

bool VideoLevelManager::GetCurrentParam(ns_avc::qrtEncSeqParam** out) {
  if (!out) return false;
  if (!paramsProduced_) {
    *out = nullptr;
    return false;
  }
  *out = &encParam_;
  return true;
}

void VideoLevelManager::AddSendSample(uint32_t produced, uint32_t sent, uint32_t redundant,
                                      uint32_t intervalMs, bool* decreasing) {
  controller_.AddSendSample(produced, sent, redundant, intervalMs, true);
  dirty_ = controller_.IsDirty();
  if (decreasing) *decreasing = controller_.IsDecreasing() && controller_.IsDirty();
}

void VideoLevelManager::AddQpStatistics(const VideoLayerOutput* layers, uint32_t count) {
  if (!layers) return;
  VideoNalInfo records[kMaxEncodeLayers];
  const uint32_t n = std::min<uint32_t>(count, kMaxEncodeLayers);
  for (uint32_t i = 0; i < n; ++i) {
    records[i] = {};
    records[i].spatialLayer = layers[i].spatialLayer;
    // The controller takes VideoNalInfo records, so layer, IDR mark and QP are carried over and
    // the rest stays 0; frame kinds 1 and 2 both count as IDR.
    records[i].idr = layers[i].frameKind != 0 ? 1 : 0;
    records[i].averageQp = layers[i].averageQp;
  }
  controller_.AddQpStatistics(records, n);
  dirty_ = controller_.IsDirty();
}

void VideoLevelManager::OnPerformanceLevel(const PerformanceReport* report) {
  controller_.OnPerformanceLevel(report);
  dirty_ = controller_.IsDirty();
}

}  // namespace Morvia
