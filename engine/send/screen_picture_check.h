#pragma once
// The input checks every screen send channel makes before it takes a picture: a buffer that
// holds the whole picture in its layout and a visible rectangle inside it.
#include <cstdint>

#include "engine/core/engine_interfaces.h"
#include "engine/send/screen_encoder.h"

namespace Morvia {

// Bytes a screen picture of this format needs: 4:2:0 planar (1) W*H*3/2, 32-bit pixels (2, and
// 3 stored bottom-up) 4*W*H; 0 for any other format.
uint64_t ScreenPictureBytes(uint32_t format, uint32_t width, uint32_t height);

// 0, or kErrInvalidArg for: no data, a count without rectangles, an empty picture or visible
// rectangle, a rectangle that does not lie inside the picture, format 1 with an odd side, a
// format other than 1, 2 or 3, or a length short of the format's size.
int32_t CheckScreenPicture(const uint8_t* data, uint32_t length, const VideoFormat* format,
                           const VideoRect* visible, const VideoRect* rects, uint32_t rect_count);

// The checks above, then the picture as the screen encoders take it in *out (which points into
// the caller's buffers); out is left alone when a check fails.
int32_t MakeScreenPicture(uint32_t identity, const uint8_t* data, uint32_t length,
                          const VideoFormat* format, const VideoRect* visible,
                          const VideoRect* rects, uint32_t rect_count, ScreenPicture* out);

}  // namespace Morvia
