#pragma once
// Source of picture buffers: fixed-size, 32-byte aligned, reference counted. The host may give
// its own; otherwise the codec uses its native pool.

#include <cstdint>

#include "codec/base/qrt_status.h"

class qrtIBufferCallBack {
 public:
  virtual ~qrtIBufferCallBack() = default;
  // *out must be null on entry; receives the buffer on success.
  virtual qrtStatus Acquire(uint8_t** out, int size, int alignment) = 0;
  virtual qrtStatus AddRef(uint8_t* buffer) = 0;
  virtual qrtStatus Release(uint8_t* buffer) = 0;
};
