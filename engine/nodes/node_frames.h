#pragma once
// What every processing node needs of a frame: its fields read in one go, the size checks in
// 64 bits, plane addressing and the pacing of the nodes that repeat on a thread.

#include <cstdint>

#include "engine/core/engine_interfaces.h"
#include "engine/core/engine_threads.h"
#include "engine/core/video_frame.h"
#include "engine/core/video_process.h"

namespace Morvia {

inline constexpr uint32_t kMaxNodeSide = 16384;

struct FrameView {
  uint8_t* data = nullptr;
  uint32_t length = 0;
  VideoFormat format;
  VideoRect rect;
  uint32_t flags = 0;
};

bool ReadFrame(IVideoFrame* frame, FrameView* out);

// x + w <= W and y + h <= H without wrapping.
inline bool RectInside(const VideoRect& r, uint64_t width, uint64_t height) {
  return uint64_t(r.left) + r.width <= width && uint64_t(r.top) + r.height <= height;
}

// Bytes a picture of this engine format takes; 0 for codes the nodes do not know.
uint64_t FrameBytes(uint32_t code, uint64_t width, uint64_t height);

// Format, non-zero sizes within kMaxNodeSide, rectangle inside and a length that holds the
// picture. Codes 1 and 2 also need even sizes and rectangle values.
bool FrameUsable(const FrameView& f);

// Planes of an I420 picture at data; swap_uv for code 2 (V before U).
PlaneSet I420Planes(uint8_t* data, int32_t width, int32_t height, bool swap_uv = false);
// The same picture addressed from (x, y), both even.
PlaneSet OffsetPlanes(const PlaneSet& p, int32_t x, int32_t y);

// An I420 frame of width x height from the allocator, data length, format and flags set; null
// on failure.
IVideoFrame* NewI420Frame(IVideoFrameAllocator* allocator, uint32_t width, uint32_t height);

inline uint32_t Even(uint32_t v) { return v & ~1u; }

// Pacing of the threaded nodes: 0 means wait without a time-out; waits under 1 ms become 1 ms
// so a high rate never spins.
inline constexpr uint32_t kWaitForever = 0;
uint32_t TickFromRate(double frames_per_second);
// Waits on cond for tick ms (kWaitForever: until signalled); cs is held.
void WaitTick(CCondition& cond, CCritSec& cs, uint32_t tick);
// The wait WaitTick makes; a test installs one that follows a clock of its own, null restores
// the wall clock.
using NodeTickWaitFn = void (*)(CCondition& cond, CCritSec& cs, uint32_t tick);
void SetNodeTickWait(NodeTickWaitFn wait);
// A rate a caller may set: finite and not negative.
inline bool RateUsable(float rate) { return rate == rate && rate >= 0 && rate < 1e9f; }

}  // namespace Morvia

namespace Morvia {

// The visible part of a frame as an I420 picture: codes 1 and 2 in place, 3-byte codes 5 and 6
// converted, and, when asked, turned by the frame's rotation. Buffers are kept between frames.
class NodePicture {
 public:
  // Codes 1, 2, 5 and 6 of a frame that passed FrameUsable. False when a conversion fails.
  bool Load(CVideoProcess& vpp, const FrameView& f, bool rotate);
  void Free();

  // The whole (unrotated) picture the visible part lies in, and that part.
  PlaneSet base;
  int32_t base_width = 0, base_height = 0;
  VideoRect visible;
  // The visible part, turned when rotation was asked for.
  PlaneSet planes;
  int32_t width = 0, height = 0;

 private:
  CHeapMem convert_{64};
  CHeapMem flip_{64};
  CHeapMem crop_{64};
  CHeapMem rotate_{64};
};

// 90, 180 or 270 from a frame's flags word; 0 otherwise.
inline int RotationOf(uint32_t flags) {
  return flags == 90 || flags == 180 || flags == 270 ? int(flags) : 0;
}

}  // namespace Morvia
