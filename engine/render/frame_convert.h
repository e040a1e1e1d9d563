#pragma once
// Picture conversion for upload: the colour-conversion interface that YUV-to-RGB and
// planar-to-packed conversions go through, the eight dispatchers that turn a rectangle of a
// render frame into the layout a back end draws from, the plain row routines, and the chroma
// alignment rules.
//
// Every dispatcher checks its rectangle against the picture, every source read against the
// frame's length and every destination write against the extent it was given: anything out of
// range sets the failure flag to 1 and writes nothing. The flag is the only failure signal the
// render objects read.

#include <cstdint>

#include "engine/render/render_types.h"

namespace Morvia {

struct CscSource {
  const uint8_t* plane[3] = {nullptr, nullptr, nullptr};
  int32_t pitch[3] = {0, 0, 0};
  uint32_t colour = 0;  // range and matrix of the YUV (kColour bits)
};

// YUV to RGB and planar to packed conversions, one operation per source and target pair.
// Argument use by source: I444 three planes, one pitch (pitch[0]); I420 Y, U, V with the Y pitch
// and one chroma pitch (pitch[1]); packed 4:2:2 plane 0; NV12 Y and UV with one pitch.
class CCscHelper {
 public:
  enum Op : int32_t {
    kI444ToRgb32 = 0,
    kI420ToRgb32,
    kYuy2ToRgb32,
    kUyvyToRgb32,
    kNv12ToRgb32,
    kI444ToRgb24,
    kI420ToRgb24,
    kYuy2ToRgb24,
    kUyvyToRgb24,
    kNv12ToRgb24,
    kI444ToRgb555,
    kI420ToRgb555,
    kYuy2ToRgb555,
    kUyvyToRgb555,
    kNv12ToRgb555,
    kI444ToRgb565,
    kI420ToRgb565,
    kYuy2ToRgb565,
    kUyvyToRgb565,
    kNv12ToRgb565,
    kI420ToYuy2,
    kI420ToUyvy,
    kOpCount,
  };
  // True on success; *fail is set to 0 (the implementations never raise).
  virtual bool CscConvert(Op op, const CscSource& source, uint8_t* dst, int32_t dst_pitch,
                          int32_t width, int32_t height, int32_t* fail) = 0;

 protected:
  ~CCscHelper() = default;
};

// Destination planes with the bytes writable from each plane pointer (for a negative pitch the
// plane pointer is the first row written and the extent counts backwards from it is not
// allowed: pitches here are positive).
struct ConvertTarget {
  uint8_t* plane[3] = {nullptr, nullptr, nullptr};
  int32_t pitch[3] = {0, 0, 0};
  uint64_t size[3] = {0, 0, 0};
};

enum class ConvertTo { kRgb32, kRgb24, kRgb555, kRgb565, kYuy2, kUyvy, kPlanar420, kNv12 };

// Converts the rectangle (x, y, width, height) of the frame into the destination's planes (the
// rectangle's top-left lands at each plane pointer). Planar 4:2:0 targets take Y, U, V; NV12
// targets Y and UV with one pitch. A source format the target does not take writes nothing and
// returns false without setting the flag.
bool ConvertFrameRect(CCscHelper* csc, ConvertTo target, const RenderFrame& frame, int32_t x,
                      int32_t y, int32_t width, int32_t height, const ConvertTarget& dst,
                      int32_t* fail);

// Bytes a picture of the format needs (0 for formats a picture cannot have or on overflow).
uint64_t RenderFrameBytes(int32_t format, int32_t width, int32_t height);
// Row length of a 24-bit picture: (width * 24 + 31) / 8 rounded down to a multiple of 4.
inline int64_t Rgb24Pitch(int64_t width) { return ((width * 24 + 31) / 8) & ~int64_t(3); }
bool IsSubsampled420(int32_t format);  // 4, 5, 8 .. 12
bool IsSubsampled422(int32_t format);  // 6, 7

// Offset and aligned size of a surface holding the crop: subsampled formats start at the crop's
// odd x and y and grow to even sizes.
void AlignCropForChroma(int32_t format, const RRect& crop, int32_t* offset_x, int32_t* offset_y,
                        RSize* aligned);
// Moves odd starts one back (growing the size) and rounds odd sizes up when either format is
// subsampled.
void AlignConvertRect(RSize* size, int32_t* dst_x, int32_t* dst_y, int32_t* src_x, int32_t* src_y,
                      int32_t format_a, int32_t format_b);

// The plain row routines (also used by the tests as the per-pixel rules).
uint16_t PixelRgb32To555(uint32_t p);
uint16_t PixelRgb32To565(uint32_t p);
uint32_t SwapPacked422(uint32_t d);

}  // namespace Morvia
