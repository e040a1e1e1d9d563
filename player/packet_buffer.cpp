/*
 * Keeps packets in a ring of slots, with their payload bytes packed into one block, and hands them
 * back in sequence order. An insert first tries to rebuild lost predecessors from the packet's
 * redundancy, then refuses recorded numbers, then places the packet, flushing everything held if
 * it would run into the oldest payload or an occupied slot. A reader gets a slot from
 * PacketBufferFindNext and passes it to PacketBufferExtract, which frees it. PacketBufferInit must
 * come first. A positive slot_length marks a slot as occupied, and packet_count must stay in step
 * with it. Nothing here locks a buffer, so callers must serialise access.
 */
#include "player/packet_buffer.h"

#include <opus/opus.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace ns_liveplay {
namespace {

// Shared by all buffers in the process. While it is null, SILK recovery adds no copies.
std::atomic<silk_lbrr_search_fn> g_lbrr_search{nullptr};

inline bool occupied(const PacketBuffer* pb, int i) { return pb->slot_length[i] > 0; }

// Signed distance modulo 2^16, so expected may be a 32-bit count that ran past 65535: sequence 0
// against 65536 gives 0, and 65535 against 1 gives -2.
inline int32_t seq_diff(uint16_t seq, int32_t expected) {
  return int16_t(uint16_t(seq - uint16_t(expected)));
}

// Behind the expected number, within the window where a packet counts as late, not as a jump.
inline bool is_late(int32_t diff) { return diff >= -29999 && diff <= -1; }

// Keeps slot_sequence and slot_recorded, so the insert still refuses a replay of a packet already
// taken out. The caller must lower packet_count.
void empty_slot(PacketBuffer* pb, int i) {
  pb->slot_payload_type[i] = -1;
  pb->slot_length[i] = 0;
  pb->slot_time[i] = 0;
  pb->slot_payload[i] = 0;
}

// Forgets the number as well, so the same sequence can be inserted again.
void remove_slot(PacketBuffer* pb, int i) {
  empty_slot(pb, i);
  pb->slot_sequence[i] = 0;
  pb->slot_recorded[i] = 0;
  pb->packet_count--;
}

// Removes an earlier level-1 copy of P so that P replaces it.
void replace_copy(PacketBuffer* pb, int same, uint16_t seq) {
  // The index was found before copies were inserted, and such an insert can flush or refill the
  // slot, so its state is tested again here.
  if (same >= 0 && occupied(pb, same) && pb->slot_sequence[same] == seq &&
      pb->slot_level[same] == 1)
    remove_slot(pb, same);
}

void insert_copy(PacketBuffer* pb, const PacketRecord* p, int k, uint8_t* bytes, int32_t length) {
  PacketRecord c;
  c.payload_type = p->payload_type;
  c.sequence_number = uint16_t(p->sequence_number - k);
  // Steps back 20 time units per place: time 1000 with k = 2 gives 960. A time of 20 * k or less
  // becomes 0 instead of wrapping below zero.
  c.time = p->time > uint64_t(20 * k) ? p->time - uint64_t(20 * k) : 0;
  c.payload = bytes;
  c.length = length;
  c.redundancy_level = int16_t(k);
  c.hold = p->hold;
  // Makes the insert skip recovery, which would otherwise start again from this copy.
  c.is_copy = 1;
  int32_t flushed = 0;
  PacketBufferInsert(pb, &c, &flushed);
}

void silk_recovery(PacketBuffer* pb, const PacketRecord* p) {
  // Indexed by distance from the packet, so entry 0 is unused. The scan passes over numbers
  // already taken out, but the insert's duplicate check refuses their copies while they are
  // recorded.
  bool need[3] = {false, true, true};
  int same = -1;
  for (int i = 0; i < pb->slot_count; ++i) {
    if (!occupied(pb, i)) continue;
    for (int k = 1; k <= 2; ++k)
      if (pb->slot_sequence[i] == uint16_t(p->sequence_number - k)) need[k] = false;
    if (pb->slot_sequence[i] == p->sequence_number) same = i;
  }
  // Loaded once, so a concurrent change cannot make the pointer null between the test and the
  // calls.
  if (silk_lbrr_search_fn search = g_lbrr_search.load()) {
    for (int k = 1; k <= 2; ++k) {
      if (!need[k]) continue;
      uint8_t copy[1024];
      int16_t len = 0;
      search(p->payload, p->length, k, copy, &len);
      if (len > 0 && len <= int16_t(sizeof copy)) insert_copy(pb, p, k, copy, len);
    }
  }
  replace_copy(pb, same, p->sequence_number);
}

// Opus carries the redundancy inside the packet itself, so the copy stored for the previous number
// is the whole payload, told apart by level 1.
void opus_recovery(PacketBuffer* pb, const PacketRecord* p) {
  bool need = true;
  int same = -1;
  for (int i = 0; i < pb->slot_count; ++i) {
    if (pb->slot_payload_type[i] == -1) continue;
    if (pb->slot_sequence[i] == uint16_t(p->sequence_number - 1)) need = false;
    if (pb->slot_sequence[i] == p->sequence_number) same = i;
  }
  if (need && OpusPacketHasFec(p->payload, p->length) == 1)
    insert_copy(pb, p, 1, p->payload, p->length);
  replace_copy(pb, same, p->sequence_number);
}

}  // namespace

