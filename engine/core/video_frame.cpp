/*
 * Gets memory for video frames and reuses it through a free list. AllocFrame goes through the
 * pool's GetBuffer, which takes a free buffer or makes a new one and then makes its block large
 * enough; the last release sends the frame to Recycle, which puts it back on the list. The list
 * and its count are shared between threads under lock_, while the counters are atomic. A
 * handed-out buffer holds a reference to its pool, so the step that gives up this reference comes
 * last, after the lock is released. Idle frames are freed by a sweep run from Recycle and, once a
 * schedule is set, by a one-shot timer.
 */
#include "engine/core/video_frame.h"

#include <sys/mman.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "engine/core/engine_iids.h"

namespace Morvia {
namespace {

// Rounds value up to a multiple of m (m > 1); false on overflow.
bool RoundUp(size_t value, size_t m, size_t* out) {
  size_t rem = value % m;
  if (rem == 0) {
    *out = value;
    return true;
  }
  if (value > std::numeric_limits<size_t>::max() - (m - rem)) return false;
  *out = value + (m - rem);
  return true;
}

}  // namespace

// ---- CAlignedMem ----

size_t CAlignedMem::NeededSize(size_t size) const {
  // With alignment 64, a size of 10 gives 74, rounded up to 128. The extra alignment bytes leave
  // room to move the start forward by up to 63 and still hold size bytes. Below 2 there is no
  // padding, so size 0 needs 0 bytes; callers therefore take 0 as overflow only when size is not
  // 0.
  if (alignment_ < 2) return size;
  if (size > std::numeric_limits<size_t>::max() - alignment_) return 0;
  size_t needed = 0;
  return RoundUp(alignment_ + size, alignment_, &needed) ? needed : 0;
}

uint8_t* CAlignedMem::AlignedStart() const {
  if (!raw_) return nullptr;
  uintptr_t p = reinterpret_cast<uintptr_t>(raw_);
  // An address that leaves 16 when divided by 64 moves forward by 48; an aligned one stays.
  if (alignment_ >= 2 && p % alignment_) p += alignment_ - p % alignment_;
  return reinterpret_cast<uint8_t*>(p);
}

void CAlignedMem::Free() {
  if (raw_) RawFree(raw_);
  raw_ = nullptr;
  capacity_ = 0;
  data_ = nullptr;
  size_ = 0;
}

bool CAlignedMem::Allocate(size_t size) {
  // The old block goes first, so its contents are lost and a failure below leaves the object
  // empty, with null data and size 0.
  Free();
  size_t needed = NeededSize(size);
  if (needed == 0 && size != 0) return false;
  size_t obtained = 0;
  void* block = RawAlloc(needed ? needed : 1, &obtained);
  if (!block) return false;
  raw_ = block;
  capacity_ = obtained;
  size_ = size;
  data_ = AlignedStart();
  return true;
}

bool CAlignedMem::Reserve(size_t size) {
  // Contents survive only when the present block is large enough. The raw_ test matters for size 0
  // without alignment: the spare is then 0 although there is no block yet.
  if (GetSpare(size) < 0 || !raw_) return Allocate(size);
  size_ = size;
  data_ = AlignedStart();
  return true;
}

int64_t CAlignedMem::GetSpare(size_t size) const {
  // Spare is measured on the padded size, so at alignment 64 requests of 1 to 64 bytes all need
  // 128 and fit such a block exactly. An overflowing size gives the lowest value, which Reserve
  // sees as too small and passes to Allocate to refuse.
  size_t needed = NeededSize(size);
  if (needed == 0 && size != 0) return std::numeric_limits<int64_t>::min();
  return int64_t(capacity_) - int64_t(needed);
}

void* CHeapMem::RawAlloc(size_t bytes, size_t* obtained) {
  void* p = std::malloc(bytes);
  *obtained = p ? bytes : 0;
  return p;
}

void CHeapMem::RawFree(void* block) { std::free(block); }

// ---- CSimpleBuffer / CSimpleBufferPool ----

int32_t CSimpleBuffer::ReleaseBuffer() {
  int32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n != 0) return n;
  // This must come before Recycle: afterwards another thread may have taken the buffer, or it may
  // have been deleted with its pool, so it is not touched again here.
  refs_.store(1, std::memory_order_relaxed);
  pool_->Recycle(this);
  return 0;
}

