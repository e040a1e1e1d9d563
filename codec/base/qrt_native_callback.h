#pragma once
// The codec's own picture-buffer pool: buffers of one size, carved out of blocks of at most
// 12 MiB, handed out and taken back by reference count, freed only all at once.

#include <cstdint>
#include <vector>

#include "codec/base/qrt_buffer_callback.h"

namespace ns_util {

class qrtCNativeCallBack final : public qrtIBufferCallBack {
 public:
  qrtCNativeCallBack() = default;
  ~qrtCNativeCallBack() override;
  qrtCNativeCallBack(const qrtCNativeCallBack&) = delete;
  qrtCNativeCallBack& operator=(const qrtCNativeCallBack&) = delete;

  qrtStatus Acquire(uint8_t** out, int size, int alignment) override;
  qrtStatus AddRef(uint8_t* buffer) override;
  qrtStatus Release(uint8_t* buffer) override;

  void FreeAll();
  void SetMaxBuffers(int n);
  void SetBatchSize(int n);

  int FreeCount() const { return free_count_; }
  int TotalCount() const { return static_cast<int>(entries_.size()); }
  int BufferSize() const { return buffer_size_; }
  int BlockCount() const;

 private:
  struct Entry {
    uint8_t* buffer;
    int8_t refs;
    uint8_t flags;  // kFree, kBlockOwner
  };
  static constexpr uint8_t kFree = 0x01;
  static constexpr uint8_t kBlockOwner = 0x80;

  std::vector<Entry> entries_;
  int max_buffers_ = 0;
  int batch_ = 0;
  int free_count_ = 0;
  int buffer_size_ = 0;
};

}  // namespace ns_util
