/*
 * Splits encoded pictures and cursor images into packets held in buffers from a shared pool. The
 * two AsPacketizer methods share header_, stamp it with the picture's time and leave the splitting
 * to PacketizeNalUnit, giving it a callback that writes the header extension block for a packet's
 * place in the frame. CursorPacketizer does its own splitting and writes a small header of its
 * own. Init must run first in both classes, as it sets the starting sequence number. Each
 * packetizing call first releases what the list still holds, so the caller must be done with the
 * previous packets.
 */
#include "engine/send/as_packetizer.h"

#include <cstring>

#include "engine/core/video_frame.h"
#include "engine/send/fu_packetizer.h"

namespace Morvia {

bool AsPacketizer::Init(uint32_t ssrc) {
  header_ = RtpHeaderRecord{};
  // The payload type goes into the upper seven bits, leaving bit 0 clear.
  header_.marker_type = uint8_t(kPayloadType << 1);
  header_.ssrc = ssrc;
  header_.sequence = RandomRtpSequence();
  return true;
}

void AsPacketizer::Packetize(const AsPacketRecord& r, CSimpleBufferPool* pool,
                             RtpPacketList* list) {
  // Runs before the input checks, so a null pool or empty data also leaves the caller with no old
  // packets.
  ReleasePacketList(list);
  if (!pool || !r.data || r.size == 0) return;
  header_.timestamp = r.timestamp;
  // Rounds up: exactly kMaxPayload bytes make one packet, one byte more makes two.
  const uint32_t f = (r.size + kMaxPayload - 1) / kMaxPayload;
  // header_ goes in by address and stays with the object from one frame to the next. The callback
  // holds r by reference, so it may be used only during this call.
  PacketizeNalUnit(&header_, r.data, r.size, f, r.fecOn, r.fecGroupSize, pool, list,
                   [&r](const FuPacketPlace& place, uint8_t* block, size_t* block_size) {
                     RtpAsFrameInfo info;
                     info.fec_protected = r.fecOn;
                     info.fec_level = r.fecLevel;
                     info.fec_block_start = place.group_start;
                     info.fec_block_end = place.group_end;
                     info.payload_coding = r.keyIndex;
                     info.frame_start = place.first;
                     info.frame_end = place.last;
                     info.reference = r.baseLayer;
                     info.aux_flag = r.keyPicture;
                     info.ref_mode = r.frameType;
                     info.layer = r.temporalId;
                     info.frame_number = r.picId;
                     info.ref_frame_number = r.picId2;
                     info.key_frame_number = r.keyPicId;
                     uint8_t e1[10], e4[9], e6[5];
                     size_t s1 = 0, s4 = 0, s6 = 0;
                     // The array holds pointers only, so it can be set up before the writers fill
                     // the buffers. The && chain runs them in order and builds the block only when
                     // each has succeeded; a failure is returned to PacketizeNalUnit.
                     const uint8_t* elems[] = {e1, e4, e6};
                     return rtp_hdrext_write_id1(r.classCount, r.classes, e1, &s1) &&
                            rtp_hdrext_write_id4(info, e4, &s4) &&
                            rtp_hdrext_write_id6(r.position[0], r.position[1], e6, &s6) &&
                            rtp_hdrext_build(block, 100, elems, 3, block_size);
                   });
}

// Works like Packetize but writes four elements, with id 3 added between ids 1 and 4. Both frame
// records are filled from the same picture and packet place, so a change to a shared field has to
// be made in both.
void AsPacketizer::PacketizeVideo(const AsVideoPacketRecord& r, CSimpleBufferPool* pool,
                                  RtpPacketList* list) {
  ReleasePacketList(list);
  if (!pool || !r.data || r.size == 0) return;
  header_.timestamp = r.timestamp;
  const uint32_t f = (r.size + kMaxPayload - 1) / kMaxPayload;
  PacketizeNalUnit(&header_, r.data, r.size, f, r.hasClass, r.fecGroupSize, pool, list,
                   [&r](const FuPacketPlace& place, uint8_t* block, size_t* block_size) {
                     RtpFrameInfo v;
                     v.fec_protected = r.hasClass;
                     v.fec_level = r.fecClass;
                     v.fec_block_start = place.group_start;
                     v.fec_block_end = place.group_end;
                     v.payload_coding = r.keyIndex;
                     v.frame_start = place.first;
                     v.frame_end = place.last;
                     v.independent = r.idr;
                     v.reference = r.baseLayer;
                     v.aux_flag = r.keyPicture;
                     // The two records differ here: id 3 carries the spatial layer and picId2 as
                     // its reference, id 4 the temporal layer and picIdCopy.
                     v.layer = r.spatialLayer;
                     v.frame_number = r.picId;
                     v.ref_frame_number = r.picId2;
                     RtpAsFrameInfo a;
                     a.fec_protected = r.hasClass;
                     a.fec_level = r.fecClass;
                     a.fec_block_start = place.group_start;
                     a.fec_block_end = place.group_end;
                     a.payload_coding = r.keyIndex;
                     a.frame_start = place.first;
                     a.frame_end = place.last;
                     a.reference = r.baseLayer;
                     a.aux_flag = r.keyPicture;
                     a.ref_mode = r.frameKind;
                     a.layer = r.temporalId;
                     a.frame_number = r.picId;
                     a.ref_frame_number = r.picIdCopy;
                     a.key_frame_number = r.lastIdrPicId;
                     uint8_t e1[10], e3[7], e4[9], e6[5];
                     size_t s1 = 0, s3 = 0, s4 = 0, s6 = 0;
                     const uint8_t* elems[] = {e1, e3, e4, e6};
                     return rtp_hdrext_write_id1(r.classCount, r.classes, e1, &s1) &&
                            rtp_hdrext_write_id3(v, e3, &s3) && rtp_hdrext_write_id4(a, e4, &s4) &&
                            rtp_hdrext_write_id6(r.position[0], r.position[1], e6, &s6) &&
                            rtp_hdrext_build(block, 100, elems, 4, block_size);
                   });
}

void CursorPacketizer::Init() { sequence_ = RandomRtpSequence(); }

void CursorPacketizer::Packetize(const CursorRecord& r, CSimpleBufferPool* pool,
                                 RtpPacketList* list) {
  ReleasePacketList(list);
  if (!pool || !r.data || r.length == 0) return;
  const uint32_t n = (r.length + kMaxPayload - 1) / kMaxPayload;
  // Takes all buffers before writing any. If the pool runs out, the list is released and sequence_
  // has not moved, so a dropped cursor leaves no gap in the numbering.
  for (uint32_t i = 0; i < n; ++i) {
    CSimpleBuffer* b = pool->GetBuffer(kRtpPacketBuffer);
    if (!b) {
      ReleasePacketList(list);
      return;
    }
    list->push_back(b);
  }
  // Spreads the bytes evenly instead of leaving a short last packet. With a kMaxPayload of 4, 10
  // bytes give n = 3, base 3 and extra 1, so the sizes are 4, 3 and 3. As n was rounded up, no
  // part exceeds kMaxPayload.
  const uint32_t base = r.length / n, extra = r.length % n;
  const uint8_t* part = r.data;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t size = base + (i < extra ? 1 : 0);
    uint8_t* p = (*list)[i]->Data();
    // A cursor that fits one packet carries both flags.
    p[0] = uint8_t((i == 0 ? kFirst : 0) | (i + 1 == n ? kLast : 0));
    p[1] = 0;
    // High byte first; the casts keep the low 16 bits, so the number wraps to 0 after 65535 on the
    // wire.
    p[2] = uint8_t(sequence_ >> 8);
    p[3] = uint8_t(sequence_);
    ++sequence_;
    // Writes the time into bytes 4 to 7, high byte first: 0x01020304 becomes 01 02 03 04. The
    // packets of one cursor share this value.
    for (int k = 0; k < 4; ++k) p[4 + k] = uint8_t(r.time >> (24 - 8 * k));
    std::memcpy(p + kHeader, part, size);
    part += size;
    (*list)[i]->SetUsedLength(uint32_t(kHeader + size));
  }
}

}  // namespace Morvia
