// Every bilinear-downscaler slot at every instruction-set level gives the plain kernel's bytes:
// random pictures, block counts around the vector widths, unaligned planes, odd strides and guard
// bytes around the target; the bilinear kernels with random first positions and steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/scale/qrt_bilinear_kernels.h"

namespace ns_vpp {
namespace {

// Bytes kept on each side of the target; they are compared too, so a stray write shows up.
constexpr int kBilinearGuard = 32;

// Hands fn the plain table and, for each feature level in turn, a table set up for that level,
// with the level's name attached to failures.
template <typename Fn>
void ForBilinearLevels(Fn fn) {
  qrtBilinearKernels plain;
  qrtInitBilinearKernels(&plain, 0);
  EXPECT_EQ(plain.ratio_mask, 0xffffffffu);
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    qrtBilinearKernels k;
    qrtInitBilinearKernels(&k, f);
    if (f & ns_util::kQrtCpuSse2) {
      EXPECT_EQ(k.ratio_mask, 0x7fu);
    }
    SCOPED_TRACE(ns_util::qrtCpuLevelName(f));
    fn(plain, k);
  }
}

// A plane of exactly the bytes a kernel may read, so reading further trips the sanitizer.
std::vector<uint8_t> Random(size_t n, std::mt19937& rng) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(BilinearKernels, RatioSlots) {
  ForBilinearLevels([](const qrtBilinearKernels& plain, const qrtBilinearKernels& k) {
    // Seeded inside the callback, so each level sees the same pictures.
    std::mt19937 rng(1);
    for (int slot = 0; slot < kQrtRatioCount; ++slot) {
      const int n = kQrtRatioSourceBlock[slot], e = kQrtRatioTargetBlock[slot];
      for (int bx : {1, 2, 3, 7, 8, 9, 10, 15, 16, 17, 18, 24, 25, 31, 32, 33, 40, 64, 70})
        for (int misalign = 0; misalign < 3; ++misalign) {
          const int by = 1 + static_cast<int>(rng() % 3);
          // Strides exceed the row width, leaving gaps that are compared along with the pixels.
          const ptrdiff_t ss = bx * n + 3 + misalign, ds = bx * e + 5;
          // The last row ends with the buffer: bx 2, n 3, by 1 and misalign 1 give ss 10 and 10 *
          // 2 + 6 + 1 = 27 bytes, and the last byte read is 1 + 20 + 5 = 26.
          auto src = Random(static_cast<size_t>(ss * (by * n - 1) + bx * n + misalign), rng);
          if (misalign == 2) std::fill(src.begin(), src.end(), 255);  // the largest sums
          std::vector<uint8_t> a(static_cast<size_t>(ds * by * e + 2 * kBilinearGuard), 0x5a), b = a;
          plain.ratio[slot](src.data() + misalign, ss, a.data() + kBilinearGuard + misalign, ds, bx, by);
          k.ratio[slot](src.data() + misalign, ss, b.data() + kBilinearGuard + misalign, ds, bx, by);
          ASSERT_EQ(a, b) << "slot " << slot << " blocks " << bx << "x" << by;
        }
    }
  });
}

TEST(BilinearKernels, BilinearSlots) {
  ForBilinearLevels([](const qrtBilinearKernels& plain, const qrtBilinearKernels& k) {
    std::mt19937 rng(2);
    // The bit counts must match the shifts inside the kernels, or the plane sizes derived from
    // them below would be wrong.
    struct KindBits {
      int x_bits, y_bits, bytes;
    } kinds[3] = {{16, 15, 1}, {15, 15, 1}, {15, 15, 4}};
    for (int kind = 0; kind < 3; ++kind)
      for (int w : {1, 3, 4, 5, 7, 8, 9, 16, 23, 64})
        for (int trial = 0; trial < 6; ++trial) {
          const KindBits& kb = kinds[kind];
          const int h = 1 + static_cast<int>(rng() % 4);
          // Steps run from 1 up to just under 4 source pixels per target pixel.
          const int64_t sx =
              (int64_t{1} << kb.x_bits) + static_cast<int64_t>(rng() % (3u << kb.x_bits));
          const int64_t sy =
              (int64_t{1} << kb.y_bits) + static_cast<int64_t>(rng() % (3u << kb.y_bits));
          const int64_t fx = rng() % (1u << kb.x_bits), fy = rng() % (1u << kb.y_bits);
          // Index of the last column, plus one for its right neighbour and one to turn an index
          // into a count. With 15 bits, w 3, fx 0 and step 65536 the last column is 4, so 6
          // columns are needed.
          const int64_t cols = ((fx + (w - 1) * sx) >> kb.x_bits) + 2;
          const int64_t rows = ((fy + (h - 1) * sy) >> kb.y_bits) + 2;
          const ptrdiff_t ss = cols * kb.bytes + 1, ds = w * kb.bytes + 3;
          auto src = Random(static_cast<size_t>(ss * rows), rng);
          if (trial == 0) std::fill(src.begin(), src.end(), 255);  // the largest sums
          std::vector<uint8_t> a(static_cast<size_t>(ds * h + 2 * kBilinearGuard), 0xa5), b = a;
          plain.bilinear[kind](src.data(), ss, a.data() + kBilinearGuard, ds, w, h, fx, fy, sx, sy);
          k.bilinear[kind](src.data(), ss, b.data() + kBilinearGuard, ds, w, h, fx, fy, sx, sy);
          ASSERT_EQ(a, b) << "kind " << kind << " width " << w;
        }
  });
}

}  // namespace
}  // namespace ns_vpp
