// Fuzz targets: values drawn two input bytes at a time; an exhausted input reads zeros.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ns_util {

struct qrtFuzzReader {
  const uint8_t* p;
  size_t n;
  // A value below range (range 0: the raw 16-bit value).
  uint32_t Next(uint32_t range) {
    uint32_t v = 0;
    for (int i = 0; i < 2; ++i) {
      v = v << 8 | (n ? *p : 0);
      if (n) ++p, --n;
    }
    return range ? v % range : v;
  }
  // A value in [lo, hi].
  int32_t Signed(int32_t lo, int32_t hi) {
    return lo + static_cast<int32_t>(Next(static_cast<uint32_t>(hi - lo + 1)));
  }
};

}  // namespace ns_util
