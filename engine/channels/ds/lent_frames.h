// Picture buffers the codec borrows from a frame allocator: each buffer handed to the codec is
// one allocator frame, counted by the codec's AddRef and Release and given back to the
// allocator exactly once, at the count's end or when the table is emptied.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "codec/base/qrt_buffer_callback.h"
#include "engine/core/engine_interfaces.h"

namespace Morvia {

class CLentFrames {
 public:
  CLentFrames() = default;
  ~CLentFrames() { Clear(); }
  CLentFrames(const CLentFrames&) = delete;
  CLentFrames& operator=(const CLentFrames&) = delete;

  // A frame of size bytes from the allocator, entered with count 1; -16 on any failure.
  qrtStatus Acquire(IVideoFrameAllocator* allocator, uint8_t** out, int size);
  // Unknown pointers are ignored.
  void AddRef(uint8_t* buffer);
  void Release(uint8_t* buffer);
  // The frame that holds buffer with one more reference for the caller, or null.
  IVideoFrame* TakeReference(uint8_t* buffer);
  // Gives every frame back and empties the table.
  void Clear();
  size_t size() const { return lent_.size(); }

 private:
  struct Entry {
    IVideoFrame* frame;
    int count;
  };
  std::unordered_map<uint8_t*, Entry> lent_;
};

// The text a decoder's owner receives for a codec event.
struct IVideoDecoderEventSink {
  virtual void OnDecoderEvent(const char* text, uint32_t length) = 0;

 protected:
  ~IVideoDecoderEventSink() = default;
};

}  // namespace Morvia
