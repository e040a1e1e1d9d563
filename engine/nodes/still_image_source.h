#pragma once
// A video source that repeats one picture given at creation at a fixed rate from its thread.
//
// Threads: Start, Stop and DeliverNow from any thread; timed deliveries from the source's
// thread outside lock_, holding a reference so a release inside the delivery is safe.

#include "engine/core/node_interfaces.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_graph.h"

namespace Morvia {

class CStillImageSource final : public CWdNUnknown,
                                public IStillImageSource,
                                public CVideoOutput {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
  int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
  int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }
  int32_t Start() override;
  int32_t Stop() override;
  int32_t DeliverNow() override;

 private:
  friend int32_t CreateStillImageSource(const uint8_t*, const VideoFormat*, const VideoRect*,
                                        float, bool, IVideoFrameAllocator*, IStillImageSource**);
  CStillImageSource() = default;
  ~CStillImageSource() override;
  static void ThreadMain(void* self);
  bool RunOnce();

  CCritSec lock_;
  CCondition wake_;
  CThread thread_;
  IVideoFrame* picture_ = nullptr;  // one reference, set once at creation
  float rate_ = 0;
  bool resampler_only_ = false;
  bool first_ = true;  // guarded by lock_
  bool stop_ = true;
};

}  // namespace Morvia
