/*
 * Checks the padding by content and by comparing kernels. One test pads a random plane and
 * compares every sample with the one at its clamped coordinate. The other pads two identical
 * copies, one with the plain function and one with the kernel chosen for a feature level, and
 * compares whole buffers so that stray writes show too.
 */
#include "codec/base/qrt_pad_plane.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"

namespace ns_util {
namespace {

// A plane with margins and guard bytes on every side, at an arbitrary byte offset.
struct Plane {
  int w, h, s, m;
  size_t offset;
  std::vector<uint8_t> mem;
  Plane(int w_, int h_, int m_, int extra_stride, size_t offset_, uint32_t seed)
      : w(w_), h(h_), s(w_ + 2 * m_ + extra_stride), m(m_), offset(offset_) {
    // The two rows beyond h + 2 * m are one guard row above and one below the margins; Origin
    // skips the upper one with m + 1.
    mem.resize(offset + static_cast<size_t>(s) * static_cast<size_t>(h + 2 * m + 2) + 64);
    std::mt19937 rng(seed);
    for (auto& b : mem) b = static_cast<uint8_t>(rng());
  }
  uint8_t* Origin() {
    return mem.data() + offset + static_cast<size_t>(s) * static_cast<size_t>(m + 1) +
           static_cast<size_t>(m);
  }
};

TEST(PadPlane, PlainFillsCornersAndEdges) {
  Plane p(16, 16, 32, 0, 0, 1);
  uint8_t* o = p.Origin();
  qrtPadPlane(o, 16, 16, p.s, 32, 32);
  for (int y = -32; y < 48; ++y)
    for (int x = -32; x < 48; ++x) {
      // x = -32 clamps to 0 and x = 47 to 15, so a corner expects the nearest corner sample.
      const int cy = y < 0 ? 0 : y > 15 ? 15 : y, cx = x < 0 ? 0 : x > 15 ? 15 : x;
      ASSERT_EQ(o[y * p.s + x], o[cy * p.s + cx]) << x << "," << y;
    }
}

TEST(PadPlane, VectorKernelsMatchPlainForEveryWidth) {
  for (uint32_t features : qrtCpuFeatureLevels()) {
    qrtPadKernels k;
    qrtInitPadKernels(&k, features);
    for (int luma = 0; luma < 2; ++luma) {
      const int m = luma ? 32 : 16;
      const qrtPadPlaneFn fn = luma ? k.luma : k.chroma;
      for (int w = 1; w <= 70; w += (w < 40 ? 1 : 7))
        for (int h : {1, 2, 5, 17})
          for (size_t off : {size_t{0}, size_t{3}, size_t{17}}) {
            // off % 5 gives an extra stride of 0, 3 or 2 for the offsets 0, 3 and 17.
            Plane a(w, h, m, static_cast<int>(off % 5), off, static_cast<uint32_t>(w * 31 + h));
            Plane b = a;
            qrtPadPlane(a.Origin(), w, h, a.s, m, m);
            fn(b.Origin(), w, h, b.s, m, m);
            ASSERT_EQ(a.mem, b.mem) << qrtCpuLevelName(features) << " luma " << luma << " w " << w
                                    << " h " << h << " offset " << off;
          }
    }
  }
}

}  // namespace
}  // namespace ns_util
