/*
 * Shows passing frames, pictures and cursor shapes to a callback, and spreads one picture and
 * cursor stream over several inputs. The grabbers sit in line: the callback runs first, inside the
 * delivering call, and then the same arguments go downstream. The tee lists its outputs under a
 * lock and holds for each one reference and, where the input offers a guard, that guard's lock;
 * its forwards all go through ForEachOutput. Results of callbacks and outputs are not passed back
 * to the sender.
 */
#include "engine/nodes/data_grabbers.h"

#include <algorithm>
#include <new>

#include "engine/core/asdata_converter.h"
#include "engine/core/engine_iids.h"
#include "engine/core/morvia.h"

namespace Morvia {

// ---- CVideoDataGrabber ----

int32_t CVideoDataGrabber::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IVideoInput) return WdNGetInterface(static_cast<IVideoInput*>(this), out);
    if (*iid == IID_IVideoOutput) return WdNGetInterface(static_cast<IVideoOutput*>(this), out);
    if (*iid == IID_IVideoInputGuard) {
      return WdNGetInterface(static_cast<IVideoInputGuard*>(this), out);
    }
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

// The callback gets the address of a local copy of the flags, so a change made there does not
// reach the frame. Downstream receives the frame itself, after the callback has returned.
int32_t CVideoDataGrabber::Deliver(IVideoFrame* frame, uint32_t time_ms,
                                   const DeliveryRecord* extra) {
  if (!frame) return kErrInvalidArg;
  uint8_t* data = nullptr;
  uint32_t length = 0, flags = 0;
  VideoFormat format;
  VideoRect rect;
  frame->GetDataPointer(&data);
  frame->GetDataLength(&length);
  frame->GetFormat(&format);
  frame->GetRect(&rect);
  frame->GetFlags(&flags);
  callback_->OnFrame(data, length, &format, &rect, &flags, time_ms, extra);
  CVideoOutput::Deliver(frame, time_ms, extra);
  return kOk;
}

// Clears the result first, so a failure leaves the caller with null. Deliver calls the callback
// without a check, so refusing null here is what makes that valid.
int32_t CreateVideoDataGrabber(IVideoDataGrabberCallback* callback, IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  if (!callback) return kErrFail;
  auto* node = new (std::nothrow) CVideoDataGrabber(callback);
  if (!node) return kErrOutOfMemory;
  return WdNGetInterface(node->PrimaryUnknown(), reinterpret_cast<void**>(out));
}

// ---- CASDataGrabber ----

