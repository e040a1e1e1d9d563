// The mirroring connection's record layout: a 128-byte little-endian header and its payload.
// Video payloads are AES-CTR encrypted NAL units with 4-byte lengths; codec-data payloads are
// AVC decoder configuration records.
#pragma once

#include "airplay/pairing/aes_ctr_stream.h"

#include <cstddef>
#include <cstdint>

namespace bd_air {

constexpr size_t k_record_header = 128;
constexpr size_t k_mirror_input_size = 5242880;
constexpr size_t k_mirror_output_size = 1048576;

enum record_type : uint8_t {
  k_record_video = 0,
  k_record_codec_data = 1,
  k_record_heartbeat = 2,
};

struct record_header {
  uint32_t payload_size;
  uint16_t type;
  uint16_t option;
  uint64_t timestamp;  // 32.32 fixed-point seconds
};

record_header read_record_header(const uint8_t* p);

// 32.32 fixed-point seconds to milliseconds, in the sender's own rounding.
inline uint64_t record_time_ms(uint64_t x) { return (x >> 22) - (x >> 28) - (x >> 29); }

// Decrypts `length` bytes with the continuous key stream; 0, or -1 when the cipher fails.
int mirror_ctr_decrypt(aes_ctr_stream& cipher, const uint8_t* data, size_t length, uint8_t* out);

// Turns whole records into Annex B bytes at `output`. *room is the room on entry and the bytes
// written on return; *video tells whether a video record was among them.
// 0; -1 empty SPS or PPS; -2 no room; -3 truncated record, NAL length or codec data.
int parse_mirror_records(aes_ctr_stream& cipher, const uint8_t* records, size_t length,
                         uint8_t* output, size_t* room, bool* video);

}  // namespace bd_air
