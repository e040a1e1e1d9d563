#pragma once
// Holds the buffer callback pictures take their memory from: the host's, or an owned native pool.

#include <memory>

#include "codec/base/qrt_buffer_callback.h"
#include "codec/base/qrt_native_callback.h"

namespace ns_util {

class qrtCAllocator {
 public:
  // With a callback the allocator only refers to it; without one it creates and owns a pool.
  static std::unique_ptr<qrtCAllocator> Create(qrtIBufferCallBack* callback);
  virtual ~qrtCAllocator();

  // Only an owned pool takes these: it is emptied, then the count is stored.
  void SetMaxBuffers(int n);
  void SetBatchSize(int n);

  uint8_t* Acquire(int size);  // null when the callback is missing or fails
  qrtStatus AddRef(uint8_t* buffer);
  qrtStatus Release(uint8_t* buffer, int host_only = 0);

  qrtIBufferCallBack* Callback() const { return callback_; }
  bool OwnsPool() const { return owns_; }

 private:
  qrtCAllocator() = default;
  qrtIBufferCallBack* callback_ = nullptr;
  bool owns_ = false;
};

}  // namespace ns_util