CSimpleBufferPool* CSimpleBufferPool::Create(size_t alignment) {
  return new (std::nothrow) CSimpleBufferPool(alignment);
}

CSimpleBufferPool::~CSimpleBufferPool() {
  // No lock is needed: the last reference has gone, so no buffer is out and no one else uses the
  // list.
  while (CSimpleBuffer* b = free_head_) {
    free_head_ = b->next_;
    delete b;
  }
  free_count_ = 0;
}

void CSimpleBufferPool::Drop() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

CSimpleBuffer* CSimpleBufferPool::NewBuffer() {
  return new (std::nothrow) CSimpleBuffer(this, alignment_);
}

CSimpleBuffer* CSimpleBufferPool::GetBuffer(size_t size) {
  CSimpleBuffer* b = take_(this, size);
  if (!b) {
    b = NewBuffer();
    if (!b) return nullptr;
    created_.fetch_add(1, std::memory_order_relaxed);
  }
  handed_out_.fetch_add(1, std::memory_order_relaxed);
  Retain();  // the buffer keeps its pool alive until it comes back
  b->refs_.store(1, std::memory_order_relaxed);
  b->used_ = 0;
  // The count, the pool reference and the buffer's own reference are already in place, so on
  // failure ReleaseBuffer undoes them by the normal route and the emptied buffer joins the free
  // list.
  if (!b->Reserve(size)) {
    b->ReleaseBuffer();
    return nullptr;
  }
  return b;
}

void CSimpleBufferPool::PushFreeLocked(CSimpleBuffer* buffer) {
  buffer->next_ = free_head_;
  free_head_ = buffer;
  ++free_count_;
}

void CSimpleBufferPool::Recycle(CSimpleBuffer* buffer) {
  handed_out_.fetch_sub(1, std::memory_order_relaxed);
  {
    CAutoLock lock(lock_);
    PushFreeLocked(buffer);
  }
  // Outside the lock's scope, because this may delete the pool and lock_ with it.
  Drop();
}

size_t CSimpleBufferPool::FreeCount() {
  CAutoLock lock(lock_);
  return free_count_;
}

// Unlinks an exact fit, else the block with the smallest positive spare, else the smallest block,
// which Reserve then replaces. For 1000 bytes at alignment 64 the need is 1088: blocks made for
// 1100 and 1050 hold 1216 and 1152, so the second wins with spare 64. Blocks made for 900 and 800
// hold 1024 and 896, both too small, and the second is taken with spare -192.
CSimpleBuffer* CSimpleBufferPool::TakeBestFit(CSimpleBufferPool* pool, size_t size) {
  CAutoLock lock(pool->lock_);
  CSimpleBuffer* best_pos = nullptr;
  CSimpleBuffer* best_pos_prev = nullptr;
  int64_t best_pos_spare = 0;
  CSimpleBuffer* least = nullptr;
  CSimpleBuffer* least_prev = nullptr;
  int64_t least_spare = 0;
  CSimpleBuffer* chosen = nullptr;
  CSimpleBuffer* chosen_prev = nullptr;
  for (CSimpleBuffer *prev = nullptr, *b = pool->free_head_; b; prev = b, b = b->next_) {
    int64_t spare = b->GetSpare(size);
    if (spare == 0) {
      chosen = b;
      chosen_prev = prev;
      break;
    }
    // The strict comparison keeps the first of equal blocks, which is the one returned most
    // recently, as buffers are pushed at the head.
    if (spare > 0 && (!best_pos || spare < best_pos_spare)) {
      best_pos = b;
      best_pos_prev = prev;
      best_pos_spare = spare;
    }
    if (!least || spare < least_spare) {
      least = b;
      least_prev = prev;
      least_spare = spare;
    }
  }
  if (!chosen) {
    chosen = best_pos ? best_pos : least;
    chosen_prev = best_pos ? best_pos_prev : least_prev;
  }
  if (!chosen) return nullptr;
  (chosen_prev ? chosen_prev->next_ : pool->free_head_) = chosen->next_;
  chosen->next_ = nullptr;
  --pool->free_count_;
  return chosen;
}