int32_t CASDataGrabber::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IASInput) return WdNGetInterface(static_cast<IASInput*>(this), out);
    if (*iid == IID_IASOutput) return WdNGetInterface(static_cast<IASOutput*>(this), out);
    if (*iid == IID_IASInputGuard) return WdNGetInterface(static_cast<IASInputGuard*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

int32_t CASDataGrabber::SetCursor(uint32_t identity, const ASCursorRecord* c,
                                  const ASSize* display, const ASPoint* position, uint32_t time) {
  // Only shapes the core can convert are shown; the rest is just handed on. The copy reads
  // stride x height bytes of each plane, so their lengths must be known to hold them.
  const bool shown = position && ASCursorUsable(c, display) &&
                     uint64_t(c->plane1_length) >= uint64_t(c->stride) * c->height &&
                     (c->bits_per_pixel != 1 ||
                      uint64_t(c->plane0_length) >= uint64_t(c->stride) * c->height);
  // The plane lengths are compared in 64 bits, because stride times height could overflow 32. A 32
  // x 32 shape with stride 128 needs 4096 bytes in plane 1; at 1 bit per pixel both planes must be
  // long enough.
  if (shown) {
    // Held through the callback, so another thread cannot convert into pixels_ while the callback
    // reads it. It is released before the shape is forwarded.
    CAutoLock lock(lock_);
    const size_t bytes = size_t(c->width) * size_t(c->height) * 4;
    // The converted pixels are reused while identity and byte count stay the same, so a sender has
    // to give a changed shape of equal size a new identity.
    bool ready = converted_ && converted_id_ == identity && pixels_.Size() == bytes;
    if (!ready) {
      // Cleared before converting, since a failed conversion may leave pixels_ half written. The
      // callback is then skipped, and the next call tries again.
      converted_ = false;
      if (ConvertASCursor(c, display, &pixels_) == kOk) {
        converted_ = true;
        converted_id_ = identity;
        ready = true;
      }
    }
    if (ready) {
      // The hot spot is in shape pixels and has to be scaled to the displayed size. A 32 x 32
      // shape shown at 64 x 64 with hot spot (5, 3) and position (100, 100) gets its corner at
      // (90, 94).
      const float sx = float(display->width) / float(c->width);
      const float sy = float(display->height) / float(c->height);
      const int32_t rect[4] = {position->x - int32_t(sx * float(c->hot_x)),
                               position->y - int32_t(sy * float(c->hot_y)), display->width,
                               display->height};
      const ASSize size{c->width, c->height};
      callback_->OnCursor(identity, pixels_.Data(), uint32_t(bytes), &size, rect, time);
    }
  }
  // Reached for unusable shapes and failed conversions too, so downstream sees each cursor update.
  CASOutput::DeliverFormat(identity, c, display, position, time);
  return kOk;
}

int32_t CASDataGrabber::SetPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                                   const VideoFormat* format, const VideoRect* rect,
                                   const VideoRect* changed, uint32_t changed_flag,
                                   const ASSize* screen, uint32_t time) {
  callback_->OnData(identity, data, length, format, rect, changed, changed_flag, screen, time);
  CASOutput::DeliverData(identity, data, length, format, rect, changed, changed_flag, screen,
                         time);
  return kOk;
}

int32_t CreateASDataGrabber(IASDataGrabberCallback* callback, IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  if (!callback) return kErrFail;
  auto* node = new (std::nothrow) CASDataGrabber(callback);
  if (!node) return kErrOutOfMemory;
  return WdNGetInterface(node->PrimaryUnknown(), reinterpret_cast<void**>(out));
}

// ---- CASTee ----

