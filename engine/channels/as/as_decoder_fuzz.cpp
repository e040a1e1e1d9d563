// An AS stream through reassembly into the decoder and the parse-only helper, as the AS channels
// run it. The input is a list of RTP packets, each led by a 2-byte big-endian length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/channels/as/as_decoder.h"
#include "engine/channels/as/as_frame_list.h"

using namespace Morvia;

namespace {

// Traps when a request carries a nonzero index or a layer above 3, the bounds each decoder must
// keep for arbitrary input.
struct NoRecovery : IRequestRecovering {
  void RequestRecovering(uint8_t, uint8_t index, uint8_t layer, uint16_t, uint16_t, uint8_t,
                         uint16_t, uint8_t) override {
    if (index != 0 || layer > 3) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The pool outlives the inner scope, so the list, decoder and parser are destroyed before the
  // count of handed-out buffers is checked.
  CSimpleBufferPool* pool = CSimpleBufferPool::Create(16);
  {
    ASFrameList list;
    CASDecoder decoder;
    CASParseHelper parser;
    if (!decoder.Init(0, false, nullptr) || !parser.Init()) __builtin_trap();
    NoRecovery recovery;
    std::vector<ASFrameRecord> out;
    size_t pos = 0;
    while (pos + 2 <= size) {
      size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
      pos += 2;
      // A length prefix larger than the remaining input is cut to what is left, so the last packet
      // may be short.
      if (len > size - pos) len = size - pos;
      CSimpleBuffer* b = pool->GetBuffer(len == 0 ? 1 : len);
      if (len > 0) std::memcpy(b->Data(), data + pos, len);
      b->SetUsedLength(static_cast<uint32_t>(len));
      pos += len;
      if (IsASMediaPacket(b->Data(), len)) list.AddASPacket(b);
      b->ReleaseBuffer();
      list.DrainASFrames(pool, &out);
      for (const ASFrameRecord& r : out) {
        ASFrameInfo info;
        // A record without a buffer is a lost frame, and info keeps its default data and length.
        if (r.buffer) {
          info.data = r.buffer->Data();
          info.length = r.buffer->UsedLength();
        }
        info.isReference = r.isReference;
        info.refMode = r.refMode;
        info.layer = r.layer;
        info.frameNo = r.frameNo;
        info.refFrameNo = r.refFrameNo;
        info.keyFrameNo = r.keyFrameNo;
        uint32_t w = 0, h = 0;
        parser.Parse(info, &recovery, &w, &h);
        ASDecodedPicture p;
        if (decoder.Decode(info, &recovery, &p)) {
          // Widened to 64 bits so that the product of two 32-bit sizes cannot wrap. The size must
          // cover at least the luma plane.
          const uint64_t pixels = uint64_t(p.format.width) * p.format.height;
          if (!p.data || p.size < pixels || p.rect.left + p.rect.width > p.format.width ||
              p.rect.top + p.rect.height > p.format.height) {
            __builtin_trap();
          }
          // Reading the last byte lets a memory checker catch a reported size that runs past the
          // picture.
          volatile uint8_t touch = p.data[p.size - 1];
          (void)touch;
        }
      }
      // Released only after both decoders ran, because info.data points into these buffers.
      ReleaseASFrameRecords(&out);
    }
  }
  if (pool->HandedOut() != 0) __builtin_trap();
  pool->Drop();
  return 0;
}
