/*
 * Writes, checks and reads RTP packets and one-byte header extension blocks in buffers the caller
 * owns. For sending, the element writers each fill one element, rtp_hdrext_build packs elements
 * into a block, and the packet builders put that block between the CSRC list and the payload. For
 * receiving, rtp_is_valid_packet proves that the declared layout fits the length, and the header,
 * payload and extension readers build on that answer. rtp_find_element then leads to one element
 * inside the packet, which has to pass the check for its id before it is decoded, because the
 * element readers take no size.
 */
#include "engine/channels/rtp/rtp_packet.h"

#include <cstring>

namespace Morvia {
namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  // Without the casts each byte would be promoted to int, and shifting a first byte of 0x80 or
  // more by 24 would reach the sign bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// Bytes 2 and 3 count the 32-bit words after the four-byte block header, so a count of 4 means 20
// bytes. The caller must know that four bytes are readable.
size_t ExtensionBlockSize(const uint8_t* block) {
  return 4 + 4 * static_cast<size_t>(Get16(block + 2));
}

// Measures first and writes second: the size is stored before the buffer is looked at, so a call
// refused for a short buffer still tells the caller how much room is needed.
bool BuildPacket(uint8_t* buffer, const RtpHeaderRecord& h, size_t buffer_size,
                 const uint8_t* extension, const uint8_t* payload, size_t payload_length,
                 size_t alignment, size_t* out_size) {
  if (h.csrc_count > 15 || out_size == nullptr) return false;
  if (payload_length > 0 && payload == nullptr) return false;
  // The extension comes without a length, so its own word count decides how many bytes are copied.
  // The block has to be really that long.
  const size_t ext_size = extension != nullptr ? ExtensionBlockSize(extension) : 0;
  size_t size = kRtpFixedHeader + 4 * static_cast<size_t>(h.csrc_count) + ext_size + payload_length;
  size_t pad = 0;
  // An alignment of 0 or 1 means no padding. With 37 bytes and an alignment of 8, the remainder 5
  // gives 3 bytes of padding and a size of 40.
  if (alignment >= 2 && size % alignment != 0) {
    pad = alignment - size % alignment;
    // The padding count is stored in a single byte, so a larger gap cannot be expressed.
    if (pad > 255) return false;
  }
  size += pad;
  *out_size = size;
  if (buffer == nullptr) return true;
  if (buffer_size < size) return false;
  uint8_t* p = buffer;
  // Version 2 sits in the top two bits. The CSRC count was limited to 15 above, otherwise it would
  // spill into the extension bit. Padding, an extension and 2 CSRCs give 0xB2.
  p[0] = static_cast<uint8_t>(0x80 | (pad ? 0x20 : 0) | (extension ? 0x10 : 0) | h.csrc_count);
  // The record keeps the marker in bit 0 but the wire has it in bit 7, so the byte is rotated:
  // 0xC7 (type 99 with marker) becomes 0xE3.
  p[1] = static_cast<uint8_t>(((h.marker_type & 1) << 7) | (h.marker_type >> 1));
  Put16(p + 2, h.sequence);
  Put32(p + 4, h.timestamp);
  Put32(p + 8, h.ssrc);
  p += kRtpFixedHeader;
  for (int i = 0; i < h.csrc_count; i++, p += 4) Put32(p, h.csrc[i]);
  if (extension != nullptr) {
    std::memcpy(p, extension, ext_size);
    p += ext_size;
  }
  // The payload may be null when its length is 0, and memcpy must not be given a null pointer even
  // for no bytes.
  if (payload_length > 0) std::memcpy(p, payload, payload_length);
  p += payload_length;
  if (pad > 0) {
    std::memset(p, 0, pad);
    // The count includes its own byte, so 3 bytes of padding are written as 00 00 03.
    p[pad - 1] = static_cast<uint8_t>(pad);
  }
  return true;
}

// Element sizes by header byte, for the fixed-layout elements.
bool FixedElementValid(const uint8_t* e, size_t size, uint8_t header, size_t want) {
  // The size is compared before e[0] is read. Matching the whole header byte fixes both id and L:
  // 0x35 is id 3 with L = 5, hence 7 bytes.
  return e != nullptr && size == want && e[0] == header;
}

}  // namespace

