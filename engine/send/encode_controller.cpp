/*
 * Picks one level from a table of sizes, frame rates and bitrates, and turns it into encoder
 * parameters. Limits come from the source size, the allowed maximum, CPU reports and the bandwidth
 * of one or two paths; send samples and congestion signals move the choice up or down between
 * them. These inputs change curIndex_ and targetIndex_ and set dirty_, and GetEncodeParam later
 * builds a new record from that state. Init comes first, then SetEncodeLevels, then SetMaxLevel; a
 * source set earlier is remembered and applied once the maximum is known. An index of -1 means
 * unset.
 */
#include "engine/send/encode_controller.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/avc/encoder/qrt_rate_ctrl.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/platform/util/clock.h"
#include "common/platform/util/sysinfo.h"
#include "engine/core/engine_utils.h"
#include "common/platform/util/text_stream.h"
#include "engine/send/bitrate_model.h"

namespace Morvia {
namespace {


// Indices are compared as unsigned, so the unset value -1 becomes the largest number and ranks
// above every real index. MinIndex(-1, 5) therefore gives 5: a limit that is not set does not
// limit.
uint32_t IndexBits(int32_t index) { return uint32_t(index); }
int32_t MinIndex(int32_t a, int32_t b) { return int32_t(std::min(IndexBits(a), IndexBits(b))); }

// Compares raw bytes, including layer slots beyond layerCount. A difference there makes the table
// count as new, so callers should fill unused slots the same way each time.
bool LevelsEqual(const EncodeLevel& a, const EncodeLevel& b) {
  return std::memcmp(&a, &b, sizeof(EncodeLevel)) == 0;
}

bool OptionsEqual(const EncodeLevelOptions& a, const EncodeLevelOptions& b) {
  return std::memcmp(&a, &b, sizeof(EncodeLevelOptions)) == 0;
}

// Each level step is a tenth of the rate, and negative levels raise it: 500000 becomes 300000 at
// level 4 and 750000 at level -5. The level must not exceed 10, or the factor turns negative.
uint32_t ScaledRate(uint32_t rate, int8_t level) {
  return uint32_t(uint64_t(rate) * uint64_t(10 - level) / 10);
}

// Guards the fixed-size arrays and the arithmetic that rely on the table. Changes of top size are
// counted between neighbours, so a size that returns later counts again, just as BuildSwitchPoints
// gives it another slot.
bool TableIsSane(const EncodeLevel* levels, uint32_t count) {
  if (count > CEncodeController::kMaxLevels) return false;
  uint32_t distinctTops = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const EncodeLevel& l = levels[i];
    if (l.layerCount < 1 || l.layerCount > kMaxEncodeLayers) return false;
    for (uint32_t k = 0; k < l.layerCount; ++k) {
      // Written as a negated comparison next to isfinite, so zero, negative, infinite and NaN
      // rates are all refused.
      if (!std::isfinite(l.frameRate[k]) || !(l.frameRate[k] > 0)) return false;
    }
    if (i > 0) {
      const EncodeLevel& p = levels[i - 1];
      if (p.width[p.layerCount - 1] != l.width[l.layerCount - 1] ||
          p.height[p.layerCount - 1] != l.height[l.layerCount - 1]) {
        ++distinctTops;
      }
    }
  }
  return distinctTops <= CEncodeController::kMaxSwitchPoints;
}

}  // namespace

// Sample weights fall by a fifth per step back in time: 1, 0.8, 0.64 and so on. A null clock
// selects the platform's tick counter.
CEncodeController::CEncodeController(EncodeClockFn clock) : clock_(clock ? clock : wdn::get_ticks) {
  double w = 1.0;
  for (double& weight : weights_) {
    weight = w;
    w *= 0.8;
  }
  // Points into this very object, so a member-wise copy would share the original's array.
  lossModel_.classes = protectionClass_;
}

CEncodeController::~CEncodeController() = default;

void CEncodeController::ResetMembers() {
  paramsProduced_ = false;
  encParam_ = {};
  levels_.clear();
  origLevels_.clear();
  levelCount_ = 0;
  options_ = {};
  bwIndex_ = bwIndexPath0_ = bwIndexPath1_ = capIndex_ = 512000;
  maxUsable_ = sourceIndex_ = maxLevel_ = ladderIndex_ = -1;
  sourceChanged_ = false;
  srcWidth_ = srcHeight_ = 0;
  srcFrameRate_ = 0;
  bandwidth_[0] = bandwidth_[1] = 512000;
  lossValue_[0] = lossValue_[1] = 0;
  overheadPct_[0] = overheadPct_[1] = 0;
  std::memset(samples_, 0, sizeof(samples_));
  sampleNext_[0] = sampleNext_[1] = sampleCount_[0] = sampleCount_[1] = 0;
  curIndex_ = targetIndex_ = -1;
  lastUpTime_ = lastDownTime_ = 0;
  // The rate states are 0 for a step up, 1 for a step down, 2 for holding and 3 for resting at the
  // highest usable level.
  rateState_ = 2;
  dirty_ = true;
  stableTop_ = false;
  std::memset(switchPoints_, 0, sizeof(switchPoints_));
  switchCount_ = 0;
  forced_ = false;
  forcedIndex_ = 0;
  appliedIndex_ = -1;
  std::memset(layerLevel_, 0, sizeof(layerLevel_));
  nativeMode_ = false;
  nativeLevel_ = {};
  std::memset(ladder_, 0, sizeof(ladder_));
  ladderCount_ = 0;
  perfPos_ = lastPos_ = firstLargePos_ = sourcePos_ = -1;
  perfLimitWidth_ = perfLimitHeight_ = 0;
  lossModelOn_ = false;
  framesPerGroup_ = 1;
  lastGroupLength_ = 0;
  lastLossClass_ = 0;
  lastMapFlag_ = 1;
  lastFecOn_ = false;
  lastBaseBitrate_ = 0;
  lastFrameRate_ = 0;
  std::fill(std::begin(protectionClass_), std::end(protectionClass_), int8_t(-1));
  classMapDirty_ = false;
  rateMode_ = 0;
  rateModeLevel_ = 3;
  std::memset(temporalRates_, 0, sizeof(temporalRates_));
  complexityOptA_ = complexityOptB_ = false;
  sizeDependentSourceLevel_ = true;
  randomAccess_ = false;
  reducedStart_ = true;
  usablePct_ = 95;
  largeWidth_ = 320;
  largeHeight_ = 180;
  auxFlag_ = false;
  nativeAllowed_ = true;
  maxDownStep_ = 4;
  sourceFlag_ = 0;
  lastParamTime_ = 0;
  ClearQpStatistics();
  qpOffset_ = 0;
}

