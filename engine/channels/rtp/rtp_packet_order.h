// Received RTP packets kept in stream order although the network reorders them: frames by
// timestamp, each frame's packets by sequence number, both searched from the newest end, where
// nearly every arrival lands.
#pragma once

#include <cstdint>
#include <iterator>
#include <list>

#include "engine/core/engine_utils.h"
#include "engine/core/video_frame.h"

namespace Morvia {

// Finds the frame of timestamp `t` in `frames` (oldest first, each with a `timestamp` member).
// Returns it, or frames.end() with `*insert_at` set to where a frame of `t` belongs.
template <class Frames>
typename Frames::iterator FindFrameByTimestamp(Frames& frames, uint32_t t,
                                               typename Frames::iterator* insert_at) {
  *insert_at = frames.begin();
  for (auto it = frames.end(); it != frames.begin();) {
    --it;
    if (it->timestamp == t) return it;
    if (IsTimestampNewer32(t, it->timestamp)) {
      *insert_at = std::next(it);
      break;
    }
  }
  return frames.end();
}

// Inserts `packet` into `packets` (oldest sequence number first) and takes a reference on it.
// A packet whose sequence number is already there is refused (false), untouched.
bool InsertPacketBySequence(std::list<CSimpleBuffer*>* packets, CSimpleBuffer* packet);

}  // namespace Morvia
