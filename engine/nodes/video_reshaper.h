#pragma once
// In-line nodes that make a new frame from every input frame: the reshaper brings frames to a
// size window and aspect ratio (rotation applied, letterboxed on black); the effector blends
// keyed overlays onto them. Both keep their last output to answer a repeat request.
//
// Threads: every operation, the delivery downstream included, runs under lock_ on the caller's
// thread.

#include <map>

#include "engine/core/node_interfaces.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_graph.h"
#include "engine/core/video_process.h"
#include "engine/nodes/node_frames.h"

namespace Morvia {

class CVideoReshaper final : public CWdNUnknown,
                             public IVideoReshaper,
                             public IVideoInput,
                             public IVideoInputGuard,
                             public IVideoOutput,
                             public CInputGuard,
                             public CVideoOutput,
                             public CVideoProcess {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t SetSizeWindow(uint32_t max_width, uint32_t max_height, uint32_t min_width,
                        uint32_t min_height) override;
  int32_t Deliver(IVideoFrame* frame, uint32_t time_ms, const DeliveryRecord* extra) override;
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }
  int32_t Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
  int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
  int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

  // Output size for a g x h picture under the window; false when the picture goes on as it is.
  bool OutputSize(uint32_t g, uint32_t h, uint32_t* width, uint32_t* height) const;

 private:
  friend int32_t CreateVideoReshaper(IVideoFrameAllocator*, IVideoReshaper**);
  CVideoReshaper() = default;
  ~CVideoReshaper() override;
  void OnLock() override;
  void OnUnlock() override;
  void DropCached();
  IVideoFrame* Reshape(const FrameView& f, const DeliveryRecord* extra, int32_t* result);

  CCritSec lock_;
  ComPtr<IVideoFrameAllocator> allocator_;
  NodePicture picture_;
  uint32_t max_w_ = 0, max_h_ = 0, min_w_ = 0, min_h_ = 0;
  IVideoFrame* cached_ = nullptr;  // one reference
};

class CVideoEffector final : public CWdNUnknown,
                             public IVideoEffector,
                             public IVideoInput,
                             public IVideoInputGuard,
                             public IVideoOutput,
                             public CInputGuard,
                             public CVideoOutput,
                             public CVideoProcess {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t SetEffect(uint32_t id, const EffectRecord* record) override;
  int32_t RemoveEffect(uint32_t id) override;
  int32_t GetEffect(uint32_t id, EffectRecord* out) override;
  int32_t Deliver(IVideoFrame* frame, uint32_t time_ms, const DeliveryRecord* extra) override;
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }
  int32_t Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
  int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
  int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

 private:
  friend int32_t CreateVideoEffector(IVideoFrameAllocator*, IVideoEffector**);
  CVideoEffector() = default;
  ~CVideoEffector() override;
  void OnLock() override;
  void OnUnlock() override;
  void DropCached();
  IVideoFrame* Apply(const FrameView& f);

  CCritSec lock_;
  ComPtr<IVideoFrameAllocator> allocator_;
  NodePicture picture_;
  std::map<uint32_t, EffectRecord> effects_;
  IVideoFrame* cached_ = nullptr;
};

// Blends an overlay of the library's alpha layout into the rectangle of an I420 picture.
bool BlendOverlay(CVideoProcess& vpp, const uint8_t* overlay, uint32_t width, uint32_t height,
                  int32_t left, int32_t top, int32_t right, int32_t bottom, const PlaneSet& target,
                  int32_t target_width, int32_t target_height);

// Where a g x h picture goes inside a w x h area keeping its aspect ratio (even sizes).
VideoRect PlaceInside(uint32_t picture_width, uint32_t picture_height, uint32_t width,
                      uint32_t height);

}  // namespace Morvia
