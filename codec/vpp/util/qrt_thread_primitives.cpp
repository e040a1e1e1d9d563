/*
 * Yield and x86 pause wrappers, plus a size comparison whose areas are multiplied in 64 bits.
 */
#include "codec/vpp/util/qrt_thread_primitives.h"

#include <cstdint>
#include <thread>

namespace ns_util {

void qrtYieldThread() { std::this_thread::yield(); }

void qrtSpinHint() { __builtin_ia32_pause(); }

int qrtCompareSizes(int aw, int ah, int bw, int bh) {
  auto up = [](int v) { return static_cast<int64_t>((v + 15) & ~15); };
  // Equal area isn't enough: 368x640 against 640x368 gives 1.
  if (up(aw) == up(bw) && up(ah) == up(bh)) return 0;
  return up(aw) * up(ah) < up(bw) * up(bh) ? -1 : 1;
}

}  // namespace ns_util
