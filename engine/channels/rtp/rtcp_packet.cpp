/*
 * Turns received RTCP bytes into callback calls and writes outgoing packets. Incoming data goes
 * from rtcp_parse_compound through the splitter to rtcp_parse_packet, which checks the frame, then
 * the size its type needs, and only then reads fields; a packet that fails is dropped without a
 * call and the parts after it are still handled. The small readers do no checks of their own and
 * rely on that order. The builders check their arguments, work out the body size and leave framing
 * to Build, with a lambda that writes the body.
 */
#include "engine/channels/rtp/rtcp_packet.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace Morvia {
namespace {

uint16_t RtcpGet16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t RtcpGet32(const uint8_t* p) {
  // The casts come before the shifts because a promoted int could not hold a byte of 0x80 or more
  // shifted by 24.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void RtcpPut16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void RtcpPut32(uint8_t* p, uint32_t v) {
  RtcpPut16(p, static_cast<uint16_t>(v >> 16));
  RtcpPut16(p + 2, static_cast<uint16_t>(v));
}

// The low five bits hold a number of blocks, sources or chunks, but the subtype in APP and the
// format in feedback packets. They can't exceed 31, which sizes the fixed arrays in
// rtcp_parse_packet.
uint8_t Count(const uint8_t* d) { return d[0] & 0x1F; }
uint8_t Type(const uint8_t* d) { return d[1]; }

// Length without padding; the packet must be valid.
size_t Unpadded(const uint8_t* d, size_t length) {
  // The last byte counts the padding including itself: a 16-byte packet ending in 8 has 8 bytes of
  // content.
  return (d[0] & 0x20) ? length - d[length - 1] : length;
}

// Reads 24 bytes per block unchecked, so the caller must have matched the packet size to the
// count.
void ReadBlocks(const uint8_t* p, int count, RtcpReportBlock* out) {
  for (int i = 0; i < count; i++, p += 24) {
    // On the wire: fraction lost, then the 24-bit cumulative count.
    const uint32_t loss = RtcpGet32(p + 4);
    // Rotating the word left by 8 moves the fraction to the low byte: wire 05 00 00 03 becomes
    // 0x00000305, cumulative 3 and fraction 5.
    out[i] = {RtcpGet32(p),      loss << 8 | loss >> 24, RtcpGet32(p + 8),
              RtcpGet32(p + 12), RtcpGet32(p + 16),          RtcpGet32(p + 20)};
  }
}

void WriteBlocks(uint8_t* p, const RtcpReportBlock* b, int count) {
  for (int i = 0; i < count; i++, p += 24) {
    RtcpPut32(p, b[i].ssrc);
    // The reverse rotation of ReadBlocks: 0x00000305 goes out as 05 00 00 03.
    RtcpPut32(p + 4, (b[i].lost & 0xFF) << 24 | b[i].lost >> 8);
    RtcpPut32(p + 8, b[i].highest_sequence);
    RtcpPut32(p + 12, b[i].jitter);
    RtcpPut32(p + 16, b[i].last_sr);
    RtcpPut32(p + 20, b[i].delay_since_last_sr);
  }
}

// Common frame of every builder: checks, header, padding. `fill` writes bytes 4 .. body end.
template <typename Fill>
bool Build(uint8_t count, uint8_t type, size_t body, size_t alignment, uint8_t* buffer, size_t size,
           size_t* out_length, Fill fill) {
  // A count above 31 would spill into the padding and version bits of the first byte.
  if (out_length == nullptr || count > 31 || (alignment != 0 && alignment % 4 != 0)) return false;
  size_t total = 4 + body;
  size_t pad = 0;
  // An 8-byte packet aligned to 16 gets 16 - 8 = 8 bytes of padding. With the body and the
  // alignment both multiples of 4, so is the padding, as rtcp_is_valid_packet demands.
  if (alignment != 0 && total % alignment != 0) pad = alignment - total % alignment;
  // The padding count has to fit in the packet's last byte.
  if (pad > 255) return false;
  total += pad;
  // The length field holds 32-bit words minus one in 16 bits, so 262144 bytes is the most a packet
  // can have.
  if (total / 4 - 1 > 0xFFFF) return false;
  *out_length = total;
  // The length is already stored here, so a caller whose buffer proves too small still learns the
  // size needed.
  if (buffer == nullptr) return true;
  if (size < total) return false;
  buffer[0] = static_cast<uint8_t>(0x80 | (pad ? 0x20 : 0) | count);
  buffer[1] = type;
  RtcpPut16(buffer + 2, static_cast<uint16_t>(total / 4 - 1));
  // The fill functions rely on these zeros: they skip over the end bytes of SDES chunks and the
  // bytes that round up a BYE reason.
  std::memset(buffer + 4, 0, total - 4);
  fill(buffer + 4);
  if (pad) buffer[total - 1] = static_cast<uint8_t>(pad);
  return true;
}

bool IsFeedback(const uint8_t* d, size_t length) {
  // Twelve bytes cover the header and both SSRCs. FciEntries subtracts 12 without checking, so
  // this test has to come first.
  return (Type(d) == kRtcpRtpfb || Type(d) == kRtcpPsfb) && Unpadded(d, length) > 11;
}

// FCI of a feedback packet with entries of 4 bytes: non-empty and whole.
bool FciEntries(const uint8_t* d, size_t length, size_t* count) {
  const size_t fci = Unpadded(d, length) - 12;
  if (fci == 0 || fci % 4 != 0) return false;
  *count = fci / 4;
  return true;
}

}  // namespace

