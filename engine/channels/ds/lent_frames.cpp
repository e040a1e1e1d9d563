/*
 * Lends out the memory of allocator frames as bare pointers, with a count per pointer. The map
 * owns one frame reference per entry, given back when the count reaches zero or on Clear.
 */
#include "engine/channels/ds/lent_frames.h"

namespace Morvia {

namespace {
constexpr qrtStatus kNoBuffer = -16;
}

qrtStatus CLentFrames::Acquire(IVideoFrameAllocator* allocator, uint8_t** out, int size) {
  if (!out) return kNoBuffer;
  *out = nullptr;
  if (!allocator || size <= 0) return kNoBuffer;
  IVideoFrame* frame = nullptr;
  if (allocator->AllocFrame(uint32_t(size), &frame) != 0 || !frame) return kNoBuffer;
  uint8_t* data = nullptr;
  // A pointer already lent is refused too, since emplace would keep the old entry and this frame
  // would never be released.
  if (frame->GetDataPointer(&data) != 0 || !data || frame->SetDataLength(uint32_t(size)) != 0 ||
      lent_.count(data)) {
    frame->Release();
    return kNoBuffer;
  }
  lent_.emplace(data, Entry{frame, 1});
  *out = data;
  return 0;
}

void CLentFrames::AddRef(uint8_t* buffer) {
  auto it = lent_.find(buffer);
  if (it != lent_.end()) ++it->second.count;
}

void CLentFrames::Release(uint8_t* buffer) {
  auto it = lent_.find(buffer);
  if (it == lent_.end()) return;
  if (--it->second.count > 0) return;
  IVideoFrame* frame = it->second.frame;
  lent_.erase(it);
  frame->Release();
}

// The caller gets a frame reference of its own, which outlasts the loan and must be released
// separately.
IVideoFrame* CLentFrames::TakeReference(uint8_t* buffer) {
  auto it = lent_.find(buffer);
  if (it == lent_.end()) return nullptr;
  it->second.frame->AddRef();
  return it->second.frame;
}

void CLentFrames::Clear() {
  auto lent = std::move(lent_);
  lent_.clear();
  for (auto& [pointer, entry] : lent) entry.frame->Release();
}

}  // namespace Morvia