// The reset must come first, because it clears encParam_ and with it the layer pointer set below.
// The vector has its full size before data() is taken and must not grow afterwards, or the pointer
// would dangle.
bool CEncodeController::Init(uint32_t mode) {
  ResetMembers();
  mode_ = mode;
  cpuLimited_ = mode == 1;
  encLayers_.assign(kMaxEncodeLayers, ns_avc::qrtEncLayerParam{});
  encParam_.pLayers = encLayers_.data();
  return true;
}

void CEncodeController::Uninit() {
  encLayers_.clear();
  encLayers_.shrink_to_fit();
  // The storage behind this pointer has just been freed. With levelCount_ at 0 and no layers,
  // later calls to GetEncodeParam give no record.
  encParam_.pLayers = nullptr;
  levels_.clear();
  origLevels_.clear();
  levelCount_ = 0;
}

// ---- index computations ----

uint32_t CEncodeController::TotalRate(int32_t index) const {
  if (index < 0 || IndexBits(index) >= levelCount_) return 0;
  return SumLayerBitrates(levels_[index]);
}

// Searches down from the highest usable level for the first whose layers together fit the rate.
// With totals of 100k, 300k and 600k, a rate of 500k gives index 1. If nothing fits the answer is
// still 0, so the lowest level is the floor.
int32_t CEncodeController::IndexForRate(uint64_t rate) const {
  if (maxUsable_ < 0) return 0;
  for (int32_t i = std::min<int32_t>(maxUsable_, int32_t(levelCount_) - 1); i >= 0; --i) {
    if (TotalRate(i) <= rate) return i;
  }
  return 0;
}

uint64_t CEncodeController::UsableRate(uint32_t path) const {
  // 64-bit: at LAN rates the 32-bit product wraps to a tiny rate.
  return uint64_t(100 - overheadPct_[path]) * bandwidth_[path] / 100 * usablePct_ / 100;
}

int32_t CEncodeController::PathIndex(uint32_t path) const { return IndexForRate(UsableRate(path)); }

// Compares the cap with the bitrate of the top layer alone, whereas IndexForRate adds up all
// layers.
int32_t CEncodeController::CapIndex() const {
  if (maxUsable_ < 0) return 0;
  for (int32_t i = std::min<int32_t>(maxUsable_, int32_t(levelCount_) - 1); i >= 0; --i) {
    const EncodeLevel& l = levels_[i];
    if (l.bitrate[l.layerCount - 1] <= bitrateCap_) return i;
  }
  return 0;
}

// The weaker path decides when there are two, and the cap may lower the result further. The parts
// are stored in members as a side effect, so this is not a plain getter.
int32_t CEncodeController::BandwidthIndex() {
  bwIndexPath0_ = IndexBits(PathIndex(0));
  uint32_t w = bwIndexPath0_;
  if (options_.dualPath) {
    bwIndexPath1_ = IndexBits(PathIndex(1));
    w = std::min(w, bwIndexPath1_);
  }
  capIndex_ = IndexBits(CapIndex());
  bwIndex_ = std::min(w, capIndex_);
  return int32_t(bwIndex_);
}

// Applies the bandwidth and maximum limits to a proposal and records the time of any move away
// from current. Callers must pass the index from before the change, or the move is missed and the
// hold times do not start. Leaving the unset index counts as a move down, because -1 ranks
// highest.
int32_t CEncodeController::Clamp(int32_t proposal, int32_t current, int32_t bwIndex, uint32_t now) {
  const int32_t t = MinIndex(MinIndex(proposal, bwIndex), maxUsable_);
  if (IndexBits(t) != IndexBits(current)) {
    if (IndexBits(t) < IndexBits(current)) {
      lastDownTime_ = now;
    } else {
      lastUpTime_ = now;
    }
    stableTop_ = false;
    dirty_ = true;
  }
  return t;
}

// Returns how far to climb, not where to. A distant limit is approached in one jump that stops
// four short: from 2 with a limit of 10 the step is 4, which lands on 6. From there each call adds
// 1.
int32_t CEncodeController::StepUp(int32_t current, int32_t bwIndex) const {
  const uint32_t c = std::min(IndexBits(maxUsable_), IndexBits(bwIndex));
  if (IndexBits(current) >= c) return 0;
  if (int64_t(current) < int64_t(c) - 4) return int32_t(c) - current - 4;
  return 1;
}

// Looks for the level whose total is ratio/80 of the present one, so a ratio of 60 turns 1000000
// into a goal of 750000. The drop is held to maxDownStep_: with a limit of 4, going from 10
// towards 3 stops at 6.
int32_t CEncodeController::StepDown(int32_t current, uint32_t ratio) const {
  const int32_t i = IndexForRate(uint64_t(TotalRate(current)) * ratio / 80);
  const int32_t drop = std::clamp<int32_t>(current - i, 0, int32_t(maxDownStep_));
  return current - drop;
}

// Gives a stride of 1, 2 or 4 that grows with the distance to the limit. From 2 with a limit of 9,
// log2(8) is 3 and the stride 4; with a limit of 5, log2(4) is 2 and the stride 2.
uint32_t CEncodeController::SwitchStride(int32_t current, int32_t target, int32_t bound) const {
  const uint32_t a = IndexBits(current), b = IndexBits(target);
  const uint32_t d = std::min(IndexBits(maxUsable_), IndexBits(bound));
  if (b == a || b == a + 1 || a >= d) return 1;
  // 64 bits: d may be the unset index (all ones).
  const int n = int(std::log2(double(uint64_t(d) - a + 1)) + 0.5);
  return 1u << std::clamp(n - 1, 0, 2);
}

// The last used layer is the top one. Both indices must lie inside the table, as nothing is
// checked here.
bool CEncodeController::SameTopSize(int32_t a, int32_t b) const {
  const EncodeLevel& x = levels_[a];
  const EncodeLevel& y = levels_[b];
  return x.width[x.layerCount - 1] == y.width[y.layerCount - 1] &&
         x.height[x.layerCount - 1] == y.height[y.layerCount - 1];
}

uint64_t CEncodeController::TopArea(int32_t index) const {
  const EncodeLevel& l = levels_[index];
  return uint64_t(l.width[l.layerCount - 1]) * l.height[l.layerCount - 1];
}

