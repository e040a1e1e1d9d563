#pragma once
// Camera pixel formats that engine frames do not carry (semi-planar, 4:2:2 planar, grey and the
// other RGB packings), turned into planar 4:2:0 in software so that every format a device lists
// can be captured.

#include <cstddef>
#include <cstdint>

namespace Morvia {

// True for a V4L2 pixel format that ConvertCaptureToI420 takes.
bool CaptureConvertsToI420(uint32_t fourcc);

// Bytes a frame of the format needs in a buffer whose first plane has rows of bytes_per_line
// (0: rows as narrow as the format allows); 0 for a format that is not converted.
uint64_t CaptureSourceBytes(uint32_t fourcc, uint32_t bytes_per_line, uint32_t width,
                            uint32_t height);

// Writes width x height as I420 (chroma planes of (width + 1) / 2 by (height + 1) / 2) to dst;
// false for a format that is not converted or a source shorter than its format.
bool ConvertCaptureToI420(uint32_t fourcc, const uint8_t* src, size_t size,
                          uint32_t bytes_per_line, uint32_t width, uint32_t height, uint8_t* dst);

}  // namespace Morvia
