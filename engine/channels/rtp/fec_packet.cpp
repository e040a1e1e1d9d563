/*
 * Builds and reads the FEC packets of a media group and maps loss to protection levels.
 * fec_build_group checks the media, writes each FEC packet's RTP header and FEC fields, then has
 * the coder write parity straight into the buffers behind them; a second encoding covers the
 * packet lengths. fec_parse_packet is the receiving counterpart. The send context carries the
 * coder and the running FEC sequence number from group to group.
 */
#include "engine/channels/rtp/fec_packet.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/channels/rtp/rtp_packet.h"

namespace Morvia {

bool fec_parse_packet(const uint8_t* data, size_t length, FecHeader* out) {
  if (!rtp_is_valid_packet(length, data)) return false;
  const size_t payload_length = rtp_payload_length(length, data);
  if (payload_length < kFecHeader || payload_length > kFecHeader + kFecMaxPacket) return false;
  const uint8_t* p = rtp_get_payload(length, data);
  FecHeader h;
  h.index = p[0];
  h.base = static_cast<uint16_t>(p[1] << 8 | p[2]);
  h.k = p[3];
  h.m = p[4];
  h.protected_length = static_cast<uint16_t>(p[5] << 8 | p[6]);
  // parity points into data, so the header is usable just as long as that buffer lives.
  h.parity = p + kFecHeader;
  h.parity_length = payload_length - kFecHeader;
  // An m of 0 fails too, since no index is below it.
  if (h.k < 1 || h.k > kFecMaxK || h.m > kFecMaxM || h.index >= h.m) return false;
  *out = h;
  return true;
}

void FecSendContext::Init(FecSendContext* ctx) {
  ctx->coder = RsCoderContext();
  uint16_t start = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&start), sizeof start) != 1) start = 0;
  ctx->fec_sequence = start;
  ctx->fixed_level = 255;
  ctx->packet_level = 0;
}

int fec_build_group(FecSendContext* ctx, const uint8_t* const* media, const size_t* lengths, int k,
                    int m, const uint8_t* classes, uint8_t fec_payload_type, uint8_t* const* out,
                    size_t out_capacity, size_t* out_sizes) {
  if (ctx == nullptr || k < 1 || k > kFecMaxK || m < 0 || m > kFecMaxM) return 1;
  size_t longest = 0;
  for (int i = 0; i < k; i++) {
    if (lengths[i] > kFecMaxPacket || !rtp_is_valid_packet(lengths[i], media[i])) return 1;
    longest = std::max(longest, lengths[i]);
  }
  if (m == 0) return 0;
  size_t e1_size = 0;
  const uint8_t* e1 = rtp_find_element(lengths[0], media[0], 1, &e1_size);
  if (!rtp_hdrext_id1_is_valid(e1, e1_size)) return 1;
  if (rs_codec_get(&ctx->coder, k + m, k) != 0) return 1;

  const uint8_t* first = media[0];
  std::vector<uint8_t*> parity(m), length_fields(m);
  for (int i = 0; i < m; i++) {
    uint8_t e2[2];
    size_t e2_size;
    if (!rtp_hdrext_write_id2(classes ? classes[i] : 0, e2, &e2_size)) return 1;
    const uint8_t* elems[] = {e1, e2};
    uint8_t block[32];
    size_t block_size;
    if (!rtp_hdrext_build(block, sizeof block, elems, 2, &block_size)) return 1;
    RtpHeaderRecord h;
    h.timestamp = rtp_get_timestamp(first);
    h.ssrc = rtp_get_ssrc(first);
    // The record holds the marker in bit 0: type 110 with the marker set gives 221.
    h.marker_type = static_cast<uint8_t>(fec_payload_type << 1 | (rtp_get_marker(first) ? 1 : 0));
    h.sequence = ctx->fec_sequence++;
    // Bytes 2 and 3 of an RTP packet are its sequence number, already big-endian, so they serve as
    // the base. The two zeros are overwritten by the length parity.
    uint8_t fec_head[kFecHeader] = {
        static_cast<uint8_t>(i), first[2], first[3], static_cast<uint8_t>(k),
        static_cast<uint8_t>(m), 0,        0};
    // Header and FEC fields first; the parity is encoded into place below.
    size_t size = 0;
    // The first call, with a null buffer, yields the size alone, so capacity is checked for header
    // plus parity before this buffer is written.
    if (!rtp_build_packet(nullptr, h, 0, block, fec_head, kFecHeader, &size)) return 1;
    if (size + longest > out_capacity) return 1;
    if (!rtp_build_packet(out[i], h, out_capacity, block, fec_head, kFecHeader, &size)) return 1;
    // The protected length is the last two bytes of the FEC fields, right before the parity.
    length_fields[i] = out[i] + size - 2;
    parity[i] = out[i] + size;
    out_sizes[i] = size + longest;
  }
  if (rs_encode(&ctx->coder, media, parity.data(), lengths) != 0) return 1;
  // The lengths are coded like the media, as two-byte rows, so a receiver can cut a rebuilt packet
  // to its true size: 1200 becomes 4, 176.
  std::vector<uint8_t> be_lengths(2 * k);
  std::vector<const uint8_t*> length_src(k);
  for (int i = 0; i < k; i++) {
    be_lengths[2 * i] = static_cast<uint8_t>(lengths[i] >> 8);
    be_lengths[2 * i + 1] = static_cast<uint8_t>(lengths[i]);
    length_src[i] = &be_lengths[2 * i];
  }
  return rs_encode_fixed(&ctx->coder, length_src.data(), length_fields.data(), 2);
}

