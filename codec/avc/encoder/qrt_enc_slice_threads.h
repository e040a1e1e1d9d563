#pragma once
// How many slice threads a session's core gets: without a caller's cap the fewest that keep the
// session's frame rate in real time on the cores the process may use; a caller that caps the
// threads asks for that many (as far as the cores go), since it may feed pictures faster than
// their frame rate and wants them back sooner.

#include <cstdint>

namespace ns_avc {

// Macroblocks one core codes per second with room left for the rest of the process: about half
// of what a core of a current desktop processor reaches on camera content (1080p at 40 pictures
// a second).
inline constexpr int64_t kQrtMbsPerCoreSecond = 150000;
// The encoder core runs at most this many slice workers.
inline constexpr int kQrtMaxSliceThreads = 8;

struct qrtSliceThreadNeed {
  int64_t mbs = 0;        // macroblocks per picture
  float frame_rate = 0;   // coded pictures per second; 0 or less counts as 30
  int cores = 1;          // cores the process may use
  int cap = 0;            // the caller's thread cap; 0: none
};

// With a cap: the cap within the cores and the core's workers. Without: one thread per
// kQrtMbsPerCoreSecond of work, rounded up, within the cores and the core's workers. At least 1;
// the core itself keeps small pictures on one thread and gives no range fewer than two rows.
int qrtChooseSliceThreads(const qrtSliceThreadNeed& need);

}  // namespace ns_avc
