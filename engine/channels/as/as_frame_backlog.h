// The AS receive channel's decode queue. When decoding falls behind it sheds load: past 40
// queued frames and 512 KiB it gives up the highest enhancement layer for good (then one more
// layer each time it is still behind) and skips non-reference frames; past 60 frames and 1 MiB
// it skips every frame. Not thread-safe: the channel holds its queue lock around every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "engine/core/video_frame.h"

namespace Morvia {

struct ASQueuedFrame {
  uint32_t timestamp = 0;
  CSimpleBuffer* buffer = nullptr;  // owned, null for a lost frame
  uint8_t is_reference = 0;
  uint8_t ref_mode = 0;
  uint8_t layer = 0;
  uint16_t frame_no = 0;
  uint16_t ref_frame_no = 0;
  uint16_t key_frame_no = 0;
  uint8_t coding = 0;
  uint32_t Bytes() const { return buffer ? buffer->UsedLength() : 0; }
  void Release() {
    if (buffer) buffer->ReleaseBuffer();
    buffer = nullptr;
  }
};

class ASFrameBacklog {
 public:
  static constexpr uint8_t kAllLayers = 255;
  static constexpr size_t kShedCount = 40;
  static constexpr uint32_t kShedBytes = 0x80000;
  static constexpr size_t kSkipAllCount = 60;
  static constexpr uint32_t kSkipAllBytes = 0x100000;

  explicit ASFrameBacklog(size_t capacity) : capacity_(capacity) {}
  ~ASFrameBacklog() { Clear(); }
  ASFrameBacklog(const ASFrameBacklog&) = delete;
  ASFrameBacklog& operator=(const ASFrameBacklog&) = delete;

  // Takes the frame; a frame above the drop level or beyond the capacity is released instead.
  bool Push(ASQueuedFrame frame);
  // The next frame to decode (the caller owns it) with the number still queued; frames the
  // backlog rule skips are released on the way. False when nothing is left.
  bool Pop(ASQueuedFrame* out, uint32_t* depth);
  // Releases everything and decodes every layer again.
  void Clear();

  bool empty() const { return queue_.empty(); }
  size_t size() const { return queue_.size(); }
  uint32_t bytes() const { return bytes_; }
  uint8_t drop_level() const { return drop_level_; }

 private:
  bool Keep(const ASQueuedFrame& popped);

  size_t capacity_;
  std::deque<ASQueuedFrame> queue_;
  uint32_t bytes_ = 0;
  uint8_t drop_level_ = kAllLayers;  // the highest layer still decoded
};

}  // namespace Morvia
