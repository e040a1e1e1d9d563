#pragma once
// Memory blocks, pooled buffers, video frames and the recycling frame allocator.
// A block is never freed when its last user releases it: it goes back to its pool's free list.
// Every handed-out buffer holds a reference to its pool, so a pool outlives its buffers.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"
#include "engine/core/task_worker.h"

namespace Morvia {

class CMem {
 public:
  virtual ~CMem() = default;
  virtual void Free() = 0;
  virtual bool Allocate(size_t size) = 0;
  uint8_t* Data() const { return data_; }
  size_t Size() const { return size_; }

 protected:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class CReallocatableMem : public CMem {
 public:
  virtual bool Reserve(size_t size) = 0;
  // Bytes left over for a request of size; negative when the block is too small.
  virtual int64_t GetSpare(size_t size) const { return int64_t(size_) - int64_t(size); }
};

class CAlignedMem : public CReallocatableMem {
 public:
  explicit CAlignedMem(size_t alignment) : alignment_(alignment) {}
  void Free() override;
  bool Allocate(size_t size) override;
  bool Reserve(size_t size) override;
  int64_t GetSpare(size_t size) const override;
  size_t Capacity() const { return capacity_; }

 protected:
  // Bytes to ask for: size, or alignment + size rounded up to the alignment. 0 on overflow.
  size_t NeededSize(size_t size) const;
  virtual void* RawAlloc(size_t bytes, size_t* obtained) = 0;
  virtual void RawFree(void* block) = 0;

 private:
  uint8_t* AlignedStart() const;

  size_t capacity_ = 0;
  size_t alignment_;
  void* raw_ = nullptr;
};

// Heap-backed block; also the engine's growable scratch buffer (Reserve, then write at Data()).
class CHeapMem : public CAlignedMem {
 public:
  explicit CHeapMem(size_t alignment = 0) : CAlignedMem(alignment) {}
  ~CHeapMem() override { CHeapMem::Free(); }
  CHeapMem(const CHeapMem&) = delete;
  CHeapMem& operator=(const CHeapMem&) = delete;

 protected:
  void* RawAlloc(size_t bytes, size_t* obtained) override;
  void RawFree(void* block) override;
};

// Frees a block now or, when asked while code that reads the block is still running (a call out
// of that code taking the owner's lock again on the same thread), once the last reader is done.
// The owner's lock guards it and its readings.
class CDeferredFree {
 public:
  explicit CDeferredFree(CMem& mem) : mem_(mem) {}
  CDeferredFree(const CDeferredFree&) = delete;
  CDeferredFree& operator=(const CDeferredFree&) = delete;
  void Free() {
    if (readers_ != 0) {
      free_pending_ = true;
    } else {
      mem_.Free();
    }
  }

  // The block is read from construction to End (or destruction).
  class Reading {
   public:
    explicit Reading(CDeferredFree& owner) : owner_(&owner) { ++owner_->readers_; }
    ~Reading() { End(); }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;
    void End() {
      if (!owner_) return;
      if (--owner_->readers_ == 0 && owner_->free_pending_) {
        owner_->free_pending_ = false;
        owner_->mem_.Free();
      }
      owner_ = nullptr;
    }

   private:
    CDeferredFree* owner_;
  };

 private:
  CMem& mem_;
  uint32_t readers_ = 0;
  bool free_pending_ = false;
};

class CSimpleBufferPool;

class CSimpleBuffer : public CHeapMem {
 public:
  CSimpleBuffer(CSimpleBufferPool* pool, size_t alignment) : CHeapMem(alignment), pool_(pool) {}
  int32_t AddRefBuffer() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // The last release hands the buffer back to its pool.
  int32_t ReleaseBuffer();
  uint32_t UsedLength() const { return used_; }
  void SetUsedLength(uint32_t n) { used_ = n; }

 private:
  friend class CSimpleBufferPool;
  friend class CVideoFrameAllocator;
  std::atomic<int32_t> refs_{0};
  uint32_t used_ = 0;
  CSimpleBuffer* next_ = nullptr;
  CSimpleBufferPool* pool_;
};

// A pool of buffers with a best-fit free list. Plain pools are reference counted on their own
// (Create returns one reference for the owner); the frame allocator counts through its object.
class CSimpleBufferPool {
 public:
  using TakeFn = CSimpleBuffer* (*)(CSimpleBufferPool* pool, size_t size);

  static CSimpleBufferPool* Create(size_t alignment);
  // Null when no buffer can be had.
  CSimpleBuffer* GetBuffer(size_t size);
  virtual void Recycle(CSimpleBuffer* buffer);
  virtual void Retain() { refs_.fetch_add(1, std::memory_order_relaxed); }
  virtual void Drop();

  size_t FreeCount();
  int32_t HandedOut() const { return handed_out_.load(); }
  int32_t Created() const { return created_.load(); }

  static CSimpleBuffer* TakeBestFit(CSimpleBufferPool* pool, size_t size);
  static CSimpleBuffer* TakeExact(CSimpleBufferPool* pool, size_t size);

 protected:
  explicit CSimpleBufferPool(size_t alignment) : alignment_(alignment) {}
  virtual ~CSimpleBufferPool();
  virtual CSimpleBuffer* NewBuffer();
  // Pushes on the free list; the caller holds lock_.
  void PushFreeLocked(CSimpleBuffer* buffer);

