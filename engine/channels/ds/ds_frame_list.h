// Reassembly of the shared-screen stream: media RTP packets of one stream, in any order and with
// duplicates and losses, are collected into frames keyed by RTP timestamp and taken out in
// timestamp order. A frame's payload is one H.264 NAL unit, sent whole in one packet or
// fragmented in FU-A packets; its properties come from header-extension elements 3, 5 and 6.
// Not thread-safe: the owning channel serialises every call (under its FEC lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "engine/core/video_frame.h"

namespace Morvia {

// One frame taken out of the list. `buffer` holds one reference for the caller, or is null when
// the frame could not be rebuilt.
struct DSFrameDesc {
  uint32_t timestamp = 0;
  CSimpleBuffer* buffer = nullptr;
  uint16_t frame_number = 0;
  uint16_t ref_frame_number = 0;
  uint8_t layer = 0;
  uint8_t reference = 0;
  uint8_t independent = 0;
  uint8_t has_data = 0;
  uint8_t element5 = 0;  // 0 without element 5
  uint8_t payload_coding = 0;
  uint16_t source_width = 0;  // 0 without element 6
  uint16_t source_height = 0;
};

// Results of assembling one entry.
enum DSAssembleResult : int {
  kDSAssembled = 0,
  kDSNoData = 1,
  kDSIncomplete = 2,
  kDSNoBuffer = 3,
  kDSInconsistent = 4,
};

// Bounds on what one timestamp may hold: a frame beyond them is never complete and leaves the
// list without data.
constexpr size_t kDSMaxPacketsPerFrame = 2048;

class DSFrameList {
 public:
  DSFrameList() = default;
  ~DSFrameList();
  DSFrameList(const DSFrameList&) = delete;
  DSFrameList& operator=(const DSFrameList&) = delete;

  size_t EntryCount() const { return entries_.size(); }
  bool Delivered() const { return delivered_; }
  uint32_t LastTimestamp() const { return last_timestamp_; }

 private:
  struct Entry {
    uint32_t timestamp = 0;
    bool has_start = false;
    bool has_end = false;
    uint16_t expected_count = 0;        // 0 until both ends are known
    std::list<CSimpleBuffer*> packets;  // by sequence number, oldest first
    bool Complete() const { return expected_count != 0 && expected_count == packets.size(); }
  };

  friend void ds_frame_list_add(DSFrameList& list, CSimpleBuffer* packet);
  friend void ds_frame_list_drain(DSFrameList& list, CSimpleBufferPool* pool,
                                  std::vector<DSFrameDesc>* out);
  friend void ds_frame_list_clear(DSFrameList& list);
  static int Assemble(Entry& entry, CSimpleBufferPool* pool, DSFrameDesc* out);
  static void ReleaseEntry(Entry& entry);
  // Assembles the oldest entry and removes it; answers the assemble result.
  int TakeOldest(CSimpleBufferPool* pool, std::vector<DSFrameDesc>* out);

  std::list<Entry> entries_;  // by RTP timestamp, oldest first
  bool delivered_ = false;
  uint32_t last_timestamp_ = 0;
};

// True when the packet carries a one-byte extension with a valid element 3.
bool ds_packet_has_frame_info(const uint8_t* data, size_t length);

// Files a media packet (its used length is the packet length); takes its own reference when it
// keeps the buffer.
void ds_frame_list_add(DSFrameList& list, CSimpleBuffer* packet);
// Appends the frames ready to go, oldest first; their buffers come from `pool`.
void ds_frame_list_drain(DSFrameList& list, CSimpleBufferPool* pool, std::vector<DSFrameDesc>* out);
// Releases every packet and forgets what was taken out.
void ds_frame_list_clear(DSFrameList& list);
// Releases the buffers held by descriptors and empties the list.
void ds_release_frame_descs(std::vector<DSFrameDesc>* descs);

}  // namespace Morvia
