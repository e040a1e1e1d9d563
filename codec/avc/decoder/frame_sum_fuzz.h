// Fuzz targets: reads every sample of a decoded picture, so that reads of unset or freed memory
// show up under the sanitizers. The loop reports no coverage to libFuzzer (its branches only
// count samples, and a compare hook on each would cost more than the decode): the reads are
// still checked.
#pragma once

#include <cstdint>

#include "codec/avc/decoder/decode_core.h"

// Kept out of line: the coverage pass runs after inlining.
#if defined(__clang__)
#define QRT_FUZZ_NO_COVERAGE __attribute__((noinline, no_sanitize("coverage")))
#else
#define QRT_FUZZ_NO_COVERAGE
#endif

namespace ns_avc {

QRT_FUZZ_NO_COVERAGE inline unsigned qrtFuzzFrameSum(const qrtDecodedFrame& f) {
  unsigned sum = 0;
  for (int p = 0; p < 3; ++p)
    for (int y = 0; y < (p ? f.height / 2 : f.height); ++y)
      for (int x = 0; x < (p ? f.width / 2 : f.width); ++x) sum += f.plane[p][y * f.stride[p] + x];
  return sum;
}

}  // namespace ns_avc