// Tells whether the next level up changes the top size. The unset index fails the unsigned
// comparison and yields false, so the table is not read with it.
bool CEncodeController::IsResolutionStep(int32_t index) const {
  if (IndexBits(index) >= IndexBits(maxUsable_) || IndexBits(index) + 1 >= levelCount_) return false;
  return !SameTopSize(index, index + 1);
}

// Percentage of the produced amount that was really sent, with recent samples weighing more. With
// 500 of 1000 sent in the newest sample and 1000 of 1000 in the one before, it is 1300 / 1800, or
// 72. Two paths multiply, so 90 and 80 give 72. Without samples the answer is 100.
uint32_t CEncodeController::DeliveryRatio(uint32_t windowMs, uint32_t now) const {
  double result = 100;
  const uint32_t paths = options_.dualPath ? 2 : 1;
  for (uint32_t p = 0; p < paths; ++p) {
    double produced = 0, sent = 0;
    for (uint32_t j = 0; j < sampleCount_[p]; ++j) {
      // sampleNext_ is the slot to be written next, so the newest sample lies one before it.
      // Adding the ring size first keeps the unsigned sum from wrapping below zero.
      const SendSample& s = samples_[p][(sampleNext_[p] + kSampleRing - 1 - j) % kSampleRing];
      // Samples run from newest to oldest, so the first one outside the window ends the walk. The
      // unsigned difference stays right when the tick counter wraps.
      if (now - s.time > windowMs) break;
      produced += weights_[j] * s.produced;
      sent += weights_[j] * s.sent;
    }
    const double ratio = std::fabs(produced) < 1e-6 ? 100.0 : std::trunc(sent / produced * 100);
    result = p == 0 ? ratio : std::trunc(result * ratio / 100);
  }
  return uint32_t(std::min(result, 100.0));
}

// Zero stands for no switch yet. Starting both clocks at the first decision makes the hold times
// count from there; otherwise the time since zero would look like a long quiet spell and allow a
// step at once.
void CEncodeController::SetSwitchTimes(uint32_t now) {
  if (lastUpTime_ == 0) lastUpTime_ = now;
  if (lastDownTime_ == 0) lastDownTime_ = now;
}

// ---- switch points and the performance ladder ----

void CEncodeController::BuildSwitchPoints() {
  // The slot is overwritten while the top size stays the same, so it ends up holding the last
  // index of each run. Sizes A A A B B C give 2, 4, 5.
  uint32_t slot = 0;
  for (uint32_t j = 0; j + 1 < levelCount_; ++j) {
    switchPoints_[slot] = j;
    if (!SameTopSize(int32_t(j), int32_t(j + 1))) ++slot;
  }
  switchPoints_[slot] = levelCount_ - 1;
  switchCount_ = slot + 1;
  BuildLadder();
}

void CEncodeController::BuildLadder() {
  ladderCount_ = 0;
  if (levelCount_ == 0) return;
  uint32_t k = 0;
  while (k < switchCount_ && switchPoints_[k] < IndexBits(maxLevel_)) ++k;
  // An unset maximum ranks above every switch point, so the search runs off the end and the last
  // run is used.
  if (k == switchCount_) --k;
  auto push = [&](uint32_t index) {
    if (ladderCount_ < kMaxLadder) ladder_[ladderCount_++] = index;
  };
  auto topRate = [&](uint32_t i) {
    const EncodeLevel& l = levels_[i];
    return l.frameRate[l.layerCount - 1];
  };
  const uint32_t a = switchPoints_[0];
  // A rung halfway through a run is added only if its frame rate differs from the run's end, since
  // otherwise it would hardly relieve the CPU. Switch points 4 and 9 with differing rates give the
  // ladder 2, 4, 6, 9.
  if (a > 0 && std::fabs(topRate(a) - topRate(a / 2)) >= 1e-6) push(a / 2);
  push(a);
  for (uint32_t n = 1; n <= k; ++n) {
    const uint32_t s = switchPoints_[n];
    const uint32_t p = switchPoints_[n - 1];
    const uint32_t m = (p + s) / 2;
    if (s > ladder_[ladderCount_ - 1] + 1 && std::fabs(topRate(s) - topRate(m)) >= 1e-6) push(m);
    push(s);
  }
  lastPos_ = sourcePos_ = int32_t(ladderCount_) - 1;
  // If no rung reaches the large size, the last rung stays the first large one, and CPU feedback
  // then has no room to move.
  firstLargePos_ = lastPos_;
  for (uint32_t i = 0; i < ladderCount_; ++i) {
    if (TopArea(int32_t(ladder_[i])) >= uint64_t(largeWidth_) * largeHeight_) {
      firstLargePos_ = int32_t(i);
      break;
    }
  }
  // PerformanceCap reads lastPos_ and firstLargePos_, so both have to be settled before this line.
  perfPos_ = std::min(lastPos_, PerformanceCap());
  ladderIndex_ = int32_t(ladder_[perfPos_]);
}

// Returns the rung just before the first one larger than the remembered size limit, but never
// below the first large rung. Limits under 320x180 are raised to that area, and a missing limit
// leaves the whole ladder open.
int32_t CEncodeController::PerformanceCap() const {
  if (perfLimitWidth_ == 0 || perfLimitHeight_ == 0) return lastPos_;
  const uint64_t limit = std::max<uint64_t>(uint64_t(perfLimitWidth_) * perfLimitHeight_, 320 * 180);
  for (int32_t i = firstLargePos_; i <= lastPos_; ++i) {
    if (TopArea(int32_t(ladder_[i])) > limit) return std::clamp(i - 1, firstLargePos_, lastPos_);
  }
  return lastPos_;
}

// Finds the first rung at or above the index and remembers it as the ceiling for CPU feedback,
// then applies the performance cap. On the ladder 2, 4, 6, 9 index 5 finds 6; callers take the
// minimum with their own index, so rounding up does not raise the level.
int32_t CEncodeController::LadderIndexFor(int32_t index) {
  int32_t pos = lastPos_ + 1;
  for (int32_t i = firstLargePos_; i <= lastPos_; ++i) {
    if (ladder_[i] >= IndexBits(index)) {
      pos = i;
      break;
    }
  }
  sourcePos_ = std::clamp(pos, firstLargePos_, lastPos_);
  perfPos_ = std::min(sourcePos_, PerformanceCap());
  return int32_t(ladder_[perfPos_]);
}

