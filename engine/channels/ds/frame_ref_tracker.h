// Which coded frames may be decoded: a frame is admitted only when the frame it references was
// admitted before, or when it is a key frame that references itself (which starts a new history).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace Morvia {

// A coded frame as the receive channels hand it to the decoders.
struct VideoFrameDesc {
  const uint8_t* data = nullptr;  // null or length 0: the frame was lost
  uint32_t length = 0;
  uint8_t reference = 0;
  uint8_t independent = 0;  // 1: a key frame that needs no earlier frame
  uint8_t layer = 0;
  uint16_t frame_number = 0;
  uint16_t ref_number = 0;
};

class FrameRefTracker {
 public:
  // The history is cut to this many frames; a reference older than that is refused.
  static constexpr size_t kMaxEntries = 1024;

  bool CanDecode(const VideoFrameDesc& desc) const;
  void Record(const VideoFrameDesc& desc, bool admitted);
  // The newest admitted frame number, when any frame was admitted.
  bool GetLastAdmitted(uint16_t* number) const;
  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    uint16_t frame_number;
    bool admitted;
  };
  std::deque<Entry> entries_;  // newest first
  bool has_last_ok_ = false;
  uint16_t last_ok_number_ = 0;
};

}  // namespace Morvia
