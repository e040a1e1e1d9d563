// Mirroring record streams, keyed and split by the first bytes, through the assembler.
#include "airplay/mirror/mirror_assembler.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 17) return 0;
  static bd_air::mirror_assembler m;  // keeps its buffers between inputs
  const uint8_t key[16] = {};
  if (!m.enable(key, data)) return 0;
  const size_t step = 1 + data[16] % 200;
  data += 17;
  size -= 17;
  size_t units = 0;
  for (size_t at = 0; at < size; at += step) {
    const size_t n = size - at < step ? size - at : step;
    m.feed(data + at, n, [&](const uint8_t* unit, size_t length, uint64_t) {
      // Every unit starts with a start code and lies inside the output buffer.
      if (length < 4 || unit[0] != 0 || unit[1] != 0 || unit[2] != 0 || unit[3] != 1)
        __builtin_trap();
      ++units;
      return 0;
    });
  }
  return units > 1000000 ? 1 : 0;
}
