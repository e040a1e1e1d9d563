// The sending side of the shared-screen stream, as the meeting client's stand-in and the tests
// use it: each NAL unit becomes a frame of its own (one packet, or FU-A fragments beyond the
// payload limit) with header-extension elements 1, 3, 4 and 6, optionally protected by FEC
// packets, one protection block per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/channels/rtp/fec_packet.h"

namespace Morvia {

struct DSSendOptions {
  uint32_t ssrc = 0x1234;
  size_t max_payload = 1200;
  uint16_t source_width = 0;  // element 6 when both are set
  uint16_t source_height = 0;
  uint8_t payload_coding = 0;  // element 3's coding of the payload (0: plain)
  bool fec = false;
  uint8_t fec_payload_type = kFecDefaultPayloadType;
  uint16_t first_sequence = 1;
};

class DSNalPacketizer {
 public:
  explicit DSNalPacketizer(const DSSendOptions& options);

  // Appends the packets of one NAL unit (without start code), sent as the frame at `timestamp`
  // (90 kHz). SEI and access unit delimiters are not sent: false, nothing appended.
  bool Packetize(const uint8_t* nal, size_t length, uint32_t timestamp,
                 std::vector<std::vector<uint8_t>>* out);
  uint16_t NextFrameNumber() const { return frame_; }

 private:
  bool AppendFec(const std::vector<std::vector<uint8_t>>& block,
                 std::vector<std::vector<uint8_t>>* out);

  DSSendOptions options_;
  uint16_t sequence_;
  uint16_t frame_ = 0;
  uint16_t last_picture_ = 0;
  FecSendContext fec_;
};

// The NAL units of an Annex B stream, without start codes.
std::vector<std::vector<uint8_t>> ds_split_annexb(const uint8_t* stream, size_t length);

// The packets of an Annex B clip, one list per frame sent: each NAL unit a frame of its own,
// pictures `picture_ticks` of the 90 kHz clock apart (3600: 25 per second) from
// `start_timestamp`, parameter sets just before their picture.
std::vector<std::vector<std::vector<uint8_t>>> ds_packetize_clip(const uint8_t* stream,
                                                                 size_t length,
                                                                 const DSSendOptions& options,
                                                                 uint32_t start_timestamp,
                                                                 uint32_t picture_ticks = 3600);

}  // namespace Morvia
