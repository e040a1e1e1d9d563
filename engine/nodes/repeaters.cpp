/*
 * Sends the latest video frame or AS picture downstream again while nothing new arrives. A
 * caller's item goes into pending_, replacing one not yet sent, and the node's thread loops in
 * RunOnce, moving it to held_ and delivering from there. References move with the pointers, and
 * displaced items are released outside lock_. A video frame waits for the next tick, while a new
 * AS picture wakes the thread at once. The destructors stop and join the thread before they
 * release what is left.
 */
#include "engine/nodes/repeaters.h"

#include <cstring>
#include <new>

#include "engine/core/engine_iids.h"
#include "engine/core/morvia.h"
#include "engine/nodes/node_frames.h"

namespace Morvia {

// ---- CVideoRepeater ----

int32_t CVideoRepeater::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IVideoRepeater) return WdNGetInterface(static_cast<IVideoRepeater*>(this), out);
    if (*iid == IID_IVideoInput) return WdNGetInterface(static_cast<IVideoInput*>(this), out);
    if (*iid == IID_IVideoOutput) return WdNGetInterface(static_cast<IVideoOutput*>(this), out);
    if (*iid == IID_IVideoInputGuard) {
      return WdNGetInterface(static_cast<IVideoInputGuard*>(this), out);
    }
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

CVideoRepeater::~CVideoRepeater() {
  {
    // stop_ is set under lock_, so the thread cannot test it, miss the broadcast and then start to
    // wait. The frames are released only after the join, because RunOnce may still be using held_
    // until then.
    CAutoLock lock(lock_);
    stop_ = true;
    wake_.Broadcast();
  }
  thread_.Join();  // returns at once when the last release came on the node's own thread
  if (pending_) pending_->Release();
  if (held_) held_->Release();
}

int32_t CVideoRepeater::SetRate(uint32_t fps) {
  CAutoLock lock(lock_);
  // A changed rate ends the wait in progress: RunOnce finds that rate_ differs from its copy and
  // starts a new wait without sending.
  if (fps != rate_) {
    rate_ = fps;
    wake_.Signal();
  }
  return kOk;
}

int32_t CVideoRepeater::Deliver(IVideoFrame* frame, uint32_t time_ms,
                                const DeliveryRecord* extra) {
  if (!frame) return kErrInvalidArg;
  IVideoFrame* dropped = nullptr;
  {
    CAutoLock lock(lock_);
    // If the pending frame has flags 0, a newcomer marked kDeliverRepeat is stored with that mark
    // cleared; if the pending one carries the mark too, the newcomer keeps its own.
    uint32_t flags = extra ? extra->flags : 0;
    if (pending_) {
      dropped = pending_;
      // An unsent fresh frame is never replaced by one marked as a repeat.
      if (!(pending_record_.flags & kDeliverRepeat)) flags &= ~kDeliverRepeat;
    }
    frame->AddRef();
    pending_ = frame;
    pending_time_ = time_ms;
    // The node's own rate wins over the sender's: rate_ 25 gives 25.0 whatever extra says, and
    // rate_ 0 without extra gives 30.
    pending_record_.rate = rate_ ? float(rate_) : extra ? extra->rate : 30.0f;
    pending_record_.flags = flags;
  }
  if (dropped) dropped->Release();
  return kOk;
}

void CVideoRepeater::ThreadMain(void* self) {
  auto* node = static_cast<CVideoRepeater*>(self);
  while (node->RunOnce()) {
  }
}

bool CVideoRepeater::RunOnce() {
  ComPtr<IVideoFrame> frame;
  DeliveryRecord record;
  IVideoFrame* replaced = nullptr;
  {
    CAutoLock lock(lock_);
    const uint32_t rate = rate_;
    if (!stop_) WaitTick(wake_, lock_, TickFromRate(rate));
    if (stop_) return false;
    if (rate_ != rate) return true;
    bool fresh = false;
    if (pending_) {
      replaced = held_;
      held_ = pending_;
      held_record_ = pending_record_;
      pending_ = nullptr;
      fresh = true;
    }
    // Without a held frame there is nothing to send. TryAddRef fails once the last reference is
    // gone and the destructor is under way; the loop then goes round until it sees stop_.
    if (!held_ || !TryAddRef()) {
      lock.Leave();
      if (replaced) replaced->Release();
      return true;
    }
    frame.Set(held_);
    record = held_record_;
    if (!fresh) record.flags |= kDeliverRepeat;
  }
  if (replaced) replaced->Release();
  CVideoOutput::Deliver(frame.Get(), timeGetTime(), &record);
  frame.Reset();
  // This may destroy the node, so no member is touched afterwards, and false ends the loop in
  // ThreadMain.
  return CWdNUnknown::Release() != 0;
}

int32_t CreateVideoRepeater(IVideoRepeater** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* node = new (std::nothrow) CVideoRepeater();
  if (!node) return kErrOutOfMemory;
  // This is the reference the caller receives; if the thread does not start, the Release below
  // gives it up and ends the node.
  node->AddRef();
  bool started = false;
  {
    // The thread starts by taking lock_, so it sees thread_ only once it is set here.
    CAutoLock lock(node->lock_);
    started = node->thread_.Start(&CVideoRepeater::ThreadMain, node);
  }
  if (!started) {
    node->Release();
    return kErrFail;
  }
  *out = node;
  return kOk;
}

// ---- CASRepeater ----

