/*
 * Picks a slice thread count from the picture size, the frame rate and the usable cores, keeping
 * no state.
 */
#include "codec/avc/encoder/qrt_enc_slice_threads.h"

#include <algorithm>
#include <cmath>

namespace ns_avc {

int qrtChooseSliceThreads(const qrtSliceThreadNeed& need) {
  int limit = std::min(need.cores, kQrtMaxSliceThreads);
  if (need.cap > 0) return std::max(1, std::min(limit, need.cap));
  if (limit <= 1) return 1;
  const double rate = need.frame_rate > 0 ? need.frame_rate : 30.0;
  const double work = static_cast<double>(std::max<int64_t>(need.mbs, 0)) * rate;
  // 1080p at 30 is 8160 * 30 = 244800 macroblocks a second, 1.63 cores' worth, so 2 threads.
  const double threads = std::ceil(work / static_cast<double>(kQrtMbsPerCoreSecond));
  return static_cast<int>(std::clamp(threads, 1.0, static_cast<double>(limit)));
}

}  // namespace ns_avc
