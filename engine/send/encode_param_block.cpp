/*
 * Turns size, frame rate, bandwidth and encoder statistics into the parameter record that an
 * encoder is set up with. In both blocks the setters note a change and Build fills the record once
 * for it, returning false until the next one. AsEncodeParamBlock writes a fixed QP and temporal
 * layers picked by flags. DsEncodeParamBlock writes a bit rate, and its statistics calls steer the
 * rate reduction, the frame-rate cap and the QoS mode. The records handed out point into the
 * block's own storage, so they change with later calls and end with the block.
 */
#include "engine/send/encode_param_block.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include "common/platform/util/clock.h"
#include "engine/send/bitrate_model.h"

namespace Morvia {

// ---- AsEncodeParamBlock ----

bool AsEncodeParamBlock::Reset() {
  built_ = false;
  for (auto& l : layers_) l = ns_avc::qrtEncLayerParam{};
  seq_ = ns_avc::qrtEncSeqParam{};
  // Must follow the assignment above, which wipes the pointer.
  seq_.pLayers = layers_;
  width_ = height_ = 0;
  rate_ = 0;
  changed_ = false;
  aux_[0] = 0;
  aux_[1] = 3;
  std::fill(&temporal_rates_[0][0], &temporal_rates_[0][0] + 20, 0.0f);
  // With no flag set Build refuses, so SetTemporalFlags has to be called again after a reset.
  std::fill(std::begin(temporal_flags_), std::end(temporal_flags_), false);
  random_access_ = idr_random_access_ = connect_ = false;
  // The single-temporal-layer setting outlives a reset.
  return true;
}

// Raises the rate to the minimum before comparing, so two rates below it count as the same and
// cause no new build.
bool AsEncodeParamBlock::SetSizeAndRate(uint32_t width, uint32_t height, float rate) {
  if (rate < kMinBlockFrameRate) rate = kMinBlockFrameRate;
  if (width != width_ || height != height_ || rate != rate_) {
    width_ = width;
    height_ = height;
    rate_ = rate;
    changed_ = true;
  }
  return true;
}

bool AsEncodeParamBlock::Build(const ns_avc::qrtEncSeqParam** out) {
  if (!out || !changed_) return false;
  if (!std::any_of(std::begin(temporal_flags_), std::end(temporal_flags_), [](bool f) { return f; }))
    return false;
  seq_.nInputFrameRate = seq_.nActualFrameRate = rate_;
  seq_.nConnectMode = connect_ ? 0x102 : 2;
  seq_.nSourceLevel = 1;
  seq_.nSeqQosLevel = 2;
  seq_.nSpatialLayerNum = 1;
  seq_.pLayers = layers_;

  ns_avc::qrtEncLayerParam& l = layers_[0];
  l = ns_avc::qrtEncLayerParam{};
  // Rounds odd sizes up to even ones: 641 becomes 642, 640 stays.
  l.stSize = {int32_t((width_ + 1) & ~1u), int32_t((height_ + 1) & ~1u)};
  l.nFrameRate = rate_;
  l.nProfileIdx = 2;
  l.nLevelIdx = -1;  // the encoder chooses
  l.nBitrate = 0;
  l.nFixQp = 30;
  l.stRandomAccessCtrl = {random_access_ ? 30 : 0, uint8_t(idr_random_access_ ? 0 : 1), -1};
  l.stReferenceFrameCtrl = {16, 0, 1};
  l.nLayerQosLevel = 2;
  l.nLayerComplexityLevel = 1;

  float* rates = temporal_rates_[0];
  std::fill(&temporal_rates_[0][0], &temporal_rates_[0][0] + 20, 0.0f);
  int k = 0;
  if (single_temporal_) {
    rates[k++] = rate_;
  } else {
    if (temporal_flags_[0]) rates[k++] = std::min(rate_, 1.0f);
    if (temporal_flags_[1]) rates[k++] = std::min(rate_, 5.0f);
    if (temporal_flags_[2] || temporal_flags_[3]) rates[k++] = rate_;
    // The last layer must run at the full rate whichever flags are set: at 30 fps, flags 0 and 1
    // alone give 1 and 30 instead of 1 and 5. k is at least 1 here because the check at the top
    // found a flag.
    rates[k - 1] = rate_;
  }
  l.nTemporalLayerNum = int8_t(k);
  l.nTemporalFrameRate = rates;
  changed_ = false;
  built_ = true;
  *out = &seq_;
  return true;
}

// Hands out the last built record without clearing the change mark, so it may lag behind setters
// called since.
bool AsEncodeParamBlock::GetRecord(const ns_avc::qrtEncSeqParam** out, int32_t* value) const {
  if (!built_ || !out) return false;
  *out = &seq_;
  if (value) *value = 0;
  return true;
}

void AsEncodeParamBlock::SetAux(int32_t first, int32_t second) {
  aux_[0] = first;
  aux_[1] = second;
  changed_ = true;
}

void AsEncodeParamBlock::SetTemporalFlags(uint32_t flags) {
  // One flag per byte, lowest byte first, and a nonzero byte counts as set: 0x00010001 sets flags
  // 0 and 2.
  for (int i = 0; i < 4; ++i) temporal_flags_[i] = ((flags >> (8 * i)) & 0xFF) != 0;
  changed_ = true;
}
void AsEncodeParamBlock::SetRandomAccess(bool on) {
  // Marks a change even when the value is the same, unlike SetSizeAndRate; the setters below do so
  // too.
  random_access_ = on;
  changed_ = true;
}
void AsEncodeParamBlock::SetSingleTemporalLayer(bool on) {
  single_temporal_ = on;
  changed_ = true;
}
void AsEncodeParamBlock::SetIdrRandomAccess(bool on) {
  idr_random_access_ = on;
  changed_ = true;
}
void AsEncodeParamBlock::SetConnectFlag(bool on) {
  connect_ = on;
  changed_ = true;
}

// ---- DsEncodeParamBlock ----

DsEncodeParamBlock::DsEncodeParamBlock(TickFn clock) : clock_(clock ? clock : &wdn::get_ticks) {
  Clear();
}

void DsEncodeParamBlock::Clear() {
  std::fill(&temporal_rates_[0][0], &temporal_rates_[0][0] + 20, 0.0f);
  built_ = false;
  width_ = height_ = 0;
  rate_ = 0;
  changed_ = false;
  seq_ = ns_avc::qrtEncSeqParam{};
  seq_.pLayers = layers_.get();
  value_ = 0;
  // -1 stands for no bandwidth yet, and Build refuses until SetBandwidth replaces it. 0 is a real
  // value.
  bandwidth_ = -1;
  last_increase_ = last_decrease_ = 0;
  reduction_ = 0;
  level_ = 0;
  fec_share_ = 0;
  target_ = 0;
  last_target_change_ = 0;
  ResetStats();
  qos_mode_ = 2;
  has_stable_mark_ = false;
  stable_mark_ = 0;
}

bool DsEncodeParamBlock::Init(int32_t value) {
  Free();
  Clear();
  value_ = value;
  layers_.reset(new ns_avc::qrtEncLayerParam[5]());
  // Set again because Clear ran while there was no array and left a null pointer in the record.
  seq_.pLayers = layers_.get();
  return true;
}

// Records handed out earlier point into the array released here and must not be used any more.
// Clearing built_ stops GetRecord from handing them out again.
void DsEncodeParamBlock::Free() {
  layers_.reset();
  seq_.pLayers = nullptr;
  built_ = false;
}

float DsEncodeParamBlock::LevelCap(int level) {
  if (level >= kMaxLevel) return 1.0f;
  // The cap falls in even steps from 30 fps at level 0; halfway to kMaxLevel it is 15.
  return std::max(1.0f, float((kMaxLevel - level) * 30 / kMaxLevel));
}

// Finds the level from the ratio of target to estimated rate, squared so that a shortage bites
// hard. At half the estimate, 30 x 0.25 = 7.5 rounds to 8 fps, then 8 x 8 / 30 + 0.5 is cut to 2,
// and the level is kMaxLevel - 2. An estimate of 0 counts as a ratio of 1.
int DsEncodeParamBlock::LevelForBandwidth(float factor) const {
  const uint32_t reference = EstimateBitrate(width_, height_, 30.0f, factor);
  const float r = reference ? float(target_) / float(reference) : 1.0f;
  const float g = std::clamp(30.0f * r * r, 1.0f, 30.0f);
  const int n = int(g + 0.5f);
  return std::clamp(kMaxLevel - int(float(n) * 8.0f / 30.0f + 0.5f), 0, kMaxLevel);
}

bool DsEncodeParamBlock::SetSizeAndRate(uint32_t width, uint32_t height, float rate) {
  if (rate < kMinBlockFrameRate) rate = kMinBlockFrameRate;
  if (width != width_ || height != height_) {
    width_ = width;
    height_ = height;
    rate_ = rate;
    MarkChanged();
    return true;
  }
  // The same size: the channel hands the new rates to the encoder itself.
  rate_ = rate;
  seq_.nInputFrameRate = seq_.nActualFrameRate = rate;
  // The built record is patched in place, still under the level's cap, so that GetRecord shows the
  // new rate without a rebuild.
  if (built_ && layers_) {
    for (int i = 0; i < seq_.nSpatialLayerNum && i < 5; ++i)
      layers_[size_t(i)].nFrameRate = std::min(rate, LevelCap(level_));
  }
  return true;
}

bool DsEncodeParamBlock::Build(const ns_avc::qrtEncSeqParam** out) {
  if (!out || !layers_ || !changed_ || width_ == 0 || height_ == 0 || rate_ < 1.0f ||
      bandwidth_ < 0 || target_ == 0)
    return false;
  // The bandwidth picks the level for the first build only; later AddPictureStats moves it.
  if (!built_) level_ = LevelForBandwidth(1.0f);
  seq_.nInputFrameRate = seq_.nActualFrameRate = rate_;
  seq_.nConnectMode = 0x200;
  seq_.nSourceLevel = 1;
  seq_.nSeqQosLevel = 2;
  seq_.nSpatialLayerNum = 1;
  seq_.pLayers = layers_.get();
  const uint32_t max_rate = EstimateBitrate(width_, height_, rate_, 2.5f);
  ns_avc::qrtEncLayerParam& l = layers_[0];
  l = ns_avc::qrtEncLayerParam{};
  l.stSize = {int32_t(width_), int32_t(height_)};
  l.nFrameRate = std::min(rate_, LevelCap(level_));
  temporal_rates_[0][0] = l.nFrameRate;
  l.nTemporalLayerNum = 1;
  l.nTemporalFrameRate = temporal_rates_[0];
  const uint64_t capped = std::min(target_, max_rate);
  // Each reduction step takes off a twelfth: a target of 950000 at step 3 gives 712500. The
  // product is formed in 64 bits and limited because the field is signed.
  l.nBitrate = int32_t(std::min<uint64_t>(uint64_t(12 - reduction_) * capped / 12, INT32_MAX));
  l.nFixQp = -1;
  l.stRandomAccessCtrl = {0, 0, -1};
  l.nProfileIdx = 2;
  l.nLevelIdx = 16;
  l.stReferenceFrameCtrl = {1, 1, 0};
  l.nLayerQosLevel = uint32_t(qos_mode_);
  l.nLayerComplexityLevel = 1;
  changed_ = false;
  built_ = true;
  *out = &seq_;
  return true;
}

bool DsEncodeParamBlock::GetRecord(const ns_avc::qrtEncSeqParam** out) const {
  if (!built_ || !out) return false;
  *out = &seq_;
  return true;
}

namespace {

// Within 95 % .. 105 % of the reference.
bool NearTarget(uint64_t value, uint64_t reference) {
  // Both borders count as near: for 1000000 that is 950000 to 1050000. Multiplying both sides
  // avoids losing fractions.
  return value * 100 >= reference * 95 && value * 100 <= reference * 105;
}

uint32_t ShareOf(uint8_t fec_share, int64_t bandwidth) {
  // 64-bit: (100 - share) x bandwidth passes 32 bits above 42.9 Mbit/s.
  const uint64_t v = uint64_t(100 - fec_share) * uint64_t(std::max<int64_t>(bandwidth, 0)) / 100;
  return uint32_t(std::min<uint64_t>(v, UINT32_MAX));
}

}  // namespace

void DsEncodeParamBlock::SetBandwidth(uint32_t bits_per_second) {
  bandwidth_ = bits_per_second;
  const uint32_t now = clock_();
  const uint32_t next = uint32_t(uint64_t(ShareOf(fec_share_, bandwidth_)) * 95 / 100);
  // A small move soon after the last one is ignored, so that a wavering estimate does not rebuild
  // the parameters each time. Without redundancy 1000000 gives a target of 950000; 1040000 gives
  // 988000, which is within 5 % and has to wait 2001 ms. The unsigned difference stays right when
  // the tick count wraps.
  if (target_ != 0 && NearTarget(next, target_) && now - last_target_change_ < 2001) return;
  target_ = next;
  MarkChanged();
  last_target_change_ = now;
}

void DsEncodeParamBlock::UpdateFromStats(uint32_t produced, uint32_t sent, uint32_t fec,
                                         uint32_t elapsed_ms, bool* stable) {
  if (stable) *stable = false;
  if (produced == 0) return;
  const uint32_t now = clock_();
  const uint64_t rate = elapsed_ms ? uint64_t(produced) * 8 / elapsed_ms * 1000 : 0;
  // Capped at 99 so that 100 minus the share stays above zero in ShareOf.
  fec_share_ = uint8_t(std::min<uint64_t>(uint64_t(fec) * 100 / produced, 99));
  if (fec_share_ > 98) fec_share_ = 99;

  const uint64_t delivered = uint64_t(sent) * 100 / produced;
  int reduction = reduction_;
  // The reduction moves by one step in more than a second each way: up when less than 80 % was
  // sent, down at exactly 100 %. From 80 to 99 it holds. The time is noted only if the step really
  // changed, not at the ends 0 and 7.
  if (delivered < 80 && now - last_increase_ > 1000) {
    reduction = std::min(reduction + 1, 7);
    if (reduction != reduction_) last_increase_ = now;
  } else if (delivered == 100 && now - last_decrease_ > 1000) {
    reduction = std::max(reduction - 1, 0);
    if (reduction != reduction_) last_decrease_ = now;
  }
  if (reduction != reduction_) {
    reduction_ = reduction;
    MarkChanged();
  }

  const uint64_t bw = uint64_t(std::max<int64_t>(bandwidth_, 0));
  // Entering mode 1 takes a rate above 1.5 times the bandwidth, leaving it one below 1.2 times. At
  // 600000 that means in above 900000 and out below 720000, and the gap keeps the mode from
  // flipping.
  if (qos_mode_ == 2 && bw * 3 / 2 < rate && bw < 921600) {
    qos_mode_ = 1;
    MarkChanged();
  } else if (qos_mode_ == 1 && !(rate >= bw * 6 / 5 && bw < 1024001)) {
    qos_mode_ = 2;
    MarkChanged();
  }

  const uint32_t next = ShareOf(fec_share_, bandwidth_);
  if (!NearTarget(next, target_)) {
    target_ = next;
    MarkChanged();
  }

  // While the rate stays within 1.25 times the bandwidth the mark is kept, and after 3000 ms
  // stable is reported and the mark restarts. A higher rate moves the mark to now, so the wait
  // begins again.
  if (has_stable_mark_ && bw * 5 / 4 >= rate) {
    if (now - stable_mark_ < 3000) return;
    if (stable) *stable = true;
  }
  has_stable_mark_ = true;
  stable_mark_ = now;
}

void DsEncodeParamBlock::AddPictureStats(const DsNalInfo* records, uint32_t count,
                                         const uint32_t* sizes) {
  if (!records || !sizes) return;
  const uint32_t now = clock_();
  for (uint32_t i = 0; i < count; ++i) {
    const DsNalInfo& r = records[i];
    const int s = r.spatialLayer;
    if (s >= 5) continue;
    produced_[s] += sizes[i];
    if (layers_ && built_ && layers_[size_t(s)].nFrameRate > 0) {
      const ns_avc::qrtEncLayerParam& l = layers_[size_t(s)];
      // Expected bytes for one picture: 600000 bit/s at 30 fps gives 2500, and an IDR picture is
      // allowed three times that.
      expected_[s] += uint64_t(r.idr ? 3 : 1) *
                      uint64_t(float(l.nBitrate) / l.nFrameRate * 0.125f);
    }
    // Comes after the byte counts, so an IDR picture still adds to produced_ and expected_ though
    // its QP is left out.
    if (r.idr || r.averageQp > 51) return;
    qp_sum_[s] += r.averageQp;
    ++qp_count_[s];
    if (window_start_[s] == 0) window_start_[s] = now;
    const int mode = r.requestRepeat <= 0 ? 2 : 1;
    if (mode != qos_mode_) {
      qos_mode_ = mode;
      MarkChanged();
    }
    if (now - window_start_[s] > 1000) {
      const uint64_t avg = qp_count_[s] ? qp_sum_[s] / qp_count_[s] : 28;
      const uint64_t h = qos_mode_ == 1 ? 2 : 0;
      int l = level_;
      // In mode 2 a mean of 33 or more with 30 % too many bytes raises the level by two, 32 or
      // more by one, below 26 lowers it by one, and 26 to 31 holds. Mode 1 shifts these limits up
      // by 2.
      if (avg >= h + 33 && produced_[s] > uint64_t(1.3 * double(expected_[s]))) {
        l = level_ + 2;
      } else if (avg > h + 31) {
        l = level_ + 1;
      } else if (avg < h + 26) {
        l = level_ - 1;
      }
      l = std::clamp(l, 0, kMaxLevel);
      // The bandwidth can push the step further in its own direction, but not turn it round.
      if (l > level_) l = std::min(kMaxLevel, std::max(l, LevelForBandwidth(0.4f)));
      if (l < level_) l = std::min(std::max(l, 0), LevelForBandwidth(1.5f));
      if (l != level_) {
        level_ = l;
        MarkChanged();
      }
      qp_sum_[s] = 0;
      qp_count_[s] = 0;
      expected_[s] = 0;
      produced_[s] = 0;
      window_start_[s] = now;
    }
  }
}

void DsEncodeParamBlock::ResetStats() {
  for (int s = 0; s < 5; ++s) {
    qp_sum_[s] = 0;
    qp_count_[s] = 0;
    // 0 marks a window not yet opened; the next counted picture sets it.
    window_start_[s] = 0;
    expected_[s] = 0;
    produced_[s] = 0;
  }
}

}  // namespace Morvia
