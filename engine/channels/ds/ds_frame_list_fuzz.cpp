// A stream of packets into one DS frame list, drained after each. The input is a list of
// packets, each led by a 2-byte big-endian length.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/channels/ds/ds_frame_list.h"

using namespace Morvia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CSimpleBufferPool* pool = CSimpleBufferPool::Create(16);
  {
    DSFrameList list;
    std::vector<DSFrameDesc> out;
    size_t pos = 0;
    while (pos + 2 <= size) {
      size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
      pos += 2;
      if (len > size - pos) len = size - pos;
      CSimpleBuffer* b = pool->GetBuffer(len == 0 ? 1 : len);
      if (len > 0) std::memcpy(b->Data(), data + pos, len);
      b->SetUsedLength(static_cast<uint32_t>(len));
      pos += len;
      ds_frame_list_add(list, b);
      b->ReleaseBuffer();
      ds_frame_list_drain(list, pool, &out);
      for (const DSFrameDesc& d : out) {
        if ((d.buffer != nullptr) != (d.has_data != 0)) __builtin_trap();
        if (d.buffer && d.buffer->UsedLength() == 0) __builtin_trap();
        if (d.buffer) {
          volatile uint8_t touch = d.buffer->Data()[d.buffer->UsedLength() - 1];
          (void)touch;
        }
      }
      ds_release_frame_descs(&out);
    }
  }
  if (pool->HandedOut() != 0) __builtin_trap();  // a kept packet or a frame never went back
  pool->Drop();
  return 0;
}
