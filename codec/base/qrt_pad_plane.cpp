/*
 * Extends a picture plane into the margins around it and picks which kernel does so. Rows are
 * widened first and the finished first and last rows are then copied outwards, which also fills
 * the corners. The kernel table is built once from the detected CPU features and then shared.
 */
#include "codec/base/qrt_pad_plane.h"

#include <cstring>

#include "codec/base/qrt_cpu_features.h"

namespace ns_util {

void qrtPadPlane(uint8_t* p, int w, int h, int s, int mx, int my) {
  if (w <= 0 || h <= 0) return;
  for (int y = 0; y < h; ++y) {
    uint8_t* row = p + static_cast<ptrdiff_t>(y) * s;
    std::memset(row - mx, row[0], static_cast<size_t>(mx));
    std::memset(row + w, row[w - 1], static_cast<size_t>(mx));
  }
  // A w of 16 and an mx of 32 give 80; s must be at least this, or the memcpy ranges overlap.
  const size_t span = static_cast<size_t>(w + 2 * mx);
  const uint8_t* last = p + static_cast<ptrdiff_t>(h - 1) * s - mx;
  for (int y = 0; y < my; ++y)
    std::memcpy(const_cast<uint8_t*>(last) + static_cast<ptrdiff_t>(y + 1) * s, last, span);
  const uint8_t* first = p - mx;
  for (int y = 1; y <= my; ++y)
    std::memcpy(const_cast<uint8_t*>(first) - static_cast<ptrdiff_t>(y) * s, first, span);
}

void qrtInitPadKernels(qrtPadKernels* k, uint32_t features) {
  k->luma = qrtPadPlane;
  k->chroma = qrtPadPlane;
  if (features & kQrtCpuSse2) {
    k->luma = ns_sse2::qrtPadPlaneLuma_sse2;
    k->chroma = ns_sse2::qrtPadPlaneChroma_sse2;
  }
}

const qrtPadKernels& qrtPadKernelTable() {
  static const qrtPadKernels table = [] {
    qrtPadKernels k;
    qrtInitPadKernels(&k, qrtCpuFeatures());
    return k;
  }();
  return table;
}

}  // namespace ns_util
