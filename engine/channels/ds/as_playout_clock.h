// Playout clocks of the AS and AS-video channels: variants of the shared-screen playout clock
// (same speed table, scaling and meaning of depth, frame time and audio time), and the delay
// level estimator of the AS-video channels.
// Not thread-safe: each channel calls its clock under its own decode lock.
#pragma once

#include <cstdint>

#include "engine/channels/ds/ds_playout_clock.h"
#include "engine/core/engine_utils.h"

namespace Morvia {

// The AS receive and parse channels' clock.
class ASPlayoutClock {
 public:
  ASPlayoutClock() { rtp_clock_.InitMs(); }
  // 90 kHz, every own field cleared.
  void Init();
  void Reset() { rtp_clock_.InitMs(); }
  void SetRtpReference(uint32_t ntp_low, uint32_t ntp_high, uint32_t rtp_timestamp);
  // The audio being played is at NTP time {high, low} at local time now.
  void SetAudioReference(uint32_t now, uint32_t ntp_low, uint32_t ntp_high);
  DSFrameTiming ComputeASFrameDelay(uint32_t now, uint32_t rtp_timestamp, uint32_t depth);
  // False when the update is to be dropped; else the delay before it is shown.
  bool ComputeCursorDelay(uint32_t now, uint32_t timestamp, uint32_t depth, uint32_t* delay);
  // True when this delivery comes too soon after the previous one for the queue's depth.
  bool PaceASDelivery(uint32_t now, uint32_t depth);
  void AddDecodeTime(uint32_t t);
  uint32_t DecodeAverage() const { return decode_avg_; }

 private:
  RtpClock rtp_clock_;
  bool has_audio_ref_ = false;
  uint64_t audio_ref_ntp_ = 0;
  uint32_t audio_ref_time_ = 0;
  uint64_t sync_last_playout_ = 0;  // sender-clock ms
  uint32_t last_rtp_ms_ = 0;
  uint32_t last_timestamp_ = 0;  // raw 90 kHz value of the last frame, for modular spacing
  uint32_t last_playout_ = 0;
  uint32_t decode_avg_ = 0;
  uint32_t last_delivery_ = 0;
  uint32_t cursor_last_ts_ = 0;
  uint32_t cursor_last_playout_ = 0;
};

// The AS-video channels' clock: the audio-sync rule with its own depth table and a 3000 ms cap,
// a second (auxiliary) rule for the channels' second output, and a start-up watch.
class ASVideoPlayoutClock : public DSPlayoutClock {
 public:
  ASVideoPlayoutClock();
  // 90 kHz, every own field cleared.
  void Init();
  void SetRtpReference(uint32_t ntp_low, uint32_t ntp_high, uint32_t rtp_timestamp, uint32_t now) {
    DSPlayoutClock::SetRtpReference(ntp_low, ntp_high, rtp_timestamp, now);
  }
  // As the shared-screen clock; an audio reference also ends the start-up (state 2).
  void SetAudioReference(uint32_t now, uint32_t ntp_low, uint32_t ntp_high);
  DSFrameTiming ComputeASVideoFrameDelay(uint32_t now, uint32_t rtp_timestamp, uint32_t depth) {
    return Compute(Rule::kASVideo, now, rtp_timestamp, depth, 0);
  }
  // Always succeeds: the delay of the second output's frame.
  uint32_t ComputeASVideoAuxDelay(uint32_t now, uint32_t rtp_timestamp);
  // Start-up state 0 turns 2 once 1000 ms passed since the first tick without an audio reference.
  void StartupTick(uint32_t now);
  uint8_t StartupState() const { return startup_state_; }

 private:
  uint32_t aux_last_rtp_ms_ = 0;
  uint32_t aux_last_timestamp_ = 0;
  uint32_t aux_last_playout_ = 0;
  uint32_t startup_time_ = 0;
  uint8_t startup_state_ = 0;
};

// Estimates how much delay the AS-video stream needs: `fill` grows while frames arrive later
// than their media spacing, and `level` follows its peaks, decaying slowly. Values in 1/256 ms.
class DelayLevelEstimator {
 public:
  void UpdateDelayLevel(uint32_t now, uint32_t rtp_timestamp);
  int32_t Fill() const { return fill_; }
  int32_t Level() const { return level_; }
  int32_t SecondPeak() const { return second_peak_; }
  bool Startup() const { return startup_; }

 private:
  uint32_t last_ts_ = 0;
  uint32_t last_local_ = 0;
  int32_t fill_ = 0;
  int32_t level_ = 51200;  // 200 ms
  uint32_t level_time_ = 0;
  int32_t second_peak_ = 0;
  bool startup_ = true;
};

}  // namespace Morvia