bool rtp_build_packet(uint8_t* buffer, const RtpHeaderRecord& header, size_t buffer_size,
                      const uint8_t* extension, const uint8_t* payload, size_t payload_length,
                      size_t* out_size) {
  return BuildPacket(buffer, header, buffer_size, extension, payload, payload_length, 0, out_size);
}

bool rtp_build_packet_padded(uint8_t* buffer, const RtpHeaderRecord& header, size_t buffer_size,
                             const uint8_t* extension, const uint8_t* payload,
                             size_t payload_length, size_t alignment, size_t* out_size) {
  return BuildPacket(buffer, header, buffer_size, extension, payload, payload_length, alignment,
                     out_size);
}

// Runs over the elements twice, first to check the ids and add up the sizes, then to copy. Nothing
// is written to the block until all elements are accepted and the block is known to be large
// enough.
bool rtp_hdrext_build(uint8_t* block, size_t block_size, const uint8_t* const* elements, int count,
                      size_t* out_size) {
  if (out_size == nullptr || count < 0 || (count > 0 && elements == nullptr)) return false;
  size_t total = 0;
  unsigned seen = 0;
  for (int i = 0; i < count; i++) {
    if (elements[i] == nullptr) return false;
    const unsigned id = elements[i][0] >> 4;
    // Bit n of `seen` stands for id n, so a second element with the same id is caught here.
    if (id >= 14 || (seen & (1u << id))) return false;
    seen |= 1u << id;
    total += (elements[i][0] & 0x0F) + 2u;
  }
  // Rounds up to whole words, since the block header counts words: 5 element bytes take 2 words
  // and make a 12-byte block.
  const size_t words = (total + 3) / 4;
  if (words > 0xFFFF) return false;
  const size_t size = 4 + 4 * words;
  *out_size = size;
  if (block == nullptr) return true;
  if (block_size < size) return false;
  Put16(block, kRtpOneByteProfile);
  Put16(block + 2, static_cast<uint16_t>(words));
  uint8_t* p = block + 4;
  for (int i = 0; i < count; i++) {
    const size_t n = (elements[i][0] & 0x0F) + 2u;
    std::memcpy(p, elements[i], n);
    p += n;
  }
  // Zeroes the up to three bytes left by the rounding. rtp_hdrext_find_element skips zero bytes,
  // so they are not taken for an element.
  std::memset(p, 0, block + size - p);
  return true;
}

// Packs the count and the values as four-bit nibbles, the count first, which is why both are
// limited to 15.
bool rtp_hdrext_write_id1(uint8_t count, const uint8_t* values, uint8_t* out, size_t* out_size) {
  if (count > 15 || out_size == nullptr || (count > 0 && values == nullptr)) return false;
  for (int i = 0; i < count; i++) {
    if (values[i] > 15) return false;
  }
  // The count and the values make count + 1 nibbles, rounded up to bytes, plus the header byte.
  // Counts 2 and 3 both take 3 bytes, and 15 takes 9.
  const size_t size = count / 2 + 2;
  *out_size = size;
  if (out == nullptr) return true;
  out[0] = static_cast<uint8_t>(0x10 | (count / 2));
  out[1] = static_cast<uint8_t>(count << 4 | (count > 0 ? values[0] : 0));
  // The first value already shares a byte with the count, so pairs start at index 1. An even count
  // leaves the last value alone in its byte, with a zero low nibble.
  for (int i = 1, b = 2; i < count; i += 2, b++) {
    out[b] = static_cast<uint8_t>(values[i] << 4 | (i + 1 < count ? values[i + 1] : 0));
  }
  return true;
}

bool rtp_hdrext_write_id2(uint8_t fec_class, uint8_t* out, size_t* out_size) {
  if (fec_class > 15 || out_size == nullptr) return false;
  *out_size = 2;
  if (out != nullptr) {
    out[0] = 0x20;
    out[1] = static_cast<uint8_t>(fec_class << 4);
  }
  return true;
}

namespace {
// Shared by elements 3 and 4. Nothing is masked here, so callers must check the ranges first: a
// level of 8 would set the protected bit.
uint8_t FecByte(bool prot, uint8_t level, bool start, bool end, uint8_t coding) {
  return static_cast<uint8_t>((prot ? 0x80 : 0) | level << 4 | (start ? 0x08 : 0) |
                              (end ? 0x04 : 0) | coding);
}
}  // namespace

