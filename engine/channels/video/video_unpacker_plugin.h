// Payload formats of received video streams: each plug-in knows how one RTP payload format
// carries coded pictures and turns a run of packets into codec data buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "engine/core/video_frame.h"

namespace Morvia {

using VideoPacketList = std::list<CSimpleBuffer*>;
using VideoPacketPos = VideoPacketList::const_iterator;

// Results of `Depacketize`.
enum VideoDepacketizeResult : int {
  kDepacketizeOk = 0,
  kDepacketizeMalformed = 2,
  kDepacketizeNoBuffer = 3,
};

// Codec types that `CreateVideoUnpacker2Plugin` knows.
enum VideoUnpackCodec : int {
  kVideoUnpackH264 = 0,
  kVideoUnpackH263 = 1,
};

// The largest RTP packet a reassembler takes; larger ones are ignored.
constexpr size_t kVideoMaxPacketBytes = 65535;

class IVideoUnpacker2Plugin {
 public:
  virtual ~IVideoUnpacker2Plugin() = default;
  // Unpacks the payload unit that starts at `begin` into new buffers from `pool` appended to
  // `out`, and moves `begin` past the packets it used.
  virtual int Depacketize(VideoPacketPos* begin, VideoPacketPos end, CSimpleBufferPool* pool,
                          std::vector<CSimpleBuffer*>* out) = 0;
  // Whether the packet at `begin` can open a frame.
  virtual bool IsFrameStart(VideoPacketPos begin, VideoPacketPos end) = 0;
  // Whether a packet with this payload is acceptable at all.
  virtual bool IsValidPayload(const uint8_t* payload, size_t length) = 0;
};

// RFC 6184, non-interleaved mode: single NAL unit packets, STAP-A and FU-A. Each NAL unit comes
// out as one buffer beginning with its NAL header, without a start code.
class CVideoUnpacker2Plugin_H264 final : public IVideoUnpacker2Plugin {
 public:
  int Depacketize(VideoPacketPos* begin, VideoPacketPos end, CSimpleBufferPool* pool,
                  std::vector<CSimpleBuffer*>* out) override;
  bool IsFrameStart(VideoPacketPos begin, VideoPacketPos end) override;
  bool IsValidPayload(const uint8_t* payload, size_t length) override;
};

// RFC 2190 (modes A, B and C): the packets' bit strings joined into one picture buffer.
class CVideoUnpacker2Plugin_H263 final : public IVideoUnpacker2Plugin {
 public:
  int Depacketize(VideoPacketPos* begin, VideoPacketPos end, CSimpleBufferPool* pool,
                  std::vector<CSimpleBuffer*>* out) override;
  // A picture opens with its picture start code: a run that lost its first packet does not.
  bool IsFrameStart(VideoPacketPos begin, VideoPacketPos end) override;
  bool IsValidPayload(const uint8_t* payload, size_t length) override;
};

// Null for an unknown codec type.
std::unique_ptr<IVideoUnpacker2Plugin> CreateVideoUnpacker2Plugin(int codec);

// Copies `count` bits from `src` (starting `src_bit` bits in, most significant bit first) to
// `dst` at bit `dst_bit`; the bits of `dst` before `dst_bit` in its byte are kept, the low bits
// of the last byte written may hold source bits past `count`. Answers `dst_bit + count`.
size_t CopyBits(size_t dst_bit, const uint8_t* src, uint8_t* dst, size_t src_bit, size_t count);

}  // namespace Morvia
