// RTP reception statistics of one received stream (RFC 3550, appendix A.1, A.3 and A.8): the
// extended highest sequence number, cumulative and interval loss, and interarrival jitter, as a
// reception report block. Sequence numbers, timestamps and arrival ticks are modular.
// Not thread-safe: the owner serialises calls.
#pragma once

#include <cstdint>

#include "engine/core/video_session.h"

namespace Morvia {

class RtpReceptionStats {
 public:
  // One accepted packet: sequence number, RTP timestamp (90 kHz) and arrival tick (ms).
  void OnPacket(uint16_t seq, uint32_t rtp_timestamp, uint32_t arrival_ms);
  // False before the first packet. Each call starts a new interval for the fraction lost.
  bool MakeReportBlock(uint32_t ssrc, VideoReportBlock* out);
  void Reset() { *this = RtpReceptionStats{}; }
  uint32_t Received() const { return received_; }

 private:
  bool has_packets_ = false;
  uint16_t highest_ = 0;
  uint32_t cycles_ = 0;  // multiples of 65536
  uint32_t base_ = 0;
  uint32_t received_ = 0;
  uint32_t expected_prior_ = 0;
  uint32_t received_prior_ = 0;
  uint32_t transit_ = 0;
  uint32_t jitter_ = 0;  // scaled by 16
};

}  // namespace Morvia
