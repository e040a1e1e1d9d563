#pragma once
// Nodes that keep the last thing they received and send it again at a fixed rate from a thread
// of their own, so a consumer keeps getting input while the source is idle.
//
// Threads: callers only store under lock_; every delivery downstream comes from the node's
// thread outside the lock. The thread holds a reference while it delivers, so a downstream that
// drops the last one ends the node on that thread, which then never joins itself.

#include "engine/core/node_interfaces.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_graph.h"

namespace Morvia {

class CVideoRepeater final : public CWdNUnknown,
                             public IVideoRepeater,
                             public IVideoInput,
                             public IVideoInputGuard,
                             public IVideoOutput,
                             public CInputGuard,
                             public CVideoOutput {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t SetRate(uint32_t frames_per_second) override;
  int32_t Deliver(IVideoFrame* frame, uint32_t time_ms, const DeliveryRecord* extra) override;
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }
  int32_t Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
  int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
  int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

 private:
  friend int32_t CreateVideoRepeater(IVideoRepeater**);
  CVideoRepeater() = default;
  ~CVideoRepeater() override;
  static void ThreadMain(void* self);
  // False once the node is gone (released on this thread) or stopping.
  bool RunOnce();

  CCritSec lock_;
  CCondition wake_;
  CThread thread_;
  uint32_t rate_ = 0;  // guarded by lock_
  bool stop_ = false;
  IVideoFrame* pending_ = nullptr;  // one reference, guarded by lock_
  uint32_t pending_time_ = 0;
  DeliveryRecord pending_record_;
  IVideoFrame* held_ = nullptr;  // the thread's; one reference
  DeliveryRecord held_record_;
};

class CASRepeater final : public CWdNUnknown,
                          public IASRepeater,
                          public IASInput,
                          public IASInputGuard,
                          public IASOutput,
                          public CInputGuard,
                          public CASOutput {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t SetRate(uint32_t frames_per_second) override;
  int32_t SetCursor(uint32_t identity, const ASCursorRecord* cursor, const ASSize* display_size,
                    const ASPoint* position, uint32_t time) override;
  int32_t SetPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                     const VideoFormat* format, const VideoRect* rect, const VideoRect* changed,
                     uint32_t changed_count, const ASSize* screen_size, uint32_t time) override;
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }
  int32_t Connect(IASInput* input) override { return CASOutput::Connect(input); }
  int32_t Disconnect() override { return CASOutput::Disconnect(); }
  int32_t GetConnected(IASInput** out) override { return CASOutput::GetConnected(out); }

  // The copied block's header; the rectangles and then the data follow it.
  struct BlockHeader {
    uint32_t identity;
    VideoFormat format;
    VideoRect rect;
    uint32_t count;
    ASSize screen;
    uint32_t length;
  };

 private:
  friend int32_t CreateASRepeater(IASRepeater**);
  CASRepeater() : pool_(16) {}
  ~CASRepeater() override;
  static void ThreadMain(void* self);
  bool RunOnce();
  void Send(CSimpleBuffer* block, bool with_rects);

  CCritSec lock_;
  CCondition wake_;
  CThread thread_;
  PoolHolder pool_;
  uint32_t rate_ = 0;
  bool stop_ = false;
  CSimpleBuffer* pending_ = nullptr;  // guarded by lock_
  CSimpleBuffer* held_ = nullptr;     // the thread's
};

}  // namespace Morvia
