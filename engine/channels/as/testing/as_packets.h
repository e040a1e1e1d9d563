// Builds AS media packets for tests: an RTP packet of payload type 99 with a one-byte
// extension holding element 4.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/channels/rtp/rtp_packet.h"

namespace Morvia::test {

// Turns the frame info into an extension block, then writes header, block and payload into one
// buffer. An empty vector means a step failed, so callers can tell it from a packet.
inline std::vector<uint8_t> BuildASPacket(uint16_t seq, uint32_t timestamp,
                                          const RtpAsFrameInfo& info,
                                          const std::vector<uint8_t>& payload) {
  uint8_t e4[10];
  size_t n = 0;
  if (!rtp_hdrext_write_id4(info, e4, &n)) return {};
  const uint8_t* elements[1] = {e4};
  uint8_t block[32];
  size_t block_size = 0;
  if (!rtp_hdrext_build(block, sizeof block, elements, 1, &block_size)) return {};
  RtpHeaderRecord h;
  h.timestamp = timestamp;
  h.ssrc = 0x1234;
  h.sequence = seq;
  // The marker is the low bit: 99 << 1 is 198, and the last packet of a frame gets 199.
  h.marker_type = static_cast<uint8_t>(99 << 1 | (info.frame_end ? 1 : 0));
  // Sized for the 12-byte fixed header, block and payload, then trimmed to what was written.
  std::vector<uint8_t> out(12 + block_size + payload.size());
  size_t size = 0;
  if (!rtp_build_packet(out.data(), h, out.size(), block, payload.data(), payload.size(), &size))
    return {};
  out.resize(size);
  return out;
}

}  // namespace Morvia::test