bool rtp_hdrext_write_id3(const RtpFrameInfo& f, uint8_t* out, size_t* out_size) {
  // A refused record leaves both the output and *out_size untouched.
  if (f.fec_level > 7 || f.payload_coding > 3 || f.layer > 7 || out_size == nullptr) return false;
  *out_size = 7;
  if (out == nullptr) return true;
  out[0] = 0x35;
  out[1] =
      FecByte(f.fec_protected, f.fec_level, f.fec_block_start, f.fec_block_end, f.payload_coding);
  out[2] = static_cast<uint8_t>((f.frame_start ? 0x80 : 0) | (f.frame_end ? 0x40 : 0) |
                                (f.independent ? 0x20 : 0) | (f.reference ? 0x10 : 0) |
                                (f.aux_flag ? 0x08 : 0) | f.layer);
  Put16(out + 3, f.frame_number);
  Put16(out + 5, f.ref_frame_number);
  return true;
}

bool rtp_hdrext_write_id4(const RtpAsFrameInfo& f, uint8_t* out, size_t* out_size) {
  if (f.fec_level > 7 || f.payload_coding > 3 || f.ref_mode > 3 || f.layer > 3 ||
      out_size == nullptr) {
    return false;
  }
  *out_size = 9;
  if (out == nullptr) return true;
  out[0] = 0x47;
  out[1] =
      FecByte(f.fec_protected, f.fec_level, f.fec_block_start, f.fec_block_end, f.payload_coding);
  // Not the bit layout of element 3: there is no independent flag, so reference and aux_flag sit
  // one bit higher and ref_mode takes bits 3-2. An element must be read with the reader of its own
  // id.
  out[2] = static_cast<uint8_t>((f.frame_start ? 0x80 : 0) | (f.frame_end ? 0x40 : 0) |
                                (f.reference ? 0x20 : 0) | (f.aux_flag ? 0x10 : 0) |
                                f.ref_mode << 2 | f.layer);
  Put16(out + 3, f.frame_number);
  Put16(out + 5, f.ref_frame_number);
  Put16(out + 7, f.key_frame_number);
  return true;
}

bool rtp_hdrext_write_id5(uint8_t value, uint8_t* out, size_t* out_size) {
  if (value > 3 || out_size == nullptr) return false;
  *out_size = 2;
  if (out != nullptr) {
    out[0] = 0x50;
    out[1] = static_cast<uint8_t>(value << 6);
  }
  return true;
}

bool rtp_hdrext_write_id6(uint16_t source_width, uint16_t source_height, uint8_t* out,
                          size_t* out_size) {
  if (out_size == nullptr) return false;
  *out_size = 5;
  if (out != nullptr) {
    out[0] = 0x63;
    Put16(out + 1, source_width);
    Put16(out + 3, source_height);
  }
  return true;
}

// `header` grows part by part, and each part is read after the length has been shown to cover it.
bool rtp_is_valid_packet(size_t length, const uint8_t* data) {
  if (data == nullptr || length < kRtpFixedHeader || (data[0] >> 6) != 2) return false;
  size_t header = kRtpFixedHeader + 4 * static_cast<size_t>(data[0] & 0x0F);
  if (length < header) return false;
  if (data[0] & 0x10) {
    // The word count is in the third and fourth byte of the extension, so those must be present
    // before it is used.
    if (length < header + 4) return false;
    header += 4 + 4 * static_cast<size_t>(Get16(data + header + 2));
    if (length < header) return false;
  }
  if (data[0] & 0x20) {
    // The last byte of the packet says how much padding there is. Requiring header plus padding to
    // fit keeps the subtraction in rtp_payload_length from wrapping below zero.
    if (length < header + data[length - 1]) return false;
  }
  return true;
}

bool rtp_hdrext_is_valid(const uint8_t* block, size_t size) {
  // The size test comes first because ExtensionBlockSize reads bytes 2 and 3. The size must match
  // the word count exactly, not just cover it.
  return block != nullptr && size > 3 && size == ExtensionBlockSize(block) &&
         Get16(block) == kRtpOneByteProfile;
}