  size_t alignment_;
  CSimpleBuffer* free_head_ = nullptr;
  size_t free_count_ = 0;
  CCritSec lock_;
  std::atomic<int32_t> handed_out_{0};
  std::atomic<int32_t> created_{0};
  TakeFn take_ = &TakeBestFit;

 private:
  std::atomic<int32_t> refs_{1};
};

// Owner's handle on a plain pool.
class PoolHolder {
 public:
  explicit PoolHolder(size_t alignment) : pool_(CSimpleBufferPool::Create(alignment)) {}
  ~PoolHolder() {
    if (pool_) pool_->Drop();
  }
  PoolHolder(const PoolHolder&) = delete;
  PoolHolder& operator=(const PoolHolder&) = delete;
  CSimpleBufferPool* operator->() const { return pool_; }
  CSimpleBufferPool* Get() const { return pool_; }

 private:
  CSimpleBufferPool* pool_;
};

// Picture-sized blocks are mapped from the system on their own, so a frame the pool frees gives
// its memory back at once, wherever the allocator would have kept it (sanitizer builds keep them
// on the heap, where overruns show).
class CVideoFrame final : public CSimpleBuffer, public IVideoFrame {
 public:
  static constexpr size_t kMappedBytes = 256 * 1024;  // blocks from this size on are mapped

  CVideoFrame(CSimpleBufferPool* pool, size_t alignment) : CSimpleBuffer(pool, alignment) {}
  ~CVideoFrame() override { Free(); }  // while RawFree is still this class's

  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  int32_t AddRef() override { return AddRefBuffer(); }
  int32_t Release() override { return ReleaseBuffer(); }
  int32_t GetBufferSize(uint32_t* out) override;
  int32_t GetBuffer(uint8_t** out) override;
  int32_t GetDataPointer(uint8_t** out) override;
  int32_t GetDataLength(uint32_t* out) override;
  int32_t GetFormat(VideoFormat* out) override;
  int32_t GetRect(VideoRect* out) override;
  int32_t GetFlags(uint32_t* out) override;
  int32_t SetDataPointer(uint8_t* pointer) override;
  int32_t SetDataLength(uint32_t length) override;
  int32_t SetFormat(const VideoFormat* format) override;
  int32_t SetRect(const VideoRect* rect) override;
  int32_t SetFlags(uint32_t flags) override;
  int32_t SetUserValue(uint32_t value) override;
  int32_t GetUserValue(uint32_t* out) override;

 protected:
  void* RawAlloc(size_t bytes, size_t* obtained) override;
  void RawFree(void* block) override;

 private:
  friend class CVideoFrameAllocator;
  size_t mapped_ = 0;  // bytes of the mapped block, 0 for a heap block
  uint8_t* pointer_ = nullptr;
  VideoFormat format_;
  VideoRect rect_;
  uint32_t flags_ = 0;
  uint32_t recycle_time_ = 0;
  uint32_t user_value_ = 0;
};

// Frames idle for more than ten seconds are freed by the sweep that a returning frame runs (at
// most every ten seconds). Once given a schedule, the pool also frees every free frame when no
// frame has been asked for in a second (a session has ended, or its pictures have paused): after
// a session nothing comes back to run that sweep. A frame whose block is more than twice the size
// asked for gets a block of that size, so a small picture never keeps the memory of an earlier
// large one.
class CVideoFrameAllocator final : public CSimpleBufferPool,
                                   public CWdNUnknown,
                                   public IVideoFrameAllocator {
 public:
  static constexpr uint32_t kAlignment = 64;
  static constexpr uint32_t kIdleLimitMs = 10000;
  static constexpr uint32_t kSweepIntervalMs = 10000;
  static constexpr uint32_t kQuietLimitMs = 1000;

  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t AllocFrame(uint32_t size, IVideoFrame** out) override;
  int32_t GetAlignment(uint32_t* out) override;

  void Recycle(CSimpleBuffer* buffer) override;
  void Retain() override { CWdNUnknown::AddRef(); }
  void Drop() override { CWdNUnknown::Release(); }

  // The schedule of the quiet timer above (one reference kept) and the quiet time; set once,
  // before frames are handed out.
  void SetIdleSchedule(ITimeSchedule* schedule, uint32_t quiet_ms = kQuietLimitMs);

 private:
  friend int32_t CreateVideoFrameAllocator(IVideoFrameAllocator** out);
  CVideoFrameAllocator();
  ~CVideoFrameAllocator() override;
  CSimpleBuffer* NewBuffer() override;
  // Under lock_: deletes the free frames idle for more than limit at now.
  void SweepLocked(uint32_t now, uint32_t limit);
  // Under lock_: a one-shot timer on the schedule, unless one is waiting.
  void ArmQuietTimerLocked(uint32_t due_ms);
  static void OnQuietTimer(void* self);

  uint32_t idle_limit_ = kIdleLimitMs;
  uint32_t sweep_interval_ = kSweepIntervalMs;
  uint32_t last_sweep_ = 0;
  std::atomic<uint32_t> last_take_{0};  // when a frame was last asked for
  ITimeSchedule* schedule_ = nullptr;   // one reference
  CTimeScheduleSink quiet_sink_;
  TimerHandle quiet_timer_ = 0;  // under lock_; 0: not waiting
  uint32_t quiet_limit_ = kQuietLimitMs;
};

int32_t CreateVideoFrameAllocator(IVideoFrameAllocator** out);

// Releases every buffer of the list and empties it.
void ReleaseBufferList(std::vector<CSimpleBuffer*>& list);

}  // namespace Morvia