void rtcp_split_compound(const uint8_t* data, size_t length,
                         const std::function<void(const uint8_t*, size_t)>& handler) {
  if (data == nullptr) return;
  if (length <= 3) {
    // Too short for a header, so the bytes are handed over as they are; an empty buffer causes no
    // call.
    if (length > 0) handler(data, length);
    return;
  }
  size_t pos = 0;
  while (pos < length) {
    const size_t left = length - pos;
    size_t part = left;
    // The field is words minus one, so 7 means 32 bytes. A part is at least 4 bytes here, or else
    // the whole rest, so the loop always advances.
    if (left >= 4) part = std::min(left, (static_cast<size_t>(RtcpGet16(data + pos + 2)) + 1) * 4);
    handler(data + pos, part);
    pos += part;
  }
}

void rtcp_parse_compound(const uint8_t* data, size_t length, IRtcpProcessCallback* callback) {
  if (callback == nullptr) return;
  rtcp_split_compound(data, length,
                      [&](const uint8_t* p, size_t n) { rtcp_parse_packet(p, n, callback); });
}

bool rtcp_is_valid_packet(const uint8_t* d, size_t length) {
  if (d == nullptr || length <= 3 || (d[0] >> 6) != 2) return false;
  // The size must match exactly, so a last part that the splitter had to cut is refused here.
  if ((static_cast<size_t>(RtcpGet16(d + 2)) + 1) * 4 != length) return false;
  if (d[0] & 0x20) {
    const uint8_t pad = d[length - 1];
    // The padding may not reach into the 4-byte header, so Unpadded returns at least 4 for a valid
    // packet.
    if (pad % 4 != 0 || pad > length - 4) return false;
  }
  return true;
}

bool rtcp_is_sender_report(const uint8_t* d, size_t length) {
  return rtcp_is_valid_packet(d, length) && Type(d) == kRtcpSr &&
         Unpadded(d, length) == 28 + 24u * Count(d);
}

bool rtcp_is_receiver_report(const uint8_t* d, size_t length) {
  return rtcp_is_valid_packet(d, length) && Type(d) == kRtcpRr &&
         Unpadded(d, length) == 8 + 24u * Count(d);
}

// The reason, when present, must end inside the packet.
bool rtcp_is_bye(const uint8_t* d, size_t length) {
  if (!rtcp_is_valid_packet(d, length) || Type(d) != kRtcpBye) return false;
  const size_t n = Unpadded(d, length);
  const size_t ssrcs = 4 + 4u * Count(d);
  if (n < ssrcs) return false;
  // The length byte exists because n > ssrcs. With two sources and the reason "gone", 12 + 1 + 4 =
  // 17 fits in 20; a length byte of 200 would need 213 and fails.
  if (n > ssrcs) return ssrcs + 1 + d[ssrcs] <= n;
  return true;
}

