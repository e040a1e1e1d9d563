#pragma once
// In-line nodes that show every frame or share-data block to a caller's callback and then hand
// it on unchanged, and the AS tee that fans share data out to several inputs.

#include <vector>

#include "engine/core/engine_interfaces.h"
#include "engine/core/node_interfaces.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_graph.h"

namespace Morvia {

class CVideoDataGrabber final : public CWdNUnknown,
                                public IVideoInput,
                                public IVideoInputGuard,
                                public IVideoOutput,
                                public CInputGuard,
                                public CVideoOutput {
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
  friend int32_t CreateVideoDataGrabber(IVideoDataGrabberCallback*, IWdNUnknown**);
  explicit CVideoDataGrabber(IVideoDataGrabberCallback* callback) : callback_(callback) {}
  ~CVideoDataGrabber() override = default;
  IVideoDataGrabberCallback* callback_;  // the caller's, not referenced
};

class CASDataGrabber final : public CWdNUnknown,
                             public IASInput,
                             public IASInputGuard,
                             public IASOutput,
                             public CInputGuard,
                             public CASOutput {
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

 private:
  friend int32_t CreateASDataGrabber(IASDataGrabberCallback*, IWdNUnknown**);
  explicit CASDataGrabber(IASDataGrabberCallback* callback) : callback_(callback) {}
  ~CASDataGrabber() override = default;

  IASDataGrabberCallback* callback_;
  CCritSec lock_;  // the converted cursor
  CHeapMem pixels_;
  bool converted_ = false;
  uint32_t converted_id_ = 0;
};

// Forwards to its inputs in list order. A forward walks a referenced snapshot of the list, so an
// input removed (even released) from inside a forward on the same thread stays valid for it; an
// input removed before its turn gets nothing more, one added waits for the next forward.
class CASTee final : public CWdNUnknown,
                     public IASTeeOutput,
                     public IASInput,
                     public IASInputQuery,
                     public IInputExtra {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t AddOutput(IASInput* input) override;
  int32_t RemoveOutput(IASInput* input) override;
  int32_t GetOutput(uint32_t index, IASInput** out) override;
  int32_t SetCursor(uint32_t identity, const ASCursorRecord* cursor, const ASSize* display_size,
                    const ASPoint* position, uint32_t time) override;
  int32_t SetPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                     const VideoFormat* format, const VideoRect* rect, const VideoRect* changed,
                     uint32_t changed_flag, const ASSize* screen_size, uint32_t time) override;
  int32_t QueryLimits(LimitPair* out) override;
  int32_t OnExtra(uint32_t a, uint32_t b, uint32_t c) override;

 private:
  friend int32_t CreateASTee(IWdNUnknown**);
  CASTee() = default;
  ~CASTee() override;
  template <class F>
  void ForEachOutput(F f);

  // Taken again by an input that adds or removes outputs from inside a forward. Holding it
  // across forwards keeps them serialised and makes RemoveOutput wait for a running forward.
  CCritSec lock_;
  std::vector<IASInput*> outputs_;  // one reference each
};

}  // namespace Morvia
