#pragma once
// Packet makers of the screen-share channels: AsPacketizer cuts a NAL unit into RTP packets with
// the screen-share header extension (two record forms), CursorPacketizer cuts a serialised
// pointer record into small packets with an 8-byte header of their own. Used under the
// owning channel's lock.

#include <cstdint>

#include "engine/channels/rtp/rtp_packet.h"
#include "engine/send/video_packetizer.h"

namespace Morvia {

struct AsPacketRecord {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t timestamp = 0;
  uint16_t picId = 0;
  uint16_t picId2 = 0;
  uint16_t keyPicId = 0;
  uint8_t frameType = 0;   // 0-2
  uint8_t temporalId = 0;  // 0-3
  uint8_t classCount = 0;  // at most 15
  uint8_t classes[15] = {};
  uint8_t fecLevel = 0;  // 0-7
  uint32_t fecGroupSize = 64;
  uint8_t baseLayer = 0;
  uint8_t keyPicture = 0;
  uint8_t fecOn = 0;
  uint8_t keyIndex = 0;  // 0-3
  uint16_t position[2] = {};
};

struct AsVideoPacketRecord {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t timestamp = 0;
  uint16_t picId = 0;
  uint16_t picId2 = 0;
  uint8_t spatialLayer = 0;  // 0-7
  uint8_t classCount = 0;
  uint8_t classes[15] = {};
  uint8_t fecClass = 0;  // 0-7
  uint32_t fecGroupSize = 64;
  uint8_t baseLayer = 0;
  uint8_t idr = 0;
  uint8_t keyPicture = 0;
  uint8_t hasClass = 0;
  uint8_t reserved = 0;
  uint8_t keyIndex = 0;  // 0-3
  uint16_t picIdCopy = 0;
  uint16_t lastIdrPicId = 0;
  uint8_t frameKind = 0;   // 0-3
  uint8_t temporalId = 0;  // 0-3
  uint16_t position[2] = {};
};

class AsPacketizer {
 public:
  static constexpr uint32_t kMaxPayload = 1200;
  static constexpr uint8_t kPayloadType = 99;

  bool Init(uint32_t ssrc);
  void Reset() { header_ = RtpHeaderRecord{}; }
  // Elements 1, 4 and 6.
  void Packetize(const AsPacketRecord& record, CSimpleBufferPool* pool, RtpPacketList* list);
  // Elements 1, 3, 4 and 6.
  void PacketizeVideo(const AsVideoPacketRecord& record, CSimpleBufferPool* pool,
                      RtpPacketList* list);
  uint16_t Sequence() const { return header_.sequence; }

 private:
  RtpHeaderRecord header_;
};

struct CursorRecord {
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t time = 0;
};

class CursorPacketizer {
 public:
  static constexpr uint32_t kMaxPayload = 1200;
  static constexpr size_t kHeader = 8;
  static constexpr uint8_t kFirst = 0x20;
  static constexpr uint8_t kLast = 0x10;

  void Init();
  void Clear() { sequence_ = 0; }
  void Packetize(const CursorRecord& record, CSimpleBufferPool* pool, RtpPacketList* list);
  uint16_t Sequence() const { return sequence_; }

 private:
  uint16_t sequence_ = 0;
};

}  // namespace Morvia
