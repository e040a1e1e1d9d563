/*
 * Steps over the variable parts of an RTP header, checking the length before reading past the
 * fixed 12 bytes.
 */
#include "airplay/audio/rtp_packet.h"

namespace bd_air {

long rtp_payload_offset(const uint8_t* packet, size_t length) {
  if (!packet || length < 12) return -1;
  size_t offset = 12 + 4 * static_cast<size_t>(packet[0] & 0x0F);
  if (packet[0] & 0x10) {
    if (length < offset + 4) return -1;
    const size_t words = static_cast<size_t>(packet[offset + 2]) << 8 | packet[offset + 3];
    offset += 4 + 4 * words;
  }
  // Equality passes: an empty payload starts at the packet's end.
  return offset <= length ? static_cast<long>(offset) : -1;
}

}  // namespace bd_air