// Starts from the untouched table each time, so repeated adjustments do not pile up on already
// scaled rates.
void CEncodeController::RescaleLevels() {
  for (uint32_t i = 0; i < levelCount_; ++i) {
    for (uint32_t k = 0; k < kMaxEncodeLayers; ++k) {
      levels_[i].bitrate[k] = ScaledRate(origLevels_[i].bitrate[k], layerLevel_[k]);
    }
  }
}

// ---- table, maximum level and source ----

bool CEncodeController::SetEncodeLevels(const EncodeLevel* levels, uint32_t count,
                                        const EncodeLevelOptions* options) {
  if (!levels || count == 0 || !options) return false;
  // A session's table is copied as handed over: refuse what the decisions cannot index.
  if (!TableIsSane(levels, count)) return false;
  // The table must be compared with the original rates, because levels_ may have been rescaled. An
  // identical table returns false like a refused one, but keeps the running state. The count is
  // tested first so that std::equal stays inside origLevels_.
  if (count == levelCount_ && OptionsEqual(*options, options_) &&
      std::equal(levels, levels + count, origLevels_.begin(), LevelsEqual)) {
    return false;
  }
  levelCount_ = count;
  levels_.assign(levels, levels + count);
  origLevels_.assign(levels, levels + count);
  options_ = *options;
  lossModelOn_ = options_.kind == 2;
  // A path that is not used gets the highest possible bandwidth, so it never limits anything.
  if (!options_.dualPath) bandwidth_[1] = UINT32_MAX;
  if (options_.frameWidth & 1) ++options_.frameWidth;
  if (options_.frameHeight & 1) ++options_.frameHeight;
  sourceIndex_ = maxLevel_ = maxUsable_ = appliedIndex_ = -1;
  perfPos_ = lastPos_ = firstLargePos_ = forcedIndex_ = curIndex_ = -1;
  // Makes the next SetSource search the new table even when the source size has not changed.
  sourceChanged_ = true;
  nativeMode_ = false;
  nativeLevel_ = {};
  paramsProduced_ = false;
  forced_ = false;
  std::fill(std::begin(protectionClass_), std::end(protectionClass_), int8_t(-1));
  BuildSwitchPoints();
  ClearQpStatistics();
  return true;
}

// Moves only the target; the caller still has to clamp and apply it. A step to another picture
// size needs five seconds of nearly full delivery, and a step within the same size two.
void CEncodeController::UpSwitchCheck(uint32_t now) {
  const uint32_t window = IsResolutionStep(curIndex_) ? 5000 : 2000;
  if (DeliveryRatio(window, now) > 98) {
    const int32_t t = MinIndex(BandwidthIndex(), maxUsable_);
    if (IndexBits(t) > IndexBits(curIndex_)) targetIndex_ = t;
  }
  stableTop_ = false;
}

// The order matters: rates are scaled, then the ladder is built for the new maximum, then the
// remembered source is applied again, which needs that ladder. Setting the same maximum again
// changes nothing and still returns true.
bool CEncodeController::SetMaxLevel(uint32_t index) {
  if (index >= levelCount_) return false;
  if (int32_t(index) == maxLevel_) return true;
  sourceChanged_ = true;
  maxLevel_ = int32_t(index);
  // A reduced start puts every layer at 60 percent of its table rate, so 500000 starts as 300000.
  if (reducedStart_) std::fill(std::begin(layerLevel_), std::end(layerLevel_), int8_t(4));
  RescaleLevels();
  BuildLadder();
  if (srcWidth_ && srcHeight_) SetSource(srcWidth_, srcHeight_, srcFrameRate_);
  const uint32_t now = clock_();
  if (sourceIndex_ == -1) {
    maxUsable_ = MinIndex(maxLevel_, LadderIndexFor(maxLevel_));
    // The old index goes into Clamp, because curIndex_ is overwritten on the next line and the
    // move would otherwise leave no switch time.
    const int32_t before = curIndex_;
    targetIndex_ = curIndex_ = maxUsable_;
    const int32_t t = Clamp(maxUsable_, before, BandwidthIndex(), now);
    targetIndex_ = curIndex_ = t;
    dirty_ = true;
  } else {
    const int32_t m = MinIndex(sourceIndex_, maxLevel_);
    maxUsable_ = MinIndex(m, LadderIndexFor(m));
    SetSwitchTimes(now);
    UpSwitchCheck(now);
    const int32_t t = Clamp(targetIndex_, curIndex_, BandwidthIndex(), now);
    targetIndex_ = t;
    if (t != curIndex_) {
      curIndex_ = t;
      dirty_ = true;
    }
  }
  return true;
}

// The loss model looks at the lowest layer, whose rate cannot exceed the source's. Before a level
// is chosen the source rate stands alone.
float CEncodeController::LossModelFrameRate() const {
  if (curIndex_ < 0 || IndexBits(curIndex_) >= levelCount_) return srcFrameRate_;
  return std::min(srcFrameRate_, levels_[curIndex_].frameRate[0]);
}

