#pragma once
// The packet loop the H.264 packetisers share: a NAL unit as one packet or as f FU-A packets
// (the bytes after the NAL header split evenly, the first ones a byte larger), FEC groups of at
// most the group size marked over the packets, and a header extension per packet from the
// caller. All buffers are taken first; a failure takes back what this call added (packets and
// sequence numbers) and answers false.

#include <cstdint>
#include <cstring>

#include "engine/channels/rtp/rtp_packet.h"
#include "engine/core/video_frame.h"
#include "engine/send/video_packetizer.h"

namespace Morvia {

struct FuPacketPlace {
  bool first = false;
  bool last = false;
  bool group_start = false;
  bool group_end = false;
};

// make_extension(place, block, &block_size) -> bool writes the packet's extension block (at most
// 100 bytes) or sets the size 0 for none.
template <class MakeExtension>
bool PacketizeNalUnit(RtpHeaderRecord* header, const uint8_t* data, uint32_t size, uint32_t f,
                      bool grouped, uint32_t group_size, CSimpleBufferPool* pool,
                      RtpPacketList* list, MakeExtension&& make_extension) {
  if (f == 0) return false;
  if (f > 1 && size - 1 < f) f = 1;  // too few bytes to split
  if (group_size == 0) group_size = 64;
  const uint32_t groups = grouped ? (f + group_size - 1) / group_size : 1;
  const uint32_t s = f / groups;
  const uint32_t big = f % groups;  // groups of s + 1, first
  const size_t first_index = list->size();
  const uint16_t first_sequence = header->sequence;
  const auto give_back = [&] {
    for (size_t i = first_index; i < list->size(); ++i) (*list)[i]->ReleaseBuffer();
    list->resize(first_index);
    header->sequence = first_sequence;
    return false;
  };
  for (uint32_t i = 0; i < f; ++i) {
    CSimpleBuffer* b = pool->GetBuffer(kRtpPacketBuffer);
    if (!b) return give_back();
    list->push_back(b);
  }
  const uint32_t part_base = f > 1 ? (size - 1) / f : 0;
  const uint32_t part_extra = f > 1 ? (size - 1) % f : 0;
  const uint8_t fu_indicator = uint8_t((data[0] & 0xE0) | kFuA);
  const uint8_t* part = data + 1;
  for (uint32_t i = 1; i <= f; ++i) {
    FuPacketPlace place;
    place.first = i == 1;
    place.last = i == f;
    if (grouped) {
      const uint32_t p = i <= big * (s + 1) ? i % (s + 1) : (i - big * (s + 1)) % s;
      place.group_start = f == 1 || p == 1;
      place.group_end = f == 1 || p == 0;
    }
    uint8_t block[128];
    size_t block_size = 0;
    if (!make_extension(place, block, &block_size)) return give_back();
    RtpHeaderRecord h = *header;
    h.marker_type = uint8_t((header->marker_type & 0xFE) | (place.last ? 1 : 0));
    h.sequence = ++header->sequence;
    CSimpleBuffer* b = (*list)[first_index + i - 1];
    const uint8_t* ext = block_size ? block : nullptr;
    size_t written = 0;
    bool ok;
    if (f == 1) {
      ok = rtp_build_packet(b->Data(), h, kRtpPacketBuffer, ext, data, size, &written);
    } else {
      const uint32_t n = part_base + (i - 1 < part_extra ? 1 : 0);
      uint8_t payload[kRtpPacketBuffer];
      payload[0] = fu_indicator;
      payload[1] = MakeFuHeader(place.first, place.last, data[0] & 0x1F);
      std::memcpy(payload + 2, part, n);
      part += n;
      ok = rtp_build_packet(b->Data(), h, kRtpPacketBuffer, ext, payload, n + 2, &written);
    }
    if (!ok) return give_back();
    b->SetUsedLength(uint32_t(written));
  }
  return true;
}

}  // namespace Morvia
