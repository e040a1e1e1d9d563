#pragma once
// Parameter blocks of the screen-share send channels: each owns one sequence record with its
// layer records, rebuilds it only when something changed and hands the channel a pointer to
// it. AsEncodeParamBlock: a fixed-quality screen stream whose frame rate and temporal layers
// come from the channel's settings. DsEncodeParamBlock: a small rate controller deriving the
// bit rate, frame-rate level and QoS level from bandwidth, FEC share, send statistics and the
// pictures' QP. Used under the owning channel's lock.

#include <cstdint>
#include <memory>

#include "codec/avc/encoder/qrt_enc_params.h"
#include "engine/send/screen_encoder.h"

namespace Morvia {

constexpr float kMinBlockFrameRate = 0.1f;

class AsEncodeParamBlock {
 public:
  AsEncodeParamBlock() { Reset(); }
  bool Reset();
  bool SetSizeAndRate(uint32_t width, uint32_t height, float rate);
  // False (and *out untouched) unless something changed and a temporal flag is set.
  bool Build(const ns_avc::qrtEncSeqParam** out);
  bool GetRecord(const ns_avc::qrtEncSeqParam** out, int32_t* value) const;
  void SetAux(int32_t first, int32_t second);
  // Byte i of `flags` is temporal flag i (0: a 1 fps layer, 1: a 5 fps layer, 2 and 3: the
  // full rate).
  void SetTemporalFlags(uint32_t flags);
  void SetRandomAccess(bool on);
  void SetSingleTemporalLayer(bool on);
  void SetIdrRandomAccess(bool on);
  void SetConnectFlag(bool on);
  bool Changed() const { return changed_; }

 private:
  bool built_ = false;
  ns_avc::qrtEncLayerParam layers_[5] = {};
  ns_avc::qrtEncSeqParam seq_ = {};
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  float rate_ = 0;
  bool changed_ = false;
  int32_t aux_[2] = {0, 3};
  float temporal_rates_[5][4] = {};
  bool temporal_flags_[4] = {};
  bool random_access_ = false;
  bool single_temporal_ = false;
  bool idr_random_access_ = false;
  bool connect_ = false;
};

class DsEncodeParamBlock {
 public:
  using TickFn = uint32_t (*)();
  static constexpr int kMaxLevel = 8;

  // clock null: the shared millisecond tick.
  explicit DsEncodeParamBlock(TickFn clock = nullptr);
  bool Init(int32_t value);
  void Free();

  bool SetSizeAndRate(uint32_t width, uint32_t height, float rate);
  bool Build(const ns_avc::qrtEncSeqParam** out);
  bool GetRecord(const ns_avc::qrtEncSeqParam** out) const;
  void SetBandwidth(uint32_t bits_per_second);
  // Called with produced above 0.
  void UpdateFromStats(uint32_t produced, uint32_t sent, uint32_t fec, uint32_t elapsed_ms,
                       bool* stable);
  void AddPictureStats(const DsNalInfo* records, uint32_t count, const uint32_t* sizes);
  void ResetStats();

  // The frame-rate cap of a level: 30 at 0 down to 1 at 8.
  static float LevelCap(int level);
  int LevelForBandwidth(float factor) const;

  int Level() const { return level_; }
  uint32_t Target() const { return target_; }
  uint8_t FecShare() const { return fec_share_; }
  int Reduction() const { return reduction_; }
  int QosMode() const { return qos_mode_; }
  bool Changed() const { return changed_; }

 private:
  void Clear();
  void MarkChanged() { changed_ = true; }

  TickFn clock_;
  float temporal_rates_[5][4] = {};
  bool built_ = false;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  float rate_ = 0;
  bool changed_ = false;
  ns_avc::qrtEncSeqParam seq_ = {};
  std::unique_ptr<ns_avc::qrtEncLayerParam[]> layers_;
  int32_t value_ = 0;
  int64_t bandwidth_ = -1;  // -1: not set
  uint32_t last_increase_ = 0;
  uint32_t last_decrease_ = 0;
  int reduction_ = 0;  // 0-7
  int level_ = 0;      // 0-8
  uint8_t fec_share_ = 0;
  uint32_t target_ = 0;
  uint32_t last_target_change_ = 0;
  uint64_t qp_sum_[5] = {};
  uint32_t qp_count_[5] = {};
  uint32_t window_start_[5] = {};
  uint64_t expected_[5] = {};
  uint64_t produced_[5] = {};
  int qos_mode_ = 2;
  bool has_stable_mark_ = false;
  uint32_t stable_mark_ = 0;
};

}  // namespace Morvia