bool CEncodeController::SetSource(uint32_t width, uint32_t height, float frameRate) {
  // Without a maximum level nothing can be chosen yet, so the source is just stored; SetMaxLevel
  // calls back in here with the stored values.
  if (maxLevel_ == -1 || levelCount_ == 0) {
    srcWidth_ = width;
    srcHeight_ = height;
    srcFrameRate_ = frameRate;
    return false;
  }
  srcFrameRate_ = frameRate;
  if (width != srcWidth_ || height != srcHeight_ || sourceChanged_) {
    srcWidth_ = width;
    srcHeight_ = height;
    sourceChanged_ = false;
    // Stops at the first level whose top layer is wider or higher than the source, so the table is
    // expected to run from small to large. With tops of 160x90, 320x180 and 640x360, a 400x300
    // source stops at 2 and gets source index 1.
    uint32_t i = 0;
    while (i < levelCount_) {
      const EncodeLevel& l = levels_[i];
      if (width < l.width[l.layerCount - 1] || height < l.height[l.layerCount - 1]) break;
      ++i;
    }
    sourceIndex_ = int32_t(i) - 1;
    const int32_t m = MinIndex(sourceIndex_, maxLevel_);
    maxUsable_ = MinIndex(m, LadderIndexFor(m));
    const int32_t before = curIndex_;
    if (IndexBits(maxUsable_) < IndexBits(curIndex_)) targetIndex_ = curIndex_ = maxUsable_;
    const int32_t t = Clamp(targetIndex_, before, BandwidthIndex(), clock_());
    targetIndex_ = curIndex_ = t;
    dirty_ = true;
    nativeMode_ = false;
    // The source is smaller than even the lowest level. The index becomes -1, and GetEncodeParam
    // then builds a level from the source's own size.
    if (i == 0) {
      nativeMode_ = true;
      return false;
    }
  }
  bool structureChange = false;
  if (!dirty_ && curIndex_ >= 0 && encParam_.pLayers) {
    const EncodeLevel& l = levels_[curIndex_];
    for (int32_t k = 0; k < encParam_.nSpatialLayerNum && k < int32_t(kMaxEncodeLayers); ++k) {
      const float f = std::min(frameRate, l.frameRate[k]);
      if (!lossModelOn_) {
        // FillEncodeParam chooses the number of temporal layers by the same limit of 18, so
        // crossing it needs a whole new record. Going from 30 to 25 is patched in place below,
        // while going from 30 to 15 is not.
        if ((f >= 18) != (encLayers_[k].nFrameRate >= 18)) {
          structureChange = true;
          break;
        }
      } else if (k == 0 && std::fabs(f - lossModel_.frameRate) >= 1e-6) {
        lossModel_.frameRate = f;
        uint32_t pictures;
        RunLossModel(&pictures);
      }
    }
  }
  if (structureChange) {
    curIndex_ = targetIndex_;
    dirty_ = true;
  } else if (encParam_.pLayers && curIndex_ >= 0) {
    // GetEncodeParam hands out a pointer to this same record, so a caller that kept it sees the
    // new rates without dirty_ being set.
    encParam_.nInputFrameRate = encParam_.nActualFrameRate = frameRate;
    const EncodeLevel& l = levels_[curIndex_];
    for (int32_t k = 0; k < encParam_.nSpatialLayerNum && k < int32_t(kMaxEncodeLayers); ++k) {
      encLayers_[k].nFrameRate = std::min(frameRate, l.frameRate[k]);
    }
  }
  return true;
}

// ---- bandwidth, samples and the rate decision ----

void CEncodeController::SetBandwidth(uint32_t bitsPerSecond, uint16_t lossValue, bool primary) {
  const uint32_t p = primary ? 0 : 1;
  bandwidth_[p] = bitsPerSecond;
  lossValue_[p] = lossValue;
  if (maxUsable_ == -1 || levelCount_ == 0) return;
  const uint32_t now = clock_();
  SetSwitchTimes(now);
  int32_t w = BandwidthIndex();
  // A fall is followed at once. A rise of fewer than five levels is left to the send samples,
  // which prove it first: from 3, a bandwidth index of 7 changes nothing. An index of 12 moves the
  // target to 8, if the maximum allows it.
  if (IndexBits(w) < IndexBits(curIndex_)) {
    targetIndex_ = w;
  } else if (IndexBits(w) - IndexBits(curIndex_) < 5) {
    targetIndex_ = curIndex_;
  } else {
    targetIndex_ = curIndex_ + StepUp(curIndex_, w);
  }
  const bool changed = AdjustLayerLevels(&curIndex_, &targetIndex_);
  // A change in the layer rates alters what fits the bandwidth, so the limit is worked out again
  // before clamping.
  if (changed) w = BandwidthIndex();
  const int32_t t = Clamp(targetIndex_, curIndex_, w, now);
  targetIndex_ = t;
  if (changed || t != curIndex_) {
    curIndex_ = t;
    dirty_ = true;
  }
}

// Applies the current limits to the existing target without looking for a new one.
void CEncodeController::Reevaluate() {
  if (maxUsable_ == -1 || levelCount_ == 0) return;
  const uint32_t now = clock_();
  SetSwitchTimes(now);
  const int32_t t = Clamp(targetIndex_, curIndex_, BandwidthIndex(), now);
  targetIndex_ = t;
  if (t != curIndex_) {
    curIndex_ = t;
    dirty_ = true;
  }
}

void CEncodeController::OnCongestion(uint32_t) {
  // framesPerGroup_ is 1 after a reset, and congestion signals are ignored until the loss model
  // has produced a longer group.
  if (maxUsable_ == -1 || levelCount_ == 0 || framesPerGroup_ == 1) return;
  RateDecision(true);
}

void CEncodeController::AddSendSample(uint32_t produced, uint32_t sent, uint32_t redundant,
                                      uint32_t intervalMs, bool primary) {
  // Also keeps the division by produced below from meeting a zero.
  if (produced == 0) return;
  const uint32_t p = primary ? 0 : 1;
  samples_[p][sampleNext_[p]] = {produced, sent, intervalMs, clock_()};
  sampleNext_[p] = (sampleNext_[p] + 1) % kSampleRing;
  sampleCount_[p] = std::min(sampleCount_[p] + 1, kSampleRing);
  if (!lossModelOn_) {
    // Redundant data as a share of what was produced: 20000 on 100000 gives 20 percent. The limit
    // of 99 leaves UsableRate a factor of at least 1.
    overheadPct_[p] = uint8_t(std::min<uint64_t>(uint64_t(redundant) * 100 / produced, 99));
  } else {
    overheadPct_[p] = std::min<uint8_t>(overheadPct_[p], 99);
  }
  // The sample is already in the ring here, so the decision takes it into account.
  if (maxUsable_ != -1 && levelCount_ != 0) RateDecision(false);
}

