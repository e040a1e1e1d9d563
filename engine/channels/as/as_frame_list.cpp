/*
 * Turns RTP packets into whole H.264 NAL units. AddASPacket files each accepted packet under its
 * timestamp's group and fixes the expected packet count once both ends of the frame are seen.
 * DrainASFrames takes groups from the oldest on through Assemble, which copies the payloads into
 * one pool buffer, and Deliver, which appends the record and moves last_delivered_. AddASPacket
 * reads that mark to turn away packets for times already handed out, so draining also decides what
 * may still enter.
 */
#include "engine/channels/as/as_frame_list.h"

#include <cstring>
#include <iterator>

#include "engine/channels/rtp/rtp_packet.h"
#include "engine/channels/rtp/rtp_packet_order.h"
#include "engine/core/engine_utils.h"

namespace Morvia {
namespace {

constexpr uint8_t kNalStapA = 24;
constexpr uint8_t kNalMtap24 = 27;
constexpr uint8_t kNalFuA = 28;
constexpr uint8_t kNalFuB = 29;
// A packet this far behind the last frame handed out (10 s of the 90 kHz clock) is a late
// straggler; anything older means the sender restarted its clock.
constexpr uint32_t kLateWindow = 900000;

const uint8_t* Data(const CSimpleBuffer* b) { return b->Data(); }
size_t Length(const CSimpleBuffer* b) { return b->UsedLength(); }
uint16_t Seq(const CSimpleBuffer* b) { return rtp_get_sequence_number(Data(b)); }

// Writes to info only when it returns true; on false the caller's defaults stay as they were.
bool ReadInfo(const uint8_t* data, size_t length, RtpAsFrameInfo* info) {
  size_t size = 0;
  const uint8_t* ext = rtp_get_extension(length, data, &size);
  if (!ext || !rtp_hdrext_is_valid(ext, size)) return false;
  const uint8_t* e = rtp_find_element(length, data, 4, &size);
  if (!e || !rtp_hdrext_id4_is_valid(e, size)) return false;
  rtp_hdrext_read_id4(e, info);
  return true;
}

RtpAsFrameInfo InfoOf(const CSimpleBuffer* b) {
  RtpAsFrameInfo info;
  ReadInfo(Data(b), Length(b), &info);  // every kept packet was checked on the way in
  return info;
}

}  // namespace

bool IsASMediaPacket(const uint8_t* data, size_t length) {
  RtpAsFrameInfo info;
  return data && ReadInfo(data, length, &info);
}

void ReleaseASFrameRecords(std::vector<ASFrameRecord>* records) {
  if (!records) return;
  for (ASFrameRecord& r : *records) {
    if (r.buffer) r.buffer->ReleaseBuffer();
    r.buffer = nullptr;
  }
  records->clear();
}

// Gives back the group's reference on each packet. The emptied group stays in groups_ until the
// caller removes it.
void ASFrameList::FreeGroup(Group& group) {
  for (CSimpleBuffer* b : group.packets) b->ReleaseBuffer();
  group.packets.clear();
}

// The lists hold raw pointers, so the packets must be released before groups_ is cleared. With
// delivered_ false again, the next packet is accepted whatever its timestamp.
void ASFrameList::Clear() {
  for (Group& g : groups_) FreeGroup(g);
  groups_.clear();
  delivered_ = false;
  last_delivered_ = 0;
}

void ASFrameList::AddASPacket(CSimpleBuffer* packet) {
  if (!packet) return;
  const uint8_t* d = Data(packet);
  const size_t n = Length(packet);
  if (!IsASMediaPacket(d, n)) return;
  const size_t payload_length = rtp_payload_length(n, d);
  if (payload_length == 0) return;
  const uint8_t type = rtp_get_payload(n, d)[0] & 0x1F;
  // Types 24 to 27 carry several NAL units and FU-B adds a decoding order number; Assemble
  // rebuilds only whole units and FU-A fragments.
  if ((type >= kNalStapA && type <= kNalMtap24) || type == kNalFuB) return;
  // Assemble reads payload[1] and subtracts 2 from the length, so an FU-A needs both its indicator
  // and its header byte.
  if (type == kNalFuA && payload_length < 2) return;

  const uint32_t t = rtp_get_timestamp(d);
  if (delivered_) {
    // Unsigned subtraction survives the clock wrap: with 0 delivered, t = 3000 gives 4294964296,
    // which is above 0x7FFFFFFF and so counts as newer.
    const uint32_t behind = last_delivered_ - t;
    if (behind == 0) return;
    if (behind < 0x7FFFFFFFu) {
      if (behind < kLateWindow) return;
      Clear();
    }
  }

  auto where = groups_.end();
  auto group = FindFrameByTimestamp(groups_, t, &where);
  if (group == groups_.end()) {
    group = groups_.insert(where, Group{});
    group->timestamp = t;
  }
  // A complete group takes no more packets, so its count and contents cannot change before it is
  // drained.
  if (group->Complete() || group->packets.size() >= kASMaxPacketsPerFrame) return;
  if (!InsertPacketBySequence(&group->packets, packet)) return;

  if (group->packet_count == 0) {
    if (!group->saw_first) group->saw_first = InfoOf(group->packets.front()).frame_start;
    if (!group->saw_last) group->saw_last = InfoOf(group->packets.back()).frame_end;
    if (group->saw_first && group->saw_last) {
      // The cast makes the count right across the sequence wrap: from 65535 to 1 it is 1 - 65535 +
      // 1 = -65533, which becomes 3.
      group->packet_count =
          static_cast<uint16_t>(Seq(group->packets.back()) - Seq(group->packets.front()) + 1);
    }
  }
}

// The header fields are filled in from the first held packet before completeness is tested, so the
// record of a lost frame still names the frame and its references.
int ASFrameList::Assemble(const Group& group, CSimpleBufferPool* pool, ASFrameRecord* out) {
  *out = ASFrameRecord{};
  out->timestamp = group.timestamp;
  if (group.packets.empty()) return kASIncomplete;
  const CSimpleBuffer* first = group.packets.front();
  const RtpAsFrameInfo info = InfoOf(first);
  out->frameNo = info.frame_number;
  out->refFrameNo = info.ref_frame_number;
  out->keyFrameNo = info.key_frame_number;
  out->layer = info.layer;
  out->refMode = info.ref_mode;
  out->coding = info.payload_coding;
  out->isReference = info.reference;
  if (!group.Complete()) return kASIncomplete;

  const uint8_t* first_payload = rtp_get_payload(Length(first), Data(first));
  const size_t first_length = rtp_payload_length(Length(first), Data(first));
  if (group.packets.size() == 1 && (first_payload[0] & 0x1F) != kNalFuA) {
    CSimpleBuffer* b = pool ? pool->GetBuffer(first_length) : nullptr;
    if (!b) return kASNoBuffer;
    std::memcpy(b->Data(), first_payload, first_length);
    b->SetUsedLength(static_cast<uint32_t>(first_length));
    out->buffer = b;
    out->hasData = 1;
    return kASAssembled;
  }

  // Fragments of one NAL unit: every packet must be an FU-A of the same frame.
  size_t total = 1;
  // After a bad fragment the loop goes on, because a frame number mismatch in a later packet must
  // still win: it returns kASMixedFrames, which yields no record, while kASNoData yields one.
  bool fragments = true;
  for (const CSimpleBuffer* p : group.packets) {
    if (InfoOf(p).frame_number != info.frame_number) return kASMixedFrames;
    const uint8_t* payload = rtp_get_payload(Length(p), Data(p));
    const size_t length = rtp_payload_length(Length(p), Data(p));
    if (length < 2 || (payload[0] & 0x1F) != kNalFuA) {
      fragments = false;
      continue;
    }
    total += length - 2;
  }
  const CSimpleBuffer* last = group.packets.back();
  const uint8_t* last_payload = rtp_get_payload(Length(last), Data(last));
  // The order of the tests matters: payload[1] is known to exist only when fragments is still
  // true. 0x80 is the FU start bit and 0x40 the end bit.
  if (!fragments || !(first_payload[1] & 0x80) || !(last_payload[1] & 0x40)) return kASNoData;

  CSimpleBuffer* b = pool ? pool->GetBuffer(total) : nullptr;
  if (!b) return kASNoBuffer;
  // The NAL header is rebuilt from the top three bits of the FU indicator and the type in the FU
  // header: 0x7C and 0x85 give 0x60 | 0x05 = 0x65. That is the one byte total starts with.
  uint8_t* w = b->Data();
  *w++ = static_cast<uint8_t>((first_payload[0] & 0xE0) | (first_payload[1] & 0x1F));
  for (const CSimpleBuffer* p : group.packets) {
    const uint8_t* payload = rtp_get_payload(Length(p), Data(p));
    const size_t length = rtp_payload_length(Length(p), Data(p));
    std::memcpy(w, payload + 2, length - 2);
    w += length - 2;
  }
  b->SetUsedLength(static_cast<uint32_t>(total));
  out->buffer = b;
  out->hasData = 1;
  return kASAssembled;
}

// The buffer's reference passes to the receiver along with the copied record.
void ASFrameList::Deliver(const Group& group, const ASFrameRecord& record,
                          std::vector<ASFrameRecord>* out) {
  out->push_back(record);
  delivered_ = true;
  last_delivered_ = group.timestamp;
}

// Needs at least one group. Without a pool buffer, or with mixed frame numbers, the group is
// dropped with no record and last_delivered_ stays put.
void ASFrameList::TakeOldest(CSimpleBufferPool* pool, std::vector<ASFrameRecord>* out) {
  Group& group = groups_.front();
  ASFrameRecord record;
  const int r = Assemble(group, pool, &record);
  if (r == kASAssembled || r == kASNoData || r == kASIncomplete) Deliver(group, record, out);
  FreeGroup(group);
  groups_.pop_front();
}

void ASFrameList::DrainASFrames(CSimpleBufferPool* pool, std::vector<ASFrameRecord>* out) {
  if (!out || groups_.empty()) return;
  // A complete newest group lets everything out, older incomplete groups included. Otherwise the
  // newest one stays to wait for its missing packets.
  if (groups_.back().Complete()) {
    while (!groups_.empty()) TakeOldest(pool, out);
    return;
  }
  while (groups_.size() > 1) TakeOldest(pool, out);
  Group& group = groups_.front();
  ASFrameRecord record;
  const int r = Assemble(group, pool, &record);
  if (r == kASIncomplete || r == kASNoBuffer) return;
  if (r == kASAssembled || r == kASNoData) Deliver(group, record, out);
  FreeGroup(group);
  groups_.pop_front();
}

}  // namespace Morvia
