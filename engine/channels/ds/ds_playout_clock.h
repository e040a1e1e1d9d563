// The receive playout clock of the shared-screen channel: when a decoded frame is shown, from
// its RTP timestamp, the local millisecond tick, how many frames wait behind it and, with audio
// sync, the sender's wall-clock time of the frame against the audio being played. It also says
// which frames may be skipped when the channel falls behind and paces cursor updates.
//
// Times are 32-bit milliseconds compared modulo 2^32 (the tick wraps after 49.7 days); RTP
// spacing is taken from the 90 kHz timestamps modulo 2^32 before it is turned into ms. The
// frame time and the audio time are 64-bit ms on the sender's NTP clock.
// Not thread-safe: the channel calls every operation under its decode lock.
#pragma once

#include <cstdint>

#include "engine/core/engine_utils.h"

namespace Morvia {

// Speed factors by queue depth: AS frames (0-18), cursor (19-23), DS and video frames (24-33).
extern const float kPlayoutFactors[34];

struct DSFrameTiming {
  bool mapped = false;      // the RTP timestamp has a sender-report mapping
  uint64_t frame_time = 0;  // ms on the sender's NTP clock, when mapped
  uint32_t delay = 0;       // ms to wait before showing the frame
};

class DSPlayoutClock {
 public:
  DSPlayoutClock();
  // The shared-screen channel's start: 90 kHz, everything cleared, free run last.
  void Init();
  // The video channels' start: 90 kHz, the timing state cleared.
  void InitVideo();
  // Back to millisecond mode without references.
  void Reset();

  void SetRtpReference(uint32_t ntp_low, uint32_t ntp_high, uint32_t rtp_timestamp, uint32_t now);
  // The audio being played is at NTP time {high, low} at local time now.
  void SetAudioReference(uint32_t now, uint32_t ntp_low, uint32_t ntp_high);

  bool FrameAllowed(bool reference) const { return (state_ == 0 || reference) && state_ != 3; }
  // True when this delivery comes too soon after the previous one for the current lag.
  bool PaceDelivery(uint32_t now);
  void AddDecodeTime(uint32_t t);

  DSFrameTiming ComputeFrameDelay(uint32_t now, uint32_t rtp_timestamp, uint32_t depth,
                                  bool free_run);
  DSFrameTiming ComputeVideoFrameDelay(uint32_t now, uint32_t rtp_timestamp, uint32_t depth,
                                       uint32_t queued_bytes);
  // False when the update is to be dropped; else the delay before it is shown.
  bool ComputeCursorDelay(uint32_t now, uint32_t timestamp, uint32_t depth, uint32_t* delay);

  uint8_t State() const { return state_; }
  uint32_t DecodeAverage() const { return decode_avg_; }
  bool Hold() const { return hold_; }

 protected:
  // kASVideo: the audio-sync rule with the AS-video channels' depth table and delay cap.
  enum class Rule { kFreeRun, kAudioSync, kVideo, kASVideo };
  DSFrameTiming Compute(Rule rule, uint32_t now, uint32_t rtp_timestamp, uint32_t depth,
                        uint32_t queued_bytes);
  uint32_t LastRtpMs() const { return last_rtp_ms_; }
  uint32_t LastPlayout() const { return last_playout_; }
  bool HasAudioReference() const { return has_audio_ref_; }
  RtpClock& Rtp() { return rtp_clock_; }
  // The fields from decode_avg to hold.
  void ClearTiming();

 private:
  // Audio sync and video: the sender-clock rule.
  uint32_t SyncPlayout(Rule rule, uint32_t now, uint32_t depth, uint32_t queued_bytes,
                       uint32_t elapsed, float factor, DSFrameTiming* t);
  void TrackLag(uint32_t now, uint32_t depth, uint64_t lateness);
  void ClearOwn();

  RtpClock rtp_clock_;
  uint32_t last_rtp_ms_ = 0;
  uint32_t last_timestamp_ = 0;  // raw 90 kHz value of the last frame
  uint32_t last_playout_ = 0;
  uint32_t decode_avg_ = 0;
  uint32_t last_delivery_ = 0;
  bool started_ = false;
  bool has_audio_ref_ = false;
  uint64_t audio_ref_ntp_ = 0;
  uint32_t audio_ref_time_ = 0;
  bool has_rtp_ref_ = false;
  uint32_t sr_time_ = 0;
  uint8_t state_ = 0;
  uint32_t lag_count_ = 0;
  uint32_t lag_depth_ = 0;
  uint32_t lag_start_ = 0;
  uint64_t lag_amount_ = 0;
  bool hold_ = false;
  uint32_t cursor_last_ts_ = 0;
  uint32_t cursor_last_playout_ = 0;
  bool last_mode_ = true;  // free run
  bool mode_switched_ = false;
  uint32_t mode_switch_time_ = 0;
};

}  // namespace Morvia