// Picks a rate state, turns it into a target and clamps that. Congestion can only lower the level
// or hold it; ordinary samples try the climb first and look for a reason to drop only if no climb
// or rest was chosen.
void CEncodeController::RateDecision(bool congestion) {
  const uint32_t now = clock_();
  SetSwitchTimes(now);
  rateState_ = 2;
  uint32_t ratio = 0;
  if (congestion) {
    // Half a second must pass after a drop before the next one, so its effect can show in the
    // samples. Level 0 has nothing below it.
    if (now - lastDownTime_ > 500 && curIndex_ != 0) {
      rateState_ = 1;
      // StepDown divides by 80, so 65 aims at about 81 percent of the present total.
      ratio = 65;
    }
  } else {
    const uint32_t window = IsResolutionStep(curIndex_) ? 5000 : 2000;
    if (now - lastUpTime_ > window && DeliveryRatio(window, now) > 98) {
      if (curIndex_ == maxUsable_) {
        bool reduced = false;
        const EncodeLevel& l = levels_[curIndex_];
        // A positive layer level means that layer still runs below its table rate, and then the
        // top level does not count as settled.
        for (uint32_t k = 0; k < l.layerCount; ++k) reduced |= layerLevel_[k] > 0;
        if (now - lastUpTime_ > 15000 && !reduced) rateState_ = 3;
      } else {
        rateState_ = 0;
      }
    }
    if (rateState_ == 2 && now - lastDownTime_ > 500) {
      ratio = DeliveryRatio(2000, now);
      if (ratio < 75) rateState_ = 1;
    }
  }
  int32_t current = curIndex_;
  int32_t target = current;
  int32_t w = 0;
  // stableTop_ feeds nLayerQosLevel, so taking it back must lead to a new record.
  auto clearStable = [&] {
    if (stableTop_) {
      stableTop_ = false;
      dirty_ = true;
    }
  };
  switch (rateState_) {
    case 1:
      target = StepDown(current, ratio);
      clearStable();
      break;
    case 0:
      w = BandwidthIndex();
      target = current + StepUp(current, w);
      clearStable();
      break;
    case 3:
      if (!stableTop_) {
        stableTop_ = true;
        dirty_ = true;
      }
      break;
    default:
      clearStable();
      break;
  }
  const bool changed = AdjustLayerLevels(&current, &target);
  // The step up has already computed the bandwidth index; the other states need it now for the
  // clamp, and so does any change of the layer rates.
  if (changed || rateState_ != 0) w = BandwidthIndex();
  curIndex_ = current;
  const int32_t t = Clamp(target, current, w, now);
  targetIndex_ = t;
  if (t != curIndex_) {
    curIndex_ = t;
    dirty_ = true;
  }
}

// ---- CPU feedback ----

void CEncodeController::OnPerformanceLevel(const PerformanceReport* report) {
  // Report level 1 asks for no change, 2 moves one rung down and 0 one rung up. Any other level
  // keeps the rung.
  if (!report || maxLevel_ == -1 || sourceIndex_ == -1 || report->level == 1 || ladderCount_ == 0) {
    return;
  }
  int32_t pos = lastPos_;
  for (int32_t i = firstLargePos_; i <= lastPos_; ++i) {
    if (ladder_[i] >= IndexBits(curIndex_)) {
      pos = i;
      break;
    }
  }
  pos = std::clamp(pos, firstLargePos_, lastPos_);
  int32_t p;
  if (report->level == 2) {
    // The step counts from the rung in use if that is lower than the allowed one. On the ladder 2,
    // 4, 6, 9 with the limit at 9 but level 4 running, the new limit is 2; stepping from 9 to 6
    // would relieve nothing.
    p = std::min(pos, perfPos_) - 1;
  } else if (report->level == 0) {
    p = perfPos_ + 1;
  } else {
    p = perfPos_;
  }
  // std::clamp needs an ordered range, and the max keeps the upper bound from falling below the
  // lower one.
  p = std::clamp(p, firstLargePos_, std::max(firstLargePos_, sourcePos_));
  const bool wasLimited = cpuLimited_;
  if (p == perfPos_) {
    if (mode_ == 1) cpuLimited_ = !(report->level == 0 && perfPos_ == lastPos_);
  } else {
    stableTop_ = false;
    perfPos_ = p;
    ladderIndex_ = int32_t(ladder_[p]);
    maxUsable_ = MinIndex(MinIndex(ladderIndex_, sourceIndex_), maxLevel_);
    // Passing the current index three times leaves the new maximum as the sole limit. A higher
    // rung thus only makes room, and the climb itself is left to the rate decision.
    const int32_t t = Clamp(curIndex_, curIndex_, curIndex_, clock_());
    targetIndex_ = t;
    if (t != curIndex_) {
      curIndex_ = t;
      dirty_ = true;
    }
    if (mode_ == 1) cpuLimited_ = !(report->level == 0 && perfPos_ <= lastPos_ - 3);
  }
  if (cpuLimited_ != wasLimited) dirty_ = true;
  const int32_t top = MinIndex(sourceIndex_, maxLevel_);
  // Keeps the size the CPU coped with, so that PerformanceCap holds later ladders to it.
  if (report->reportKind == 1 && report->level == 0 && TopArea(top) >= 320 * 180) {
    const EncodeLevel& l = levels_[ladder_[perfPos_]];
    perfLimitWidth_ = l.width[l.layerCount - 1];
    perfLimitHeight_ = l.height[l.layerCount - 1];
  }
}

// ---- parameters ----

uint32_t CEncodeController::MarkParamTime(bool force) {
  // Without force the stored time moves on at most every five seconds.
  const uint32_t now = clock_();
  if (force || now - lastParamTime_ >= 5000) lastParamTime_ = now;
  return now;
}

// Returns true only when it has built a new record. The record belongs to the controller and is
// overwritten by the next build. Native mode comes first, then a forced level, then the normal
// choice.
bool CEncodeController::GetEncodeParam(ns_avc::qrtEncSeqParam** out) {
  if (!out) return false;
  if (maxUsable_ == -1 || levelCount_ == 0 || encLayers_.empty()) {
    *out = nullptr;
    return false;
  }
  if (nativeAllowed_ && nativeMode_) {
    uint64_t b = UsableRate(0);
    if (options_.dualPath) b = std::min(b, UsableRate(1));
    const double current = nativeLevel_.bitrate[0];
    // Rates within a tenth of the last native record do not justify a new one: after 500000,
    // anything from 450000 to 550000 is passed over.
    if (b >= 0.9 * current && b <= 1.1 * current) return false;
    // A source without area or a model without rate gives no native record.
    if (uint64_t(srcWidth_) * srcHeight_ == 0) return false;
    double g = EstimateBitrate(srcWidth_, srcHeight_, 24.0f, 1.0f);
    if (g <= 0) return false;
    EncodeLevel native{};
    native.layerCount = 1;
    // If the rate is under 40 percent of the estimate and the picture is not already small, both
    // sides are halved. The estimate is then renewed, because the rate cap and frame rate below
    // have to match the smaller size.
    if (uint64_t(srcWidth_) * srcHeight_ >= 43200 && double(b) < g / 2.5) {
      native.width[0] = srcWidth_ / 2;
      native.height[0] = srcHeight_ / 2;
      g = EstimateBitrate(native.width[0], native.height[0], 24.0f, 1.0f);
      if (g <= 0) return false;
    } else {
      native.width[0] = srcWidth_;
      native.height[0] = srcHeight_;
    }
    b = std::min<uint64_t>(b, uint64_t(g * 1.5));
    b = std::min<uint64_t>(b, UINT32_MAX);
    const float rate = std::clamp(24.0f * ns_avc::qrtPowF(float(b / g), 2.0f), 3.0f, 24.0f);
    native.bitrate[0] = uint32_t(b);
    native.frameRate[0] = rate;
    native.temporalLayers[0] = 2;
    nativeLevel_ = native;
    FillEncodeParam(&nativeLevel_, &encParam_);
  } else if (forced_) {
    if (forcedIndex_ == curIndex_) {
      *out = nullptr;
      return false;
    }
    targetIndex_ = curIndex_ = forcedIndex_;
    if (curIndex_ == -1) return false;
    FillEncodeParam(&levels_[curIndex_], &encParam_);
  } else {
    if (!dirty_) {
      *out = nullptr;
      return false;
    }
    curIndex_ = targetIndex_;
    if (curIndex_ == -1) return false;
    // Compares with the level last turned into a record, not with curIndex_, which may have moved
    // several times since. The statistics therefore survive changes that keep the top size.
    if (appliedIndex_ == -1 || !SameTopSize(appliedIndex_, curIndex_)) ClearQpStatistics();
    FillEncodeParam(&levels_[curIndex_], &encParam_);
    appliedIndex_ = curIndex_;
    dirty_ = false;
  }
  *out = &encParam_;
  MarkParamTime(true);
  return true;
}

