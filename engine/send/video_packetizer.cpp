/*
 * Cuts H.264 data into RTP packets held in pool buffers. Each packetizer keeps one header record
 * whose sequence number runs on from call to call, so Init must come first and packets must go out
 * in the order they were made. VideoPacketizer sends one unit per call with a header extension
 * built for each packet; VideoPacketizer2 sends a layer's units without one and undoes the whole
 * layer if a unit fails.
 */
#include "engine/send/video_packetizer.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "engine/core/video_frame.h"
#include "engine/send/fu_packetizer.h"

namespace Morvia {

// The list owns one reference per packet, and clearing it keeps a second call from releasing the
// same buffers again. A null list is allowed, a null entry is not.
void ReleasePacketList(RtpPacketList* list) {
  if (!list) return;
  for (CSimpleBuffer* b : *list) b->ReleaseBuffer();
  list->clear();
}

namespace {

template <class T>
T RandomRtpValue() {
  T v = 0;
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped. An
  // error ends it, and the bytes not yet filled stay zero.
  while (got < sizeof v) {
    const ssize_t n = getrandom(reinterpret_cast<uint8_t*>(&v) + got, sizeof v - got, 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  return v;
}

}  // namespace

uint16_t RandomRtpSequence() { return RandomRtpValue<uint16_t>(); }
uint32_t RandomRtpTimestamp() { return RandomRtpValue<uint32_t>(); }

// ---- VideoPacketizer ----

void VideoPacketizer::Init(uint32_t ssrc) {
  header_ = RtpHeaderRecord{};
  // The payload type takes the upper seven bits, 98 << 1 = 196, and bit 0 stays clear.
  header_.marker_type = uint8_t(kPayloadType << 1);
  header_.ssrc = ssrc;
  header_.sequence = RandomRtpSequence();
}

// Rounds up to whole packets. The split only raises the count, to five at most: 3000 bytes are 3
// packets, or 6 of 500 cut to 5 with the split; 1200 bytes are 1 or 3. From five full-size packets
// on, the split changes nothing.
uint32_t VideoPacketizer::PacketCount(uint32_t size, bool split_small_base) {
  const uint32_t f = (size + kMaxPayload - 1) / kMaxPayload;
  if (split_small_base && f < 5)
    return std::min<uint32_t>((size + kSmallBasePayload - 1) / kSmallBasePayload, 5);
  return f;
}

void VideoPacketizer::Packetize(const VideoPacketRecord& r, CSimpleBufferPool* pool,
                                RtpPacketList* list, bool split_small_base) {
  ReleasePacketList(list);
  // The list is emptied before this check, so a refused record leaves no packets of the previous
  // picture behind.
  if (!pool || !r.data || r.size == 0 || r.classCount > 15 || r.fecClass > 7 || r.rotation > 3 ||
      r.keyIndex > 3 || r.spatialLayer > 7)
    return;
  const uint32_t f = PacketCount(r.size, split_small_base && r.baseLayer);
  header_.timestamp = r.timestamp;
  PacketizeNalUnit(&header_, r.data, r.size, f, r.hasClass, r.fecGroupSize, pool, list,
                   [&r](const FuPacketPlace& place, uint8_t* block, size_t* block_size) {
                     RtpFrameInfo info;
                     info.fec_protected = r.hasClass;
                     info.fec_level = r.fecClass;
                     info.fec_block_start = place.group_start;
                     info.fec_block_end = place.group_end;
                     info.payload_coding = r.keyIndex;
                     info.frame_start = place.first;
                     info.frame_end = place.last;
                     info.independent = r.idr;
                     info.reference = r.baseLayer;
                     info.aux_flag = r.keyPicture;
                     info.layer = r.spatialLayer;
                     info.frame_number = r.picId;
                     info.ref_frame_number = r.picId2;
                     uint8_t e1[10], e3[7], e5[2];
                     size_t s1 = 0, s3 = 0, s5 = 0;
                     const uint8_t* elems[] = {e1, e3, e5};
                     // The && chain stops at the first element that cannot be written, so the
                     // block is built only from complete ones.
                     return rtp_hdrext_write_id1(r.classCount, r.classes, e1, &s1) &&
                            rtp_hdrext_write_id3(info, e3, &s3) &&
                            rtp_hdrext_write_id5(r.rotation, e5, &s5) &&
                            rtp_hdrext_build(block, 100, elems, 3, block_size);
                   });
}

// ---- VideoPacketizer2 ----

void VideoPacketizer2::Init(uint8_t payload_type, uint32_t ssrc) {
  header_ = RtpHeaderRecord{};
  // The mask keeps the type within seven bits, so the shift below loses nothing.
  payload_type_ = payload_type & 0x7F;
  header_.marker_type = uint8_t(payload_type_ << 1);
  header_.ssrc = ssrc;
  header_.sequence = RandomRtpSequence();
}

void VideoPacketizer2::PacketizeLayer(const VideoLayerPackets& layer, CSimpleBufferPool* pool,
                                      RtpPacketList* list) {
  ReleasePacketList(list);
  // Null arrays are accepted for a layer of no units, which gives an empty list.
  if (!pool || (layer.nalCount && (!layer.nals || !layer.sizes))) return;
  header_.timestamp = layer.timestamp;
  const auto no_extension = [](const FuPacketPlace&, uint8_t*, size_t* size) {
    *size = 0;
    return true;
  };
  // A picture goes whole or not at all: a NAL unit whose buffers cannot be had takes the
  // picture's earlier packets and sequence numbers back with it.
  const uint16_t first_sequence = header_.sequence;
  for (uint32_t i = 0; i < layer.nalCount; ++i) {
    // Skipped entries use up no sequence number. The size is therefore at least 1 below, f is at
    // least 1, and the list has a last packet to clear the marker on.
    if (!layer.nals[i] || layer.sizes[i] == 0) continue;
    const uint32_t f = (layer.sizes[i] + kMaxPayload - 1) / kMaxPayload;
    if (!PacketizeNalUnit(&header_, layer.nals[i], layer.sizes[i], f, false, 0, pool, list,
                          no_extension)) {
      ReleasePacketList(list);
      header_.sequence = first_sequence;
      return;
    }
    // PacketizeNalUnit marks the last packet of its unit, which is right for a picture of one unit
    // only, so the marker is taken off here and set once after the loop.
    rtp_set_marker(list->back()->Data(), false);
  }
  // Only the layer's last packet ends the picture (empty entries at its end included).
  if (!list->empty()) rtp_set_marker(list->back()->Data(), true);
}

}  // namespace Morvia
