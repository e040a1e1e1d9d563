#pragma once
// Coordinators between a producer and a consumer that states a maximum picture size: pictures
// that fit pass unchanged, others are cut to their visible part and, if still too large,
// scaled down keeping the aspect ratio. One for video frames, one for the share-data stream.

#include "engine/core/engine_interfaces.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_graph.h"
#include "engine/core/video_process.h"

namespace Morvia {

// How one 4:2:0 picture fits the limits.
struct FitPlan {
  enum Kind { kPass, kCopy, kScale } kind = kPass;
  VideoRect crop;     // even origin and size, within the picture
  uint32_t width = 0;  // size of the new picture
  uint32_t height = 0;
  VideoRect visible;  // visible rectangle in the new picture
};
// limits of 0 or 0xFFFFFFFF mean none. False when no picture of at least 2 x 2 fits.
bool PlanFit(uint32_t width, uint32_t height, const VideoRect& rect, LimitPair limits,
             FitPlan* out);
// Makes the planned picture into dst (width x height x 3 / 2 bytes).
bool RunFit(CVideoProcess& vpp, const FitPlan& plan, uint8_t* src, uint32_t src_width,
            uint32_t src_height, bool swap_uv, uint8_t* dst);

class CVideoCoordinator final : public CWdNUnknown,
                                public IVideoInput,
                                public IVideoInputGuard,
                                public IVideoOutput,
                                public CInputGuard,
                                public CVideoOutput,
                                public CVideoProcess {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(IVideoFrame* frame, uint32_t time_ms, const DeliveryRecord* extra) override;
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }
  int32_t Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
  int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
  int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

 private:
  friend int32_t CreateVideoCoordinator(IVideoFrameAllocator*, IWdNUnknown**);
  CVideoCoordinator() = default;
  ~CVideoCoordinator() override = default;

  // Deliveries come from the one upstream thread; the lock keeps the processing object to one.
  CCritSec lock_;
  ComPtr<IVideoFrameAllocator> allocator_;
};

class CASCoordinator final : public CWdNUnknown,
                             public IASInput,
                             public IASInputGuard,
                             public IASOutput,
                             public CInputGuard,
                             public CASOutput,
                             public CVideoProcess {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t SetCursor(uint32_t identity, const ASCursorRecord* cursor, const ASSize* display_size,
                    const ASPoint* position, uint32_t time) override;
  int32_t SetPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                     const VideoFormat* format, const VideoRect* rect, const VideoRect* changed,
                     uint32_t changed_flag, const ASSize* screen_size, uint32_t time) override;
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }
  int32_t Connect(IASInput* input) override { return CASOutput::Connect(input); }
  int32_t Disconnect() override { return CASOutput::Disconnect(); }
  int32_t GetConnected(IASInput** out) override { return CASOutput::GetConnected(out); }

  bool LastWasScaled() const { return scaled_; }

 private:
  friend int32_t CreateASCoordinator(IWdNUnknown**);
  CASCoordinator() : scratch_(16) {}
  ~CASCoordinator() override = default;

  CCritSec lock_;
  CHeapMem scratch_;
  bool scaled_ = false;      // guarded by lock_
  uint32_t delivering_ = 0;  // deliveries of scratch_ running, guarded by lock_
};

}  // namespace Morvia