const uint8_t* rtp_hdrext_find_element(const uint8_t* block, size_t block_size, uint8_t id,
                                       size_t* out_size) {
  if (out_size != nullptr) *out_size = 0;
  if (block == nullptr || block_size < 4) return nullptr;
  size_t data_size = ExtensionBlockSize(block) - 4;
  // The word count may claim more than the caller holds, so the smaller of the two limits the
  // walk. The profile is not looked at here; rtp_hdrext_is_valid does that.
  if (data_size > block_size - 4) data_size = block_size - 4;
  const uint8_t* p = block + 4;
  const uint8_t* end = p + data_size;
  while (p < end) {
    // A zero byte is one byte of padding and not a header with a length, so the walk advances by
    // one.
    if (*p == 0) {
      p++;
      continue;
    }
    const size_t size = (*p & 0x0F) + 2u;
    // Compares with the bytes left instead of forming p + size, which could point beyond the
    // buffer.
    if (size > static_cast<size_t>(end - p)) return nullptr;  // runs past the block
    if ((*p >> 4) == id) {
      if (out_size != nullptr) *out_size = size;
      return p;
    }
    p += size;
  }
  return nullptr;
}

bool rtp_hdrext_id1_is_valid(const uint8_t* e, size_t size) {
  if (e == nullptr || size < 2 || (e[0] >> 4) != 1) return false;
  const size_t l = e[0] & 0x0F;
  // L has to be half the count, rounded down, as rtp_hdrext_write_id1 stores it: 3 values need L =
  // 1.
  return size == l + 2 && l == static_cast<size_t>(e[1] >> 4) / 2;
}
bool rtp_hdrext_id2_is_valid(const uint8_t* e, size_t size) {
  return FixedElementValid(e, size, 0x20, 2);
}
bool rtp_hdrext_id3_is_valid(const uint8_t* e, size_t size) {
  return FixedElementValid(e, size, 0x35, 7);
}
bool rtp_hdrext_id4_is_valid(const uint8_t* e, size_t size) {
  return FixedElementValid(e, size, 0x47, 9);
}
bool rtp_hdrext_id5_is_valid(const uint8_t* e, size_t size) {
  return FixedElementValid(e, size, 0x50, 2);
}
bool rtp_hdrext_id6_is_valid(const uint8_t* e, size_t size) {
  return FixedElementValid(e, size, 0x63, 5);
}

// The count is a nibble, so it cannot exceed the 15 entries. Entries from the returned count on
// are left as they were.
uint8_t rtp_hdrext_read_id1(const uint8_t* e, uint8_t values[15]) {
  const uint8_t n = e[1] >> 4;
  if (n > 0) values[0] = e[1] & 0x0F;
  for (int i = 1, b = 2; i < n; i += 2, b++) {
    values[i] = e[b] >> 4;
    if (i + 1 < n) values[i + 1] = e[b] & 0x0F;
  }
  return n;
}

uint8_t rtp_hdrext_get_fec_class(const uint8_t* e) { return e[1] >> 4; }

void rtp_hdrext_read_id3(const uint8_t* e, RtpFrameInfo* f) {
  // Converting to bool turns any nonzero result into true, so the single-bit flags need no shift.
  f->fec_protected = e[1] & 0x80;
  f->fec_level = (e[1] >> 4) & 7;
  f->fec_block_start = e[1] & 0x08;
  f->fec_block_end = e[1] & 0x04;
  f->payload_coding = e[1] & 3;
  f->frame_start = e[2] & 0x80;
  f->frame_end = e[2] & 0x40;
  f->independent = e[2] & 0x20;
  f->reference = e[2] & 0x10;
  f->aux_flag = e[2] & 0x08;
  f->layer = e[2] & 7;
  f->frame_number = Get16(e + 3);
  f->ref_frame_number = Get16(e + 5);
}

void rtp_hdrext_read_id4(const uint8_t* e, RtpAsFrameInfo* f) {
  f->fec_protected = e[1] & 0x80;
  f->fec_level = (e[1] >> 4) & 7;
  f->fec_block_start = e[1] & 0x08;
  f->fec_block_end = e[1] & 0x04;
  f->payload_coding = e[1] & 3;
  f->frame_start = e[2] & 0x80;
  f->frame_end = e[2] & 0x40;
  f->reference = e[2] & 0x20;
  f->aux_flag = e[2] & 0x10;
  f->ref_mode = (e[2] >> 2) & 3;
  f->layer = e[2] & 3;
  f->frame_number = Get16(e + 3);
  f->ref_frame_number = Get16(e + 5);
  f->key_frame_number = Get16(e + 7);
}

uint8_t rtp_hdrext_get_id5_value(const uint8_t* e) { return e[1] >> 6; }