CSimpleBuffer* CSimpleBufferPool::TakeExact(CSimpleBufferPool* pool, size_t size) {
  CAutoLock lock(pool->lock_);
  for (CSimpleBuffer *prev = nullptr, *b = pool->free_head_; b; prev = b, b = b->next_) {
    if (b->GetSpare(size) == 0) {
      (prev ? prev->next_ : pool->free_head_) = b->next_;
      b->next_ = nullptr;
      --pool->free_count_;
      return b;
    }
  }
  return nullptr;
}

void ReleaseBufferList(std::vector<CSimpleBuffer*>& list) {
  for (CSimpleBuffer* b : list) {
    if (b) b->ReleaseBuffer();
  }
  list.clear();
}

// ---- CVideoFrame ----

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMapFrames = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kMapFrames = false;
#else
constexpr bool kMapFrames = true;
#endif
#else
constexpr bool kMapFrames = true;
#endif

void* CVideoFrame::RawAlloc(size_t bytes, size_t* obtained) {
  // The limit applies to the padded size: at alignment 64 a request of 262017 bytes needs 262144
  // and is mapped, while 262016 needs 262080 and stays on the heap.
  if (!kMapFrames || bytes < kMappedBytes) return CHeapMem::RawAlloc(bytes, obtained);
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    *obtained = 0;
    return nullptr;
  }
  // Serves both as the length munmap needs and as the mark by which RawFree tells a mapped block
  // from a heap one. It is set only on success.
  mapped_ = bytes;
  *obtained = bytes;
  return p;
}

void CVideoFrame::RawFree(void* block) {
  if (mapped_ == 0) {
    CHeapMem::RawFree(block);
    return;
  }
  ::munmap(block, mapped_);
  // The same frame may get a heap block next, which must not be taken for a mapped one.
  mapped_ = 0;
}

int32_t CVideoFrame::QueryInterface(const WdNIID* iid, void** out) {
  if (!out) return kErrNullOut;
  if (!iid) {
    *out = nullptr;
    return kErrInvalidArg;
  }
  if (*iid == IID_IVideoFrame || *iid == IID_IWdNUnknown) {
    return WdNGetInterface(static_cast<IVideoFrame*>(this), out);
  }
  *out = nullptr;
  return kErrNoInterface;
}

// Returns from the calling method, so it has to stand before the pointer is used. The setters use
// it for their input pointers too.
#define MORVIA_OUT_CHECK(p) \
  if (!(p)) return kErrInvalidArg