bool rtcp_is_sdes(const uint8_t* d, size_t length) {
  if (!rtcp_is_valid_packet(d, length) || Type(d) != kRtcpSdes) return false;
  const size_t n = Unpadded(d, length);
  size_t pos = 4;
  for (int c = 0; c < Count(d); c++) {
    pos += 4;  // SSRC
    // Steps over type, length and data of each item until a zero type byte. Running out of packet
    // before that byte is a failure.
    for (;;) {
      if (pos >= n) return false;
      if (d[pos] == 0) break;
      // The first half makes sure the length byte is there before the second half reads it.
      if (pos + 2 > n || pos + 2 + d[pos + 1] > n) return false;
      pos += 2 + d[pos + 1];
    }
    // An end byte at 14 leads to 16, and one at 16 leads to 20, since the end byte itself takes up
    // room.
    pos = (pos + 4) / 4 * 4;  // the end byte, then padding to 32 bits
    if (pos > n) return false;
  }
  return true;
}

void rtcp_read_sender_info(const uint8_t* d, RtcpSenderInfo* info) {
  info->ntp = static_cast<uint64_t>(RtcpGet32(d + 8)) << 32 | RtcpGet32(d + 12);
  info->rtp_timestamp = RtcpGet32(d + 16);
  info->packet_count = RtcpGet32(d + 20);
  info->octet_count = RtcpGet32(d + 24);
}

// Reads bytes 4 to 7 unchecked. In feedback packets this is the sender's SSRC, and in a BYE the
// first source, if there is one.
uint32_t rtcp_get_ssrc(const uint8_t* d) { return RtcpGet32(d + 4); }

void rtcp_parse_packet(const uint8_t* d, size_t length, IRtcpProcessCallback* cb) {
  if (cb == nullptr || !rtcp_is_valid_packet(d, length)) return;
  const uint8_t type = Type(d);
  if (type < kRtcpFir || type > kRtcpPsfb) return;
  const size_t n = Unpadded(d, length);
  switch (type) {
    case kRtcpFir:
      // Only the bare form of header and SSRC is accepted.
      if (n == 8) cb->OnFir(rtcp_get_ssrc(d));
      break;
    case kRtcpSr:
      // This check ties the packet size to the count, which keeps ReadBlocks inside the packet.
      if (rtcp_is_sender_report(d, length)) {
        RtcpSenderInfo info;
        rtcp_read_sender_info(d, &info);
        RtcpReportBlock blocks[31];
        ReadBlocks(d + 28, Count(d), blocks);
        cb->OnSenderReport(rtcp_get_ssrc(d), info, blocks, Count(d));
      }
      break;
    case kRtcpRr:
      if (rtcp_is_receiver_report(d, length)) {
        RtcpReportBlock blocks[31];
        ReadBlocks(d + 8, Count(d), blocks);
        cb->OnReceiverReport(rtcp_get_ssrc(d), blocks, Count(d));
      }
      break;
    case kRtcpBye:
      // A BYE that names no source can be valid but is not reported, so OnBye gets at least one
      // SSRC.
      if (rtcp_is_bye(d, length) && Count(d) > 0) {
        uint32_t ssrcs[31];
        for (int i = 0; i < Count(d); i++) ssrcs[i] = RtcpGet32(d + 4 + 4 * i);
        const size_t at = 4 + 4u * Count(d);
        if (n > at) {
          // The reason has no terminator on the wire, so it is copied to gain one. The copy dies
          // after the call, and a zero byte inside the reason ends the text early for the
          // callback. A reason of length zero arrives as "", an absent one as null.
          const std::string reason(reinterpret_cast<const char*>(d + at + 1), d[at]);
          cb->OnBye(ssrcs, Count(d), reason.c_str());
        } else {
          cb->OnBye(ssrcs, Count(d), nullptr);
        }
      }
      break;
    case kRtcpApp:
      // Needs the SSRC and the 4-byte name; the data may be empty, and its length leaves out
      // padding.
      if (n > 11) cb->OnApp(rtcp_get_ssrc(d), Count(d), d + 8, d + 12, n - 12);
      break;
    case kRtcpRtpfb:
      // Format 1 is the NACK; other transport feedback is ignored.
      if (IsFeedback(d, length) && Count(d) == 1) {
        size_t count;
        if (!FciEntries(d, length, &count)) break;
        std::vector<RtcpNackEntry> entries(count);
        for (size_t i = 0; i < count; i++) {
          entries[i] = {RtcpGet16(d + 12 + 4 * i), RtcpGet16(d + 14 + 4 * i)};
        }
        cb->OnNack(RtcpGet32(d + 4), RtcpGet32(d + 8), entries.data(), static_cast<int>(count));
      }
      break;
    case kRtcpPsfb:
      if (!IsFeedback(d, length)) break;
      // Format 1 is the PLI, which needs only the two SSRCs; anything after them is not looked at.
      if (Count(d) == 1) {
        cb->OnPli(RtcpGet32(d + 4), RtcpGet32(d + 8));
      } else if (Count(d) == 2) {
        size_t count;
        if (!FciEntries(d, length, &count)) break;
        std::vector<RtcpSliEntry> entries(count);
        for (size_t i = 0; i < count; i++) {
          const uint32_t v = RtcpGet32(d + 12 + 4 * i);
          // The word is split into 13, 13 and 6 bits: 0x00080045 gives first 1, number 1 and
          // picture id 5.
          entries[i] = {static_cast<uint16_t>(v >> 19), static_cast<uint16_t>((v >> 6) & 0x1FFF),
                        static_cast<uint8_t>(v & 0x3F)};
        }
        cb->OnSli(RtcpGet32(d + 4), RtcpGet32(d + 8), entries.data(), static_cast<int>(count));
      }
      break;
    default:
      break;  // SDES and the types between FIR and SR carry nothing the engine uses
  }
}

