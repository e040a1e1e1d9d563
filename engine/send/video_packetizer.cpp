#include "engine/send/video_packetizer.h"

#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "engine/core/video_frame.h"

namespace Morvia {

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
  while (got < sizeof v) {
    const ssize_t n = getrandom(reinterpret_cast<uint8_t*>(&v) + got, sizeof v - got, 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  return v;
}

// Takes `count` buffers; on any failure none are kept.
bool TakePacketBuffers(CSimpleBufferPool* pool, uint32_t count, RtpPacketList* list) {
  for (uint32_t i = 0; i < count; ++i) {
    CSimpleBuffer* b = pool->GetBuffer(kRtpPacketBuffer);
    if (!b) {
      ReleasePacketList(list);
      return false;
    }
    list->push_back(b);
  }
  return true;
}

// The FU-A split: (size - 1) bytes after the NAL header, the first (size - 1) mod f packets one
// byte larger.
struct FuSplit {
  uint32_t base;
  uint32_t extra;
  uint32_t Part(uint32_t i) const { return base + (i < extra ? 1 : 0); }  // i from 0
};

}  // namespace

uint16_t RandomRtpSequence() { return RandomRtpValue<uint16_t>(); }
uint32_t RandomRtpTimestamp() { return RandomRtpValue<uint32_t>(); }

// ---- VideoPacketizer ----

void VideoPacketizer::Init(uint32_t ssrc) {
  header_ = RtpHeaderRecord{};
  header_.marker_type = uint8_t(kPayloadType << 1);
  header_.ssrc = ssrc;
  header_.sequence = RandomRtpSequence();
}

void VideoPacketizer::Packetize(const VideoPacketRecord& r, CSimpleBufferPool* pool,
                                RtpPacketList* list, bool split_small_base) {
  ReleasePacketList(list);
  if (!pool || !r.data || r.size == 0 || r.classCount > 15 || r.fecClass > 7 || r.rotation > 3 ||
      r.keyIndex > 3 || r.spatialLayer > 7)
    return;
  uint32_t f = (r.size + kMaxPayload - 1) / kMaxPayload;
  if (split_small_base && r.baseLayer && f < 5)
    f = std::min<uint32_t>((r.size + kSmallBasePayload - 1) / kSmallBasePayload, 5);
  // A NAL of one byte has nothing to split.
  if (f > 1 && r.size - 1 < f) f = 1;
  // Groups of at most the group size: the first r groups one packet larger.
  const uint32_t group_size = r.fecGroupSize ? r.fecGroupSize : 64;
  const uint32_t groups = r.hasClass ? (f + group_size - 1) / group_size : 1;
  const uint32_t s = f / groups;
  const uint32_t big = f % groups;

  if (!TakePacketBuffers(pool, f, list)) return;
  const FuSplit split{f > 1 ? (r.size - 1) / f : 0, f > 1 ? (r.size - 1) % f : 0};
  const uint8_t fu_indicator = uint8_t((r.data[0] & 0xE0) | kFuA);
  const uint8_t nal_type = r.data[0] & 0x1F;
  const uint8_t* part = r.data + 1;
  for (uint32_t i = 1; i <= f; ++i) {
    bool group_start = false, group_end = false;
    if (r.hasClass) {
      const uint32_t p = i <= big * (s + 1) ? i % (s + 1) : (i - big * (s + 1)) % s;
      group_start = f == 1 || p == 1;
      group_end = f == 1 || p == 0;
    }
    uint8_t e1[10], e3[7], e5[2];
    size_t s1 = 0, s3 = 0, s5 = 0;
    RtpFrameInfo info;
    info.fec_protected = r.hasClass;
    info.fec_level = r.fecClass;
    info.fec_block_start = group_start;
    info.fec_block_end = group_end;
    info.payload_coding = r.keyIndex;
    info.frame_start = i == 1;
    info.frame_end = i == f;
    info.independent = r.idr;
    info.reference = r.baseLayer;
    info.aux_flag = r.keyPicture;
    info.layer = r.spatialLayer;
    info.frame_number = r.picId;
    info.ref_frame_number = r.picId2;
    uint8_t block[32];
    size_t block_size = 0;
    const uint8_t* elems[] = {e1, e3, e5};
    if (!rtp_hdrext_write_id1(r.classCount, r.classes, e1, &s1) ||
        !rtp_hdrext_write_id3(info, e3, &s3) || !rtp_hdrext_write_id5(r.rotation, e5, &s5) ||
        !rtp_hdrext_build(block, sizeof block, elems, 3, &block_size)) {
      ReleasePacketList(list);
      return;
    }
    RtpHeaderRecord h = header_;
    h.marker_type = uint8_t((header_.marker_type & 0xFE) | (i == f ? 1 : 0));
    h.sequence = ++header_.sequence;
    h.timestamp = r.timestamp;
    CSimpleBuffer* b = (*list)[i - 1];
    size_t written = 0;
    bool ok;
    if (f == 1) {
      ok = rtp_build_packet(b->Data(), h, kRtpPacketBuffer, block, r.data, r.size, &written);
    } else {
      const uint32_t n = split.Part(i - 1);
      uint8_t payload[kRtpPacketBuffer];
      payload[0] = fu_indicator;
      payload[1] = MakeFuHeader(i == 1, i == f, nal_type);
      std::memcpy(payload + 2, part, n);
      part += n;
      ok = rtp_build_packet(b->Data(), h, kRtpPacketBuffer, block, payload, n + 2, &written);
    }
    if (!ok) {
      ReleasePacketList(list);
      return;
    }
    b->SetUsedLength(uint32_t(written));
  }
}

// ---- VideoPacketizer2 ----

void VideoPacketizer2::Init(uint8_t payload_type, uint32_t ssrc) {
  header_ = RtpHeaderRecord{};
  payload_type_ = payload_type & 0x7F;
  header_.marker_type = uint8_t(payload_type_ << 1);
  header_.ssrc = ssrc;
  header_.sequence = RandomRtpSequence();
}

bool VideoPacketizer2::PacketizeNal(const uint8_t* nal, uint32_t size, bool last_nal,
                                    CSimpleBufferPool* pool, RtpPacketList* list) {
  uint32_t f = (size + kMaxPayload - 1) / kMaxPayload;
  if (f > 1 && size - 1 < f) f = 1;
  RtpHeaderRecord h = header_;
  if (f == 1) {
    CSimpleBuffer* b = pool->GetBuffer(kRtpPacketBuffer);
    if (!b) return false;
    list->push_back(b);
    h.marker_type = uint8_t((payload_type_ << 1) | (last_nal ? 1 : 0));
    h.sequence = ++header_.sequence;
    size_t written = 0;
    if (!rtp_build_packet(b->Data(), h, kRtpPacketBuffer, nullptr, nal, size, &written))
      return false;
    b->SetUsedLength(uint32_t(written));
    return true;
  }
  const FuSplit split{(size - 1) / f, (size - 1) % f};
  const uint8_t fu_indicator = uint8_t((nal[0] & 0xE0) | kFuA);
  const uint8_t* part = nal + 1;
  for (uint32_t i = 1; i <= f; ++i) {
    CSimpleBuffer* b = pool->GetBuffer(kRtpPacketBuffer);
    if (!b) return false;
    list->push_back(b);
    h.marker_type = uint8_t((payload_type_ << 1) | (last_nal && i == f ? 1 : 0));
    h.sequence = ++header_.sequence;
    const uint32_t n = split.Part(i - 1);
    uint8_t payload[kRtpPacketBuffer];
    payload[0] = fu_indicator;
    payload[1] = MakeFuHeader(i == 1, i == f, nal[0] & 0x1F);
    std::memcpy(payload + 2, part, n);
    part += n;
    size_t written = 0;
    if (!rtp_build_packet(b->Data(), h, kRtpPacketBuffer, nullptr, payload, n + 2, &written))
      return false;
    b->SetUsedLength(uint32_t(written));
  }
  return true;
}

void VideoPacketizer2::PacketizeLayer(const VideoLayerPackets& layer, CSimpleBufferPool* pool,
                                      RtpPacketList* list) {
  ReleasePacketList(list);
  if (!pool || (layer.nalCount && (!layer.nals || !layer.sizes))) return;
  header_.timestamp = layer.timestamp;
  for (uint32_t i = 0; i < layer.nalCount; ++i) {
    if (!layer.nals[i] || layer.sizes[i] == 0) continue;
    if (!PacketizeNal(layer.nals[i], layer.sizes[i], i + 1 == layer.nalCount, pool, list)) {
      ReleasePacketList(list);
      return;
    }
  }
}

}  // namespace Morvia