int32_t CASRepeater::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IASRepeater) return WdNGetInterface(static_cast<IASRepeater*>(this), out);
    if (*iid == IID_IASInput) return WdNGetInterface(static_cast<IASInput*>(this), out);
    if (*iid == IID_IASOutput) return WdNGetInterface(static_cast<IASOutput*>(this), out);
    if (*iid == IID_IASInputGuard) return WdNGetInterface(static_cast<IASInputGuard*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

CASRepeater::~CASRepeater() {
  {
    CAutoLock lock(lock_);
    stop_ = true;
    wake_.Broadcast();
  }
  thread_.Join();
  // Members are destroyed after this body, so the blocks go back while pool_ still exists.
  if (pending_) pending_->ReleaseBuffer();
  if (held_) held_->ReleaseBuffer();
}

int32_t CASRepeater::SetRate(uint32_t fps) {
  CAutoLock lock(lock_);
  rate_ = fps;
  return kOk;
}

int32_t CASRepeater::SetCursor(uint32_t identity, const ASCursorRecord* cursor,
                               const ASSize* display_size, const ASPoint* position, uint32_t) {
  // Cursors are not kept or repeated. They go straight on from the caller's thread, stamped with
  // the current time.
  CASOutput::DeliverFormat(identity, cursor, display_size, position, timeGetTime());
  return kOk;
}

int32_t CASRepeater::SetPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                                const VideoFormat* format, const VideoRect* rect,
                                const VideoRect* changed, uint32_t count, const ASSize* screen,
                                uint32_t) {
  // The count is a signed rectangle count: negative ones and counts without rectangles are
  // refused, and the block size is worked out where it cannot wrap.
  if (int32_t(count) < 0 || (count > 0 && !changed) || (length > 0 && !data) || !format ||
      !rect || !screen) {
    return kErrInvalidArg;
  }
  // Worked out in 64 bits: a count of 0x10000000 makes 16 * count equal 0x100000000, which would
  // be 0 in 32 bits but is refused here. The 16 has to match sizeof(VideoRect), which the copies
  // below use.
  const uint64_t bytes = uint64_t(length) + 16 * uint64_t(count) + sizeof(BlockHeader);
  if (bytes > 0x7fffffffu) return kErrInvalidArg;
  CSimpleBuffer* block = pool_->GetBuffer(size_t(bytes));
  if (!block) return kErrOutOfMemory;
  BlockHeader header{identity, *format, *rect, count, *screen, length};
  uint8_t* p = block->Data();
  std::memcpy(p, &header, sizeof header);
  if (count) std::memcpy(p + sizeof header, changed, size_t(count) * sizeof(VideoRect));
  if (length) std::memcpy(p + sizeof header + size_t(count) * sizeof(VideoRect), data, length);
  block->SetUsedLength(uint32_t(bytes));
  CSimpleBuffer* old = nullptr;
  {
    CAutoLock lock(lock_);
    old = pending_;
    pending_ = block;
    wake_.Signal();
  }
  if (old) old->ReleaseBuffer();
  return kOk;
}

void CASRepeater::Send(CSimpleBuffer* block, bool with_rects) {
  BlockHeader h;
  std::memcpy(&h, block->Data(), sizeof h);
  const auto* rects = reinterpret_cast<const VideoRect*>(block->Data() + sizeof h);
  const uint8_t* data = block->Data() + sizeof h + size_t(h.count) * sizeof(VideoRect);
  // The rectangles say what changed when the picture was new, so a repeat of the same block passes
  // null and a count of 0.
  CASOutput::DeliverData(h.identity, data, h.length, &h.format, &h.rect,
                         with_rects && h.count ? rects : nullptr, with_rects ? h.count : 0,
                         &h.screen, timeGetTime());
}

void CASRepeater::ThreadMain(void* self) {
  auto* node = static_cast<CASRepeater*>(self);
  while (node->RunOnce()) {
  }
}

bool CASRepeater::RunOnce() {
  CSimpleBuffer* fresh = nullptr;
  CSimpleBuffer* replaced = nullptr;
  CSimpleBuffer* again = nullptr;
  {
    CAutoLock lock(lock_);
    // There is no wait when a picture is already there: one stored during the last delivery
    // signalled while nobody was waiting, and would otherwise sit until the next tick.
    if (!stop_ && !pending_) WaitTick(wake_, lock_, TickFromRate(rate_));
    if (stop_) return false;
    if (pending_) {
      fresh = pending_;
      pending_ = nullptr;
      replaced = held_;
      held_ = fresh;
    } else {
      again = held_;
    }
    if (!(fresh || again) || !TryAddRef()) {
      lock.Leave();
      if (replaced) replaced->ReleaseBuffer();
      return true;
    }
    // The block stays alive for the delivery even if the node goes during it.
    (fresh ? fresh : again)->AddRefBuffer();
  }
  if (replaced) replaced->ReleaseBuffer();
  CSimpleBuffer* block = fresh ? fresh : again;
  Send(block, fresh != nullptr);
  block->ReleaseBuffer();
  return CWdNUnknown::Release() != 0;
}

int32_t CreateASRepeater(IASRepeater** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* node = new (std::nothrow) CASRepeater();
  if (!node || !node->pool_.Get()) {
    // No reference has been taken and no thread runs yet, so the node is deleted directly;
    // deleting null does nothing.
    delete node;
    return kErrOutOfMemory;
  }
  node->AddRef();
  bool started = false;
  {
    // The thread starts by taking lock_, so it sees thread_ only once it is set here.
    CAutoLock lock(node->lock_);
    started = node->thread_.Start(&CASRepeater::ThreadMain, node);
  }
  if (!started) {
    node->Release();
    return kErrFail;
  }
  *out = node;
  return kOk;
}

}  // namespace Morvia
