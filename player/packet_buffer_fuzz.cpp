#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "player/packet_buffer.h"
#include "silk/silk_decoder.h"

namespace {

// The player's own redundancy search: the SILK decoder's LBRR parser over the packet.
int lbrr_search(const uint8_t* payload, int32_t length, int32_t offset, uint8_t* out,
                int16_t* out_length) {
  silk_lbrr_search(payload, length, offset, out, 1024, out_length);
  return 0;
}

}  // namespace

// Packets from the link in any order, length and payload type: inserts, searches and
// extractions, with the recovery of lost packets from in-band redundancy, must stay inside
// the buffer's block.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ns_liveplay;
  if (size < 2) return 0;
  PacketBufferSetLbrrSearch(data[0] & 2 ? lbrr_search : nullptr);
  // Payload types: 99 plain, 112 SILK (redundancy search), 113 Opus (in-band FEC).
  const int32_t types[4] = {99, 112, 113, 112};
  const int32_t pt = types[(data[0] >> 2) & 3];
  int32_t bytes = 0, packets = 0;
  PacketBufferDefaultSize(pt, &bytes, &packets);
  const int mult = 1 + data[1] % 3;
  std::vector<uint64_t> memory(size_t(mult) * bytes / 8 + 8);
  PacketBuffer pb;
  if (PacketBufferInit(memory.data(), &pb, mult * packets, mult * bytes / 2) != 0) return 0;
  std::vector<uint8_t> out(8192);
  int32_t expected = 0;
  for (size_t at = 2; at + 4 <= size;) {
    const uint8_t op = data[at];
    const uint16_t seq = uint16_t(data[at + 1] | data[at + 2] << 8);
    const size_t len = std::min<size_t>(data[at + 3] * 8 + 1, size - at - 4 + 1);
    at += 4;
    if (op & 1) {
      std::vector<uint8_t> payload(data + at - 1, data + at - 1 + len);
      PacketRecord r;
      r.payload_type = pt;
      r.sequence_number = seq;
      r.time = seq;
      r.payload = payload.data();
      r.length = int32_t(payload.size());
      int32_t flushed = 0;
      const bool room = PacketBufferHasRoom(&pb, r.length);
      const int32_t rc = PacketBufferInsert(&pb, &r, &flushed);
      // Room promised means nothing buffered is flushed to make it (redundancy copies of the
      // speech types insert first and may take it).
      if (room && rc == 0 && flushed && (pt < 110 || pt > 114)) __builtin_trap();
      at += len - 1;
    } else {
      uint64_t time = 0;
      int32_t slot = -1, type = -1;
      PacketBufferFindNext(&pb, expected, &time, &slot, &type);
      PacketRecord r;
      r.payload = out.data();
      if (slot >= 0 && PacketBufferExtract(&pb, slot, &r) == 0)
        expected = int32_t(r.sequence_number) + 1;
      if (op & 2) PacketBufferFlush(&pb);
    }
  }
  return 0;
}
