// The shared audio of the data link: copies of the audio RTP packets queued for the playout
// engine, the audio stream's sender reports, and the A/V-sync switch and audio clock that the
// audio gives the screen channel.
//
// Threads: push_rtp and on_rtcp run on the data link's worker; on_lack_of_data on the playout
// engine's device thread. lock_ guards the queue and the sender-report fields; av_ (the A/V
// sync state) is touched on the device thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/channels/qos/av_sync.h"
#include "player/h/ostra_playback.h"

namespace bd_rodozev {

// The screen side's face towards the audio; called on the playout engine's device thread.
class rodozev_av_target {
 public:
  // true: play the screen out on its own clock; false: follow the audio clock.
  virtual void set_free_run(bool on) = 0;
  // The audio playout position as 32.32 fixed-point seconds.
  virtual void set_audio_reference(uint64_t q32) = 0;

 protected:
  ~rodozev_av_target() = default;
};

// Copies of audio RTP packets waiting for the playout engine, oldest first. It never holds more
// than k_max_span_ms of arrivals nor more than k_max_count packets: when nobody pulls (a stalled
// device) the oldest make room. Not locked: its owner locks.
class audio_packet_queue {
 public:
  static constexpr uint32_t k_max_span_ms = 2000;
  static constexpr size_t k_max_count = 1000;
  struct packet {
    uint32_t tick;
    std::vector<uint8_t> bytes;
  };

  void push(uint32_t tick, const uint8_t* data, size_t length);
  std::deque<packet> take_all() { return std::exchange(packets_, {}); }
  size_t size() const { return packets_.size(); }
  uint64_t dropped() const { return dropped_; }

 private:
  std::deque<packet> packets_;
  uint64_t dropped_ = 0;
};

class rodozev_audio final : public ns_liveplay::IDataSink {
 public:
  // The sender's clock is trusted this long after its first report before A/V sync starts.
  static constexpr uint32_t k_sync_after_ms = 5000;

  using tick_source = uint32_t (*)();
  // Creates and starts the playout engine on the device (null: the configured one); null when
  // it cannot start. The clock (wdn::get_ticks unless given) must be the one of on_rtcp's ticks.
  static std::unique_ptr<rodozev_audio> create(rodozev_av_target* target,
                                               const char* device = nullptr,
                                               tick_source clock = nullptr);
  ~rodozev_audio() override;
  rodozev_audio(const rodozev_audio&) = delete;
  rodozev_audio& operator=(const rodozev_audio&) = delete;

  // One audio RTP packet (at least its 12-byte header), copied.
  void push_rtp(uint32_t tick, const uint8_t* rtp, size_t length);
  // One compound RTCP packet of the audio stream.
  void on_rtcp(uint32_t tick, const uint8_t* data, size_t length);

  // Device thread: hands the queued packets to the engine and runs the A/V-sync switch.
  int32_t on_lack_of_data() override;
  int32_t release_data(const uint8_t*, int32_t) override { return 0; }
  int32_t on_device_error(int32_t) override { return 0; }

  size_t queued() const;
  uint64_t dropped() const;
  bool sync_ready() const;

 private:
  rodozev_audio(rodozev_av_target* target, tick_source clock) : target_(target), clock_(clock) {}
  void on_rtcp_packet(uint32_t tick, const uint8_t* data, size_t length);

  rodozev_av_target* const target_;
  const tick_source clock_;
  ns_liveplay::ISimpleOstraPlayback* engine_ = nullptr;

  mutable std::mutex lock_;
  audio_packet_queue queue_;
  bool report_seen_ = false;
  uint32_t report_rtp_ = 0;
  uint64_t report_ntp_ = 0;
  uint32_t first_report_tick_ = 0;
  bool sync_ready_ = false;

  wdn::av_sync_state_t av_;  // device thread
};

}  // namespace bd_rodozev
