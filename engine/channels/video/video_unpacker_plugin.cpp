/*
 * Turns the RTP payloads of a frame's packets into codec buffers, one plug-in per payload format.
 * An H.264 call uses up one unit, either a single packet or a whole FU-A run, so a frame may take
 * several calls; an H.263 call joins everything up to `end`. The plug-ins keep no state between
 * calls. When a call fails, `begin` has not moved and `out` holds what it held before, so success
 * is the only case in which the caller gains buffers to release.
 */
#include "engine/channels/video/video_unpacker_plugin.h"

#include <cstring>

#include "engine/channels/rtp/rtp_packet.h"

namespace Morvia {
namespace {

constexpr uint8_t kNalStapA = 24;
constexpr uint8_t kNalStapB = 25;
constexpr uint8_t kNalMtap16 = 26;
constexpr uint8_t kNalMtap24 = 27;
constexpr uint8_t kNalFuA = 28;
constexpr uint8_t kNalFuB = 29;
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;

struct Payload {
  const uint8_t* data = nullptr;
  size_t length = 0;
};

// The result points into the packet's own buffer, so it is good only while the packet is held.
Payload PayloadOf(const CSimpleBuffer* b) {
  const size_t n = b->UsedLength();
  return {rtp_get_payload(n, b->Data()), rtp_payload_length(n, b->Data())};
}

// Having no pool and getting no buffer look the same to the caller: null, reported as
// kDepacketizeNoBuffer.
CSimpleBuffer* CopyToBuffer(CSimpleBufferPool* pool, const uint8_t* data, size_t length) {
  CSimpleBuffer* b = pool ? pool->GetBuffer(length) : nullptr;
  if (!b) return nullptr;
  std::memcpy(b->Data(), data, length);
  b->SetUsedLength(static_cast<uint32_t>(length));
  return b;
}

void ReleaseFrom(std::vector<CSimpleBuffer*>* out, size_t from) {
  for (size_t i = from; i < out->size(); ++i) (*out)[i]->ReleaseBuffer();
  out->resize(from);
}

// The RFC 2190 header: 4 bytes in mode A, 8 in mode B, 12 in mode C.
size_t H263HeaderLength(uint8_t first) {
  if (!(first & 0x80)) return 4;
  return (first & 0x40) ? 12 : 8;
}

// Bits a packet contributes; 0 when it carries none (or is shorter than its header).
size_t H263PayloadBits(const uint8_t* payload, size_t length) {
  if (length == 0) return 0;
  const size_t header = H263HeaderLength(payload[0]);
  if (length < header) return 0;
  const size_t sbit = (payload[0] >> 3) & 7, ebit = payload[0] & 7;
  const size_t bits = (length - header) * 8;
  // The comparison comes first because the subtraction is unsigned: one byte with SBIT 7 and EBIT
  // 4 has 8 bits against 11 and would wrap to a huge count.
  return bits > sbit + ebit ? bits - sbit - ebit : 0;
}

}  // namespace

size_t CopyBits(size_t dst_bit, const uint8_t* src, uint8_t* dst, size_t src_bit, size_t count) {
  static constexpr uint8_t kKeep[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
  const size_t end = dst_bit + count;
  while (count > 0) {
    // Each round goes up to the nearer byte boundary of source or destination. With d 5 and s 2
    // the source byte shifts right by 3, and 8 - 5 = 3 bits are taken.
    const unsigned d = dst_bit % 8, s = src_bit % 8;
    if (d == 0 && s == 0) {
      std::memcpy(dst + dst_bit / 8, src + src_bit / 8, (count + 7) / 8);
      break;
    }
    const uint8_t in = src[src_bit / 8];
    const uint8_t v = d >= s ? uint8_t(in >> (d - s)) : uint8_t(in << (s - d));
    uint8_t& out = dst[dst_bit / 8];
    // Bits after the copied ones are overwritten too; the next round or the next call fills them,
    // so calls must run in ascending destination order.
    out = uint8_t((out & kKeep[d]) | (v & ~kKeep[d]));
    const size_t copied = d >= s ? 8 - d : 8 - s;
    if (copied >= count) break;
    count -= copied;
    dst_bit += copied;
    src_bit += copied;
  }
  return end;
}

bool CVideoUnpacker2Plugin_H264::IsValidPayload(const uint8_t* payload, size_t length) {
  if (!payload || length == 0) return false;
  switch (payload[0] & 0x1F) {
    case kNalStapA:
      // One header byte and a 16-bit size are the least an aggregation packet needs.
      return length >= 3;
    case kNalStapB:
    case kNalMtap16:
    case kNalMtap24:
    case kNalFuB:
      return false;
    case kNalFuA:
      return length >= 2;
    default:
      return true;
  }
}

// Only a FU-A fragment without its start bit shows that something before it is missing. A lost
// whole NAL unit goes unnoticed here.
bool CVideoUnpacker2Plugin_H264::IsFrameStart(VideoPacketPos begin, VideoPacketPos end) {
  if (begin == end) return false;
  const Payload p = PayloadOf(*begin);
  if (p.length < 2 || (p.data[0] & 0x1F) != kNalFuA) return true;
  return (p.data[1] & kFuStart) != 0;
}

int CVideoUnpacker2Plugin_H264::Depacketize(VideoPacketPos* begin, VideoPacketPos end,
                                            CSimpleBufferPool* pool,
                                            std::vector<CSimpleBuffer*>* out) {
  if (*begin == end) return kDepacketizeMalformed;
  const Payload first = PayloadOf(**begin);
  if (first.length == 0) return kDepacketizeMalformed;
  const uint8_t type = first.data[0] & 0x1F;

  if (type == kNalFuA) {
    if (first.length < 2 || !(first.data[1] & kFuStart)) return kDepacketizeMalformed;
    // Starts at 1 for the rebuilt NAL header; each fragment then adds its length less the FU
    // indicator and FU header. Bodies of 3, 1 and 2 bytes make 7.
    size_t total = 1;
    VideoPacketPos it = *begin;
    bool ended = false;
    for (; it != end; ++it) {
      const Payload p = PayloadOf(*it);
      if (p.length < 2 || (p.data[0] & 0x1F) != kNalFuA) return kDepacketizeMalformed;
      total += p.length - 2;
      if (p.data[1] & kFuEnd) {
        ended = true;
        break;
      }
    }
    // Without the end bit the NAL unit is cut short, so nothing is allocated for it.
    if (!ended) return kDepacketizeMalformed;
    const VideoPacketPos last = std::next(it);
    CSimpleBuffer* b = pool ? pool->GetBuffer(total) : nullptr;
    if (!b) return kDepacketizeNoBuffer;
    // The NAL header is split over two bytes: indicator 0x7C gives the top three bits and FU
    // header 0x85 the type, together 0x65.
    uint8_t* w = b->Data();
    *w++ = uint8_t((first.data[0] & 0xE0) | (first.data[1] & 0x1F));
    for (VideoPacketPos f = *begin; f != last; ++f) {
      const Payload p = PayloadOf(*f);
      std::memcpy(w, p.data + 2, p.length - 2);
      w += p.length - 2;
    }
    b->SetUsedLength(static_cast<uint32_t>(total));
    out->push_back(b);
    *begin = last;
    return kDepacketizeOk;
  }

  if (type == kNalStapA) {
    // Aggregation units (16-bit size, then the NAL unit), each lying wholly inside the payload.
    const size_t mark = out->size();
    size_t pos = 1;
    // `pos` never passes the length, because each size is checked before it is added, so these
    // subtractions cannot wrap.
    while (first.length - pos >= 2) {
      const size_t size = size_t(first.data[pos]) << 8 | first.data[pos + 1];
      if (size == 0 || size > first.length - pos - 2) break;
      CSimpleBuffer* b = CopyToBuffer(pool, first.data + pos + 2, size);
      if (!b) {
        ReleaseFrom(out, mark);
        return kDepacketizeNoBuffer;
      }
      out->push_back(b);
      pos += 2 + size;
    }
    // Stopping early means a bad size or a stray byte. In 24, 0, 1, 0x67, 0, 9, 0x68 the second
    // size is 9 with one byte left, so `pos` stays at 4 of 7 and the first unit is given back as
    // well.
    if (pos != first.length) {
      ReleaseFrom(out, mark);
      return kDepacketizeMalformed;
    }
    ++*begin;
    return kDepacketizeOk;
  }

  // Turns away the aggregation and fragment types not handled above.
  if (!IsValidPayload(first.data, first.length)) return kDepacketizeMalformed;
  CSimpleBuffer* b = CopyToBuffer(pool, first.data, first.length);
  if (!b) return kDepacketizeNoBuffer;
  out->push_back(b);
  ++*begin;
  return kDepacketizeOk;
}

bool CVideoUnpacker2Plugin_H263::IsValidPayload(const uint8_t* payload, size_t length) {
  // A packet that carries no bits after its header, SBIT and EBIT has nothing to join.
  return payload && H263PayloadBits(payload, length) > 0;
}

bool CVideoUnpacker2Plugin_H263::IsFrameStart(VideoPacketPos begin, VideoPacketPos end) {
  if (begin == end) return false;
  const Payload p = PayloadOf(*begin);
  const size_t bits = H263PayloadBits(p.data, p.length);
  // The start code compared below is 22 bits long. A group-of-blocks start shares its first 17
  // bits, so the last five must be read to tell them apart.
  if (bits < 22) return false;
  const uint8_t* d = p.data + H263HeaderLength(p.data[0]);
  const size_t sbit = (p.data[0] >> 3) & 7;
  uint32_t code = 0;
  for (size_t i = sbit; i < sbit + 22; ++i) code = code << 1 | ((d[i / 8] >> (7 - i % 8)) & 1);
  return code == 0x20;  // 0000 0000 0000 0000 1000 00
}

int CVideoUnpacker2Plugin_H263::Depacketize(VideoPacketPos* begin, VideoPacketPos end,
                                            CSimpleBufferPool* pool,
                                            std::vector<CSimpleBuffer*>* out) {
  // The first pass validates every packet and sizes the buffer, so the copying pass cannot fail
  // halfway.
  size_t total_bits = 0;
  for (VideoPacketPos it = *begin; it != end; ++it) {
    const Payload p = PayloadOf(*it);
    const size_t bits = H263PayloadBits(p.data, p.length);
    if (bits == 0) return kDepacketizeMalformed;
    total_bits += bits;
  }
  if (total_bits == 0) return kDepacketizeMalformed;
  CSimpleBuffer* b = pool ? pool->GetBuffer((total_bits + 7) / 8) : nullptr;
  if (!b) return kDepacketizeNoBuffer;
  std::memset(b->Data(), 0, (total_bits + 7) / 8);
  size_t at = 0;
  for (VideoPacketPos it = *begin; it != end; ++it) {
    const Payload p = PayloadOf(*it);
    const size_t header = H263HeaderLength(p.data[0]);
    // `at` counts bits, not bytes. Five bytes with EBIT 5 end at bit 35; a next packet with SBIT 3
    // continues inside that byte, and 0xA7 and 0x1F merge into 0xBF.
    at = CopyBits(at, p.data + header, b->Data(), (p.data[0] >> 3) & 7,
                  H263PayloadBits(p.data, p.length));
  }
  b->SetUsedLength(static_cast<uint32_t>((total_bits + 7) / 8));
  out->push_back(b);
  *begin = end;
  return kDepacketizeOk;
}

std::unique_ptr<IVideoUnpacker2Plugin> CreateVideoUnpacker2Plugin(int codec) {
  switch (codec) {
    case kVideoUnpackH264:
      return std::make_unique<CVideoUnpacker2Plugin_H264>();
    case kVideoUnpackH263:
      return std::make_unique<CVideoUnpacker2Plugin_H263>();
    // The constructor of a reassembler accepts this null; its Init then answers false.
    default:
      return nullptr;
  }
}

}  // namespace Morvia
