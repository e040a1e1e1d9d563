/*
 * Queues frames for decoding and sheds load when the decoder lags. Pop takes the head frame's
 * bytes off the total before Keep judges it, so the limits apply to what still waits behind it.
 * Each frame is either handed to the caller or released here.
 */
#include "engine/channels/as/as_frame_backlog.h"

#include <algorithm>

namespace Morvia {

bool ASFrameBacklog::Push(ASQueuedFrame frame) {
  if (frame.layer > drop_level_ || queue_.size() >= capacity_) {
    frame.Release();
    return false;
  }
  bytes_ += frame.Bytes();
  queue_.push_back(frame);
  return true;
}

bool ASFrameBacklog::Pop(ASQueuedFrame* out, uint32_t* depth) {
  while (!queue_.empty()) {
    ASQueuedFrame f = queue_.front();
    queue_.pop_front();
    bytes_ -= f.Bytes();
    if (Keep(f)) {
      *out = f;
      *depth = uint32_t(queue_.size());
      return true;
    }
    f.Release();
  }
  return false;
}

bool ASFrameBacklog::Keep(const ASQueuedFrame& popped) {
  const size_t count = queue_.size();
  const bool behind = count > kShedCount && bytes_ > kShedBytes;
  if (behind && drop_level_ != 0) {
    if (drop_level_ == kAllLayers) {
      // The first shedding starts from the highest layer present, popped frame included: with
      // layers 0 to 2 the level drops from 255 to 1.
      uint8_t highest = popped.layer;
      for (const ASQueuedFrame& e : queue_) highest = std::max(highest, e.layer);
      drop_level_ = highest == 0 ? 0 : uint8_t(highest - 1);
    } else {
      --drop_level_;
    }
    if (drop_level_ != 0) {
      uint32_t bytes = 0;
      for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->layer > drop_level_) {
          it->Release();
          it = queue_.erase(it);
        } else {
          bytes += it->Bytes();
          ++it;
        }
      }
      bytes_ = bytes;
      // After such a purge the popped frame is judged by its layer alone, so a non-reference frame
      // can still pass.
      return popped.layer <= drop_level_;
    }
  }
  if (behind && popped.is_reference == 0) return false;
  return !(count > kSkipAllCount && bytes_ > kSkipAllBytes);
}

void ASFrameBacklog::Clear() {
  for (ASQueuedFrame& f : queue_) f.Release();
  queue_.clear();
  bytes_ = 0;
  drop_level_ = kAllLayers;
}

}  // namespace Morvia
