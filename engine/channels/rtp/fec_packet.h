// FEC packets that protect groups of media RTP packets with the Reed-Solomon code: k media
// packets (sequence base .. base + k - 1) and m FEC packets, any k of which rebuild the group.
// An FEC packet is an RTP packet (FEC payload type, one-byte extension with the first media
// packet's element 1 and an element 2 with its class) whose payload is: index (1 byte), base
// sequence (2), k (1), m (1), protected length (2), parity over the whole media packets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/channels/rtp/reed_solomon.h"

namespace Morvia {

constexpr int kFecMaxK = 64;
constexpr int kFecMaxM = 64;
constexpr size_t kFecMaxPacket = 1500;  // media packets and FEC parity areas
constexpr size_t kFecHeader = 7;
constexpr uint8_t kFecDefaultPayloadType = 110;

struct FecHeader {
  uint8_t index = 0;
  uint16_t base = 0;
  uint8_t k = 0;
  uint8_t m = 0;
  uint16_t protected_length = 0;
  const uint8_t* parity = nullptr;
  size_t parity_length = 0;
};

// Reads and checks an FEC packet of `length` bytes: a valid RTP packet whose payload holds 7
// to 1507 bytes, with 1 <= k <= 64, m <= 64 and index < m.
bool fec_parse_packet(const uint8_t* data, size_t length, FecHeader* out);

// Sender state, one per send channel.
struct FecSendContext {
  RsCoderContext coder;
  uint16_t fec_sequence = 0;
  uint8_t fixed_level = 255;
  uint8_t packet_level = 0;
  // The send channels' protection state: FEC payload type and the loss level derived from
  // receiver reports (the largest loss in a 10 s window, averaged for the high-loss mark).
  uint8_t fec_payload_type = kFecDefaultPayloadType;
  bool tracking = false;
  uint32_t window_start = 0;
  uint16_t largest_loss = 0;
  uint16_t second_loss = 0;
  uint8_t loss_level = 0;
  uint32_t average_start = 0;
  uint32_t loss_sum = 0;
  uint32_t report_count = 0;
  bool high_loss = false;
  static void Init(FecSendContext* ctx);  // random start sequence, no fixed level
};

// Builds the m FEC packets of a group of k media packets (each a valid RTP packet of at most
// 1500 bytes; the first carries the element 1 that every FEC packet copies). classes[i] is the
// class written into FEC packet i (null: 0). Each out buffer must hold
// fec_packet_size(media[0]) + the longest media length. Writes the sizes; 0 on success, 1 on
// failure.
int fec_build_group(FecSendContext* ctx, const uint8_t* const* media, const size_t* lengths, int k,
                    int m, const uint8_t* classes, uint8_t fec_payload_type, uint8_t* const* out,
                    size_t out_capacity, size_t* out_sizes);

// The FEC level of a media packet (element 3 for type 98, element 4 for 99), kept in the
// context. Another payload type keeps *level as it is given. 0, or 1 without a valid element.
int fec_read_level_from_extension(FecSendContext* ctx, uint8_t* level, const uint8_t* packet,
                                  size_t length);

// Level for a loss value: the first of the thresholds 20, 40, 80, 120, 150, 250 not below it,
// else 5; and the value each level 0-5 stands for (8, 15, 25, 30, 40, 50; above 5: 50).
uint8_t fec_level_from_value(uint32_t value);
uint8_t fec_level_to_value(uint8_t level);

// Layer slot of `index` among `count` (1-4) layers; 255 when out of range.
uint8_t layer_index_map_lookup(uint8_t count, uint8_t index, bool flag);

}  // namespace Morvia