void PacketBufferSetLbrrSearch(silk_lbrr_search_fn fn) { g_lbrr_search.store(fn); }

// Gives room for one largest payload plus the bookkeeping of n slots: type 113 yields 3360 + 24 *
// 12 = 3648 bytes and 12 packets. For a bigger buffer, multiply both results by the same factor.
int32_t PacketBufferDefaultSize(int32_t type, int32_t* bytes, int32_t* packets) {
  int32_t largest = 1024, n = 20;
  switch (type) {
    case 0:
    case 8:
      largest = 1680;
      n = 30;
      break;
    case 9:
      largest = 1680;
      n = 15;
      break;
    case 10:
    case 11:
      largest = 20160;
      n = 15;
      break;
    case 18:
      largest = 210;
      n = 20;
      break;
    case 110:
      largest = 800;
      n = 10;
      break;
    case 111:
      largest = 400;
      n = 12;
      break;
    case 112:
      largest = 1200;
      n = 12;
      break;
    case 113:
    case 114:
      largest = 3360;
      n = 12;
      break;
    default:
      break;
  }
  if (bytes) *bytes = largest + kPbSlotBytes * n;
  if (packets) *packets = n;
  return 0;
}

// The block must hold size_words 16-bit words, be aligned for uint64_t and outlive the use of pb.
// A refused call leaves pb unchanged.
int32_t PacketBufferInit(void* memory, PacketBuffer* pb, int32_t slots, int32_t size_words) {
  if (!pb || !memory || size_words < 150 || slots < 2 || slots > 6000) return kPbBadInit;
  // A slot costs 24 bytes, or 12 words, so 2 slots in 150 words leave 126 words for payloads.
  const int64_t payload_words = int64_t(size_words) - int64_t(slots) * kPbSlotBytes / 2;
  if (payload_words < 1) return kPbBadInit;
  *pb = PacketBuffer{};
  std::memset(memory, 0, size_t(size_words) * 2);
  auto* m = static_cast<uint8_t*>(memory);
  // Arrays run from the widest element type to the narrowest, so each one starts aligned for any
  // slot count.
  pb->slot_time = reinterpret_cast<uint64_t*>(m);
  m += sizeof(uint64_t) * slots;
  pb->slot_payload = reinterpret_cast<uint32_t*>(m);
  m += sizeof(uint32_t) * slots;
  pb->slot_sequence = reinterpret_cast<uint16_t*>(m);
  m += 2 * slots;
  pb->slot_payload_type = reinterpret_cast<int16_t*>(m);
  m += 2 * slots;
  pb->slot_length = reinterpret_cast<int16_t*>(m);
  m += 2 * slots;
  pb->slot_level = reinterpret_cast<int16_t*>(m);
  m += 2 * slots;
  pb->slot_hold = reinterpret_cast<int16_t*>(m);
  m += 2 * slots;
  pb->slot_recorded = reinterpret_cast<uint16_t*>(m);
  m += 2 * slots;
  pb->payload_start = m;
  pb->payload_words = int32_t(payload_words);
  pb->slot_count = slots;
  for (int i = 0; i < slots; ++i) pb->slot_payload_type[i] = -1;
  return 0;
}

// Clearing slot_recorded lets earlier numbers in again. The late counters are kept.
int32_t PacketBufferFlush(PacketBuffer* pb) {
  if (!pb || !pb->payload_start) return 0;
  pb->flushed_count += pb->packet_count;
  for (int i = 0; i < pb->slot_count; ++i) {
    pb->slot_length[i] = 0;
    pb->slot_payload_type[i] = -1;
    pb->slot_time[i] = 0;
    pb->slot_sequence[i] = 0;
    pb->slot_recorded[i] = 0;
  }
  pb->write_position = 0;
  pb->packet_count = 0;
  pb->insert_slot = 0;
  return 0;
}

