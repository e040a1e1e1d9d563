#pragma once
// Turns one captured frame into the planar 4:2:0 picture that a capture unit hands to the host.
// A frame whose size does not hold its layout, whose sides are odd, zero or above 16384, or whose
// code is unknown is refused before a byte of it is read.
//
// Threads: one relay serves one capture unit; the unit's lock guards it.

#include <cstdint>

#include "engine/core/engine_interfaces.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_process.h"

namespace Veneer {

// Frame codes as the capturers deliver them.
enum CaptureFrameCode : uint32_t {
  kCaptureI420 = 1,
  kCaptureYv12 = 2,  // V plane before U
  kCaptureYuy2 = 3,
  kCaptureUyvy = 4,
  kCaptureBgr24 = 5,
  kCaptureBgr24BottomUp = 6,
  kCaptureRgb24 = 7,
  kCaptureRgb24BottomUp = 8,
  kCaptureRgbx32 = 9,
  kCaptureBgrx32 = 10,
  kCaptureNv12 = 11,
};

inline constexpr uint32_t kCaptureMaxSide = 16384;

// Bytes that a frame of this code and size occupies; 0 for an unknown code, a zero side, a side
// above kCaptureMaxSide, or an odd side of any code but I420 (whose chroma planes round up).
uint64_t CaptureFrameLength(uint32_t code, uint32_t width, uint32_t height);

// The picture to relay: the caller's for code 1, else the relay's conversion buffer.
struct CapturedPicture {
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  Morvia::VideoFormat format;  // code 1
  Morvia::VideoRect rect;      // {0, 0, width, height} when the caller's has no width or height
};

class CaptureFrameRelay {
 public:
  // 0 with out filled; 0x80000003 for a refused frame, 0x80000002 when the buffer cannot grow,
  // 0x80000001 when the conversion fails.
  int32_t Prepare(Morvia::CVideoProcess& vpp, const uint8_t* data, uint32_t size,
                  const Morvia::VideoFormat* format, const Morvia::VideoRect* rect,
                  CapturedPicture* out);

 private:
  Morvia::CHeapMem buffer_{64};
  Morvia::CHeapMem flip_{64};  // bottom-up rows turned top-down: the converter reads downwards
};

}  // namespace Veneer