void rtp_hdrext_read_id6(const uint8_t* e, uint16_t* w, uint16_t* h) {
  *w = Get16(e + 1);
  *h = Get16(e + 3);
}

void rtp_hdrext_set_fec_class(uint8_t* e, uint8_t fec_class) {
  // Unlike the writer, the setters mask a value that is too large instead of refusing it, so a
  // class of 17 is stored as 1.
  e[1] = static_cast<uint8_t>((e[1] & 0x0F) | (fec_class & 0x0F) << 4);
}
void rtp_hdrext_set_fec_level(uint8_t* e, uint8_t level) {
  e[1] = static_cast<uint8_t>((e[1] & 0x8F) | (level & 7) << 4);
}
void rtp_hdrext_set_fec_protected(uint8_t* e, bool on) {
  e[1] = static_cast<uint8_t>((e[1] & 0x7F) | (on ? 0x80 : 0));
}
void rtp_hdrext_set_id5_value(uint8_t* e, uint8_t value) {
  e[1] = static_cast<uint8_t>((e[1] & 0x3F) | (value & 3) << 6);
}

uint8_t rtp_get_payload_type(const uint8_t* d) { return d[1] & 0x7F; }
uint16_t rtp_get_sequence_number(const uint8_t* d) { return Get16(d + 2); }
uint32_t rtp_get_timestamp(const uint8_t* d) { return Get32(d + 4); }
uint32_t rtp_get_ssrc(const uint8_t* d) { return Get32(d + 8); }
bool rtp_get_marker(const uint8_t* d) { return d[1] & 0x80; }
void rtp_set_marker(uint8_t* d, bool marker) {
  d[1] = static_cast<uint8_t>((d[1] & 0x7F) | (marker ? 0x80 : 0));
}

// Needs the fixed header and the CSRC list to be present but does not check the version or the
// rest of the packet.
int rtp_get_csrcs(size_t length, const uint8_t* d, uint32_t csrc[15]) {
  if (d == nullptr || length < kRtpFixedHeader) return 0;
  const int cc = d[0] & 0x0F;
  if (length < kRtpFixedHeader + 4u * cc) return 0;
  for (int i = 0; i < cc; i++) csrc[i] = Get32(d + kRtpFixedHeader + 4 * i);
  return cc;
}

// A valid header is at least 12 bytes, so 0 cannot be mistaken for a length.
size_t rtp_header_length(size_t length, const uint8_t* d) {
  if (!rtp_is_valid_packet(length, d)) return 0;
  size_t header = kRtpFixedHeader + 4 * static_cast<size_t>(d[0] & 0x0F);
  if (d[0] & 0x10) header += ExtensionBlockSize(d + header);
  return header;
}

size_t rtp_payload_length(size_t length, const uint8_t* d) {
  const size_t header = rtp_header_length(length, d);
  if (header == 0) return 0;
  return length - header - ((d[0] & 0x20) ? d[length - 1] : 0);
}

// A valid packet with an empty payload still gives a non-null pointer, just behind the header, so
// the length has to be checked before reading through it.
const uint8_t* rtp_get_payload(size_t length, const uint8_t* d) {
  const size_t header = rtp_header_length(length, d);
  return header == 0 ? nullptr : d + header;
}

// The result points into the packet and is usable as long as the packet's buffer is.
const uint8_t* rtp_get_extension(size_t length, const uint8_t* d, size_t* out_size) {
  if (out_size != nullptr) *out_size = 0;
  if (!rtp_is_valid_packet(length, d) || !(d[0] & 0x10)) return nullptr;
  const uint8_t* ext = d + kRtpFixedHeader + 4 * static_cast<size_t>(d[0] & 0x0F);
  if (out_size != nullptr) *out_size = ExtensionBlockSize(ext);
  return ext;
}

const uint8_t* rtp_find_element(size_t length, const uint8_t* data, uint8_t id, size_t* out_size) {
  if (out_size != nullptr) *out_size = 0;
  size_t ext_size = 0;
  const uint8_t* ext = rtp_get_extension(length, data, &ext_size);
  // A packet without an extension arrives here as null with size 0, which this check refuses as
  // well.
  if (!rtp_hdrext_is_valid(ext, ext_size)) return nullptr;
  return rtp_hdrext_find_element(ext, ext_size, id, out_size);
}

}  // namespace Morvia
