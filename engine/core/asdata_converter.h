#pragma once
// Turns the decoded screen-share stream (pictures and cursor shapes) into video frames: keeps
// the latest picture and cursor, draws the cursor into a copy of the picture and delivers it.
//
// Threads: SetCursor and SetPicture come from the receive channel's decoding thread; the guard
// hooks from whoever connects or disconnects the upstream. One lock guards the stored state.

#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_graph.h"
#include "engine/core/video_process.h"

namespace Morvia {

// Optional placement of the frame's visible part; operation 0 answers 0 with a rectangle.
struct IASPlacementObserver {
  virtual int32_t Place(const ASSize* visible, const ASPoint* cursor_position,
                        const VideoRect* cursor_rect, VideoRect* out) = 0;

 protected:
  ~IASPlacementObserver() = default;
};

class CASData2VideoFrameConverter final : public CWdNUnknown,
                                          public IASInput,
                                          public IASInputGuard,
                                          public IVideoOutput,
                                          public CInputGuard,
                                          public CVideoOutput,
                                          public CVideoProcess {
 public:
  static constexpr int32_t kMaxCursorSide = 256;

  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t SetCursor(uint32_t identity, const ASCursorRecord* cursor, const ASSize* display_size,
                    const ASPoint* position, uint32_t time) override;
  int32_t SetPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                     const VideoFormat* format, const VideoRect* rect, const VideoRect* changed,
                     uint32_t changed_flag, const ASSize* screen_size, uint32_t time) override;
  int32_t Lock() override { return CInputGuard::Lock(); }
  int32_t Unlock() override { return CInputGuard::Unlock(); }
  int32_t Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
  int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
  int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }

 private:
  friend int32_t CreateASData2VideoFrameConverter(IASPlacementObserver*, IVideoFrameAllocator*,
                                                  IWdNUnknown**);
  CASData2VideoFrameConverter() = default;
  ~CASData2VideoFrameConverter() override;
  void OnLock() override;
  void OnUnlock() override;
  void DropLastFrame();
  // Builds, places, delivers and keeps a frame of the stored picture and cursor.
  int32_t DeliverNewFrame(uint32_t time);
  IVideoFrame* BuildFrame();

 public:
  // The stored cursor as 4-byte pixels, for tests.
  const uint8_t* CursorPixels() const { return cursor_stored_ ? cursor_.Data() : nullptr; }

 private:
  void DrawCursorI420(uint8_t* frame_data);
  void DrawCursorRgb24(uint8_t* frame_data);
  void Place(IVideoFrame* frame);

  CCritSec lock_;
  ComPtr<IVideoFrameAllocator> allocator_;
  IVideoFrame* last_frame_ = nullptr;  // one reference
  uint32_t data_identity_ = 0;
  CHeapMem picture_;
  VideoFormat picture_format_;  // code as received (1 to 5), width, height
  VideoRect visible_;
  ASSize screen_;
  uint32_t cursor_identity_ = 0;
  bool cursor_stored_ = false;
  CHeapMem cursor_;  // width x height x 4 bytes: blue, green, red, alpha
  ASCursorRecord cursor_record_;
  ASSize cursor_display_;
  ASPoint cursor_position_;
  int32_t cursor_rect_[4] = {0, 0, 0, 0};  // left, top, width, height in screen units
  CHeapMem blend_;
  IASPlacementObserver* observer_ = nullptr;
};

// A cursor shape whose sizes, stride and planes can be read (and whose placement divides by
// non-zero sizes).
bool ASCursorUsable(const ASCursorRecord* cursor, const ASSize* display);
// Converts a usable shape to width x height 4-byte pixels (blue, green, red, alpha) in out.
int32_t ConvertASCursor(const ASCursorRecord* cursor, const ASSize* display, CHeapMem* out);

int32_t CreateASData2VideoFrameConverter(IASPlacementObserver* observer,
                                         IVideoFrameAllocator* allocator, IWdNUnknown** out);

}  // namespace Morvia
