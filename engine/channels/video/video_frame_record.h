// One reassembled video frame, as the frame reassemblers hand it to the decoders.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/core/video_frame.h"

namespace Morvia {

struct VideoFrameRecord {
  uint32_t timestamp = 0;
  uint16_t first_seq = 0;
  uint16_t last_seq = 0;
  uint32_t length = 0;                  // bytes in `buffers`
  std::vector<CSimpleBuffer*> buffers;  // H.264: one per NAL unit; H.263: the picture
  bool complete = false;                // false: lost or not unpackable (no buffers)
  // Complete, but packets were lost before it: the frame before it is known and ended
  // elsewhere, so leading packets (or whole frames) are missing.
  bool after_gap = false;
};

}  // namespace Morvia
