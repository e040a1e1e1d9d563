// Sender clock tracking of an AirTunes audio stream: sync packets map RTP timestamps to wall time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bd_air {

// Milliseconds of a 64-bit NTP time (seconds, fraction); with `unix_epoch` counted from 1970.
int64_t ntp_to_unix_ms(bool unix_epoch, uint32_t fraction, uint32_t seconds);

constexpr int rtp_type_sync = 84;
constexpr int rtp_type_audio = 96;
constexpr size_t rtp_header_size = 12;
// A sync packet asking for a longer delay than this is not believed.
constexpr uint32_t rtp_max_latency_ms = 10000;
// The delay between a packet's arrival and its sound until the stream's first sync packet says
// otherwise: what AirTunes senders ask for.
constexpr uint32_t rtp_default_latency_ms = 2000;

class rtp_timing_t {
 public:
  // Forgets sync points and the last packet; the clock rate stays.
  void reset();
  // The sender flushed at `rtp_time` (its FLUSH's rtptime): what it sends next is a new stretch
  // whose times only a sync packet of its own can give, so the sync points and the last packet
  // go, and the packets get no time until such a sync packet comes; the asked delay and the clock
  // rate stay. A sync packet still on its way from before the flush (its next timestamp behind
  // `rtp_time`, coming before any audio packet of the new stretch) is not taken.
  void flush(uint32_t rtp_time);
  void set_clock_rate(uint32_t rate) { clock_rate_ = rate; }
  uint32_t clock_rate() const { return clock_rate_; }

  // Payload type of the packet (sync packets update the sync points, audio packets get their
  // time); 0 for an audio packet while the clock rate is unknown, -1 for a packet too short to
  // carry an RTP header.
  int classify_rtp(const uint8_t* packet, size_t length);

  // Of the audio packet last classified.
  uint16_t packet_sequence() const { return packet_sequence_; }
  uint32_t packet_rtp() const { return packet_rtp_; }
  int64_t packet_time() const { return packet_time_; }
  int sync_count() const { return sync_count_; }
  // The delay between a packet's arrival and its sound, in ms: what the last sync packet with a
  // plausible one asks for (the distance between the timestamp it says is due now and the next
  // packet's), rtp_default_latency_ms before that.
  uint32_t latency_ms() const { return latency_ms_; }

 private:
  struct sync_point {
    int64_t time = 0;   // Unix-epoch ms
    uint32_t rtp = 0;   // timestamp the time belongs to
    uint32_t next = 0;  // timestamp of the next audio packet
  };

  int64_t time_since(const sync_point& sync, uint32_t rtp) const;
  int64_t time_of(uint32_t rtp) const;

  uint32_t clock_rate_ = 0;
  sync_point sync_[2];
  int sync_count_ = 0;
  uint32_t latency_ms_ = rtp_default_latency_ms;
  int64_t last_time_ = 0;
  uint32_t last_rtp_ = 0;
  uint32_t packet_rtp_ = 0;
  int64_t packet_time_ = 0;
  uint16_t packet_sequence_ = 0;
  bool flushed_ = false;  // flushed, and no audio packet came since
  uint32_t flush_rtp_ = 0;
};

}  // namespace bd_air
