#pragma once
// RTP packetisers for H.264 NAL units (RFC 6184 single NAL unit and FU-A). VideoPacketizer
// adds the one-byte header extension that tells the receiver the picture's classes, FEC
// grouping, layer and ids; VideoPacketizer2 writes the bare payloads. Buffers come from the
// channel's pool; a list holds one reference per packet. Used under the channel's lock.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/channels/rtp/rtp_packet.h"

namespace Morvia {

class CSimpleBuffer;
class CSimpleBufferPool;

using RtpPacketList = std::vector<CSimpleBuffer*>;
// Returns every packet's buffer and empties the list.
void ReleasePacketList(RtpPacketList* list);

constexpr size_t kRtpPacketBuffer = 2048;
constexpr uint8_t kFuA = 28;

// S and E bits and the NAL type of an FU header.
constexpr uint8_t MakeFuHeader(bool start, bool end, uint8_t nal_type) {
  return uint8_t((start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal_type & 0x1F));
}

// A random 16-bit start for sequence numbers and timestamps (RFC 3550).
uint16_t RandomRtpSequence();
uint32_t RandomRtpTimestamp();

struct VideoPacketRecord {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t timestamp = 0;
  uint16_t picId = 0;
  uint16_t picId2 = 0;
  uint8_t spatialLayer = 0;
  uint8_t classCount = 0;  // at most 15
  uint8_t classes[15] = {};
  uint8_t fecClass = 0;       // 0-7
  uint32_t fecGroupSize = 64;
  uint8_t baseLayer = 0;
  uint8_t idr = 0;
  uint8_t keyPicture = 0;
  uint8_t hasClass = 0;       // packets take part in FEC groups
  uint8_t rotation = 0;       // 0-3
  uint8_t keyIndex = 0;       // 0-3
};

class VideoPacketizer {
 public:
  static constexpr uint32_t kMaxPayload = 1200;
  static constexpr uint32_t kSmallBasePayload = 500;
  static constexpr uint8_t kPayloadType = 98;

  void Init(uint32_t ssrc);
  // Replaces the list's packets with the NAL's; an empty list means no buffer could be had
  // (or the record is not valid).
  void Packetize(const VideoPacketRecord& record, CSimpleBufferPool* pool, RtpPacketList* list,
                 bool split_small_base);
  // The packets a NAL of `size` bytes becomes, with or without the small-base-picture split.
  static uint32_t PacketCount(uint32_t size, bool split_small_base);
  uint16_t Sequence() const { return header_.sequence; }
  uint32_t Ssrc() const { return header_.ssrc; }

 private:
  RtpHeaderRecord header_;
};

struct VideoLayerPackets {
  uint32_t nalCount = 0;
  const uint8_t* const* nals = nullptr;
  const uint32_t* sizes = nullptr;
  uint32_t timestamp = 0;
};

class VideoPacketizer2 {
 public:
  static constexpr uint32_t kMaxPayload = 1400;

  void Init(uint8_t payload_type, uint32_t ssrc);
  void Reset() { *this = VideoPacketizer2{}; }
  // Packets of every NAL of the layer in order, the last NAL's last packet with the marker;
  // an empty list, and the sequence numbers as they were, when a buffer for any of them cannot
  // be had.
  void PacketizeLayer(const VideoLayerPackets& layer, CSimpleBufferPool* pool, RtpPacketList* list);
  uint16_t Sequence() const { return header_.sequence; }

 private:
  RtpHeaderRecord header_;
  uint8_t payload_type_ = 0;
};

}  // namespace Morvia