int32_t PacketBufferInsert(PacketBuffer* pb, const PacketRecord* p, int32_t* flushed) {
  if (flushed) *flushed = 0;
  if (!pb || !pb->payload_start || !p || !p->payload) return -1;
  const int64_t payload_bytes = int64_t(pb->payload_words) * 2;
  if (p->length <= 0 || p->length > payload_bytes || p->length > 32767) return -1;

  // Must precede the duplicate check: recovery removes a level-1 copy of this number, which would
  // otherwise get the real packet refused.
  if (!p->is_copy) {
    if (p->payload_type >= 110 && p->payload_type <= 112) silk_recovery(pb, p);
    if (p->payload_type == 113 || p->payload_type == 114) opus_recovery(pb, p);
  }
  for (int i = 0; i < pb->slot_count; ++i)
    if (pb->slot_recorded[i] && pb->slot_sequence[i] == p->sequence_number) return -1;

  // Rounds an odd length up, 41 to 42, to keep payload offsets even.
  const uint32_t need = uint32_t(p->length + (p->length & 1));
  auto flush_all = [&] {
    PacketBufferFlush(pb);
    if (flushed) *flushed = 1;
  };
  if (pb->packet_count == 0) {
    pb->write_position = 0;
    pb->insert_slot = 0;
  } else {
    pb->insert_slot = (pb->insert_slot + 1) % pb->slot_count;
    int oldest = -1;
    // The comparison is strict, so a payload that would end exactly at the block's end also goes
    // to the start. Slots fill in ring order, so the first occupied one after insert_slot is taken
    // as the oldest.
    if (int64_t(pb->write_position) + need < payload_bytes) {
      for (int n = 1; n <= pb->slot_count && oldest < 0; ++n) {
        int i = (pb->insert_slot + n) % pb->slot_count;
        if (occupied(pb, i)) oldest = i;
      }
    } else {
      pb->write_position = 0;
      for (int i = 0; i < pb->slot_count; ++i)
        if (occupied(pb, i) && (oldest < 0 || pb->slot_payload[i] < pb->slot_payload[oldest]))
          oldest = i;
      if (oldest < 0) {
        flush_all();
        return -1;
      }
    }
    // With 1024 payload bytes and a packet at offset 400, a 400-byte write at 0 stops just short
    // of it, while the next one at 400 meets it and flushes.
    if (oldest >= 0 && pb->write_position <= pb->slot_payload[oldest] &&
        pb->slot_payload[oldest] < pb->write_position + need) {
      flush_all();
    } else if (occupied(pb, pb->insert_slot)) {
      flush_all();
    }
  }
  // Read only now, because a flush moves insert_slot and write_position back to 0.
  const int s = pb->insert_slot;
  std::memcpy(pb->payload_start + pb->write_position, p->payload, size_t(p->length));
  pb->slot_payload[s] = pb->write_position;
  pb->slot_length[s] = int16_t(p->length);
  pb->slot_payload_type[s] = int16_t(p->payload_type);
  pb->slot_sequence[s] = p->sequence_number;
  // Separates a stored sequence 0 from the 0 of a cleared slot.
  pb->slot_recorded[s] = 1;
  pb->slot_time[s] = p->time;
  pb->slot_level[s] = p->redundancy_level;
  pb->slot_hold[s] = p->hold;
  pb->write_position += need;
  pb->packet_count++;
  return 0;
}

// Repeats the insert's placement without changing anything. It judges this packet alone, not the
// redundancy copies an insert may store ahead of it. Lengths the insert refuses give true, since
// they cause no flush.
bool PacketBufferHasRoom(const PacketBuffer* pb, int32_t length) {
  if (!pb || !pb->payload_start || pb->packet_count == 0) return true;
  const int64_t payload_bytes = int64_t(pb->payload_words) * 2;
  const int64_t need = int64_t(length) + (length & 1);
  if (length <= 0 || need > payload_bytes) return true;
  // The same placement as PacketBufferInsert: the next slot in order, the payload behind the
  // last one or, when it does not fit there, from the start.
  const int next = (pb->insert_slot + 1) % pb->slot_count;
  if (occupied(pb, next)) return false;
  int64_t position = pb->write_position;
  int oldest = -1;
  if (position + need < payload_bytes) {
    for (int n = 1; n <= pb->slot_count && oldest < 0; ++n) {
      const int i = (next + n) % pb->slot_count;
      if (occupied(pb, i)) oldest = i;
    }
  } else {
    position = 0;
    for (int i = 0; i < pb->slot_count; ++i)
      if (occupied(pb, i) && (oldest < 0 || pb->slot_payload[i] < pb->slot_payload[oldest]))
        oldest = i;
  }
  return oldest < 0 || !(position <= pb->slot_payload[oldest] &&
                         int64_t(pb->slot_payload[oldest]) < position + need);
}