int32_t CVideoFrame::GetBufferSize(uint32_t* out) {
  // Size() is the size asked for, not the padded capacity; AllocFrame takes 32 bits, so the cast
  // loses nothing.
  MORVIA_OUT_CHECK(out);
  *out = uint32_t(Size());
  return kOk;
}
int32_t CVideoFrame::GetBuffer(uint8_t** out) {
  MORVIA_OUT_CHECK(out);
  *out = Data();
  return kOk;
}
int32_t CVideoFrame::GetDataPointer(uint8_t** out) {
  MORVIA_OUT_CHECK(out);
  *out = pointer_;
  return kOk;
}
int32_t CVideoFrame::GetDataLength(uint32_t* out) {
  MORVIA_OUT_CHECK(out);
  *out = UsedLength();
  return kOk;
}
int32_t CVideoFrame::GetFormat(VideoFormat* out) {
  MORVIA_OUT_CHECK(out);
  *out = format_;
  return kOk;
}
int32_t CVideoFrame::GetRect(VideoRect* out) {
  MORVIA_OUT_CHECK(out);
  *out = rect_;
  return kOk;
}
int32_t CVideoFrame::GetFlags(uint32_t* out) {
  MORVIA_OUT_CHECK(out);
  *out = flags_;
  return kOk;
}
int32_t CVideoFrame::SetDataPointer(uint8_t* pointer) {
  uint8_t* start = Data();
  // One past the end is allowed: a 1000-byte frame accepts offsets 0 to 1000. A frame without a
  // block refuses every pointer.
  if (!start || pointer < start || pointer > start + Size()) return kErrInvalidArg;
  pointer_ = pointer;
  return kOk;
}
int32_t CVideoFrame::SetDataLength(uint32_t length) {
  if (length > Size()) return kErrInvalidArg;
  SetUsedLength(length);
  return kOk;
}
int32_t CVideoFrame::SetFormat(const VideoFormat* format) {
  MORVIA_OUT_CHECK(format);
  format_ = *format;
  return kOk;
}
int32_t CVideoFrame::SetRect(const VideoRect* rect) {
  MORVIA_OUT_CHECK(rect);
  rect_ = *rect;
  return kOk;
}
int32_t CVideoFrame::SetFlags(uint32_t flags) {
  flags_ = flags;
  return kOk;
}
int32_t CVideoFrame::SetUserValue(uint32_t value) {
  user_value_ = value;
  return kOk;
}
int32_t CVideoFrame::GetUserValue(uint32_t* out) {
  MORVIA_OUT_CHECK(out);
  *out = user_value_;
  return kOk;
}

// ---- CVideoFrameAllocator ----

CVideoFrameAllocator::CVideoFrameAllocator() : CSimpleBufferPool(kAlignment) {
  // Starting from the present time puts the first sweep at least one interval after construction.
  last_sweep_ = timeGetTime();
  last_take_.store(last_sweep_, std::memory_order_relaxed);
  quiet_sink_.Set(&CVideoFrameAllocator::OnQuietTimer, this);
}

CVideoFrameAllocator::~CVideoFrameAllocator() {
  if (!schedule_) return;
  TimerHandle waiting = 0;
  {
    CAutoLock lock(lock_);
    waiting = std::exchange(quiet_timer_, 0);
  }
  // Waits for a running callback, which found the allocator on its way out and left it alone.
  if (waiting) schedule_->KillTimer(waiting);
  schedule_->Release();
}

void CVideoFrameAllocator::SetIdleSchedule(ITimeSchedule* schedule, uint32_t quiet_ms) {
  // A null schedule or a second call changes nothing, the quiet time included.
  if (!schedule || schedule_) return;
  schedule->AddRef();
  schedule_ = schedule;
  quiet_limit_ = quiet_ms;
}

void CVideoFrameAllocator::SweepLocked(uint32_t now, uint32_t limit) {
  for (CSimpleBuffer *prev = nullptr, *b = free_head_; b;) {
    auto* f = static_cast<CVideoFrame*>(b);
    CSimpleBuffer* following = b->next_;
    // Unsigned subtraction stays right when the tick wraps: from 0xFFFFFF00 to 0x100 is 512 ms. A
    // frame idle for exactly the limit is kept.
    if (uint32_t(now - f->recycle_time_) > limit) {
      (prev ? prev->next_ : free_head_) = following;
      --free_count_;
      delete f;
    } else {
      // prev moves only past frames that stay, so the next unlink starts from a live one.
      prev = b;
    }
    b = following;
  }
}

void CVideoFrameAllocator::ArmQuietTimerLocked(uint32_t due_ms) {
  if (!schedule_ || quiet_timer_) return;
  // On failure the handle stays 0, so the next returning frame tries again.
  if (schedule_->SetTimer(due_ms, false, &quiet_sink_, &quiet_timer_) != kOk) quiet_timer_ = 0;
}

