// The encode controller's per-layer bit-rate levels (driven by the QP each spatial layer
// reaches) and its temporal-layer loss model setters.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/send/encode_controller.h"

namespace Morvia {
namespace {

// A negative index becomes a huge unsigned value, so one comparison with levelCount_ rejects both
// ends and std::min against a valid index picks the valid one: -1 turns into 4294967295.
uint32_t LayerIndexBits(int32_t index) { return uint32_t(index); }

}  // namespace

// ---- QP statistics ----

void CEncodeController::ClearQpStatistics() {
  std::memset(qpSum_, 0, sizeof(qpSum_));
  std::memset(qpCount_, 0, sizeof(qpCount_));
  std::memset(qpStart_, 0, sizeof(qpStart_));
  std::memset(qpAvg_, 0, sizeof(qpAvg_));
  std::memset(qpNext_, 0, sizeof(qpNext_));
  std::memset(qpFill_, 0, sizeof(qpFill_));
}

// Sums QPs per spatial layer and pushes a mean into that layer's ring, which QpLow and QpHigh
// read, once its window is older than 1000 ms. A batch whose last record lies above the current
// level's top layer is dropped whole; an IDR record or a QP above 51 ends the scan.
void CEncodeController::AddQpStatistics(const VideoNalInfo* records, uint32_t count) {
  if (!records || count == 0 || curIndex_ < 0 || LayerIndexBits(curIndex_) >= levelCount_) return;
  if (records[count - 1].spatialLayer > levels_[curIndex_].layerCount - 1) return;
  for (uint32_t i = 0; i < count; ++i) {
    const VideoNalInfo& r = records[i];
    if (r.idr || r.averageQp > 51) break;
    const uint32_t l = r.spatialLayer;
    // The statistics hold five layers; a record beyond them is not counted.
    if (l >= kMaxEncodeLayers) continue;
    qpSum_[l] += r.averageQp;
    qpCount_[l] += 1;
    const uint32_t now = clock_();
    // A start of 0 means that no window is open; ClearQpStatistics puts the layers back into this
    // state.
    if (qpStart_[l] == 0) qpStart_[l] = now;
    if (now - qpStart_[l] > 1000) {
      qpAvg_[l][qpNext_[l]] = uint8_t(qpSum_[l] / qpCount_[l]);
      qpNext_[l] = (qpNext_[l] + 1) % kQpRing;
      qpFill_[l] = std::min(qpFill_[l] + 1, kQpRing);
      qpSum_[l] = qpCount_[l] = 0;
      qpStart_[l] = now;
    }
  }
}

void CEncodeController::QpThresholds(uint32_t layer, int* low, int* high) const {
  const EncodeLevel& l = levels_[curIndex_];
  const uint32_t w = l.width[layer], h = l.height[layer];
  const int sizeClass = (w >= 320 && h >= 240) ? 2 : (w >= 320 && h >= 180) ? 1 : 0;
  static const int kWithFeedback[3][2] = {{19, 27}, {20, 27}, {29, 34}};
  static const int kWithout[3][2] = {{19, 27}, {20, 28}, {26, 32}};
  const int(*table)[2] = options_.refFeedback ? kWithFeedback : kWithout;
  *low = table[sizeClass][0] + qpOffset_;
  *high = table[sizeClass][1] + qpOffset_;
}

bool CEncodeController::QpLow(uint32_t layer) const {
  if (layer >= kMaxEncodeLayers || qpFill_[layer] < 5) return false;
  int low, high;
  QpThresholds(layer, &low, &high);
  for (uint32_t j = 1; j <= 5; ++j) {
    // qpNext_ is the slot written next, so j = 1 is the newest mean. kQpRing is added first
    // because the unsigned subtraction would wrap at slot 0.
    if (qpAvg_[layer][(qpNext_[layer] + kQpRing - j) % kQpRing] > low) return false;
  }
  return true;
}

// Two means are enough here against five in QpLow, so a layer gains rate sooner than it gives rate
// up.
bool CEncodeController::QpHigh(uint32_t layer) const {
  if (layer >= kMaxEncodeLayers || qpFill_[layer] < 2) return false;
  int low, high;
  QpThresholds(layer, &low, &high);
  for (uint32_t j = 1; j <= 2; ++j) {
    if (qpAvg_[layer][(qpNext_[layer] + kQpRing - j) % kQpRing] < high) return false;
  }
  return true;
}

// ---- bandwidth fit and the adjustment ----

bool CEncodeController::Fits(int32_t index, const int8_t candidate[5]) const {
  const EncodeLevel& orig = origLevels_[index];
  uint64_t s = 0;
  for (uint32_t k = 0; k < orig.layerCount; ++k) {
    // Layer level v stands for (10 - v) / 10 of the original rate: 4 gives 60 %, -5 gives 150 %.
    const float f = float((10 - candidate[k]) / 10.0);
    s += uint64_t(float(orig.bitrate[k]) * f);
  }
  const uint32_t paths = options_.dualPath ? 2 : 1;
  for (uint32_t p = 0; p < paths; ++p) {
    // With the redundancy share at or above the usable share nothing fits.
    const int64_t divisor = 100 - int64_t(overheadPct_[p]) * 100 / std::max<uint32_t>(usablePct_, 1);
    if (divisor <= 0) return false;
    // With an overhead of 50 and a usable share of 95 the divisor is 100 - 52 = 48, so 1800000
    // bit/s of layers need 3750000 on the path.
    const uint64_t need = s * 100 / uint64_t(divisor);
    if (need >= bandwidth_[p]) return false;
  }
  return true;
}

// Moves the layer levels by QP, where a higher level means less rate, and rebuilds the level table
// when one of them changed. On false, current and target are left as they were; on true they hold
// indexes for the rebuilt table.
bool CEncodeController::AdjustLayerLevels(int32_t* current, int32_t* target) {
  if (maxUsable_ < 0 || levelCount_ == 0 || curIndex_ < 0 || LayerIndexBits(curIndex_) >= levelCount_) {
    return false;
  }
  // A level has 1 to 5 layers; layerLevel_ holds no more.
  const uint32_t n = std::min<uint32_t>(levels_[curIndex_].layerCount, sizeof layerLevel_);
  const int32_t kind = options_.kind;
  int floor = (kind == 1 || kind == 2) ? -5 : (options_.refFeedback ? -2 : 0);
  int32_t c = *current, t = int32_t(std::min(LayerIndexBits(*target), LayerIndexBits(maxUsable_)));
  int8_t saved[5];
  std::memcpy(saved, layerLevel_, sizeof(saved));
  // At the top no higher index is left to climb to, so spare bandwidth goes into lower layer
  // levels instead.
  if (c == t && t == maxUsable_) {
    bool wentDown[5] = {};
    bool changed[5] = {};
    for (uint32_t l = 0; l < n; ++l) {
      if (layerLevel_[l] < 0 && QpLow(l)) {
        ++layerLevel_[l];
        changed[l] = true;
      } else if (QpHigh(l)) {
        --layerLevel_[l];
        wentDown[l] = changed[l] = true;
      }
    }
    // The top spatial layer is served first, and the layers below it are tested with the rate it
    // has already taken. Kinds 1 and 2 may go on to the floor of -5; the others stop at 0.
    for (int32_t l = int32_t(n) - 1; l >= 0; --l) {
      const bool wide = kind == 1 || kind == 2;
      if (wide ? wentDown[l] : (layerLevel_[l] <= 0 || changed[l])) continue;
      const int bound = wide ? floor : 0;
      int8_t candidate[5];
      std::memcpy(candidate, layerLevel_, sizeof(candidate));
      int v = layerLevel_[l] - 1;
      while (v >= bound) {
        candidate[l] = int8_t(v);
        if (!Fits(c, candidate)) break;
        --v;
      }
      // v ends one below the last level that fitted: from 4, with 3 and 2 fitting and 1 not, the
      // result is 2.
      layerLevel_[l] = int8_t(std::max(v + 1, bound));
    }
  } else {
    for (uint32_t l = 0; l < n; ++l) {
      if (QpHigh(l)) {
        --layerLevel_[l];
      } else if (LayerIndexBits(c) <= LayerIndexBits(t) && QpLow(l)) {
        ++layerLevel_[l];
      }
    }
    // Negative levels belong to the top only; elsewhere the clamp below lifts them back to 0.
    floor = 0;
  }
  bool any = false;
  for (uint32_t l = 0; l < n; ++l) {
    layerLevel_[l] = int8_t(std::clamp<int>(layerLevel_[l], floor, 7));
    any |= layerLevel_[l] != saved[l];
  }
  if (!any) {
    std::memcpy(layerLevel_, saved, sizeof(saved));
    return false;
  }
  const bool atTop = c == t && t == maxUsable_;
  // Taken before RescaleLevels, because the remap looks up the rates that the old indexes stood
  // for.
  const uint32_t tt = TotalRate(t), tc = TotalRate(c);
  bool remap = false;
  if (!atTop) {
    // The highest changed layer decides: the indexes are remapped only if its level rose, that is,
    // its rate fell.
    for (int32_t l = int32_t(n) - 1; l >= 0; --l) {
      if (layerLevel_[l] != saved[l]) {
        remap = layerLevel_[l] > saved[l];
        break;
      }
    }
    if (remap && maxLevel_ >= 0) {
      const EncodeLevel& top = origLevels_[maxLevel_];
      uint64_t sum = 0;
      for (uint32_t k = 0; k < top.layerCount; ++k) {
        sum += uint64_t(top.bitrate[k]) * uint64_t(10 - layerLevel_[k]) / 10;
      }
      // If even the highest level would now carry less than the current rate, the indexes stay.
      if (sum < tc) remap = false;
    }
  }
  RescaleLevels();
  if (remap) {
    t = int32_t(std::min(LayerIndexBits(IndexForRate(tt)), LayerIndexBits(maxUsable_)));
    c = int32_t(std::min(LayerIndexBits(IndexForRate(tc)), LayerIndexBits(maxUsable_)));
  }
  *current = c;
  *target = t;
  lastUpTime_ = lastDownTime_ = 0;
  stableTop_ = false;
  // The collected QPs were reached at the old rates and must not drive the next decision.
  ClearQpStatistics();
  dirty_ = true;
  return true;
}

// ---- temporal-layer loss model ----

bool CEncodeController::RunLossModel(uint32_t* pictures) {
  const LossModelChoice choice = LossModelChoose(&lossModel_);
  // The flag is read after the call because the model is passed by pointer. When it is off,
  // pictures stays unwritten.
  if (!lossModel_.enabled) return false;
  overheadPct_[0] = uint8_t(std::min<uint32_t>(choice.fecPercent, 99));
  *pictures = choice.pictures;
  if (choice.pictures != framesPerGroup_) {
    dirty_ = true;
    return true;
  }
  return false;
}

void CEncodeController::RefreshProtectionClasses() {
  if (!lossModelOn_ || encParam_.nSpatialLayerNum != 1 || !classMapDirty_) return;
  classMapDirty_ = false;
  const int32_t temporal = encLayers_[0].nTemporalLayerNum;
  // The base layer's class grows with the group length: 5 gives (5 - 1) / 3 = 1, and 13 or more
  // gives 4. Length 0 is split off because 0 - 1 would wrap.
  protectionClass_[0] =
      int8_t(lastGroupLength_ ? std::min<uint32_t>((lastGroupLength_ - 1) / 3, 4) : 0);
  // With three temporal layers, layer 1 gets 5 and the last gets 6.
  for (int32_t i = 1; i < temporal && i < 4; ++i) protectionClass_[i] = i == temporal - 1 ? 6 : 5;
}

void CEncodeController::SetFecMapFlag(uint32_t flag) {
  if (!lossModelOn_ || flag == lastMapFlag_) return;
  lastMapFlag_ = lossModel_.mapFlag = flag;
  uint32_t pictures;
  // The picture count is not needed here; RunLossModel leaves its outcome in overheadPct_ and
  // dirty_.
  RunLossModel(&pictures);
}

void CEncodeController::SetDelay(uint32_t ms) {
  if (!lossModelOn_) return;
  const double f = LossModelFrameRate();
  // 64 bits: a delay near the top of the range must not wrap.
  const double n = std::trunc(f * double(uint64_t(ms) + 150) / 1000.0 + 0.99999);
  // The 0.99999 above rounds up without lifting whole numbers: at 30 fps a delay of 0 gives 4.5
  // and so 5, while 50 ms gives 6.0 and stays 6.
  const uint32_t groups = n < 1 ? 1 : n > 4e9 ? 4000000000u : uint32_t(n);
  if (groups == lastGroupLength_) return;
  lastGroupLength_ = lossModel_.groupLength = groups;
  classMapDirty_ = true;
  uint32_t pictures;
  RunLossModel(&pictures);
}

void CEncodeController::SetLossClass(uint16_t lossClass) {
  if (!lossModelOn_) return;
  // Classes above the table's last count as the last.
  const uint16_t cls = std::min<uint16_t>(lossClass, kLossModelClasses - 1);
  if (cls == lastLossClass_) return;
  lastLossClass_ = lossModel_.lossClass = cls;
  uint32_t pictures;
  RunLossModel(&pictures);
}

void CEncodeController::SetFecEnabled(bool on) {
  if (!lossModelOn_ || on == lastFecOn_) return;
  lastFecOn_ = lossModel_.fecOn = on;
  uint32_t pictures;
  RunLossModel(&pictures);
}

}  // namespace Morvia
