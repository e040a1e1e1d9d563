#pragma once
// Send pacing and layer selection of the send channels. SendPacer is a leaky bucket that lets
// a NAL unit's bytes go when the bucket is below its class's limit (stricter the less
// important the class). LayerSelector relates the encoder's layers to up to four receiver
// requests: each receiver's spatial layer, a 4-bit class per layer pair and receiver (0 most
// important, 15 not needed), and the layer for a requested size. Each instance belongs to one
// channel and is used under that channel's lock.

#include <cstdint>

#include "codec/avc/encoder/qrt_enc_params.h"

namespace Morvia {

class SendPacer {
 public:
  using TickFn = uint32_t (*)();
  static constexpr int kClasses = 15;  // thresholds for classes 0-14
  static constexpr uint8_t kNoClass = 255;

  // clock null: the shared millisecond tick.
  explicit SendPacer(TickFn clock = nullptr);
  void Init();
  // Empties the bucket and forgets the last offer; the rate and its thresholds stay.
  void Restart();
  void SetRate(uint32_t bits_per_second);
  void Recompute();
  // 0 when the bytes fit the class's budget, 1 when over it (class 0 and forced offers are
  // counted all the same). Class 15 (no receiver needs it) takes class 14's limit, 255 (no
  // receiver request) class 0's.
  int Offer(uint32_t now_ms, uint32_t bytes, uint8_t cls, bool force);
  int OfferNow(uint32_t bytes, uint8_t cls, bool force) { return Offer(clock_(), bytes, cls, force); }

  uint32_t Level() const { return level_; }
  uint32_t Rate() const { return rate_; }
  uint32_t Threshold(int cls) const { return threshold_[cls]; }

 private:
  TickFn clock_;
  uint32_t level_ = 0;
  uint32_t rate_ = 512000;
  uint32_t threshold_[kClasses] = {};
  uint32_t last_ = 0;  // 0: none
};

struct ReceiverRequest {
  uint32_t width = 0;
  uint32_t height = 0;
  float frameRate = 0;
  uint32_t extra = 0;  // carried
};

class LayerSelector {
 public:
  static constexpr int kMaxRequests = 4;
  static constexpr int kLayers = 5;

  LayerSelector() { Reset(); }
  void Reset();
  // The record is not owned and must stay valid while set.
  void SetParams(const ns_avc::qrtEncSeqParam* seq);
  void UpdateRates(const ns_avc::qrtEncSeqParam* seq);
  void SetRequests(int count, const ReceiverRequest* requests);
  void SetCapSize(int32_t width, int32_t height);
  // The class of each request for the layer pair; returns the request count.
  int ClassesFor(int spatial, int temporal, uint8_t* classes) const;
  // As ClassesFor from a NAL record's first two bytes (spatial layer, temporal id); with a cap,
  // on layer 0 a needed class becomes 0 when the record's fifth byte (IDR) is set.
  int ClassesForWithKey(const uint8_t* nal_record, uint8_t* classes) const;
  bool LayerForSize(uint32_t width, uint32_t height, int* layer) const;

  int RequestCount() const { return request_count_; }
  int ChosenLayer(int request) const { return chosen_[request]; }
  uint32_t CapWidth(int request) const { return cap_size_[request][0]; }
  uint32_t CapHeight(int request) const { return cap_size_[request][1]; }

 private:
  bool HasCap() const { return cap_width_ >= 1 && cap_height_ >= 1; }
  int LayerCount() const;
  void ComputeMap();
  void ComputeClasses();
  void ComputeCapSizes();
  void TakeRates(const ns_avc::qrtEncSeqParam* seq);
  // The layer nearest to the size (limited to 1280 x 720 when `limit`), ties by rate then
  // bit rate.
  int NearestLayer(uint32_t width, uint32_t height, float rate, bool limit) const;
  int CappedLayer(uint32_t width, uint32_t height) const;

  const ns_avc::qrtEncSeqParam* seq_ = nullptr;
  ReceiverRequest requests_[kMaxRequests];
  int request_count_ = 0;
  bool map_ready_ = false;
  int chosen_[kMaxRequests] = {};
  uint8_t classes_[kLayers][kLayers][kMaxRequests] = {};
  float rates_[kLayers] = {};
  int32_t cap_width_ = -1;
  int32_t cap_height_ = -1;
  uint32_t cap_size_[kMaxRequests][2] = {};
};

}  // namespace Morvia
