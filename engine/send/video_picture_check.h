#pragma once
// The input checks of the camera send channels: a buffer that holds the whole picture in its
// layout, a rectangle inside the picture and the evenness each layout needs.
#include <cstdint>

#include "engine/core/engine_interfaces.h"

namespace Morvia {

// Bytes a camera picture needs: 4:2:0 (1, 2, 11, 12) W*H*3/2, 4:2:2 (3, 4) 2*W*H, 24-bit (5-8)
// the 4-byte aligned row times H, 32-bit (10) 4*W*H; 0 for any other format.
uint64_t VideoPictureBytes(uint32_t format, uint32_t width, uint32_t height);

// 0, or kErrInvalidArg for: no data or length, an empty picture, a rectangle that does not lie
// inside the picture (a rectangle side of 0 stands for the whole picture), an odd value the
// layout cannot split, an unknown format, or a length short of the layout's size.
int32_t CheckVideoPicture(const uint8_t* data, uint32_t length, const VideoFormat& format,
                          const VideoRect& rect);

// The frame's format, bytes and rectangle read and checked as above.
int32_t CheckVideoFrame(IVideoFrame* frame);

}  // namespace Morvia
