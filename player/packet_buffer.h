// Jitter packet buffer: payload copies in one caller-provided block, next-packet search in
// sequence order (modulo 2^16) and recovery of lost SILK/Opus packets from in-band redundancy.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ns_liveplay {

constexpr int32_t kPbBadInit = -4001;
constexpr int32_t kPbEmptySlot = -4008;
constexpr int32_t kPbNotInit = -4009;
constexpr int32_t kPbBadSlot = -1000;

struct PacketRecord {
  int32_t payload_type = 0;
  uint16_t sequence_number = 0;
  uint64_t time = 0;
  uint8_t* payload = nullptr;
  int32_t length = 0;
  int16_t redundancy_level = 0;
  int16_t hold = 0;
  int16_t is_copy = 0;
};

// Per-slot bookkeeping bytes inside the block: time, payload offset, five 16-bit fields and
// a "sequence recorded" flag.
constexpr int32_t kPbSlotBytes = int32_t(sizeof(uint64_t) + sizeof(uint32_t) + 6 * sizeof(int16_t));

struct PacketBuffer {
  uint8_t* payload_start = nullptr;  // null: not initialised
  int32_t payload_words = 0;
  uint32_t write_position = 0;  // byte offset into payload memory
  int32_t packet_count = 0;
  int32_t insert_slot = 0;
  int32_t slot_count = 0;
  uint64_t* slot_time = nullptr;
  uint32_t* slot_payload = nullptr;  // byte offsets into payload memory
  uint16_t* slot_sequence = nullptr;
  int16_t* slot_payload_type = nullptr;
  int16_t* slot_length = nullptr;
  int16_t* slot_level = nullptr;
  int16_t* slot_hold = nullptr;
  uint16_t* slot_recorded = nullptr;  // the slot's sequence number counts for duplicates
  uint16_t late_count16 = 0;
  int32_t late_count = 0;
  int32_t flushed_count = 0;
};

// LBRR search of the SILK decoder: copies the redundant frame for `offset` (1 or 2) into
// `out` (1024 bytes) and sets *out_length (0 when none).
using silk_lbrr_search_fn = int (*)(const uint8_t* payload, int32_t length, int32_t offset,
                                    uint8_t* out, int16_t* out_length);
void PacketBufferSetLbrrSearch(silk_lbrr_search_fn fn);

int32_t PacketBufferDefaultSize(int32_t payload_type, int32_t* bytes, int32_t* packets);
int32_t PacketBufferInit(void* memory, PacketBuffer* pb, int32_t slots, int32_t size_words);
int32_t PacketBufferFlush(PacketBuffer* pb);
int32_t PacketBufferInsert(PacketBuffer* pb, const PacketRecord* p, int32_t* flushed);
// Whether a packet of `length` bytes goes in without the buffer flushing what it holds to make
// room (a payload larger than the whole buffer is left for the insert to refuse).
bool PacketBufferHasRoom(const PacketBuffer* pb, int32_t length);
int32_t PacketBufferExtract(PacketBuffer* pb, int32_t slot, PacketRecord* out);
int32_t PacketBufferFindNext(PacketBuffer* pb, int32_t expected, uint64_t* time, int32_t* slot,
                             int32_t* payload_type);
// The lowest buffered sequence number in modulo-2^16 order; -1 when the buffer is empty.
int32_t PacketBufferLowestSequence(const PacketBuffer* pb);
// Whether a buffered packet is one PacketBufferFindNext would take for `expected`, not drop as
// late.
bool PacketBufferHoldsNext(const PacketBuffer* pb, int32_t expected);
int32_t OpusPacketHasFec(const uint8_t* payload, int32_t length);

}  // namespace ns_liveplay
