/*
 * Rebuilds cursor messages from reference-counted packet buffers. Packets are filed into groups by
 * timestamp and ordered by sequence number within a group; draining joins the pieces of complete
 * groups and gives up on stale ones. The timestamp of the last message taken out then decides
 * which later packets are too old. CursorMessageAssembler files and drains under one lock, and
 * hands finished messages on with their reference.
 */
#include "engine/channels/ds/cursor_packet_list.h"

#include <cstring>

namespace Morvia {

namespace {

uint16_t SeqOf(const CSimpleBuffer* p) { return uint16_t(p->Data()[2] << 8 | p->Data()[3]); }

uint32_t TimestampOf(const uint8_t* d) {
  return uint32_t(d[4]) << 24 | uint32_t(d[5]) << 16 | uint32_t(d[6]) << 8 | d[7];
}

// Compares modulo 2^32, so 5 is newer than 0xFFFFFFFE.
bool TimestampNewer(uint32_t a, uint32_t b) { return a != b && uint32_t(a - b) <= 0x80000000u; }
bool SeqNewer(uint16_t a, uint16_t b) { return a != b && uint16_t(a - b) <= 0x8000; }

}  // namespace

void PacketGroupList::AddCursorPacket(CSimpleBuffer* packet) {
  if (!packet || !packet->Data()) return;
  const uint8_t* d = packet->Data();
  const uint32_t length = packet->UsedLength();
  // This has to come before the header fields are read. A bare header carries no piece and is
  // refused too.
  if (length <= kHeaderSize || d[0] >= 64) return;
  const uint32_t t = TimestampOf(d);
  if (delivered_ && t == last_delivered_) return;
  // True when t lies behind the last message taken out. With that at 50000, a packet at 45000 is
  // late and dropped, while one at 1000 counts as a restart.
  if (delivered_ && uint32_t(last_delivered_ - t) < 0x7FFFFFFFu) {
    if (uint32_t(last_delivered_ - t) < 10000) return;  // late
    Clear();                                            // the sender started over
  }

  // The message of this timestamp, or a new one at its place in timestamp order.
  auto it = messages_.end();
  // Stays at the front if no held message is older than t. The search runs from the back, where
  // the newest messages are.
  auto place = messages_.begin();
  for (auto r = messages_.rbegin(); r != messages_.rend(); ++r) {
    if (r->timestamp == t) {
      it = std::prev(r.base());
      break;
    }
    if (TimestampNewer(t, r->timestamp)) {
      place = r.base();
      break;
    }
  }
  if (it == messages_.end()) {
    it = messages_.insert(place, Group{});
    it->timestamp = t;
  }
  Group& g = *it;
  // An oversized group stays listed without packets, so its remaining pieces are dropped here
  // instead of opening a new group.
  if (g.Complete() || g.oversized) return;

  const uint32_t piece = length - kHeaderSize;
  if (g.piece_bytes + uint64_t(piece) > kMaxMessageBytes) {
    FreeGroup(g);
    g.oversized = true;
    return;
  }
  const uint16_t seq = SeqOf(packet);
  auto at = g.packets.end();
  // Walks back past the newer packets: with 4, 5 and 8 held, 7 goes in before 8. A duplicate
  // returns before a reference is taken.
  for (auto r = g.packets.rbegin(); r != g.packets.rend(); ++r) {
    const uint16_t held = SeqOf(*r);
    if (held == seq) return;  // duplicate
    if (SeqNewer(seq, held)) break;
    at = std::prev(r.base());
  }
  // The list holds its own reference, which FreeGroup gives back.
  packet->AddRefBuffer();
  g.packets.insert(at, packet);
  g.piece_bytes += piece;

  if (g.packet_count == 0) {
    if (!g.saw_first) g.saw_first = (g.packets.front()->Data()[0] & 0x20) != 0;
    if (!g.saw_last) g.saw_last = (g.packets.back()->Data()[0] & 0x10) != 0;
    // Once both ends have been seen, their distance gives the packet count, also across the wrap:
    // 65534 to 1 is 4 packets. The group is complete when that many are held.
    if (g.saw_first && g.saw_last)
      g.packet_count = uint16_t(SeqOf(g.packets.back()) - SeqOf(g.packets.front()) + 1);
  }
}

CSimpleBuffer* PacketGroupList::Assemble(const Group& group, CSimpleBufferPool* pool) {
  // The filed pieces add up to piece_bytes, so that is the size asked for. The new buffer's
  // reference passes to the caller.
  CSimpleBuffer* out = pool ? pool->GetBuffer(group.piece_bytes ? group.piece_bytes : 1) : nullptr;
  if (!out) return nullptr;
  uint32_t at = 0;
  for (const CSimpleBuffer* p : group.packets) {
    const uint32_t n = p->UsedLength() - kHeaderSize;
    std::memcpy(out->Data() + at, p->Data() + kHeaderSize, n);
    at += n;
  }
  out->SetUsedLength(at);
  return out;
}

void PacketGroupList::DrainCursorMessages(CSimpleBufferPool* pool,
                                          std::vector<CursorMessage>* out) {
  if (messages_.empty() || !out) return;
  // Takes the oldest message out; false when it has to stay (no buffer while leaving from the
  // front).
  auto leave = [&](bool unconditional) {
    Group& g = messages_.front();
    CursorMessage m;
    m.timestamp = g.timestamp;
    if (g.Complete()) {
      m.buffer = Assemble(g, pool);
      // The group stays in the list untouched, so a later drain can try again.
      if (!m.buffer && !unconditional) return false;
      m.assembled = m.buffer != nullptr;
    }
    // An incomplete group is reported with a null buffer. A complete one that got no buffer is
    // dropped without a report.
    if (m.buffer || !g.Complete()) out->push_back(m);
    delivered_ = true;
    last_delivered_ = g.timestamp;
    FreeGroup(g);
    messages_.pop_front();
    return true;
  };
  // A complete newest message pushes out everything before it, incomplete groups included.
  // Otherwise at most two messages remain, and complete ones leave from the front until an
  // incomplete one blocks them.
  if (messages_.back().Complete()) {
    while (!messages_.empty()) leave(true);
    return;
  }
  while (messages_.size() > 2) leave(true);
  while (!messages_.empty() && messages_.front().Complete()) {
    if (!leave(false)) break;
  }
}

// Leaves the flags and timestamp in place, which the oversized case relies on.
void PacketGroupList::FreeGroup(Group& group) {
  for (CSimpleBuffer* p : group.packets) p->ReleaseBuffer();
  group.packets.clear();
  group.piece_bytes = 0;
}

void PacketGroupList::Clear() {
  for (Group& g : messages_) FreeGroup(g);
  messages_.clear();
  // Without this, a sender that restarts at lower timestamps would keep being taken for late.
  delivered_ = false;
  last_delivered_ = 0;
}

int32_t CursorMessageAssembler::Add(const uint8_t* data, uint32_t length, CSimpleBufferPool* pool,
                                    uint32_t buffer_size, std::vector<TimedBuffer>* ready) {
  if (!pool) return kOk;
  CSimpleBuffer* buffer = pool->GetBuffer(buffer_size);
  if (!buffer) return kErrOutOfMemory;
  std::memcpy(buffer->Data(), data, length);
  buffer->SetUsedLength(length);
  AddBuffer(buffer, ready);
  // Drops only the reference from GetBuffer; a packet that was filed lives on through the list's
  // own.
  buffer->ReleaseBuffer();
  return kOk;
}

void CursorMessageAssembler::AddBuffer(CSimpleBuffer* packet, std::vector<TimedBuffer>* ready) {
  std::vector<CursorMessage> messages;
  {
    // The lock covers just the list work; the drained messages are local and are handed on after
    // it is released.
    CAutoLock lock(lock_);
    list_.AddCursorPacket(packet);
    list_.DrainCursorMessages(pool_.Get(), &messages);
  }
  for (CursorMessage& m : messages) {
    if (m.assembled && m.buffer) {
      ready->push_back({m.timestamp, m.buffer});
    } else if (m.buffer) {
      m.buffer->ReleaseBuffer();
    }
  }
}

void CursorMessageAssembler::Clear() {
  CAutoLock lock(lock_);
  list_.Clear();
}

void QueueCursorMessages(std::vector<TimedBuffer>* ready, size_t limit,
                         std::deque<TimedBuffer>* queue) {
  for (TimedBuffer& t : *ready) {
    // When the queue is full the new messages are lost and the queued ones stay. Each reference is
    // either moved or released, so ready can simply be cleared.
    if (queue->size() >= limit) {
      t.buffer->ReleaseBuffer();
      continue;
    }
    queue->push_back(t);
  }
  ready->clear();
}

}  // namespace Morvia