int fec_read_level_from_extension(FecSendContext* ctx, uint8_t* level, const uint8_t* packet,
                                  size_t length) {
  if (ctx == nullptr || level == nullptr) return 1;
  size_t ext_size = 0;
  const uint8_t* ext = rtp_get_extension(length, packet, &ext_size);
  if (!rtp_hdrext_is_valid(ext, ext_size)) return 1;
  const uint8_t pt = rtp_get_payload_type(packet);
  if (pt != 98 && pt != 99) {
    ctx->packet_level = *level;
    return 0;
  }
  size_t es = 0;
  const uint8_t* e = rtp_hdrext_find_element(ext, ext_size, pt == 98 ? 3 : 4, &es);
  // A failed check leaves both *level and the context unchanged. The level is bits 4 to 6 of e[1]:
  // 0x5A gives 5.
  if (pt == 98 ? !rtp_hdrext_id3_is_valid(e, es) : !rtp_hdrext_id4_is_valid(e, es)) return 1;
  *level = (e[1] >> 4) & 7;
  ctx->packet_level = *level;
  return 0;
}

uint8_t fec_level_from_value(uint32_t value) {
  static const uint32_t kThresholds[] = {20, 40, 80, 120, 150, 250};
  // Thresholds are inclusive: 40 gives level 1, 41 gives 2.
  for (uint8_t i = 0; i < 6; i++) {
    if (kThresholds[i] >= value) return i;
  }
  return 5;
}

uint8_t fec_level_to_value(uint8_t level) {
  static const uint8_t kValues[] = {8, 15, 25, 30, 40, 50};
  return level < 6 ? kValues[level] : 50;
}

uint8_t layer_index_map_lookup(uint8_t count, uint8_t index, bool flag) {
  static const uint8_t kFlagSet[4][4] = {{0}, {0, 2}, {0, 2, 3}, {0, 1, 2, 3}};
  static const uint8_t kFlagClear[4][4] = {{1}, {1, 2}, {1, 2, 3}, {1, 1, 2, 3}};
  // Unused table cells are 0, which is also a real slot, so index must be checked against count
  // first.
  if (count == 0 || count > 4 || index >= count) return 255;
  return flag ? kFlagSet[count - 1][index] : kFlagClear[count - 1][index];
}

}  // namespace Morvia
