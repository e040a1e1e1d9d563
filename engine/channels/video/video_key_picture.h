// Whether a reassembled frame can be decoded without earlier pictures: after a loss the
// second-generation channel drops frames until one of these arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/core/video_frame.h"

namespace Morvia {

enum VideoKeyPictureCodec { kKeyPictureH264, kKeyPictureH263 };

// H.264: one of the NAL units is an IDR slice. H.263: the picture header says INTRA (the
// picture type of PTYPE, or of the PLUSPTYPE's MPPTYPE).
bool IsKeyPicture(VideoKeyPictureCodec codec, const std::vector<CSimpleBuffer*>& buffers);
bool IsH263IntraPicture(const uint8_t* data, size_t length);
// Whether the frame's first unit opens a picture: H.264 an access unit delimiter, SEI or
// parameter set, or a slice whose first macroblock is 0; H.263 always (the reassembler checks
// the picture start code).
bool StartsPicture(VideoKeyPictureCodec codec, const std::vector<CSimpleBuffer*>& buffers);

}  // namespace Morvia
