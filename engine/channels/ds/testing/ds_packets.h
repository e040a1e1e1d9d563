// Builds shared-screen media packets for tests: an RTP packet of payload type 99 with a
// one-byte extension holding element 3 (and optionally 5 and 6).
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/channels/rtp/rtp_packet.h"
#include "engine/core/video_frame.h"

namespace Morvia::test {

// Describes one test packet; the defaults give a packet with element 3 alone. element5 is an int
// so that 0 is still a value to write and just a negative one leaves the element out.
struct DSPacketSpec {
  uint16_t seq = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0x1234;
  uint8_t payload_type = 99;
  RtpFrameInfo info;
  int element5 = -1;                             // -1: none
  uint16_t source_width = 0, source_height = 0;  // both 0: no element 6
};

// Writes the elements, joins them into one extension block, then lays header, block and payload
// into one vector. The result is empty when element 3, the block or the packet cannot be built.
inline std::vector<uint8_t> BuildDSPacket(const DSPacketSpec& s,
                                          const std::vector<uint8_t>& payload) {
  // elements keeps pointers into these arrays, so they must live until rtp_hdrext_build has joined
  // them.
  uint8_t e3[7], e5[2], e6[5];
  size_t n = 0;
  const uint8_t* elements[3];
  int count = 0;
  if (!rtp_hdrext_write_id3(s.info, e3, &n)) return {};
  elements[count++] = e3;
  if (s.element5 >= 0) {
    rtp_hdrext_write_id5(static_cast<uint8_t>(s.element5), e5, &n);
    elements[count++] = e5;
  }
  if (s.source_width || s.source_height) {
    rtp_hdrext_write_id6(s.source_width, s.source_height, e6, &n);
    elements[count++] = e6;
  }
  uint8_t block[64];
  size_t block_size = 0;
  if (!rtp_hdrext_build(block, sizeof block, elements, count, &block_size)) return {};
  RtpHeaderRecord h;
  h.timestamp = s.timestamp;
  h.ssrc = s.ssrc;
  h.sequence = s.seq;
  // The marker bit sits below the seven-bit payload type: type 99 on a frame's last packet gives
  // 99 * 2 + 1 = 199.
  h.marker_type = static_cast<uint8_t>(s.payload_type << 1 | (s.info.frame_end ? 1 : 0));
  std::vector<uint8_t> out(12 + block_size + payload.size());
  size_t size = 0;
  if (!rtp_build_packet(out.data(), h, out.size(), block, payload.data(), payload.size(), &size))
    return {};
  out.resize(size);
  return out;
}

// An empty packet still asks the pool for one byte, but its used length is 0.
inline CSimpleBuffer* ToBuffer(CSimpleBufferPool* pool, const std::vector<uint8_t>& bytes) {
  CSimpleBuffer* b = pool->GetBuffer(bytes.empty() ? 1 : bytes.size());
  if (!bytes.empty()) std::memcpy(b->Data(), bytes.data(), bytes.size());
  b->SetUsedLength(static_cast<uint32_t>(bytes.size()));
  return b;
}

}  // namespace Morvia::test