int32_t PacketBufferExtract(PacketBuffer* pb, int32_t slot, PacketRecord* out) {
  if (!pb || !pb->payload_start) return kPbNotInit;
  if (slot < 0 || slot >= pb->slot_count) return kPbBadSlot;
  if (!out) return kPbBadSlot;
  if (!occupied(pb, slot)) {
    out->length = 0;
    return kPbEmptySlot;
  }
  out->length = pb->slot_length[slot];
  // The caller's memory must hold the whole stored payload; out->length is not read as a capacity.
  // With a null payload the fields are still filled and the packet is still removed.
  if (out->payload)
    std::memcpy(out->payload, pb->payload_start + pb->slot_payload[slot], size_t(out->length));
  out->payload_type = pb->slot_payload_type[slot];
  out->sequence_number = pb->slot_sequence[slot];
  out->time = pb->slot_time[slot];
  out->redundancy_level = pb->slot_level[slot];
  out->hold = pb->slot_hold[slot];
  empty_slot(pb, slot);
  pb->packet_count--;
  return 0;
}

// Searching also deletes late packets, so it changes the buffer. A return of 0 with slot -1 means
// there is nothing to take.
int32_t PacketBufferFindNext(PacketBuffer* pb, int32_t expected, uint64_t* time, int32_t* slot,
                             int32_t* payload_type) {
  if (time) *time = 0;
  if (slot) *slot = -1;
  if (payload_type) *payload_type = -1;
  if (!pb || !pb->payload_start) return kPbNotInit;
  if (pb->packet_count <= 0 || pb->slot_count <= 0) return 0;
  int32_t best = 2147483647, best_level = 32767, chosen = -1;
  for (int i = 0; i < pb->slot_count; ++i) {
    if (!occupied(pb, i)) continue;
    const int32_t d = seq_diff(pb->slot_sequence[i], expected);
    // With expected 101, sequence 90 lies at -11 and is dropped, while 102 lies at 1 and stays.
    // Its number remains recorded, so a replay of a dropped packet is refused too.
    if (is_late(d)) {
      pb->slot_payload_type[i] = -1;
      pb->slot_length[i] = 0;
      pb->packet_count--;
      pb->late_count16++;
      pb->late_count++;
      continue;
    }
    if (d < best || (d == best && pb->slot_level[i] < best_level)) {
      chosen = i;
      best = d;
      best_level = pb->slot_level[i];
    }
  }
  if (chosen >= 0) {
    if (slot) *slot = chosen;
    if (payload_type) *payload_type = pb->slot_payload_type[chosen];
    if (time) *time = pb->slot_time[chosen];
  }
  return 0;
}

// Measures distances from the first occupied slot. For 1, 0, 65535 and 65534 the smallest is -3,
// and 1 - 3 wraps to 65534.
int32_t PacketBufferLowestSequence(const PacketBuffer* pb) {
  if (!pb || !pb->payload_start) return -1;
  int first = -1;
  int32_t best = 0;
  for (int i = 0; i < pb->slot_count; ++i) {
    if (!occupied(pb, i)) continue;
    if (first < 0) first = i;
    best = std::min(best, seq_diff(pb->slot_sequence[i], pb->slot_sequence[first]));
  }
  return first < 0 ? -1 : int32_t(uint16_t(pb->slot_sequence[first] + best));
}

// Applies the late test of PacketBufferFindNext but removes nothing.
bool PacketBufferHoldsNext(const PacketBuffer* pb, int32_t expected) {
  if (!pb || !pb->payload_start) return false;
  for (int i = 0; i < pb->slot_count; ++i)
    if (occupied(pb, i) && !is_late(seq_diff(pb->slot_sequence[i], expected))) return true;
  return false;
}

int32_t OpusPacketHasFec(const uint8_t* payload, int32_t length) {
  if (!payload || length <= 0) return 0;
  // The top bit marks CELT-only mode, which has no SILK layer to carry redundancy.
  if (payload[0] & 0x80) return 0;
  int ms = opus_packet_get_samples_per_frame(payload, 48000) / 48;
  if (ms < 10) ms = 10;
  int silk_frames;
  switch (ms) {
    case 10:
    case 20:
      silk_frames = 1;
      break;
    case 40:
      silk_frames = 2;
      break;
    case 60:
      silk_frames = 3;
      break;
    default:
      return 0;
  }
  const unsigned char* frames[48];
  opus_int16 sizes[48];
  unsigned char toc;
  int payload_offset = 0;
  // Where the first frame starts depends on the packet's framing, so libopus locates it.
  if (opus_packet_parse(payload, length, &toc, frames, sizes, &payload_offset) <= 0) return 0;
  if (sizes[0] <= 1) return 0;
  const int channels = (payload[0] & 0x04) ? 2 : 1;
  for (int n = 0; n < channels; ++n) {
    // Each channel has one voice-activity bit per SILK frame, then its LBRR flag. A 20 ms packet
    // has the flag at bit 1, and at bit 3 for a second channel; 60 ms stereo uses bits 3 and 7,
    // still within the first byte.
    const int bit = (n + 1) * (silk_frames + 1) - 1;
    if ((frames[0][0] >> (7 - bit)) & 1) return 1;
  }
  return 0;
}

}  // namespace ns_liveplay
