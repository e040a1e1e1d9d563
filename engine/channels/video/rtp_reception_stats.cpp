/*
 * OnPacket folds arrivals into running counters, and MakeReportBlock derives a block from them and
 * then moves the interval baselines, so each report changes what the next one measures.
 */
#include "engine/channels/video/rtp_reception_stats.h"

namespace Morvia {

void RtpReceptionStats::OnPacket(uint16_t seq, uint32_t rtp_timestamp, uint32_t arrival_ms) {
  const uint32_t transit = arrival_ms * 90 - rtp_timestamp;
  if (!has_packets_) {
    *this = RtpReceptionStats{};
    has_packets_ = true;
    highest_ = seq;
    base_ = seq;
    received_ = 1;
    // The first packet only sets the transit time: against 0 it would make the jitter jump.
    transit_ = transit;
    return;
  }
  // The modular distance separates newer from late packets: after 65535, sequence 0 is 1 ahead and
  // adds a cycle; after 13, sequence 11 is 65534 ahead, so it only counts as received.
  if (uint16_t(seq - highest_) <= 0x8000) {
    if (seq < highest_) cycles_ += 65536;
    highest_ = seq;
  }
  ++received_;
  const int32_t delta = int32_t(transit - transit_);
  // Negated in 64 bits because -2^31 has no positive int32_t.
  const uint32_t d = delta < 0 ? uint32_t(-int64_t(delta)) : uint32_t(delta);
  transit_ = transit;
  jitter_ += d - ((jitter_ + 8) >> 4);
}

bool RtpReceptionStats::MakeReportBlock(uint32_t ssrc, VideoReportBlock* out) {
  if (!has_packets_ || !out) return false;
  const uint32_t extended = cycles_ + highest_;
  const uint32_t expected = extended - base_ + 1;
  int64_t lost = int64_t(expected) - int64_t(received_);
  // 24-bit signed field: duplicates can make it negative.
  if (lost > 0x7FFFFF) lost = 0x7FFFFF;
  if (lost < -0x800000) lost = -0x800000;
  const uint32_t expected_interval = expected - expected_prior_;
  expected_prior_ = expected;
  const uint32_t received_interval = received_ - received_prior_;
  received_prior_ = received_;
  const int64_t lost_interval = int64_t(expected_interval) - int64_t(received_interval);
  uint32_t fraction = 0;
  if (expected_interval != 0 && lost_interval > 0) {
    // In 1/256 units: 2 lost of 10 expected gives 512 / 10 = 51.
    fraction = uint32_t((uint64_t(lost_interval) << 8) / expected_interval);
  }
  out->ssrc = ssrc;
  out->lost = (uint32_t(lost) & 0xFFFFFF) << 8 | (fraction & 0xFF);
  out->highest_sequence = extended;
  out->jitter = jitter_ >> 4;
  return true;
}

}  // namespace Morvia
