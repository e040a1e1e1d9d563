// Reassembly of AS streams: each frame is one H.264 NAL unit sent whole in one packet or in
// FU-A fragments, every packet carrying header-extension element 4 (where the frame begins and
// ends, its frame number, reference and key frame). Packets are grouped by RTP timestamp;
// finished frames leave oldest first, and an incomplete frame gives up as soon as a newer frame
// waits behind it. Not thread-safe: the owning channel serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "engine/core/video_frame.h"

namespace Morvia {

// One frame handed out. `buffer` holds one reference for the receiver, or is null for a frame
// that was lost (the reference tracker still learns of it).
struct ASFrameRecord {
  uint32_t timestamp = 0;
  CSimpleBuffer* buffer = nullptr;
  uint16_t frameNo = 0;
  uint16_t refFrameNo = 0;
  uint16_t keyFrameNo = 0;
  uint8_t layer = 0;
  uint8_t refMode = 0;
  uint8_t coding = 0;
  uint8_t isReference = 0;
  uint8_t hasData = 0;
};

// Results of assembling one group.
enum ASAssembleResult : int {
  kASAssembled = 0,
  kASNoData = 1,
  kASIncomplete = 2,
  kASNoBuffer = 3,
  kASMixedFrames = 4,
};

// A frame is never complete once it holds this many packets; it leaves without data.
constexpr size_t kASMaxPacketsPerFrame = 2048;

class ASFrameList {
 public:
  ASFrameList() = default;
  ~ASFrameList() { Clear(); }
  ASFrameList(const ASFrameList&) = delete;
  ASFrameList& operator=(const ASFrameList&) = delete;

  // Files one RTP packet (its used length is the packet length); the caller keeps its own
  // reference.
  void AddASPacket(CSimpleBuffer* packet);
  // Appends the frames that are ready, oldest first; their buffers come from `pool`.
  void DrainASFrames(CSimpleBufferPool* pool, std::vector<ASFrameRecord>* out);
  void Clear();

  size_t GroupCount() const { return groups_.size(); }
  bool Delivered() const { return delivered_; }
  uint32_t LastDelivered() const { return last_delivered_; }

 private:
  struct Group {
    uint32_t timestamp = 0;
    bool saw_first = false;
    bool saw_last = false;
    uint16_t packet_count = 0;          // 0 until both ends are known
    std::list<CSimpleBuffer*> packets;  // by sequence number, oldest first
    bool Complete() const { return packet_count != 0 && packet_count == packets.size(); }
  };
  static int Assemble(const Group& group, CSimpleBufferPool* pool, ASFrameRecord* out);
  static void FreeGroup(Group& group);
  // Assembles the oldest group and removes it; incomplete frames leave without data.
  void TakeOldest(CSimpleBufferPool* pool, std::vector<ASFrameRecord>* out);
  void Deliver(const Group& group, const ASFrameRecord& record, std::vector<ASFrameRecord>* out);

  std::list<Group> groups_;  // by RTP timestamp, oldest first
  bool delivered_ = false;
  uint32_t last_delivered_ = 0;
};

// True when the packet has a valid one-byte header extension holding a valid element 4.
bool IsASMediaPacket(const uint8_t* data, size_t length);

// Releases the records' buffers and empties the list.
void ReleaseASFrameRecords(std::vector<ASFrameRecord>* records);

}  // namespace Morvia