void CVideoFrameAllocator::OnQuietTimer(void* self) {
  auto* a = static_cast<CVideoFrameAllocator*>(self);
  if (!a->TryAddRef()) return;  // the last reference has gone: the destructor cancels the timer
  {
    CAutoLock lock(a->lock_);
    // The one-shot timer is spent; clearing its handle lets it be armed again and keeps the
    // destructor from cancelling it.
    a->quiet_timer_ = 0;
    const uint32_t quiet = timeGetTime() - a->last_take_.load(std::memory_order_relaxed);
    // With a limit of 1000 and a frame last asked for 401 ms ago, the timer is armed again for 600
    // ms. With no free frames it is not armed; the next Recycle does that.
    if (quiet >= a->quiet_limit_) {
      while (CSimpleBuffer* b = a->free_head_) {
        a->free_head_ = b->next_;
        delete static_cast<CVideoFrame*>(b);
      }
      a->free_count_ = 0;
    } else if (a->free_head_) {
      a->ArmQuietTimerLocked(a->quiet_limit_ - quiet + 1);  // frames are still being asked for
    }
  }
  // Gives back the reference from TryAddRef once the lock is released, since it may be the last
  // one.
  a->CWdNUnknown::Release();
}

int32_t CVideoFrameAllocator::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid && *iid == IID_IVideoFrameAllocator) {
    return WdNGetInterface(static_cast<IVideoFrameAllocator*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

CSimpleBuffer* CVideoFrameAllocator::NewBuffer() {
  // Every buffer made for this pool is a CVideoFrame, which the static casts in the sweep, timer
  // and Recycle rely on.
  return new (std::nothrow) CVideoFrame(this, alignment_);
}

int32_t CVideoFrameAllocator::AllocFrame(uint32_t size, IVideoFrame** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  last_take_.store(timeGetTime(), std::memory_order_relaxed);
  CSimpleBuffer* b = GetBuffer(size);
  if (!b) return kErrOutOfMemory;
  // A block more than twice the size asked for (an earlier, larger picture's) is exchanged for
  // one of the size asked for: pictures of one size still reuse their blocks as they are.
  if (b->GetSpare(size) > int64_t(size) && !b->Allocate(size)) {
    b->ReleaseBuffer();
    return kErrOutOfMemory;
  }
  auto* frame = static_cast<CVideoFrame*>(b);
  // Set after the possible exchange, which moves the block. GetBuffer has cleared the used length
  // and Recycle the user value; format, rectangle and flags are left as they were.
  frame->pointer_ = frame->Data();
  *out = frame;
  return kOk;
}

int32_t CVideoFrameAllocator::GetAlignment(uint32_t* out) {
  if (!out) return kErrInvalidArg;
  *out = uint32_t(alignment_);
  return kOk;
}

void CVideoFrameAllocator::Recycle(CSimpleBuffer* buffer) {
  auto* frame = static_cast<CVideoFrame*>(buffer);
  handed_out_.fetch_sub(1, std::memory_order_relaxed);
  {
    CAutoLock lock(lock_);
    if (idle_limit_ && sweep_interval_) {
      uint32_t now = timeGetTime();
      if (uint32_t(now - last_sweep_) >= sweep_interval_) {
        last_sweep_ = now;
        // The returning frame is not on the list yet, so the sweep cannot delete it on its old
        // time stamp.
        SweepLocked(now, idle_limit_);
      }
      frame->recycle_time_ = now;
    }
    // Does nothing while a timer waits, so many returning frames share one; the callback works out
    // the real quiet time.
    ArmQuietTimerLocked(quiet_limit_ + 1);
    frame->user_value_ = 0;
    PushFreeLocked(frame);
  }
  Drop();
}

int32_t CreateVideoFrameAllocator(IVideoFrameAllocator** out) {
  if (!out) return kErrInvalidArg;
  auto* a = new (std::nothrow) CVideoFrameAllocator();
  if (!a) return kErrOutOfMemory;
  // Holds the object during the query, so the Release below destroys it if the query hands out no
  // reference.
  a->CWdNUnknown::AddRef();
  int32_t r = a->QueryInterface(&IID_IVideoFrameAllocator, reinterpret_cast<void**>(out));
  a->CWdNUnknown::Release();
  return r;
}

}  // namespace Morvia
