/*
 * Collects the packets of one stream into entries keyed by RTP timestamp and rebuilds each entry's
 * NAL unit in a buffer from the pool. Adding screens a packet, files it by timestamp and sequence
 * number and works out how many packets the frame needs; draining assembles entries from the
 * oldest on and pushes descriptors. The two share the last delivered timestamp, which draining
 * sets and adding uses to refuse stragglers. Entries hold raw counted pointers, so an entry must
 * be released before it is removed.
 */
#include "engine/channels/ds/ds_frame_list.h"

#include <cstring>
#include <iterator>

#include "engine/channels/rtp/rtp_packet.h"
#include "engine/channels/rtp/rtp_packet_order.h"
#include "engine/core/engine_utils.h"

namespace Morvia {
namespace {

constexpr uint8_t kNalStapA = 24;
constexpr uint8_t kNalStapB = 25;
constexpr uint8_t kNalMtap16 = 26;
constexpr uint8_t kNalMtap24 = 27;
constexpr uint8_t kNalFuA = 28;
constexpr uint8_t kNalFuB = 29;
// A packet this far behind the last frame taken out (10 s of the 90 kHz clock) is a late
// straggler; anything older means the sender restarted its clock.
constexpr uint32_t kLateWindow = 900000;

const uint8_t* Data(const CSimpleBuffer* b) { return b->Data(); }
size_t Length(const CSimpleBuffer* b) { return b->UsedLength(); }
uint16_t Seq(const CSimpleBuffer* b) { return rtp_get_sequence_number(Data(b)); }

bool ReadFrameInfo(const uint8_t* data, size_t length, RtpFrameInfo* info) {
  size_t size = 0;
  const uint8_t* e = rtp_find_element(length, data, 3, &size);
  if (!e || !rtp_hdrext_id3_is_valid(e, size)) return false;
  rtp_hdrext_read_id3(e, info);
  return true;
}

RtpFrameInfo InfoOf(const CSimpleBuffer* b) {
  RtpFrameInfo info;
  ReadFrameInfo(Data(b), Length(b), &info);  // every kept packet was checked on the way in
  return info;
}

}  // namespace

bool ds_packet_has_frame_info(const uint8_t* data, size_t length) {
  RtpFrameInfo info;
  return data && ReadFrameInfo(data, length, &info);
}

DSFrameList::~DSFrameList() { ds_frame_list_clear(*this); }

void DSFrameList::ReleaseEntry(Entry& entry) {
  // Erasing raw pointers drops no reference, so each one is given back first.
  for (CSimpleBuffer* b : entry.packets) b->ReleaseBuffer();
  entry.packets.clear();
}

void ds_frame_list_add(DSFrameList& list, CSimpleBuffer* packet) {
  if (!packet) return;
  const uint8_t* d = Data(packet);
  const size_t n = Length(packet);
  RtpFrameInfo info;
  if (!ReadFrameInfo(d, n, &info)) return;
  const size_t payload_length = rtp_payload_length(n, d);
  if (payload_length == 0) return;
  const uint8_t* payload = rtp_get_payload(n, d);
  const uint8_t type = payload[0] & 0x1F;
  // Aggregation packets and FU-B stop here, which leaves Assemble only whole NAL units and FU-A to
  // tell apart.
  if (type == kNalStapA || type == kNalStapB || type == kNalMtap16 || type == kNalMtap24 ||
      type == kNalFuB) {
    return;
  }
  if (type == kNalFuA && payload_length < 2) return;

  const uint32_t t = rtp_get_timestamp(d);
  if (list.delivered_) {
    // The subtraction is modulo 2^32, so a small result means t is older and one from 0x7FFFFFFF
    // up means it is newer. With 5000 delivered last, t = 4000 gives 1000 and is refused as late,
    // while t = 8000 gives 4294964296 and is filed as new. A packet 900000 or more behind clears
    // the list and is then filed as the first of a new timeline.
    const uint32_t behind = list.last_timestamp_ - t;
    if (behind == 0) return;
    if (behind < 0x7FFFFFFFu) {
      if (behind < kLateWindow) return;
      ds_frame_list_clear(list);
    }
  }

  using Entry = DSFrameList::Entry;
  auto where = list.entries_.end();
  auto entry = FindFrameByTimestamp(list.entries_, t, &where);
  if (entry == list.entries_.end()) {
    entry = list.entries_.insert(where, Entry{});
    entry->timestamp = t;
  }
  if (entry->Complete() || entry->packets.size() >= kDSMaxPacketsPerFrame) return;
  if (!InsertPacketBySequence(&entry->packets, packet)) return;

  // The count is fixed once the front packet has shown the start flag and the back packet the end
  // flag. Sequence numbers 5 and 7 give 3, so the frame waits for 6; the cast keeps the count
  // right over a wrap, where 0xFFFF to 0x0000 gives 2.
  if (entry->expected_count == 0) {
    if (!entry->has_start) entry->has_start = InfoOf(entry->packets.front()).frame_start;
    if (!entry->has_end) entry->has_end = InfoOf(entry->packets.back()).frame_end;
    if (entry->has_start && entry->has_end) {
      entry->expected_count =
          static_cast<uint16_t>(Seq(entry->packets.back()) - Seq(entry->packets.front()) + 1);
    }
  }
}

int DSFrameList::Assemble(Entry& entry, CSimpleBufferPool* pool, DSFrameDesc* out) {
  *out = DSFrameDesc{};
  // The properties are filled in before the completeness check, so a frame that leaves without
  // data can still report its number and layer.
  out->timestamp = entry.timestamp;
  if (entry.packets.empty()) return kDSIncomplete;
  const CSimpleBuffer* first = entry.packets.front();
  const RtpFrameInfo info = InfoOf(first);
  out->frame_number = info.frame_number;
  out->ref_frame_number = info.ref_frame_number;
  out->layer = info.layer;
  out->reference = info.reference;
  out->independent = info.independent;
  out->payload_coding = info.payload_coding;
  size_t size = 0;
  if (const uint8_t* e5 = rtp_find_element(Length(first), Data(first), 5, &size)) {
    if (rtp_hdrext_id5_is_valid(e5, size)) out->element5 = rtp_hdrext_get_id5_value(e5);
  }
  if (const uint8_t* e6 = rtp_find_element(Length(first), Data(first), 6, &size)) {
    if (rtp_hdrext_id6_is_valid(e6, size))
      rtp_hdrext_read_id6(e6, &out->source_width, &out->source_height);
  }
  if (!entry.Complete()) return kDSIncomplete;

  const uint8_t* first_payload = rtp_get_payload(Length(first), Data(first));
  const size_t first_length = rtp_payload_length(Length(first), Data(first));
  // A lone FU-A takes the fragment path instead, because its two leading bytes must be turned back
  // into one NAL header.
  if (entry.packets.size() == 1 && (first_payload[0] & 0x1F) != kNalFuA) {
    CSimpleBuffer* b = pool ? pool->GetBuffer(first_length) : nullptr;
    if (!b) return kDSNoBuffer;
    std::memcpy(b->Data(), first_payload, first_length);
    b->SetUsedLength(static_cast<uint32_t>(first_length));
    out->buffer = b;
    out->has_data = 1;
    return kDSAssembled;
  }

  // Fragments of one NAL unit: each packet must be an FU-A of the same frame.
  size_t total = 1;
  for (const CSimpleBuffer* p : entry.packets) {
    const uint8_t* payload = rtp_get_payload(Length(p), Data(p));
    const size_t length = rtp_payload_length(Length(p), Data(p));
    if (length < 2 || (payload[0] & 0x1F) != kNalFuA) return kDSInconsistent;
    if (InfoOf(p).frame_number != info.frame_number) return kDSInconsistent;
    // Two bytes of each fragment are framing, and total began at 1 for the rebuilt header:
    // payloads of 4, 4 and 3 bytes give 1 + 2 + 2 + 1 = 6.
    total += length - 2;
  }
  const CSimpleBuffer* last = entry.packets.back();
  const uint8_t* last_payload = rtp_get_payload(Length(last), Data(last));
  // A missing S or E bit still yields a descriptor without data, whereas the mismatches above drop
  // the frame with none.
  if (!(first_payload[1] & 0x80) || !(last_payload[1] & 0x40)) return kDSNoData;

  CSimpleBuffer* b = pool ? pool->GetBuffer(total) : nullptr;
  if (!b) return kDSNoBuffer;
  // The indicator 0x7C and fragment header 0x85 give the NAL header 0x60 | 0x05 = 0x65.
  uint8_t* w = b->Data();
  *w++ = static_cast<uint8_t>((first_payload[0] & 0xE0) | (first_payload[1] & 0x1F));
  for (const CSimpleBuffer* p : entry.packets) {
    const uint8_t* payload = rtp_get_payload(Length(p), Data(p));
    const size_t length = rtp_payload_length(Length(p), Data(p));
    std::memcpy(w, payload + 2, length - 2);
    w += length - 2;
  }
  b->SetUsedLength(static_cast<uint32_t>(total));
  out->buffer = b;
  out->has_data = 1;
  return kDSAssembled;
}

int DSFrameList::TakeOldest(CSimpleBufferPool* pool, std::vector<DSFrameDesc>* out) {
  Entry& entry = entries_.front();
  DSFrameDesc desc;
  int r = Assemble(entry, pool, &desc);
  // An incomplete frame is given up here but still reported, as a descriptor with no buffer.
  if (r == kDSIncomplete) r = kDSNoData;
  if (r == kDSAssembled || r == kDSNoData) {
    out->push_back(desc);
    delivered_ = true;
    last_timestamp_ = entry.timestamp;
  }
  ReleaseEntry(entry);
  entries_.pop_front();
  return r;
}

void ds_frame_list_drain(DSFrameList& list, CSimpleBufferPool* pool,
                         std::vector<DSFrameDesc>* out) {
  if (!out || list.entries_.empty()) return;
  // A complete newest frame ends the wait for the older ones: they all leave now.
  if (list.entries_.back().Complete()) {
    while (!list.entries_.empty()) list.TakeOldest(pool, out);
    return;
  }
  while (list.entries_.size() > 2) list.TakeOldest(pool, out);
  // At most two entries remain. An incomplete front entry, or a pool that gives no buffer, stops
  // the loop and keeps the entry for a later drain.
  while (!list.entries_.empty()) {
    DSFrameList::Entry& entry = list.entries_.front();
    DSFrameDesc desc;
    const int r = DSFrameList::Assemble(entry, pool, &desc);
    if (r == kDSIncomplete || r == kDSNoBuffer) break;
    if (r == kDSAssembled || r == kDSNoData) {
      out->push_back(desc);
      list.delivered_ = true;
      list.last_timestamp_ = entry.timestamp;
    }
    DSFrameList::ReleaseEntry(entry);
    list.entries_.pop_front();
  }
}

void ds_frame_list_clear(DSFrameList& list) {
  for (DSFrameList::Entry& e : list.entries_) DSFrameList::ReleaseEntry(e);
  list.entries_.clear();
  // With delivered_ false, adding skips the age check, so the next packet may carry any timestamp.
  list.delivered_ = false;
  list.last_timestamp_ = 0;
}

void ds_release_frame_descs(std::vector<DSFrameDesc>* descs) {
  if (!descs) return;
  for (DSFrameDesc& d : *descs) {
    if (d.buffer) d.buffer->ReleaseBuffer();
    d.buffer = nullptr;
  }
  descs->clear();
}

}  // namespace Morvia