int32_t CASTee::QueryInterface(const WdNIID* iid, void** out) {
  if (out && iid) {
    if (*iid == IID_IASTeeOutput) return WdNGetInterface(static_cast<IASTeeOutput*>(this), out);
    if (*iid == IID_IASInput) return WdNGetInterface(static_cast<IASInput*>(this), out);
    if (*iid == IID_IASInputQuery) return WdNGetInterface(static_cast<IASInputQuery*>(this), out);
    if (*iid == IID_IInputExtra) return WdNGetInterface(static_cast<IInputExtra*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

// Takes the list out under the lock, then undoes for each input what AddOutput did. Release can
// run an input's destructor, so it happens with the lock free.
CASTee::~CASTee() {
  std::vector<IASInput*> left;
  {
    CAutoLock lock(lock_);
    left.swap(outputs_);
  }
  for (IASInput* input : left) {
    ComPtr<IASInputGuard> guard;
    if (QueryAs(input, IID_IASInputGuard, guard) == kOk && guard) guard->Unlock();
    input->Release();
  }
}

// A null input is accepted and ignored, and one already listed gives kUnchanged without a second
// reference or guard lock.
int32_t CASTee::AddOutput(IASInput* input) {
  if (!input) return kOk;
  CAutoLock lock(lock_);
  if (std::find(outputs_.begin(), outputs_.end(), input) != outputs_.end()) return kUnchanged;
  ComPtr<IASInputGuard> guard;
  if (QueryAs(input, IID_IASInputGuard, guard) == kOk && guard) {
    // Taken before the reference and the list entry, so a refusal can be returned with nothing to
    // undo. Inputs without a guard are added as they are.
    const int32_t r = guard->Lock();
    if (r != kOk) return r;
  }
  input->AddRef();
  outputs_.push_back(input);
  return kOk;
}

// An input that is not listed counts as success. The list's reference is dropped only after the
// lock is released, as it may be the last one.
int32_t CASTee::RemoveOutput(IASInput* input) {
  IASInput* removed = nullptr;
  {
    CAutoLock lock(lock_);
    auto it = std::find(outputs_.begin(), outputs_.end(), input);
    if (it == outputs_.end()) return kOk;
    removed = *it;
    outputs_.erase(it);
    ComPtr<IASInputGuard> guard;
    if (QueryAs(removed, IID_IASInputGuard, guard) == kOk && guard) guard->Unlock();
  }
  removed->Release();
  return kOk;
}

// The reference is added under the lock, so RemoveOutput cannot drop the input in between. The
// caller has to release it.
int32_t CASTee::GetOutput(uint32_t index, IASInput** out) {
  if (!out) return kErrInvalidArg;
  CAutoLock lock(lock_);
  if (index >= outputs_.size()) {
    *out = nullptr;
    return kErrInvalidArg;
  }
  *out = outputs_[index];
  (*out)->AddRef();
  return kOk;
}

template <class F>
void CASTee::ForEachOutput(F f) {
  auto self = ComPtr<IASInput>::Share(this);  // should a forward drop the last reference
  // Declared after self, so it is destroyed first: the lock is released before the reference that
  // may delete this object and the lock with it. Other threads that change the list wait until the
  // whole round is done.
  CAutoLock lock(lock_);
  CallEachListed(outputs_, f);
}

int32_t CASTee::SetCursor(uint32_t identity, const ASCursorRecord* cursor,
                          const ASSize* display_size, const ASPoint* position, uint32_t time) {
  ForEachOutput([&](IASInput* input) {
    input->SetCursor(identity, cursor, display_size, position, time);
  });
  return kOk;
}

int32_t CASTee::SetPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                           const VideoFormat* format, const VideoRect* rect,
                           const VideoRect* changed, uint32_t changed_flag,
                           const ASSize* screen_size, uint32_t time) {
  ForEachOutput([&](IASInput* input) {
    input->SetPicture(identity, data, length, format, rect, changed, changed_flag, screen_size,
                      time);
  });
  return kOk;
}

// Takes the smaller of each limit over the outputs, counting 0 as no limit: {1920, 0} and {1280,
// 720} give {1280, 720}. Outputs that cannot answer are skipped, and with none left both values
// stay 0xFFFFFFFF.
int32_t CASTee::QueryLimits(LimitPair* out) {
  if (!out) return kErrInvalidArg;
  LimitPair result{0xFFFFFFFFu, 0xFFFFFFFFu};
  ForEachOutput([&](IASInput* input) {
    ComPtr<IASInputQuery> query;
    LimitPair p;
    if (QueryAs(input, IID_IASInputQuery, query) != kOk || !query || query->QueryLimits(&p) < 0) {
      return;
    }
    const uint32_t a = p.first == 0 ? 0xFFFFFFFFu : p.first;
    const uint32_t b = p.second == 0 ? 0xFFFFFFFFu : p.second;
    result.first = std::min(result.first, a);
    result.second = std::min(result.second, b);
  });
  *out = result;
  return kOk;
}

// Only outputs that offer IInputExtra get the values; the others are passed over without an error.
int32_t CASTee::OnExtra(uint32_t a, uint32_t b, uint32_t c) {
  ForEachOutput([&](IASInput* input) {
    ComPtr<IInputExtra> extra;
    if (QueryAs(input, IID_IInputExtra, extra) == kOk && extra) extra->OnExtra(a, b, c);
  });
  return kOk;
}

int32_t CreateASTee(IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  auto* node = new (std::nothrow) CASTee();
  if (!node) return kErrOutOfMemory;
  return WdNGetInterface(node->PrimaryUnknown(), reinterpret_cast<void**>(out));
}

}  // namespace Morvia
