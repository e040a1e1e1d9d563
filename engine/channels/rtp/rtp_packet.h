// RTP packets (RFC 3550) and the one-byte header extension (RFC 5285) with the share stream's
// elements 1-6. Stateless functions over byte buffers; multi-byte fields are big-endian.
// Builders given a null buffer return true and only the size they would write.
// Readers of a received packet take its length and never read past it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Morvia {

constexpr size_t kRtpFixedHeader = 12;
constexpr uint16_t kRtpOneByteProfile = 0xBEDE;

struct RtpHeaderRecord {
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint32_t csrc[15] = {};
  uint8_t csrc_count = 0;
  uint8_t marker_type = 0;  // bit 0 marker, bits 7-1 payload type
  uint16_t sequence = 0;
};

// `extension` is a whole extension block (profile, word count, data) or null.
bool rtp_build_packet(uint8_t* buffer, const RtpHeaderRecord& header, size_t buffer_size,
                      const uint8_t* extension, const uint8_t* payload, size_t payload_length,
                      size_t* out_size);
// The same, padded (P set, last byte the count) to a multiple of `alignment` when it is >= 2.
bool rtp_build_packet_padded(uint8_t* buffer, const RtpHeaderRecord& header, size_t buffer_size,
                             const uint8_t* extension, const uint8_t* payload,
                             size_t payload_length, size_t alignment, size_t* out_size);

// Packs elements (each a header byte ID << 4 | L and L + 1 data bytes) into a one-byte
// extension block. IDs must be below 14 and appear once.
bool rtp_hdrext_build(uint8_t* block, size_t block_size, const uint8_t* const* elements, int count,
                      size_t* out_size);

// Element writers; a field beyond its range writes nothing and fails.
struct RtpFrameInfo {  // element 3: DS and video streams
  bool fec_protected = false;
  uint8_t fec_level = 0;  // 0-7
  bool fec_block_start = false;
  bool fec_block_end = false;
  uint8_t payload_coding = 0;  // 0-3
  bool frame_start = false;
  bool frame_end = false;
  bool independent = false;
  bool reference = false;
  bool aux_flag = false;
  uint8_t layer = 0;  // 0-7
  uint16_t frame_number = 0;
  uint16_t ref_frame_number = 0;
};

struct RtpAsFrameInfo {  // element 4: AS streams
  bool fec_protected = false;
  uint8_t fec_level = 0;  // 0-7
  bool fec_block_start = false;
  bool fec_block_end = false;
  uint8_t payload_coding = 0;  // 0-3
  bool frame_start = false;
  bool frame_end = false;
  bool reference = false;
  bool aux_flag = false;
  uint8_t ref_mode = 0;  // 0-3
  uint8_t layer = 0;     // 0-3
  uint16_t frame_number = 0;
  uint16_t ref_frame_number = 0;
  uint16_t key_frame_number = 0;
};

bool rtp_hdrext_write_id1(uint8_t count, const uint8_t* values, uint8_t* out, size_t* out_size);
bool rtp_hdrext_write_id2(uint8_t fec_class, uint8_t* out, size_t* out_size);
bool rtp_hdrext_write_id3(const RtpFrameInfo& info, uint8_t* out, size_t* out_size);
bool rtp_hdrext_write_id4(const RtpAsFrameInfo& info, uint8_t* out, size_t* out_size);
bool rtp_hdrext_write_id5(uint8_t value, uint8_t* out, size_t* out_size);
bool rtp_hdrext_write_id6(uint16_t source_width, uint16_t source_height, uint8_t* out,
                          size_t* out_size);

// Checks.
bool rtp_is_valid_packet(size_t length, const uint8_t* data);
bool rtp_hdrext_is_valid(const uint8_t* block, size_t size);

// The first element `id` of a block of `block_size` bytes, with its size (L + 2). An element
// that would run past the block's data ends the walk: null and size 0.
const uint8_t* rtp_hdrext_find_element(const uint8_t* block, size_t block_size, uint8_t id,
                                       size_t* out_size);

bool rtp_hdrext_id1_is_valid(const uint8_t* element, size_t size);
bool rtp_hdrext_id2_is_valid(const uint8_t* element, size_t size);
bool rtp_hdrext_id3_is_valid(const uint8_t* element, size_t size);
bool rtp_hdrext_id4_is_valid(const uint8_t* element, size_t size);
bool rtp_hdrext_id5_is_valid(const uint8_t* element, size_t size);
bool rtp_hdrext_id6_is_valid(const uint8_t* element, size_t size);

// Element readers of valid elements.
uint8_t rtp_hdrext_read_id1(const uint8_t* element, uint8_t values[15]);  // answers n
uint8_t rtp_hdrext_get_fec_class(const uint8_t* element);
void rtp_hdrext_read_id3(const uint8_t* element, RtpFrameInfo* info);
void rtp_hdrext_read_id4(const uint8_t* element, RtpAsFrameInfo* info);
uint8_t rtp_hdrext_get_id5_value(const uint8_t* element);
void rtp_hdrext_read_id6(const uint8_t* element, uint16_t* source_width, uint16_t* source_height);
// Setters that change only their field's bits (elements 2-5), for already written elements.
void rtp_hdrext_set_fec_class(uint8_t* element, uint8_t fec_class);
void rtp_hdrext_set_fec_level(uint8_t* element, uint8_t level);  // elements 3 and 4
void rtp_hdrext_set_fec_protected(uint8_t* element, bool on);    // elements 3 and 4
void rtp_hdrext_set_id5_value(uint8_t* element, uint8_t value);

// Fixed-header readers: the packet must hold at least 12 bytes.
uint8_t rtp_get_payload_type(const uint8_t* data);
uint16_t rtp_get_sequence_number(const uint8_t* data);
uint32_t rtp_get_timestamp(const uint8_t* data);
uint32_t rtp_get_ssrc(const uint8_t* data);
bool rtp_get_marker(const uint8_t* data);
void rtp_set_marker(uint8_t* data, bool marker);
// Copies up to 15 CSRCs; answers CC, or 0 when the packet is too short for them.
int rtp_get_csrcs(size_t length, const uint8_t* data, uint32_t csrc[15]);

// Readers that need the layout: 0 or null for a packet that fails rtp_is_valid_packet.
size_t rtp_header_length(size_t length, const uint8_t* data);
size_t rtp_payload_length(size_t length, const uint8_t* data);
const uint8_t* rtp_get_payload(size_t length, const uint8_t* data);
const uint8_t* rtp_get_extension(size_t length, const uint8_t* data, size_t* out_size);
// An element of a packet's one-byte extension (null when absent or the block is not valid).
const uint8_t* rtp_find_element(size_t length, const uint8_t* data, uint8_t id, size_t* out_size);

}  // namespace Morvia