bool rtcp_build_sr(uint32_t ssrc, const RtcpSenderInfo& info, const RtcpReportBlock* blocks,
                   int count, uint8_t* buffer, size_t size, size_t* out_length, size_t alignment) {
  // Refused arguments return before Build runs, so out_length stays untouched.
  if (count < 0 || count >= 32 || (count > 0 && blocks == nullptr)) return false;
  // The body is the SSRC, 20 bytes of sender info and the blocks; with the header that is the 28 +
  // 24 * count rtcp_is_sender_report expects.
  return Build(static_cast<uint8_t>(count), kRtcpSr, 24 + 24u * count, alignment, buffer, size,
               out_length, [&](uint8_t* p) {
                 // Here p is byte 4 of the packet, so p + 4 is byte 8, where rtcp_read_sender_info
                 // starts.
                 RtcpPut32(p, ssrc);
                 RtcpPut32(p + 4, static_cast<uint32_t>(info.ntp >> 32));
                 RtcpPut32(p + 8, static_cast<uint32_t>(info.ntp));
                 RtcpPut32(p + 12, info.rtp_timestamp);
                 RtcpPut32(p + 16, info.packet_count);
                 RtcpPut32(p + 20, info.octet_count);
                 WriteBlocks(p + 24, blocks, count);
               });
}

bool rtcp_build_rr(uint32_t ssrc, const RtcpReportBlock* blocks, int count, uint8_t* buffer,
                   size_t size, size_t* out_length, size_t alignment) {
  if (count < 0 || count >= 32 || (count > 0 && blocks == nullptr)) return false;
  return Build(static_cast<uint8_t>(count), kRtcpRr, 4 + 24u * count, alignment, buffer, size,
               out_length, [&](uint8_t* p) {
                 RtcpPut32(p, ssrc);
                 WriteBlocks(p + 4, blocks, count);
               });
}

bool rtcp_build_bye(const uint32_t* ssrcs, int count, const char* reason, size_t reason_length,
                    uint8_t* buffer, size_t size, size_t* out_length, size_t alignment) {
  if (count < 0 || count >= 32 || (count > 0 && ssrcs == nullptr)) return false;
  if (reason_length > 255 || (reason_length > 0 && reason == nullptr)) return false;
  // Length byte plus text, rounded up to 4: "gone" takes (1 + 4 + 3) / 4 * 4 = 8 bytes. An empty
  // but non-null reason still takes 4, while a null one takes none.
  const size_t reason_bytes = reason != nullptr ? (1 + reason_length + 3) / 4 * 4 : 0;
  return Build(static_cast<uint8_t>(count), kRtcpBye, 4u * count + reason_bytes, alignment, buffer,
               size, out_length, [&](uint8_t* p) {
                 for (int i = 0; i < count; i++) RtcpPut32(p + 4 * i, ssrcs[i]);
                 if (reason != nullptr) {
                   p[4 * count] = static_cast<uint8_t>(reason_length);
                   std::memcpy(p + 4 * count + 1, reason, reason_length);
                 }
               });
}

