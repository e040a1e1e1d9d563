#pragma once
// A packet pool that never holds more than `limit` buffers: once they are all out, GetBuffer
// fails as a pool that runs dry does. The limit may change between calls.
#include <cstdint>

#include "engine/core/video_frame.h"

namespace Morvia::test {

class CappedBufferPool final : public CSimpleBufferPool {
 public:
  // One reference for the caller (Drop it).
  static CappedBufferPool* Create(int32_t limit) { return new CappedBufferPool(limit); }
  void SetLimit(int32_t limit) { limit_ = limit; }

 protected:
  CSimpleBuffer* NewBuffer() override {
    return Created() >= limit_ ? nullptr : CSimpleBufferPool::NewBuffer();
  }

 private:
  explicit CappedBufferPool(int32_t limit) : CSimpleBufferPool(16), limit_(limit) {}
  int32_t limit_;
};

}  // namespace Morvia::test
