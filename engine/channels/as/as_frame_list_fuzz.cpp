// A stream of packets into one AS frame list, drained after each. The input is a list of
// packets, each led by a 2-byte big-endian length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/channels/as/as_frame_list.h"

using namespace Morvia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CSimpleBufferPool* pool = CSimpleBufferPool::Create(16);
  {
    ASFrameList list;
    std::vector<ASFrameRecord> out;
    size_t pos = 0;
    while (pos + 2 <= size) {
      size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
      pos += 2;
      if (len > size - pos) len = size - pos;
      CSimpleBuffer* b = pool->GetBuffer(len == 0 ? 1 : len);
      if (len > 0) std::memcpy(b->Data(), data + pos, len);
      b->SetUsedLength(static_cast<uint32_t>(len));
      pos += len;
      list.AddASPacket(b);
      b->ReleaseBuffer();
      list.DrainASFrames(pool, &out);
      for (const ASFrameRecord& r : out) {
        if ((r.buffer != nullptr) != (r.hasData != 0)) __builtin_trap();
        if (r.buffer && r.buffer->UsedLength() == 0) __builtin_trap();
        if (r.buffer) {
          volatile uint8_t touch = r.buffer->Data()[r.buffer->UsedLength() - 1];
          (void)touch;
        }
      }
      ReleaseASFrameRecords(&out);
    }
  }
  if (pool->HandedOut() != 0) __builtin_trap();  // a kept packet or a frame never went back
  pool->Drop();
  return 0;
}
