// Reassembles cursor messages from cursor packets. A packet: byte 0 (bits 7-6 zero, bit 5 first
// packet, bit 4 last packet), byte 1 unused, a 16-bit sequence number, a 32-bit timestamp shared
// by a message's packets (both big-endian), then a piece of the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <vector>

#include "engine/channels/rtp/rtp_receive_queue.h"
#include "engine/core/engine_threads.h"
#include "engine/core/video_frame.h"

namespace Morvia {

struct CursorMessage {
  uint32_t timestamp = 0;
  CSimpleBuffer* buffer = nullptr;  // the assembled message (the receiver releases it) or null
  bool assembled = false;
};

class PacketGroupList {
 public:
  static constexpr uint32_t kHeaderSize = 8;
  // A message whose pieces would exceed this is dropped while it arrives.
  static constexpr uint32_t kMaxMessageBytes = 1u << 20;

  PacketGroupList() = default;
  ~PacketGroupList() { Clear(); }
  PacketGroupList(const PacketGroupList&) = delete;
  PacketGroupList& operator=(const PacketGroupList&) = delete;

  // Files a received packet (its used length is the packet length); the caller keeps its own
  // reference.
  void AddCursorPacket(CSimpleBuffer* packet);
  // Appends the messages that are ready, oldest first.
  void DrainCursorMessages(CSimpleBufferPool* pool, std::vector<CursorMessage>* out);
  void Clear();
  size_t MessageCount() const { return messages_.size(); }

 private:
  struct Group {
    uint32_t timestamp = 0;
    bool saw_first = false;
    bool saw_last = false;
    bool oversized = false;  // pieces beyond the cap were dropped: it can never be assembled
    uint16_t packet_count = 0;
    uint32_t piece_bytes = 0;
    std::list<CSimpleBuffer*> packets;  // in sequence order
    bool Complete() const {
      return !oversized && packet_count != 0 && packet_count == packets.size();
    }
  };
  static void FreeGroup(Group& group);
  // The group's assembled message, or null when the pool has no buffer.
  static CSimpleBuffer* Assemble(const Group& group, CSimpleBufferPool* pool);

  std::list<Group> messages_;  // by timestamp, oldest first
  bool delivered_ = false;
  uint32_t last_delivered_ = 0;
};

// The cursor side of a receive channel: packets reassembled into complete messages under a lock
// of its own, so the link's thread and the thread that plays cursors out may both use it.
class CursorMessageAssembler {
 public:
  bool Valid() const { return pool_.Get() != nullptr; }
  // Copies a packet into a `buffer_size` buffer of `pool` and appends the messages it completes
  // (each holding one reference). kOk (also without a pool: nothing to keep) or kErrOutOfMemory.
  int32_t Add(const uint8_t* data, uint32_t length, CSimpleBufferPool* pool, uint32_t buffer_size,
              std::vector<TimedBuffer>* ready);
  // The same for a packet already in a buffer (the caller keeps its reference).
  void AddBuffer(CSimpleBuffer* packet, std::vector<TimedBuffer>* ready);
  void Clear();

 private:
  CCritSec lock_;
  PoolHolder pool_{16};  // outlives the list, whose messages come from it
  PacketGroupList list_;
};

// Appends `ready` to `queue`; what would go past `limit` is released instead.
void QueueCursorMessages(std::vector<TimedBuffer>* ready, size_t limit,
                         std::deque<TimedBuffer>* queue);

}  // namespace Morvia
