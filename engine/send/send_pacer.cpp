/*
 * Decides whether a unit's bytes fit the send budget now, and which encoder layers each receiver
 * needs. SendPacer drains its level by the time since the last offer, then tests it against the
 * class's threshold. LayerSelector keeps the encoder parameters and the receiver requests; once it
 * has both, it picks a layer for each request and fills the class table from that choice, and the
 * query methods only read the result. SetCapSize alone does not choose layers again: the next
 * SetParams or SetRequests does.
 */
#include "engine/send/send_pacer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "common/platform/util/clock.h"

namespace Morvia {

// ---- SendPacer ----

SendPacer::SendPacer(TickFn clock) : clock_(clock ? clock : &wdn::get_ticks) { Init(); }

void SendPacer::Init() {
  Restart();
  SetRate(512000);
}

// With last_ at 0 the next Offer skips the drain and starts from an empty bucket.
void SendPacer::Restart() {
  level_ = 0;
  last_ = 0;
}

void SendPacer::SetRate(uint32_t bits_per_second) {
  rate_ = bits_per_second;
  Recompute();
}

// Class 0 may hold one second of data; the others fall in a straight line to a quarter second at
// class 14. At 512000 bit/s that is 64000 bytes for class 0, 45714 for class 1, 32000 for class 7
// and 16000 for class 14.
void SendPacer::Recompute() {
  const uint32_t a = rate_ / 8;
  threshold_[0] = a;
  for (uint32_t i = 1; i < kClasses; ++i)
    threshold_[i] = a / 4 + uint32_t((uint64_t(14 - i) * a / 2) / 14);
}

int SendPacer::Offer(uint32_t now_ms, uint32_t bytes, uint8_t cls, bool force) {
  // Unsigned subtraction stays right when the tick wraps. A time before last_ gives a huge value
  // and so empties the bucket.
  const uint32_t elapsed = now_ms - last_;
  if (last_ != 0 && elapsed <= 1500) {
    // 64-bit: rate x milliseconds passes 32 bits above 2.86 Mbit/s.
    const uint64_t drained = uint64_t(rate_) * elapsed / 8000;
    level_ = drained >= level_ ? 0 : level_ - uint32_t(drained);
  } else {
    level_ = 0;
  }
  last_ = now_ms;
  const int index = cls < kClasses ? cls : cls == kNoClass ? 0 : kClasses - 1;
  const auto add = [this, bytes] {
    level_ = uint32_t(std::min<uint64_t>(uint64_t(level_) + bytes, UINT32_MAX));
  };
  // The level is tested before the bytes are added, so an empty bucket takes a unit of any size
  // and the excess holds back later ones.
  if (level_ <= threshold_[index]) {
    add();
    return 0;
  }
  // Other refused offers leave the level alone, so offering the same unit again does not count it
  // twice.
  if (cls == 0 || force) add();
  return 1;
}

// ---- LayerSelector ----

void LayerSelector::Reset() {
  seq_ = nullptr;
  for (auto& r : requests_) r = ReceiverRequest{};
  request_count_ = 0;
  map_ready_ = false;
  std::fill(std::begin(chosen_), std::end(chosen_), 0);
  std::fill(&classes_[0][0][0], &classes_[0][0][0] + sizeof classes_, uint8_t(15));
  std::fill(std::begin(rates_), std::end(rates_), 0.0f);
  cap_width_ = cap_height_ = -1;
  for (auto& c : cap_size_) c[0] = c[1] = 0;
}

// The clamp keeps loops over the layers inside the arrays of kLayers entries.
int LayerSelector::LayerCount() const {
  if (!seq_ || !seq_->pLayers) return 0;
  return std::clamp(seq_->nSpatialLayerNum, 0, kLayers);
}

void LayerSelector::TakeRates(const ns_avc::qrtEncSeqParam* seq) {
  seq_ = seq;
  for (int i = 0; i < LayerCount(); ++i)
    rates_[i] = std::min(seq->nInputFrameRate, seq->pLayers[i].nFrameRate);
}

void LayerSelector::SetParams(const ns_avc::qrtEncSeqParam* seq) {
  if (!seq) return;
  TakeRates(seq);
  if (request_count_ > 0) ComputeMap();
}

// Once a map exists the receivers keep their chosen layers; only the temporal classes follow the
// new rates.
void LayerSelector::UpdateRates(const ns_avc::qrtEncSeqParam* seq) {
  if (!seq) return;
  TakeRates(seq);
  if (map_ready_) {
    ComputeClasses();
  } else if (request_count_ > 0) {
    ComputeMap();
  }
}

void LayerSelector::SetRequests(int count, const ReceiverRequest* requests) {
  if (!requests || count < 1 || count > kMaxRequests) return;
  std::copy(requests, requests + count, requests_);
  request_count_ = count;
  // ComputeMap reads the cap sizes, so they are brought up to date first.
  ComputeCapSizes();
  if (seq_) ComputeMap();
}

void LayerSelector::SetCapSize(int32_t width, int32_t height) {
  cap_width_ = width;
  cap_height_ = height;
  ComputeCapSizes();
}

// The request nearest to the cap in area, and those after it, get the full cap; each one before it
// gets half the width and height of its successor. A 640 x 360 cap with requests of 160 x 90, 320
// x 180 and 640 x 360 gives back those same three sizes.
void LayerSelector::ComputeCapSizes() {
  if (request_count_ < 1 || request_count_ > kMaxRequests || !HasCap()) return;
  const int64_t cap_area = int64_t(cap_width_) * cap_height_;
  int nearest = 0;
  int64_t best = -1;
  for (int i = 0; i < request_count_; ++i) {
    const int64_t d = std::llabs(int64_t(requests_[i].width) * requests_[i].height - cap_area);
    if (best < 0 || d < best) {
      best = d;
      nearest = i;
    }
  }
  uint32_t w = uint32_t(cap_width_), h = uint32_t(cap_height_);
  for (int i = request_count_ - 1; i >= 0; --i) {
    if (i < nearest) {
      w /= 2;
      h /= 2;
    }
    cap_size_[i][0] = w;
    cap_size_[i][1] = h;
  }
}

int LayerSelector::NearestLayer(uint32_t width, uint32_t height, float rate, bool limit) const {
  int best = 0;
  int64_t best_d = -1;
  float best_rate_d = 0;
  int32_t best_bitrate = 0;
  for (int s = 0; s < LayerCount(); ++s) {
    const ns_avc::qrtEncLayerParam& l = seq_->pLayers[s];
    int64_t lw = l.stSize.nWidth, lh = l.stSize.nHeight;
    if (limit) {
      lw = std::min<int64_t>(lw, 1280);
      lh = std::min<int64_t>(lh, 720);
    }
    const int64_t d = std::llabs(lw - int64_t(width)) + std::llabs(lh - int64_t(height));
    const float rate_d = std::fabs(rates_[s] - rate);
    bool take = best_d < 0 || d < best_d;
    if (!take && d == best_d) {
      take = rate_d < best_rate_d || (rate_d == best_rate_d && l.nBitrate > best_bitrate);
    }
    if (take) {
      best = s;
      best_d = d;
      best_rate_d = rate_d;
      best_bitrate = l.nBitrate;
    }
  }
  return best;
}

// Searches from the last layer down for one that fits in both dimensions, so it finds the largest
// only if layers are ordered by size. Layer 0 is the answer when none fits.
int LayerSelector::CappedLayer(uint32_t width, uint32_t height) const {
  for (int s = LayerCount() - 1; s >= 0; --s) {
    const ns_avc::qrtEncLayerParam& l = seq_->pLayers[s];
    if (uint32_t(l.stSize.nWidth) <= width && uint32_t(l.stSize.nHeight) <= height) return s;
  }
  return 0;
}

void LayerSelector::ComputeMap() {
  std::fill(&classes_[0][0][0], &classes_[0][0][0] + sizeof classes_, uint8_t(15));
  for (int r = 0; r < request_count_; ++r) {
    const ReceiverRequest& q = requests_[r];
    chosen_[r] = HasCap() ? CappedLayer(cap_size_[r][0], cap_size_[r][1])
                          : NearestLayer(q.width, q.height, q.frameRate, true);
  }
  ComputeClasses();
  map_ready_ = true;
}

void LayerSelector::ComputeClasses() {
  for (int s = 0; s < LayerCount(); ++s) {
    // At least 1, since the count is a divisor below, and at most the table's size.
    const int t_count = std::clamp<int>(seq_->pLayers[s].nTemporalLayerNum, 1, kLayers);
    for (int r = 0; r < request_count_; ++r) {
      for (int k = 0; k < kLayers; ++k) classes_[s][k][r] = 15;
      if (chosen_[r] != s) continue;
      const float R = rates_[s];
      const float f = requests_[r].frameRate;
      // d is the highest temporal layer the receiver needs, with the layer rate taken as evenly
      // split. For R = 30, three layers and f = 22, the rates 10, 20 and 30 are 12, 2 and 8 away,
      // so d = 1.
      int d = t_count - 1;
      if (R > f) {
        float best = -1;
        for (int n = 0; n < t_count; ++n) {
          const float dist = std::fabs(R * float(n + 1) / float(t_count) - f);
          if (best < 0 || dist < best) {
            best = dist;
            d = n;
          }
        }
      }
      for (int k = 0; k < t_count; ++k) {
        uint8_t c;
        if (k > d) {
          c = 15;
        } else if (!HasCap() || s > 0) {
          c = k == 0 ? 0 : uint8_t((15 / (d + 1)) * k);
        } else {
          // Starts above 0, unlike the branch before: for d = 2 the classes are 3, 6, 9 instead of
          // 0, 5, 10. That leaves class 0 on this layer to the key pictures raised in
          // ClassesForWithKey.
          c = uint8_t((15 / (d + 2)) * (k + 1));
        }
        classes_[s][k][r] = c;
      }
    }
  }
}

// Writes one entry per request, so the caller's array needs room for kMaxRequests.
int LayerSelector::ClassesFor(int spatial, int temporal, uint8_t* classes) const {
  for (int r = 0; r < request_count_; ++r) {
    classes[r] = (spatial >= 0 && spatial < kLayers && temporal >= 0 && temporal < kLayers)
                     ? classes_[spatial][temporal][r]
                     : 15;
  }
  return request_count_;
}

int LayerSelector::ClassesForWithKey(const uint8_t* nal_record, uint8_t* classes) const {
  const int n = ClassesFor(nal_record[0], nal_record[1], classes);
  if (HasCap() && nal_record[0] == 0 && nal_record[4] != 0) {
    for (int r = 0; r < n; ++r)
      if (classes[r] != 15) classes[r] = 0;
  }
  return n;
}

bool LayerSelector::LayerForSize(uint32_t width, uint32_t height, int* layer) const {
  if (!map_ready_ || !layer) return false;
  if (HasCap()) {
    *layer = CappedLayer(width, height);
    return true;
  }
  // The request closest in size lends its frame rate, which NearestLayer uses to settle layers at
  // equal distance.
  int nearest = 0;
  int64_t best = -1;
  for (int r = 0; r < request_count_; ++r) {
    const int64_t d = std::llabs(int64_t(requests_[r].width) - width) +
                      std::llabs(int64_t(requests_[r].height) - height);
    if (best < 0 || d < best) {
      best = d;
      nearest = r;
    }
  }
  *layer = NearestLayer(width, height, requests_[nearest].frameRate, false);
  return true;
}

}  // namespace Morvia
