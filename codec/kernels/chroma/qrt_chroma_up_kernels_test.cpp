// Every chroma-upsampler slot at every instruction-set level gives the plain kernel's results:
// random planes, odd strides, unaligned pointers, full and partial blocks, guard bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/kernels/chroma/qrt_chroma_up_kernels.h"
#include "codec/base/qrt_cpu_features.h"

namespace ns_vpp {
namespace {

// Runs fn once per feature level with the scalar table as reference. The trace puts the level's
// name into any failure message, and a failed ASSERT inside fn leaves only that call, so later
// levels still run.
template <typename Fn>
void ForChromaUpLevels(Fn fn) {
  qrtChromaUpKernels plain;
  qrtInitChromaUpKernels(&plain, 0);
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    qrtChromaUpKernels k;
    qrtInitChromaUpKernels(&k, f);
    SCOPED_TRACE(ns_util::qrtCpuLevelName(f));
    fn(plain, k);
  }
}

// Values lie in lo..lo + span - 1; span must not be 0, and the top value must fit a byte.
std::vector<uint8_t> Random(size_t n, std::mt19937& rng, int lo = 0, int span = 256) {
  std::vector<uint8_t> v(n);
  for (auto& b : v)
    b = static_cast<uint8_t>(lo + static_cast<int>(rng() % static_cast<unsigned>(span)));
  return v;
}

TEST(ChromaUpKernels, DownsampleAndBilinear) {
  ForChromaUpLevels([](const qrtChromaUpKernels& plain, const qrtChromaUpKernels& k) {
    // Seeding inside the lambda gives every level the same planes.
    std::mt19937 rng(3);
    // The widths sit on both sides of the vector steps of 8 and 16 samples, and the smallest ones
    // never enter a vector loop.
    for (int w : {1, 2, 7, 8, 9, 15, 16, 17, 33, 64})
      for (int h : {1, 2, 3, 8}) {
        const ptrdiff_t ss = 2 * w + 5, ds = 2 * w + 3;
        auto src = Random(static_cast<size_t>(ss * 2 * h) + 1, rng);
        // The stride leaves 3 bytes between target rows. Comparing whole buffers therefore also
        // catches writes past a row's end, since the scalar kernel leaves the fill value there.
        std::vector<uint8_t> a(static_cast<size_t>(ds * 2 * h + 64), 0x33), b = a;
        plain.luma_down(src.data() + 1, ss, a.data() + 7, ds, w, h);
        k.luma_down(src.data() + 1, ss, b.data() + 7, ds, w, h);
        ASSERT_EQ(a, b) << "down " << w << "x" << h;
        plain.bilinear2x(a.data() + 5, ds, src.data() + 1, ss, w, h);
        k.bilinear2x(b.data() + 5, ds, src.data() + 1, ss, w, h);
        ASSERT_EQ(a, b) << "bilinear " << w << "x" << h;
      }
  });
}

TEST(ChromaUpKernels, BlockKernels) {
  ForChromaUpLevels([](const qrtChromaUpKernels& plain, const qrtChromaUpKernels& k) {
    std::mt19937 rng(4);
    const ptrdiff_t ws = 21;
    for (int trial = 0; trial < 200; ++trial) {
      // Width varies on every third trial and height on every fifth, so full blocks, blocks
      // partial in one direction and blocks partial in both all occur.
      const int l = trial % 3 ? 8 : 1 + static_cast<int>(rng() % 8),
                d = trial % 5 ? 8 : 1 + static_cast<int>(rng() % 8);
      // Narrow ranges near the colourful thresholds, and anything.
      const int lo = trial % 4 == 0 ? 90 + static_cast<int>(rng() % 80) : 0;
      const int span = trial % 4 == 0 ? 1 + static_cast<int>(rng() % 8) : 256;
      auto c = Random(static_cast<size_t>(ws * 10), rng, lo, span);
      auto lw = Random(static_cast<size_t>(ws * 10), rng);
      auto y = Random(static_cast<size_t>(33 * 16), rng);
      // Block sample (0, 0) sits at (1, 1) of a ten-row plane, which leaves the border that the 3
      // x 3 sums read.
      const uint8_t* cb = c.data() + ws + 1;
      ASSERT_EQ(plain.classify(cb, ws, l, d), k.classify(cb, ws, l, d)) << trial;
      std::vector<uint8_t> a(33 * 16 + 8, 1), b = a;
      plain.repeat(cb, ws, a.data() + 3, 33, l, d);
      k.repeat(cb, ws, b.data() + 3, 33, l, d);
      ASSERT_EQ(a, b) << trial;
      qrtNeighbourSums sa, sb;
      // Partial blocks leave some entries unwritten; zeroing both structures lets memcmp cover
      // them whole.
      std::memset(&sa, 0, sizeof(sa));
      std::memset(&sb, 0, sizeof(sb));
      plain.stats_partial(lw.data() + ws + 1, cb, ws, l, d, &sa);
      (l == 8 && d == 8 ? k.stats_full : k.stats_partial)(lw.data() + ws + 1, cb, ws, l, d, &sb);
      ASSERT_EQ(std::memcmp(&sa, &sb, sizeof(sa)), 0) << trial;
      uint8_t fa[64] = {}, fb[64] = {};
      // Both models get the sums in sa, so a difference here comes from the model kernel alone.
      ASSERT_EQ(plain.model(sa, y.data(), 33, a.data(), 33, l, d, fa),
                k.model(sa, y.data(), 33, b.data(), 33, l, d, fb));
      ASSERT_EQ(a, b) << trial;
      ASSERT_EQ(std::memcmp(fa, fb, sizeof(fa)), 0) << trial;
      // Merge only copies bytes, so the luma plane can stand in for a bilinear block.
      plain.merge(a.data(), 33, y.data(), 33, fa, l, d);
      k.merge(b.data(), 33, y.data(), 33, fb, l, d);
      ASSERT_EQ(a, b) << trial;
      // Any mix of flags, the bilinear block at an odd offset.
      for (auto& f : fa) f = static_cast<uint8_t>(rng() % 2);
      plain.merge(a.data() + 1, 33, y.data() + 5, 33, fa, l, d);
      k.merge(b.data() + 1, 33, y.data() + 5, 33, fa, l, d);
      ASSERT_EQ(a, b) << trial;
    }
  });
}

}  // namespace
}  // namespace ns_vpp
