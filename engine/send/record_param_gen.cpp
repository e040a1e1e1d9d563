/*
 * Decides whether a record layer goes on top of the controller's layers and builds the encoder
 * parameters that include it. Setters mark the state dirty; GetEncodeParam then rebuilds
 * workParam_ from the base record, lets ChooseRecordLayer append a layer, and compares the result
 * with prevParam_ and lastParam_ to raise the flags that TakeLayerFlags hands out. The base record
 * is held by pointer and read again on each rebuild, so it must stay alive. Init has to run first,
 * since it allocates the layer arrays.
 */
#include "engine/send/record_param_gen.h"

#include <algorithm>
#include <cmath>

#include "engine/send/bitrate_model.h"

namespace Morvia {
namespace {

bool SameLayerSize(const ns_avc::qrtEncLayerParam& a, const ns_avc::qrtEncLayerParam& b) {
  return a.stSize.nWidth == b.stSize.nWidth && a.stSize.nHeight == b.stSize.nHeight;
}

uint64_t RecordLayerArea(const ns_avc::qrtEncLayerParam& l) {
  return uint64_t(std::max(l.stSize.nWidth, 0)) * uint64_t(std::max(l.stSize.nHeight, 0));
}

}  // namespace

void CRecordParamGen::OwnedParam::Allocate() {
  layers.assign(kMaxEncodeLayers, ns_avc::qrtEncLayerParam{});
  seq = {};
  seq.pLayers = layers.data();
}

// Deep copy into the arrays owned here; does nothing before Allocate or after Uninit.
void CRecordParamGen::OwnedParam::CopyFrom(const ns_avc::qrtEncSeqParam& from) {
  if (layers.empty()) return;
  seq = from;
  // The struct copy brought the source's layer pointer along; point back at our own array before
  // any layer is written.
  seq.pLayers = layers.data();
  // A record never carries more layers than the arrays hold.
  seq.nSpatialLayerNum = std::clamp<int32_t>(from.nSpatialLayerNum, 0, int32_t(kMaxEncodeLayers));
  for (int32_t l = 0; l < seq.nSpatialLayerNum; ++l) {
    layers[l] = from.pLayers ? from.pLayers[l] : ns_avc::qrtEncLayerParam{};
  }
}

CRecordParamGen::CRecordParamGen() = default;
CRecordParamGen::~CRecordParamGen() = default;

bool CRecordParamGen::Init() {
  std::fill(&recordRates_[0][0], &recordRates_[0][0] + kMaxEncodeLayers * 4, 0.0f);
  recordEnabled_ = false;
  baseParam_ = nullptr;
  srcWidth_ = srcHeight_ = 0;
  srcFrameRate_ = 0;
  perfLevel_ = 0;
  workParam_.Allocate();
  prevParam_.Allocate();
  lastParam_.Allocate();
  recordMode_ = 0;
  dirty_ = false;
  std::fill(std::begin(layerFlags_), std::end(layerFlags_), false);
  options_ = {};
  return true;
}

bool CRecordParamGen::Uninit() {
  for (OwnedParam* p : {&workParam_, &prevParam_, &lastParam_}) {
    p->layers.clear();
    p->seq = {};
  }
  return true;
}

bool CRecordParamGen::SetSource(uint32_t width, uint32_t height, float frameRate) {
  // Only a size change forces a new decision. A new frame rate is written straight into the active
  // record layer below, capped by mode, so it shows in GetRecordParam without a rebuild.
  if (width != srcWidth_ || height != srcHeight_) dirty_ = true;
  srcWidth_ = width;
  srcHeight_ = height;
  srcFrameRate_ = frameRate;
  if (recordMode_ != 0 && workParam_.Count() > 0) {
    ns_avc::qrtEncLayerParam& record = workParam_.layers[workParam_.Count() - 1];
    record.nFrameRate = std::min(frameRate, RecordFrameRateCap());
  }
  return true;
}

bool CRecordParamGen::SetEncodeLevels(const EncodeLevel*, uint32_t,
                                      const EncodeLevelOptions* options) {
  if (options) options_ = *options;
  return true;
}

void CRecordParamGen::SetRecordEnabled(bool on) {
  if (on != recordEnabled_) dirty_ = true;
  recordEnabled_ = on;
}

void CRecordParamGen::SetBaseParam(const ns_avc::qrtEncSeqParam* param) {
  if (!param) return;
  // Later rebuilds read through this pointer, so a caller that edits the record in place must call
  // this again to mark it dirty.
  baseParam_ = param;
  workParam_.CopyFrom(*param);
  dirty_ = true;
}

void CRecordParamGen::OnPerformanceLevel(const PerformanceReport* report) {
  if (!report) return;
  // The layer choice asks only whether the level is 2, so moving between 0 and 1 needs no rebuild.
  if ((perfLevel_ == 2) != (report->level == 2)) dirty_ = true;
  perfLevel_ = report->level;
}

const ns_avc::qrtEncSeqParam* CRecordParamGen::GetRecordParam() const {
  return recordMode_ != 0 ? &workParam_.seq : nullptr;
}

bool CRecordParamGen::IsTopLayer(uint32_t layer) const {
  if (recordMode_ != 0) return int64_t(layer) + 1 == workParam_.Count();
  return baseParam_ && int64_t(layer) + 1 == baseParam_->nSpatialLayerNum;
}

bool CRecordParamGen::IsRecordLayer(uint32_t layer) const {
  return recordMode_ != 0 && int64_t(layer) + 1 == workParam_.Count();
}

// Hands each flag out once: all are cleared afterwards. out must have room for kMaxEncodeLayers
// entries; those past the current layer count read false.
void CRecordParamGen::TakeLayerFlags(bool* out) {
  if (!out) return;
  const int32_t n = prevParam_.Count();
  for (uint32_t l = 0; l < kMaxEncodeLayers; ++l) out[l] = n > 0 && int32_t(l) < n && layerFlags_[l];
  std::fill(std::begin(layerFlags_), std::end(layerFlags_), false);
}

// Writes layer n, counted from 0, and makes it the last one, so n must be below kMaxEncodeLayers.
void CRecordParamGen::FillRecordLayer(int32_t n, uint32_t w, uint32_t h, float frameRate,
                                      uint32_t bitrate) {
  ns_avc::qrtEncLayerParam& L = workParam_.layers[n];
  L = {};
  L.stSize = {int32_t(w), int32_t(h)};
  L.nFrameRate = frameRate;
  L.nBitrate = int32_t(std::min<uint32_t>(bitrate, INT32_MAX));
  L.nTemporalLayerNum = 1;
  L.nProfileIdx = 2;
  L.nLevelIdx = -1;
  L.nCodedMbRate = L.nStaticMbRate = 0;
  L.nTemporalFrameRate = recordRates_[n];
  L.nFixQp = -1;
  L.stRandomAccessCtrl = {30, 0, -1};
  L.stReferenceFrameCtrl = {16, 1, 0};
  L.nLayerQosLevel = 2;
  L.nLayerComplexityLevel = 1;
  L.nSliceBytes = 0;
  workParam_.seq.nSpatialLayerNum = n + 1;
}

// With a 1280x720 source, a 320x180 top layer (area 57600) gets a 640x360 record layer at levels 0
// and 1 but none at level 2. At level 2 only a top layer under 57600, such as 160x90, gets one, of
// 320x180.
void CRecordParamGen::ChooseRecordLayer() {
  const int32_t n = baseParam_->nSpatialLayerNum;
  if (n < 1 || n > 2 || !baseParam_->pLayers) return;
  const uint64_t area = RecordLayerArea(baseParam_->pLayers[n - 1]);
  if (area >= 129600) return;
  if (perfLevel_ != 2 && uint64_t(srcWidth_) * srcHeight_ >= 129600) {
    recordMode_ = 1;
    FillRecordLayer(n, std::min(srcWidth_, 640u), std::min(srcHeight_, 360u),
                    std::min(srcFrameRate_, 24.0f), 700000);
  } else if (area < 57600) {
    recordMode_ = 2;
    FillRecordLayer(n, std::min(srcWidth_, 320u), std::min(srcHeight_, 180u),
                    std::min(srcFrameRate_, 12.0f), 220000);
  }
}

// With the record layer gone, flags the next layers that have its size; with one added, flags the
// new top if a previous layer had that size. Going from 160x90 plus a 320x180 record layer to a
// base of the same two sizes flags layer 1.
void CRecordParamGen::MarkLayerFlags(const OwnedParam& previous, const ns_avc::qrtEncSeqParam& next,
                                     bool added) {
  const int32_t nNext = std::clamp<int32_t>(next.nSpatialLayerNum, 0, int32_t(kMaxEncodeLayers));
  for (int32_t l = 0; l < nNext; ++l) layerFlags_[l] = false;
  const int32_t nPrev = previous.Count();
  if (nPrev <= 0 || nNext <= 0 || !next.pLayers) return;
  const ns_avc::qrtEncLayerParam* P = previous.layers.data();
  if (!added) {
    for (int32_t l = 0; l < nNext; ++l) {
      if (SameLayerSize(next.pLayers[l], P[nPrev - 1])) layerFlags_[l] = true;
    }
  } else {
    for (int32_t l = 0; l < nPrev; ++l) {
      if (SameLayerSize(P[l], next.pLayers[nNext - 1])) layerFlags_[nNext - 1] = true;
    }
  }
}

// Needs prevParam_ to hold the new set and lastParam_ the one before. Flags the new top if it was
// a lower layer until now: from 320x180 plus 640x360 down to 320x180 alone, layer 0 is flagged.
void CRecordParamGen::TopLayerCheck() {
  const int32_t nc = prevParam_.Count(), nl = lastParam_.Count();
  if (nc <= 0 || nl <= 0) return;
  const ns_avc::qrtEncLayerParam& top = prevParam_.layers[nc - 1];
  if (SameLayerSize(lastParam_.layers[nl - 1], top)) return;
  for (int32_t l = 0; l < nl; ++l) {
    if (SameLayerSize(lastParam_.layers[l], top)) {
      layerFlags_[nc - 1] = true;
      return;
    }
  }
}

// True means a rebuild left a record layer active or changed the mode; true with *out null means
// the record layer has gone and the base record applies. Missing input returns false and keeps
// dirty_, so a later call still does the rebuild.
bool CRecordParamGen::GetEncodeParam(ns_avc::qrtEncSeqParam** out) {
  if (out) *out = nullptr;
  if (!baseParam_ || !srcWidth_ || !srcHeight_ || workParam_.layers.empty()) {
    recordMode_ = 0;
    return false;
  }
  if (!dirty_) return false;
  const int32_t prevMode = recordMode_;
  if (!recordEnabled_ || options_.kind == 4) {
    recordMode_ = 0;
    const bool changed = prevMode != 0;
    if (changed) MarkLayerFlags(prevParam_, *baseParam_, false);
    prevParam_.CopyFrom(*baseParam_);
    lastParam_.CopyFrom(prevParam_.seq);
    dirty_ = false;
    return changed;
  }
  recordMode_ = 0;
  workParam_.CopyFrom(*baseParam_);
  ChooseRecordLayer();
  const ns_avc::qrtEncSeqParam* considered = baseParam_;
  if (recordMode_ != 0) {
    ns_avc::qrtEncSeqParam& w = workParam_.seq;
    if (w.nConnectMode == 2) {
      w.nConnectMode = 3;
      for (int32_t l = 0; l < w.nSpatialLayerNum; ++l) {
        workParam_.layers[l].stReferenceFrameCtrl.nRefCtrlMode = 0;
      }
    }
    // Raising the input rate to at least 1 first keeps the upper bound of the layer clamp below
    // from falling under its lower bound.
    w.nInputFrameRate = std::max(w.nInputFrameRate, 1.0f);
    w.nActualFrameRate = w.nInputFrameRate;
    for (int32_t l = 0; l < w.nSpatialLayerNum; ++l) {
      float& r = workParam_.layers[l].nFrameRate;
      r = std::min(std::max(r, 1.0f), w.nInputFrameRate);
    }
    if (out) *out = &w;
    considered = &w;
  }
  const bool modeChanged = recordMode_ != prevMode;
  // Must come before the copy into prevParam_, which still holds the set with the old record
  // layer.
  if (modeChanged) MarkLayerFlags(prevParam_, *considered, recordMode_ != 0);
  prevParam_.CopyFrom(*considered);
  if (lastParam_.Count() > 0) TopLayerCheck();
  lastParam_.CopyFrom(prevParam_.seq);
  dirty_ = false;
  return recordMode_ != 0 || modeChanged;
}

// ---- screen-share variant ----

bool CShareVideoRecordParamGen::Init() {
  smallSize_ = mediumSize_ = largeSize_ = {};
  sizesPresent_ = 0;
  return CRecordParamGen::Init();
}

bool CShareVideoRecordParamGen::SetEncodeLevels(const EncodeLevel* levels, uint32_t count,
                                                const EncodeLevelOptions* options) {
  CRecordParamGen::SetEncodeLevels(levels, count, options);
  smallSize_ = mediumSize_ = largeSize_ = {};
  sizesPresent_ = 0;
  Size* sizes[3] = {&smallSize_, &mediumSize_, &largeSize_};
  float best[3] = {INFINITY, INFINITY, INFINITY};
  constexpr float kTargets[3] = {57600.0f, 230400.0f, 921600.0f};
  for (uint32_t i = 0; levels && i < count; ++i) {
    const EncodeLevel& l = levels[i];
    if (l.layerCount < 1 || l.layerCount > kMaxEncodeLayers) continue;
    const uint32_t w = l.width[l.layerCount - 1], h = l.height[l.layerCount - 1];
    const float a = float(uint64_t(w) * h);
    float d[3];
    for (int k = 0; k < 3; ++k) d[k] = std::fabs(a - kTargets[k]);
    for (int k = 0; k < 3; ++k) {
      // A level joins the size whose target area is strictly nearest; a tie joins none. Within a
      // size the closest level wins, so 1280x720 beats 1920x1080 for large.
      if (d[k] < d[(k + 1) % 3] && d[k] < d[(k + 2) % 3] && d[k] < best[k]) {
        best[k] = d[k];
        *sizes[k] = {w, h};
      }
    }
  }
  for (int k = 2; k >= 0; --k) {
    if (sizes[k]->width && sizes[k]->height) ++sizesPresent_;
  }
  // Derived after the count, so a halved medium does not add to sizesPresent_. Odd halves go up to
  // the next even number: 1366 gives 684.
  if (!(mediumSize_.width && mediumSize_.height) && largeSize_.width && largeSize_.height) {
    mediumSize_.width = largeSize_.width / 2 + ((largeSize_.width / 2) & 1);
    mediumSize_.height = largeSize_.height / 2 + ((largeSize_.height / 2) & 1);
  }
  return true;
}

void CShareVideoRecordParamGen::ChooseRecordLayer() {
  const int32_t n = baseParam_->nSpatialLayerNum;
  // The record layer needs room in the layer arrays.
  if (n < 1 || n >= int32_t(kMaxEncodeLayers) || !baseParam_->pLayers) return;
  const uint64_t smallArea = uint64_t(smallSize_.width) * smallSize_.height;
  // Adds a layer only while the controller's top layer is no larger in area than the small size;
  // at 320x180 for both, the condition still holds.
  if (sizesPresent_ > 1 && perfLevel_ != 2 && smallArea >= RecordLayerArea(baseParam_->pLayers[n - 1])) {
    recordMode_ = 1;
    if (mediumSize_.width && mediumSize_.height) {
      const float rate = std::min(srcFrameRate_, 25.0f);
      FillRecordLayer(n, mediumSize_.width, mediumSize_.height, rate,
                      EstimateBitrate(mediumSize_.width, mediumSize_.height, rate, 1.5f));
    }
  }
}

}  // namespace Morvia
