/*
 * Reads record headers and turns payloads into Annex B: codec data becomes an SPS and a PPS behind
 * start codes, video is decrypted into the output and its length prefixes are overwritten there.
 * The cipher carries its position from one video record to the next, so video payloads must be
 * parsed once each and in stream order.
 */
#include "airplay/mirror/mirror_records.h"

#include <cstring>

namespace bd_air {

namespace {

constexpr uint8_t k_start_code[4] = {0, 0, 0, 1};

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// SPS and PPS of an AVC decoder configuration record, each behind a start code.
int parse_codec_data(const uint8_t* p, size_t size, uint8_t* out, size_t room, size_t* written) {
  if (size < 8) return -3;
  const size_t sps = be16(p + 6);
  if (sps == 0) return -1;
  // The SPS starts at byte 8 and is followed by one skipped byte and the 2-byte PPS length. With
  // an SPS of 5 bytes and a PPS of 3, the payload needs 8 + 5 + 3 + 3 = 19 bytes and the output
  // takes 8 + 5 + 3 = 16.
  if (8 + sps + 3 > size) return -3;
  const uint8_t* pps_at = p + 8 + sps + 1;
  const size_t pps = be16(pps_at);
  if (pps == 0) return -1;
  if (8 + sps + 3 + pps > size) return -3;
  const size_t need = 8 + sps + pps;
  if (need > room) return -2;
  std::memcpy(out, k_start_code, 4);
  std::memcpy(out + 4, p + 8, sps);
  std::memcpy(out + 4 + sps, k_start_code, 4);
  std::memcpy(out + 8 + sps, pps_at + 2, pps);
  *written = need;
  return 0;
}

// Rewrites the 4-byte NAL lengths of decrypted video in place as start codes.
int length_prefixes_to_start_codes(uint8_t* p, size_t size) {
  size_t at = 0;
  while (at < size) {
    if (size - at < 4) return -3;
    const size_t nal = be32(p + at);
    // Compared with what is left, since adding to a length read from the stream could wrap a
    // 32-bit size_t.
    if (nal > size - at - 4) return -3;
    // Prefix and start code are both 4 bytes, so no NAL data has to move.
    std::memcpy(p + at, k_start_code, 4);
    at += 4 + nal;
  }
  return 0;
}

}  // namespace

record_header read_record_header(const uint8_t* p) {
  record_header h;
  h.payload_size = le32(p);
  h.type = static_cast<uint16_t>(p[4] | p[5] << 8);
  h.option = static_cast<uint16_t>(p[6] | p[7] << 8);
  h.timestamp = uint64_t(le32(p + 8)) | uint64_t(le32(p + 12)) << 32;
  return h;
}

int mirror_ctr_decrypt(aes_ctr_stream& cipher, const uint8_t* data, size_t length, uint8_t* out) {
  return cipher.apply(data, out, length) ? 0 : -1;
}

// *room is updated only on success, and *video is set but not cleared here, so the caller starts
// it at false.
int parse_mirror_records(aes_ctr_stream& cipher, const uint8_t* records, size_t length,
                         uint8_t* output, size_t* room, bool* video) {
  size_t written = 0;
  const size_t capacity = *room;
  while (length > 0) {
    if (length < k_record_header) return -3;
    const record_header h = read_record_header(records);
    const size_t size = h.payload_size;
    if (size > length - k_record_header) return -3;
    const uint8_t* payload = records + k_record_header;
    // Only the low byte selects the kind: 0x0104 counts as 4 and is skipped.
    switch (h.type & 0xFF) {
      case k_record_codec_data: {
        size_t n = 0;
        const int r = parse_codec_data(payload, size, output + written, capacity - written, &n);
        if (r != 0) return r;
        written += n;
        break;
      }
      case k_record_video: {
        if (size > capacity - written) return -2;
        uint8_t* out = output + written;
        if (mirror_ctr_decrypt(cipher, payload, size, out) != 0) return -3;
        const int r = length_prefixes_to_start_codes(out, size);
        if (r != 0) return r;
        written += size;
        *video = true;
        break;
      }
      default:  // heartbeats and unknown kinds go with their payload
        break;
    }
    records += k_record_header + size;
    length -= k_record_header + size;
  }
  *room = written;
  return 0;
}

}  // namespace bd_air
