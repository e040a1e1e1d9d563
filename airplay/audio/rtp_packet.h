// The payload of an RTP packet from a sender.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bd_air {

// Offset of the payload behind the RTP header (CSRC list and header extension included), or -1
// when the packet is shorter than its header says.
long rtp_payload_offset(const uint8_t* packet, size_t length);

}  // namespace bd_air
