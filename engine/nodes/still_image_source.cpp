/*
 * Sends one picture again and again at a fixed rate to the connected input. CreateStillImageSource
 * checks the arguments and copies the picture into a frame of its own; Start then runs a thread
 * that calls RunOnce until Stop sets stop_, and DeliverNow sends the same frame on the caller's
 * thread. stop_ and first_ are guarded by lock_, which is not held while a frame is delivered.
 */
#include "engine/nodes/still_image_source.h"

#include <cstring>
#include <new>

#include "engine/core/engine_iids.h"
#include "engine/core/morvia.h"
#include "engine/nodes/node_frames.h"

namespace Morvia {

int32_t CStillImageSource::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IStillImageSource || *iid == IID_IVideoOutput) {
      return WdNGetInterface(static_cast<IStillImageSource*>(this), out);
    }
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

CStillImageSource::~CStillImageSource() {
  Stop();
  if (picture_) picture_->Release();
}

int32_t CStillImageSource::Start() {
  {
    CAutoLock lock(lock_);
    if (!stop_) return kOk;
    // From inside a delivery after a Stop: the thread is on its way out and cannot restart
    // itself.
    if (thread_.IsCurrent()) return kErrFail;
  }
  thread_.Join();  // a stopped thread may still be leaving; it needs lock_ to do so
  // The new thread starts by taking lock_, so it sees thread_ only once it is set here.
  CAutoLock lock(lock_);
  // Cleared before the thread exists, because RunOnce leaves as soon as it sees stop_ set.
  stop_ = false;
  if (!thread_.Start(&CStillImageSource::ThreadMain, this)) {
    stop_ = true;
    return kErrFail;
  }
  return kOk;
}

int32_t CStillImageSource::Stop() {
  {
    CAutoLock lock(lock_);
    stop_ = true;
    wake_.Broadcast();
  }
  thread_.Join();  // on the source's own thread it returns at once; Start joins later
  return kOk;
}

// Works with or without the thread running and leaves first_ alone, so the first timed delivery
// still goes out without the repeat flag.
int32_t CStillImageSource::DeliverNow() {
  const DeliveryRecord record{rate_, resampler_only_ ? uint32_t(kDeliverResamplerOnly) : 0u};
  CVideoOutput::Deliver(picture_, timeGetTime(), &record);
  return kOk;
}

void CStillImageSource::ThreadMain(void* self) {
  auto* node = static_cast<CStillImageSource*>(self);
  while (node->RunOnce()) {
  }
}

bool CStillImageSource::RunOnce() {
  DeliveryRecord record{rate_, resampler_only_ ? uint32_t(kDeliverResamplerOnly) : 0u};
  {
    CAutoLock lock(lock_);
    // stop_ is tested on both sides of the wait: a Stop that came earlier has already sent its
    // broadcast, which a new wait would miss.
    if (!stop_) WaitTick(wake_, lock_, TickFromRate(rate_));  // rate 0: only DeliverNow sends
    if (stop_) return false;
    if (!first_) record.flags |= kDeliverRepeat;
    first_ = false;
    // Fails once the last reference is gone; the destructor's Stop then ends the loop on the next
    // round.
    if (!TryAddRef()) return true;
  }
  CVideoOutput::Deliver(picture_, timeGetTime(), &record);
  // This may drop the last reference and delete the node, so the result alone tells ThreadMain to
  // end without touching it again.
  return CWdNUnknown::Release() != 0;
}

int32_t CreateStillImageSource(const uint8_t* picture, const VideoFormat* format,
                               const VideoRect* rect, float rate, bool resampler_only,
                               IVideoFrameAllocator* allocator, IStillImageSource** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  if (!picture || !format || !allocator || format->width == 0 || format->height == 0 ||
      format->width > kMaxNodeSide || format->height > kMaxNodeSide || !RateUsable(rate) ||
      rate > 30) {
    return kErrFail;
  }
  const VideoRect r = rect ? *rect : VideoRect{0, 0, format->width, format->height};
  if (!RectInside(r, format->width, format->height)) return kErrFail;
  const uint32_t code = format->code;
  const bool planar = code == 1 || code == 2;
  if ((planar && ((format->width | format->height) & 1)) ||
      ((code == 3 || code == 4) && (format->width & 1)) || code < 1 || code > 8) {
    return kErrFail;
  }
  // The caller's buffer must hold this many bytes, as the copy below takes the full amount.
  const uint64_t bytes = FrameBytes(code, format->width, format->height);
  IVideoFrame* frame = nullptr;
  if (bytes == 0 || allocator->AllocFrame(uint32_t(bytes), &frame) != kOk || !frame) {
    return kErrOutOfMemory;
  }
  uint8_t* data = nullptr;
  frame->GetDataPointer(&data);
  std::memcpy(data, picture, size_t(bytes));
  frame->SetDataLength(uint32_t(bytes));
  frame->SetFormat(format);
  frame->SetRect(&r);
  frame->SetFlags(0);
  auto* node = new (std::nothrow) CStillImageSource();
  if (!node) {
    frame->Release();
    return kErrOutOfMemory;
  }
  // The node takes over the frame's reference, and its destructor releases it.
  node->picture_ = frame;
  node->rate_ = rate;
  node->resampler_only_ = resampler_only;
  return WdNGetInterface(static_cast<IStillImageSource*>(node), reinterpret_cast<void**>(out));
}

}  // namespace Morvia
