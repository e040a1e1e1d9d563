/*
 * Turns RTP timestamps into Unix milliseconds with the help of up to two remembered sync points,
 * the older one first. A sync packet adds a point and may change the delay; an audio packet is
 * timed from these points and then becomes the reference for a later packet that precedes them.
 * The clock rate has to be set before audio packets get a time, because the conversions divide by
 * it.
 */
#include "airplay/audio/rtp_timing.h"

namespace bd_air {

namespace {

uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// RTP timestamps wrap: `a` is at or after `b` when it lies less than half the range ahead.
bool at_or_after(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }

}  // namespace

int64_t ntp_to_unix_ms(bool unix_epoch, uint32_t fraction, uint32_t seconds) {
  const uint64_t x = static_cast<uint64_t>(seconds) << 32 | fraction;
  // x * 1000 / 2^32 without overflow: 1024 - 16 - 8 = 1000.
  int64_t ms = static_cast<int64_t>((x >> 22) - (x >> 28) - (x >> 29));
  if (unix_epoch) ms -= 2208988800LL * 1000;
  return ms;
}

void rtp_timing_t::reset() {
  for (auto& s : sync_) s = sync_point{};
  sync_count_ = 0;
  latency_ms_ = rtp_default_latency_ms;
  last_time_ = 0;
  last_rtp_ = 0;
  flushed_ = false;
}

void rtp_timing_t::flush(uint32_t rtp_time) {
  // reset() puts the default delay back, so the asked one is carried across it.
  const uint32_t latency = latency_ms_;
  reset();
  latency_ms_ = latency;
  flushed_ = true;
  flush_rtp_ = rtp_time;
}

int64_t rtp_timing_t::time_since(const sync_point& sync, uint32_t rtp) const {
  // Unsigned subtraction stays right across the timestamp wrap. Half the rate is added to round to
  // the nearest ms: 793 units at 44100 Hz are 17.98 ms and give 18.
  const uint32_t units = rtp - sync.rtp;
  return sync.time + static_cast<int64_t>((static_cast<uint64_t>(units) * 1000 + clock_rate_ / 2) /
                                          clock_rate_);
}

int64_t rtp_timing_t::time_of(uint32_t rtp) const {
  if (sync_count_ == 2 && at_or_after(rtp, sync_[1].next)) return time_since(sync_[1], rtp);
  if (sync_count_ >= 1) {
    const sync_point& older = sync_[0];
    if (at_or_after(rtp, older.next)) return time_since(older, rtp);
    // A packet that got time 0 cannot serve as a reference.
    if (last_rtp_ != 0 && last_time_ != 0) {
      // The signed difference lets a packet lie before the last one: 4410 units back at 44100 Hz
      // is 100 ms earlier.
      const int64_t units = static_cast<int32_t>(rtp - last_rtp_);
      const double t =
          static_cast<double>(last_time_) + static_cast<double>(units) * 1000.0 / clock_rate_ + 0.5;
      return t > 0 ? static_cast<int64_t>(t) : 0;
    }
  }
  return 0;
}

int rtp_timing_t::classify_rtp(const uint8_t* packet, size_t length) {
  if (!packet || length < 4) return -1;
  const int type = packet[1] & 0x7F;
  if (type == rtp_type_sync) {
    if (length < 20) return type;
    sync_point point;
    point.rtp = be32(packet + 4);
    point.time = ntp_to_unix_ms(true, be32(packet + 12), be32(packet + 8));
    point.next = be32(packet + 16);
    if (flushed_ && !at_or_after(point.next, flush_rtp_)) return type;
    if (sync_count_ < 2) {
      sync_[sync_count_++] = point;
    } else {
      sync_[0] = sync_[1];
      sync_[1] = point;
    }
    // A distance that is no plausible delay leaves the one asked for before.
    const int32_t units = static_cast<int32_t>(point.next - point.rtp);
    if (clock_rate_ != 0 && units > 0) {
      const uint64_t ms = (static_cast<uint64_t>(units) * 1000 + clock_rate_ / 2) / clock_rate_;
      if (ms <= rtp_max_latency_ms) latency_ms_ = static_cast<uint32_t>(ms);
    }
    return type;
  }
  if (type != rtp_type_audio) return type;
  if (length < rtp_header_size) return -1;
  if (clock_rate_ == 0) return 0;
  flushed_ = false;
  packet_sequence_ = static_cast<uint16_t>(packet[2] << 8 | packet[3]);
  packet_rtp_ = be32(packet + 4);
  // time_of() still reads the previous packet's timestamp and time here, so both are replaced only
  // afterwards.
  packet_time_ = time_of(packet_rtp_);
  last_rtp_ = packet_rtp_;
  last_time_ = packet_time_;
  return type;
}

}  // namespace bd_air