bool CEncodeController::GetCurrentParam(ns_avc::qrtEncSeqParam** outParam, int32_t* outIndex) {
  MarkParamTime(false);
  // Reports the last record built and never builds one, so it fails until FillEncodeParam has run
  // once.
  if (maxUsable_ == -1 || levelCount_ == 0 || !paramsProduced_) return false;
  if (outParam) *outParam = &encParam_;
  if (outIndex) *outIndex = curIndex_;
  return true;
}

bool CEncodeController::GetEncodeInfo(int32_t* level, uint32_t* width, uint32_t* height,
                                      float* frameRate, uint32_t* bitrate) {
  ns_avc::qrtEncSeqParam* param = nullptr;
  int32_t index = -1;
  if (!GetCurrentParam(&param, &index) || !param || param->nSpatialLayerNum < 1) return false;
  const ns_avc::qrtEncLayerParam& top = param->pLayers[param->nSpatialLayerNum - 1];
  if (level) *level = index;
  if (width) *width = uint32_t(top.stSize.nWidth);
  if (height) *height = uint32_t(top.stSize.nHeight);
  if (frameRate) *frameRate = top.nFrameRate;
  if (bitrate) *bitrate = uint32_t(top.nBitrate);
  return true;
}

// Checks only the shape of a table. SetEncodeLevels also looks at frame rates and the number of
// size changes, so it may still refuse a table that passes here.
bool CEncodeController::LevelTableFits(const EncodeLevel* levels, uint32_t count,
                                       const EncodeLevelOptions* options) {
  if (!levels || !options || count == 0 || count > kMaxLevels) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (levels[i].layerCount < 1 || levels[i].layerCount > kMaxEncodeLayers) return false;
  return true;
}

void CEncodeController::FillEncodeParam(const EncodeLevel* level, ns_avc::qrtEncSeqParam* param) {
  if (!level || !param || encLayers_.empty()) return;
  const EncodeLevel& L = *level;
  const bool refFeedback = options_.refFeedback != 0;
  const int32_t kind = options_.kind;
  if (lossModelOn_) {
    const uint32_t base = L.bitrate[0];
    const float rate = std::min(srcFrameRate_, L.frameRate[0]);
    // The loss model runs again only if the base bitrate or frame rate has changed. If a run
    // fails, the previous group length stays in force.
    if (base != lastBaseBitrate_ || std::fabs(rate - lastFrameRate_) >= 1e-6) {
      lastBaseBitrate_ = base;
      lastFrameRate_ = rate;
      lossModel_.enabled = true;
      lossModel_.baseBitrate = base;
      lossModel_.frameRate = rate;
      uint32_t pictures;
      if (RunLossModel(&pictures)) framesPerGroup_ = pictures;
    }
  }
  // Read before the loop, which resets each layer record; the comparison at the end needs the old
  // count.
  const int8_t previousTemporal = encLayers_[0].nTemporalLayerNum;
  param->nInputFrameRate = param->nActualFrameRate = srcFrameRate_;
  param->nConnectMode = kind == 4 ? 2 : (refFeedback ? 2 : 3);
  param->nSourceLevel =
      (!sizeDependentSourceLevel_ || (srcWidth_ > 1280 && srcHeight_ > 720)) ? 1 : 0;
  param->nSeqQosLevel = 2;
  const uint32_t layers = std::clamp<uint32_t>(L.layerCount, 1, kMaxEncodeLayers);
  param->nSpatialLayerNum = int32_t(layers);
  param->pLayers = encLayers_.data();
  for (uint32_t l = 0; l < layers; ++l) {
    ns_avc::qrtEncLayerParam& P = encLayers_[l];
    P = {};
    P.stSize = {int32_t(L.width[l]), int32_t(L.height[l])};
    P.nFrameRate = std::min(srcFrameRate_, L.frameRate[l]);
    P.nProfileIdx = 2;
    P.nLevelIdx = -1;
    P.nCodedMbRate = 0;
    P.nStaticMbRate = 0;
    if (kind == 4) {
      P.nTemporalLayerNum = 1;
    } else if (lossModelOn_) {
      // A group of 4 frames gives 3 temporal layers, and a group of 1 gives a single layer.
      P.nTemporalLayerNum = int8_t(wdn::log2_floor(framesPerGroup_) + 1);
    } else {
      P.nTemporalLayerNum = (refFeedback || P.nFrameRate < 18) ? 2 : 3;
    }
    P.nTemporalFrameRate = temporalRates_[l];
    // The encoder's field is signed, so larger rates are held at its maximum.
    P.nBitrate = int32_t(std::min<uint32_t>(L.bitrate[l], INT32_MAX));
    P.nFixQp = -1;
    P.stRandomAccessCtrl = {randomAccess_ ? 30 : 0, 0, -1};
    P.stReferenceFrameCtrl = {16, 1, kind == 4 ? 1 : (refFeedback ? 1 : 0)};
    // A CPU limit outranks the settled state. This is the place where both flags reach the
    // encoder, which is why changing either one sets dirty_.
    P.nLayerQosLevel = kind == 4 ? 2 : (cpuLimited_ ? 0 : (stableTop_ ? 2 : 1));
    // The first matching case wins, so the order of these branches is part of the rule.
    uint32_t complexity;
    if (kind == 4) {
      complexity = 1;
    } else if (refFeedback && complexityOptB_) {
      complexity = 1;
    } else if (rateMode_ == 1 && ((!refFeedback && !complexityOptB_ && l == 0) ||
                                  (rateModeLevel_ == 1 &&
                                   uint64_t(L.width[l]) * L.height[l] <= 76800))) {
      complexity = 0;
    } else if (mode_ == 1) {
      complexity = complexityOptA_ ? 1 : 0;
    } else {
      complexity = (refFeedback && rateMode_ == 1) ? 0 : 1;
    }
    P.nLayerComplexityLevel = complexity;
    P.nSliceBytes = 0;
  }
  if (lossModelOn_) {
    // A new number of temporal layers outdates the class map, and it has to be marked before the
    // refresh on the next line.
    if (encLayers_[0].nTemporalLayerNum != previousTemporal) classMapDirty_ = true;
    RefreshProtectionClasses();
  }
  paramsProduced_ = true;
}