bool rtcp_build_sdes(const RtcpSdesChunk* chunks, int count, uint8_t* buffer, size_t size,
                     size_t* out_length, size_t alignment) {
  if (count < 0 || count >= 32 || (count > 0 && chunks == nullptr)) return false;
  // The size has to be known before Build can check the buffer, so the items are walked twice.
  // Both walks must count alike, or the fill would not match the size.
  size_t body = 0;
  for (int c = 0; c < count; c++) {
    if (chunks[c].item_count < 0 || (chunks[c].item_count > 0 && chunks[c].items == nullptr)) {
      return false;
    }
    size_t items = 0;
    for (int i = 0; i < chunks[c].item_count; i++) items += 2u + chunks[c].items[i].length;
    // Items of 6 bytes get 2 zeros; items of 8 or 0 bytes get 4, because the end byte is needed
    // even when they are already aligned.
    body += 4 + items + 4 - items % 4;  // at least one zero byte ends the items
  }
  return Build(static_cast<uint8_t>(count), kRtcpSdes, body, alignment, buffer, size, out_length,
               [&](uint8_t* p) {
                 for (int c = 0; c < count; c++) {
                   RtcpPut32(p, chunks[c].ssrc);
                   p += 4;
                   size_t items = 0;
                   for (int i = 0; i < chunks[c].item_count; i++) {
                     const RtcpSdesItem& it = chunks[c].items[i];
                     p[0] = it.type;
                     p[1] = it.length;
                     if (it.length > 0) std::memcpy(p + 2, it.data, it.length);
                     p += 2 + it.length;
                     items += 2u + it.length;
                   }
                   p += 4 - items % 4;  // zero-filled by Build
                 }
               });
}

bool rtcp_build_app(uint32_t ssrc, uint8_t subtype, const uint8_t name[4], const uint8_t* data,
                    size_t data_length, uint8_t* buffer, size_t size, size_t* out_length,
                    size_t alignment) {
  // The data length can't be rounded up here, as the packet has no place to record the true
  // length.
  if (subtype >= 32 || name == nullptr || data_length % 4 != 0 ||
      (data_length > 0 && data == nullptr)) {
    return false;
  }
  return Build(subtype, kRtcpApp, 8 + data_length, alignment, buffer, size, out_length,
               [&](uint8_t* p) {
                 RtcpPut32(p, ssrc);
                 std::memcpy(p + 4, name, 4);
                 if (data_length > 0) std::memcpy(p + 8, data, data_length);
               });
}

bool rtcp_build_feedback(uint8_t type, uint8_t fmt, uint32_t sender_ssrc, uint32_t media_ssrc,
                         const uint8_t* fci, size_t fci_length, uint8_t* buffer, size_t size,
                         size_t* out_length, size_t alignment) {
  if ((type != kRtcpRtpfb && type != kRtcpPsfb) || fmt >= 32 || fci_length % 4 != 0 ||
      (fci_length > 0 && fci == nullptr)) {
    return false;
  }
  // The FCI is copied as it is, so callers must already have put its fields in big-endian order.
  return Build(fmt, type, 8 + fci_length, alignment, buffer, size, out_length, [&](uint8_t* p) {
    RtcpPut32(p, sender_ssrc);
    RtcpPut32(p + 4, media_ssrc);
    if (fci_length > 0) std::memcpy(p + 8, fci, fci_length);
  });
}

bool rtcp_build_nack(uint32_t sender_ssrc, uint32_t media_ssrc, const RtcpNackEntry* entries,
                     int count, uint8_t* buffer, size_t size, size_t* out_length) {
  // An empty list is refused, matching the parser, which drops a NACK without entries.
  if (count <= 0 || entries == nullptr || count > 0x3FFF) return false;
  std::vector<uint8_t> fci(4u * count);
  for (int i = 0; i < count; i++) {
    RtcpPut16(&fci[4 * i], entries[i].pid);
    RtcpPut16(&fci[4 * i + 2], entries[i].blp);
  }
  return rtcp_build_feedback(kRtcpRtpfb, 1, sender_ssrc, media_ssrc, fci.data(), fci.size(), buffer,
                             size, out_length);
}

bool rtcp_build_pli(uint32_t sender_ssrc, uint32_t media_ssrc, uint8_t* buffer, size_t size,
                    size_t* out_length) {
  // Without FCI or alignment the packet is 12 bytes long.
  return rtcp_build_feedback(kRtcpPsfb, 1, sender_ssrc, media_ssrc, nullptr, 0, buffer, size,
                             out_length);
}

}  // namespace Morvia
