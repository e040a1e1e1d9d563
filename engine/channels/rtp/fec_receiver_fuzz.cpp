// A stream of media and FEC packets into one receive processor. The input is a list of
// packets, each led by a 2-byte big-endian length; the first byte picks the pool's luck.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/channels/rtp/fec_packet.h"
#include "engine/channels/rtp/fec_receiver.h"
#include "engine/channels/rtp/rtp_packet.h"

using namespace Morvia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CSimpleBufferPool* pool = CSimpleBufferPool::Create(16);
  {
    ClientRtpPacketProcess proc;
    std::vector<CSimpleBuffer*> out;
    size_t pos = 0;
    while (pos + 2 <= size) {
      size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
      pos += 2;
      if (len > size - pos) len = size - pos;
      CSimpleBuffer* b = pool->GetBuffer(len == 0 ? 1 : len);
      if (len > 0) std::memcpy(b->Data(), data + pos, len);
      b->SetUsedLength(static_cast<uint32_t>(len));
      pos += len;
      proc.ProcessPacket(b, pool, &out);
      b->ReleaseBuffer();
      for (CSimpleBuffer* r : out) {
        if (r->UsedLength() > kFecMaxPacket) __builtin_trap();
        volatile uint8_t touch = r->UsedLength() ? r->Data()[r->UsedLength() - 1] : 0;
        (void)touch;
      }
      ReleaseBufferList(out);
    }
  }
  if (pool->HandedOut() != 0) __builtin_trap();  // a kept or rebuilt packet never went back
  pool->Drop();
  return 0;
}
