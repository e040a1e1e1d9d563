/*
 * Keeps a list of equal-sized buffers, each with a reference count and a free flag. Acquire hands
 * out a free buffer if there is one and otherwise adds a whole batch; Release marks a buffer free
 * when its count reaches zero, without returning memory. Memory goes back only when the whole pool
 * is emptied, which the setters, a change of size and the destructor all do.
 */
#include "codec/base/qrt_native_callback.h"

#include <algorithm>

#include "codec/base/qrt_aligned_alloc.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_util {

namespace {
constexpr int64_t kBlockBytes = 0xC00000;  // 12 MiB
}

qrtCNativeCallBack::~qrtCNativeCallBack() {
  FreeAll();
  batch_ = 0;
}

void qrtCNativeCallBack::FreeAll() {
  for (Entry& e : entries_)
    if ((e.flags & kBlockOwner) && e.buffer) qrtAlignedFree(e.buffer);
  entries_.clear();
  free_count_ = 0;
  buffer_size_ = 0;
}

void qrtCNativeCallBack::SetMaxBuffers(int n) {
  FreeAll();
  max_buffers_ = n;
}

void qrtCNativeCallBack::SetBatchSize(int n) {
  FreeAll();
  batch_ = n;
}

int qrtCNativeCallBack::BlockCount() const {
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) {
    return (e.flags & kBlockOwner) != 0;
  }));
}

qrtStatus qrtCNativeCallBack::Acquire(uint8_t** out, int size, int alignment) {
  if (!out) return ns_status::kPoolAcquireNullOut;
  if (size < 1) return ns_status::kPoolAcquireSizeRange;
  if (alignment != 32) return ns_status::kPoolAcquireBadAlignment;
  // The pool holds one size at a time. A different size frees every buffer, including those still
  // held, so callers must have finished with them.
  if (size != buffer_size_) {
    FreeAll();
    buffer_size_ = size;
  }
  if (free_count_ > 0) {
    for (Entry& e : entries_) {
      if (e.flags & kFree) {
        *out = e.buffer;
        e.flags &= static_cast<uint8_t>(~kFree);
        e.refs = 1;
        --free_count_;
        return 0;
      }
    }
  }
  // The limit is tested before growing, not after: with a maximum of 1 and batches of 1, a second
  // buffer is still made and the third request fails.
  if (TotalCount() > max_buffers_) return ns_status::kPoolFull;
  int64_t chunk = kBlockBytes / size;
  // With 4 MiB buffers and a batch of 5, 3 fit a block, so blocks of 3 and 2 are made. A buffer
  // above 12 MiB gets a block of its own.
  chunk = chunk < 1 ? 1 : std::min<int64_t>(chunk, batch_);
  for (int made = 0; made < batch_;) {
    const int k = static_cast<int>(std::min<int64_t>(chunk, batch_ - made));
    const int64_t bytes = int64_t{k} * size;
    uint8_t* block = bytes < 1
                         ? nullptr
                         : static_cast<uint8_t*>(qrtAlignedMallocZero(static_cast<size_t>(bytes)));
    if (!block) return ns_status::kPoolAcquireNoMemory;
    for (int j = 0; j < k; ++j) {
      Entry e{block + int64_t{j} * size, 0,
              static_cast<uint8_t>(kFree | (j == 0 ? kBlockOwner : 0))};
      ++free_count_;
      // The first new buffer goes straight to the caller, which is why *out must be null on entry.
      if (!*out) {
        *out = e.buffer;
        e.flags &= static_cast<uint8_t>(~kFree);
        e.refs = 1;
        --free_count_;
      }
      entries_.push_back(e);
    }
    made += k;
  }
  return 0;
}

qrtStatus qrtCNativeCallBack::AddRef(uint8_t* buffer) {
  if (!buffer) return ns_status::kPoolAddRefNull;
  for (Entry& e : entries_) {
    if (e.buffer == buffer) {
      if (e.refs == INT8_MAX) return ns_status::kPoolAddRefCountWraps;  // the count would wrap
      ++e.refs;
      return 0;
    }
  }
  return ns_status::kPoolAddRefUnknownBuffer;
}

qrtStatus qrtCNativeCallBack::Release(uint8_t* buffer) {
  if (!buffer) return ns_status::kPoolReleaseNull;
  for (Entry& e : entries_) {
    // A buffer already at zero does not match, so one release too many is reported as unknown.
    if (e.buffer == buffer && e.refs > 0) {
      if (--e.refs <= 0) {
        e.flags |= kFree;
        ++free_count_;
      }
      return 0;
    }
  }
  return ns_status::kPoolReleaseUnknownBuffer;
}

}  // namespace ns_util
