#include "codec/avc/encoder/qrt_enc_slice_threads.h"

#include <gtest/gtest.h>

namespace ns_avc {
namespace {

// Without a cap the fewest threads that keep real time on the usable cores; a caller's cap is the
// count it asks for, within the cores.
TEST(SliceThreads, FewestThatKeepRealTimeOrTheCallersCap) {
  constexpr int64_t k1080 = 120 * 68, k720 = 80 * 45, k2160 = 240 * 135;
  struct Case {
    int64_t mbs;
    float rate;
    int cores, cap, want;
  } cases[] = {
      {k720, 30, 8, 0, 1},    // 108000 macroblocks a second: one core keeps up
      {k1080, 30, 8, 0, 2},   // 244800
      {k1080, 60, 8, 0, 4},   // 489600
      {k1080, 0, 8, 0, 2},    // no rate: 30
      {k2160, 30, 8, 0, 7},   // 972000
      {k2160, 60, 8, 0, 8},   // more than the core's workers
      {k2160, 60, 16, 0, 8},
      {k2160, 30, 3, 0, 3},   // the affinity leaves three cores
      {k2160, 30, 1, 0, 1},
      {k2160, 30, 0, 0, 1},
      {k2160, 30, 8, 2, 2},   // the caller's cap
      {k2160, 30, 2, 6, 2},   // the cores below the cap
      {k720, 30, 8, 4, 4},    // a cap asks for that many, whatever real time needs
      {k720, 30, 8, 1, 1},
      {0, 30, 8, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qrtChooseSliceThreads({c.mbs, c.rate, c.cores, c.cap}), c.want)
        << c.mbs << " mbs at " << c.rate << ", " << c.cores << " cores, cap " << c.cap;
  }
}

}  // namespace
}  // namespace ns_avc
