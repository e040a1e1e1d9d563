// A stream of packets into both reassemblers and both payload formats, frames taken after each
// packet, as the second-generation channel's unpack thread handles them (reception statistics,
// picture-start and key-picture checks). Input: a selector byte, then packets each led by a
// 2-byte big-endian length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/channels/rtp/rtp_packet.h"
#include "engine/channels/video/rtp_reception_stats.h"
#include "engine/channels/video/video_key_picture.h"
#include "engine/channels/video/video_unpacker.h"

using namespace Morvia;

// Bit 0 of the first byte picks the codec and bit 1 the reassembler, so 3 gives H.263 delimited by
// markers. A broken check traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int codec = data[0] & 1;
  CSimpleBufferPool* pool = CSimpleBufferPool::Create(16);
  {
    // The inner scope destroys the reassembler before the pool is checked at the end, since
    // packets it still holds count as handed out.
    std::unique_ptr<IVideoUnpacker2> u;
    if (data[0] & 2)
      u = std::make_unique<CVideoUnpacker2_NoTs>(codec);
    else
      u = std::make_unique<CVideoUnpacker2>(codec);
    if (!u->Init()) __builtin_trap();
    std::vector<VideoFrameRecord> out;
    RtpReceptionStats stats;
    const VideoKeyPictureCodec kind = codec == kVideoUnpackH264 ? kKeyPictureH264 : kKeyPictureH263;
    size_t pos = 1;
    while (pos + 2 <= size) {
      size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
      pos += 2;
      // A length running past the input is cut to what is left: 00 09 followed by three bytes
      // makes a 3-byte packet.
      if (len > size - pos) len = size - pos;
      // A zero-length packet still gets a one-byte buffer, so the reassembler also meets empty
      // packets.
      CSimpleBuffer* b = pool->GetBuffer(len == 0 ? 1 : len);
      if (len > 0) std::memcpy(b->Data(), data + pos, len);
      b->SetUsedLength(static_cast<uint32_t>(len));
      pos += len;
      if (rtp_is_valid_packet(len, b->Data())) {
        stats.OnPacket(rtp_get_sequence_number(b->Data()), rtp_get_timestamp(b->Data()),
                       uint32_t(pos * 7));
      }
      u->InputPacket(b);
      b->ReleaseBuffer();
      u->GetFrames(pool, &out);
      for (const VideoFrameRecord& r : out) {
        uint32_t total = 0;
        for (const CSimpleBuffer* f : r.buffers) {
          // Frames never carry empty buffers, which also keeps the index of the last byte below
          // from wrapping.
          if (f->UsedLength() == 0) __builtin_trap();
          volatile uint8_t touch = f->Data()[f->UsedLength() - 1];
          (void)touch;
          total += f->UsedLength();
        }
        // A complete frame has at least one buffer and a lost one has none; `length` is the sum
        // over the buffers.
        if (total != r.length || r.complete == r.buffers.empty()) __builtin_trap();
        volatile bool key = IsKeyPicture(kind, r.buffers) && StartsPicture(kind, r.buffers);
        (void)key;
      }
      ReleaseVideoFrameRecords(&out);
    }
    VideoReportBlock block;
    if (stats.MakeReportBlock(1, &block) && block.ssrc != 1) __builtin_trap();
  }
  // Every packet and frame buffer must be back by now.
  if (pool->HandedOut() != 0) __builtin_trap();
  pool->Drop();
  return 0;
}
