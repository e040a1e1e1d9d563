// Every denoise slot at every instruction-set level gives the plain functions' bytes: random and
// extreme samples, widths around the group sizes, unaligned rows, odd strides, and planes of
// exactly the bytes a row may read, with guard bytes around the target row.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/denoise/qrt_denoise_kernels.h"

namespace ns_vpp {
namespace {

constexpr int kGuard = 32;

// Rows -border..border around the filtered row, each stride bytes apart, sized so that a read
// past the last needed byte trips the sanitizer.
struct Window {
  std::vector<uint8_t> bytes;
  const uint8_t* row = nullptr;
  Window(int width, ptrdiff_t stride, int border, int misalign, int pattern, std::mt19937& rng) {
    bytes.resize(static_cast<size_t>(misalign + 2 * border * stride + width));
    for (auto& b : bytes) {
      switch (pattern) {
        case 0:
          b = static_cast<uint8_t>(rng());
          break;
        case 1:
          b = (rng() & 1) ? 255 : 0;  // largest differences and sums
          break;
        default:
          b = static_cast<uint8_t>(100 + rng() % 40);  // mostly within the sigma range
      }
    }
    row = bytes.data() + misalign + border * stride;
  }
};

TEST(DenoiseKernels, EveryLevelGivesThePlainBytes) {
  qrtDenoiseKernels plain;
  qrtInitDenoiseKernels(&plain, 0);
  EXPECT_EQ(plain.luma_row, qrtDenoiseLumaRow_c);
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    SCOPED_TRACE(ns_util::qrtCpuLevelName(f));
    qrtDenoiseKernels k;
    qrtInitDenoiseKernels(&k, f);
    std::mt19937 rng(f);
    for (int chroma = 0; chroma < 2; ++chroma) {
      const int border = chroma ? 2 : 1;
      const qrtDenoiseRowFn rows[2] = {plain.luma_row, k.luma_row};
      const qrtDenoiseRowFn crows[2] = {plain.chroma_row, k.chroma_row};
      const qrtDenoiseBlockFn blocks[2] = {chroma ? plain.chroma_block : plain.luma_block,
                                           chroma ? k.chroma_block : k.luma_block};
      for (int w = chroma ? 4 : 2; w <= 76; ++w)
        for (int pattern = 0; pattern < 3; ++pattern) {
          const int misalign = static_cast<int>(rng() % 5);
          const ptrdiff_t stride = w + static_cast<int>(rng() % 7);
          const Window win(w, stride, border, misalign, pattern, rng);
          std::vector<uint8_t> a(static_cast<size_t>(w + 2 * kGuard), 0x5a), b = a;
          const qrtDenoiseRowFn* fn = chroma ? crows : rows;
          fn[0](win.row, a.data() + kGuard, stride, w);
          fn[1](win.row, b.data() + kGuard, stride, w);
          ASSERT_EQ(a, b) << (chroma ? "chroma" : "luma") << " row width " << w << " pattern "
                          << pattern;
          if (w >= 8 + 2 * border) {  // one block where the row has room for it
            std::vector<uint8_t> c(8 + 2 * kGuard, 0x5a), d = c;
            blocks[0](win.row + border, c.data() + kGuard, stride);
            blocks[1](win.row + border, d.data() + kGuard, stride);
            ASSERT_EQ(c, d) << (chroma ? "chroma" : "luma") << " block";
          }
        }
    }
  }
}

// The plain rows against hand sums: an isolated dark sample in a flat field per column class.
TEST(DenoiseKernels, ColumnClassesOfThePlainRows) {
  struct Case {
    bool chroma;
    int width, column, expect;
  } cases[] = {
      // Luma: 8 neighbours 10 brighter weigh 15 each -> (13200 + 136 x 100) >> 8 = 104;
      // the binomial blur gives (1760 - 40) >> 4 = 107; ends are copied.
      {false, 9, 0, 100},
      {false, 9, 1, 107},
      {false, 9, 7, 107},
      {false, 9, 8, 100},
      {false, 10, 1, 104},
      {false, 10, 8, 104},
      {false, 10, 9, 100},
      {false, 27, 24, 104},
      {false, 27, 25, 107},
      {false, 42, 40, 104},
      {false, 42, 41, 100},
      // Chroma: the 5 x 5 average gives (7040 - 200) >> 6 = 106.
      {true, 11, 1, 100},
      {true, 11, 2, 107},
      {true, 11, 8, 107},
      {true, 11, 9, 100},
      {true, 12, 2, 106},
      {true, 12, 9, 106},
      {true, 12, 10, 100},
      {true, 13, 10, 107},
      {true, 13, 11, 100},
      {true, 36, 33, 106},
      {true, 36, 34, 100},
  };
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    qrtDenoiseKernels k;
    qrtInitDenoiseKernels(&k, f);
    for (const Case& c : cases) {
      const ptrdiff_t stride = c.width;
      std::vector<uint8_t> plane(static_cast<size_t>(5 * stride), 110);
      const uint8_t* row = plane.data() + 2 * stride;
      plane[static_cast<size_t>(2 * stride + c.column)] = 100;
      std::vector<uint8_t> out(static_cast<size_t>(c.width));
      (c.chroma ? k.chroma_row : k.luma_row)(row, out.data(), stride, c.width);
      EXPECT_EQ(out[static_cast<size_t>(c.column)], c.expect)
          << ns_util::qrtCpuLevelName(f) << (c.chroma ? " chroma" : " luma") << " width " << c.width
          << " column " << c.column;
    }
  }
}

}  // namespace
}  // namespace ns_vpp