// Appends one coded picture to a file, writing a start code before each NAL. Calls with the same
// four numbers build the same name and so extend the same file.
bool CEncodeController::DumpAccessUnit(const ns_avc::qrtEncOutput* output, uint32_t a, uint32_t b,
                                       uint32_t c, uint32_t d) const {
  if (!output || !output->pLayers) return false;
  char folderBuf[512];
  const std::string folder = CrashDumpFolder(folderBuf, sizeof folderBuf);
  if (folder.empty() || wdn::make_dirs(folder.c_str()) != wdn::r_ok) return false;
  char name[96];
  std::snprintf(name, sizeof name, "video_%0x_%ux%u_%u.264", a, b, c, d);
  // Only a file of our own in our own folder: no links followed on either.
  const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return false;
  const int fd = openat(dirFd, name, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  close(dirFd);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // Starts from the file's present size, so the cap covers everything appended by earlier calls
  // too.
  uint64_t size = ok ? uint64_t(st.st_size) : 0;
  static const uint8_t kStartCode[4] = {0, 0, 0, 1};
  const uint32_t layers = std::min<uint32_t>(output->nFilled, output->nCapacity);
  for (uint32_t l = 0; ok && l < layers; ++l) {
    const ns_avc::qrtEncLayerOutput& L = output->pLayers[l];
    if (!L.pNals) continue;
    for (uint32_t n = 0; ok && n < std::min(L.nNalNum, L.nNalCapacity); ++n) {
      const ns_avc::qrtEncNalInfo& nal = L.pNals[n];
      if (!nal.pNal) continue;
      // Tested before writing, so a NAL that would pass the cap is left out whole. NALs already
      // written stay in the file although the result is false.
      if (size + 4 + nal.nLength > kDumpFileCap) {
        ok = false;
        break;
      }
      // A short write counts as a failure and ends the dump.
      ok = write(fd, kStartCode, 4) == 4 &&
           write(fd, nal.pNal, nal.nLength) == ssize_t(nal.nLength);
      size += 4 + nal.nLength;
    }
  }
  close(fd);
  return ok;
}

void CEncodeController::ForceLevel(uint32_t index) {
  forced_ = true;
  // The index is cut to INT32_MAX so the cast cannot make it negative, and then held to the usable
  // maximum. The forced level takes effect at the next GetEncodeParam and lasts until a new table
  // or a reset.
  forcedIndex_ = MinIndex(int32_t(std::min<uint32_t>(index, INT32_MAX)), maxUsable_);
}

// ---- flags ----

void CEncodeController::SetRateMode(uint32_t mode, uint32_t level) {
  // With the mode unchanged, a new level matters only in mode 1. Modes other than 0 and 1 are
  // ignored, as are levels above 4.
  if (mode == rateMode_) {
    if (mode == 1 && level != rateModeLevel_ && level <= 4) {
      rateModeLevel_ = level;
      dirty_ = true;
    }
    return;
  }
  if (mode == 0) {
    rateMode_ = 0;
    dirty_ = true;
  } else if (mode == 1) {
    rateMode_ = 1;
    if (level <= 4) {
      rateModeLevel_ = level;
      dirty_ = true;
    }
  }
}

void CEncodeController::SetComplexityOptionA(bool on) {
  // Only a real change asks for a new record, so repeating a setting does not disturb the encoder.
  if (on != complexityOptA_) dirty_ = true;
  complexityOptA_ = on;
}
void CEncodeController::SetComplexityOptionB(bool on) {
  if (on != complexityOptB_) dirty_ = true;
  complexityOptB_ = on;
}
void CEncodeController::SetSizeDependentSourceLevel(bool on) {
  if (on != sizeDependentSourceLevel_) dirty_ = true;
  sizeDependentSourceLevel_ = on;
}
void CEncodeController::SetAuxFlag(bool on) {
  if (on != auxFlag_) dirty_ = true;
  auxFlag_ = on;
}
void CEncodeController::SetRandomAccess(bool on) {
  randomAccess_ = on;
  // Set even if the value stays the same, so every call leads to a new record outside native and
  // forced mode.
  dirty_ = true;
}

bool CEncodeController::GetExtraBitrate(uint32_t* out) const {
  if (!out) return false;
  *out = 0;
  // The extra rate applies only with option B on and a table of kind 1 or 2; in all other cases
  // the output is zero.
  if (maxLevel_ == -1 || levelCount_ == 0 || !complexityOptB_ ||
      (options_.kind != 1 && options_.kind != 2)) {
    return false;
  }
  *out = 50000;
  return true;
}

// Stores only the limit. It takes effect when the ladder is next built or searched, not at once,
// and levels outside 0 to 4 are ignored.
void CEncodeController::SetPerformanceSizeLevel(int32_t level) {
  if (level < 0 || level > 4) return;
  if (level <= 1) {
    perfLimitWidth_ = 160, perfLimitHeight_ = 90;
  } else if (level <= 3) {
    perfLimitWidth_ = 320, perfLimitHeight_ = 180;
  } else {
    perfLimitWidth_ = 640, perfLimitHeight_ = 360;
  }
}

}  // namespace Morvia
