// Every post-deblocking kernel at every instruction-set level gives the plain kernel's bytes on
// random and blocky pictures of every width from 1 to 72 (and a few wide ones), touching only the
// rows and columns it is given; the variance test is strict.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/post_deblock/qrt_post_deblock_kernels.h"

namespace ns_vpp {
namespace {

// A plane of `rows` rows at stride w + pad, levels in runs so that every threshold decides both
// ways: a noise amplitude per run of 4..11 samples.
std::vector<uint8_t> Picture(std::mt19937& rng, int w, int rows, int stride) {
  std::vector<uint8_t> p(static_cast<size_t>(stride) * (rows - 1) + w);
  int level = 0, amp = 0, run = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    if (run-- <= 0) {
      run = 4 + static_cast<int>(rng() % 8);
      level = static_cast<int>(rng() % 256);
      amp = static_cast<int>(rng() % 4) == 0 ? 255 : static_cast<int>(rng() % 6);
    }
    const int v = level + static_cast<int>(rng() % (amp + 1)) - amp / 2;
    p[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  return p;
}

TEST(PostDeblockKernels, EveryLevelGivesThePlainBytes) {
  qrtPostDeblockKernels plain;
  qrtInitPostDeblockKernels(&plain, 0);
  std::vector<int> widths;
  for (int w = 1; w <= 72; ++w) widths.push_back(w);
  for (int w : {96, 127, 200, 1920}) widths.push_back(w);
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    qrtPostDeblockKernels k;
    qrtInitPostDeblockKernels(&k, f);
    SCOPED_TRACE(ns_util::qrtCpuLevelName(f));
    std::mt19937 rng(f + 1);
    for (int w : widths) {
      const int rows = 17 + static_cast<int>(rng() % 24);
      const int stride = w + static_cast<int>(rng() % 5);
      const int d = static_cast<int>(rng() % 9), t = 1 + static_cast<int>(rng() % 1500);
      SCOPED_TRACE(::testing::Message() << w << "x" << rows << " d " << d << " t " << t);
      const std::vector<uint8_t> src = Picture(rng, w, rows, stride);
      // Smoothing of rows 2 .. rows - 3 into a target whose other rows must stay as they were.
      std::vector<uint8_t> want = Picture(rng, w, rows, stride), got = want;
      plain.smooth(src.data() + 2 * stride, want.data() + 2 * stride, stride, stride, rows - 4, w, d);
      k.smooth(src.data() + 2 * stride, got.data() + 2 * stride, stride, stride, rows - 4, w, d);
      ASSERT_EQ(got, want) << "smooth";
      // Flat-area filters in place, over a picture that leaves rows above and below alone.
      const int lines = rows - 4;
      want = src, got = src;
      plain.flat_h(want.data() + 2 * stride, stride, lines, w, t);
      k.flat_h(got.data() + 2 * stride, stride, lines, w, t);
      ASSERT_EQ(got, want) << "flat along rows";
      plain.flat_v(want.data() + stride, stride, rows - 2, w, t);
      k.flat_v(got.data() + stride, stride, rows - 2, w, t);
      ASSERT_EQ(got, want) << "flat along columns";
    }
  }
}

// A window of fourteen samples a and one b has 15 Q - S^2 = 14 (a - b)^2: 56 for a - b = 2. A
// threshold of 56 keeps every sample, 57 filters the ones whose window holds it.
TEST(PostDeblockKernels, VarianceTestIsStrict) {
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    qrtPostDeblockKernels k;
    qrtInitPostDeblockKernels(&k, f);
    SCOPED_TRACE(ns_util::qrtCpuLevelName(f));
    const int n = 40;
    std::vector<uint8_t> line(n, 100);
    line[20] = 102;
    for (int t : {56, 57}) {
      std::vector<uint8_t> row = line, col(static_cast<size_t>(n) * 8, 0);
      for (int r = 0; r < n; ++r) std::fill_n(col.begin() + r * 8, 8, line[r]);
      k.flat_h(row.data(), n, 1, n, t);
      k.flat_v(col.data(), 8, n, 8, t);
      for (int i = 0; i < n; ++i) {
        // Windows holding the 102 are those of centres 13..27; 100 + S + 8 = 1610 -> 100, the
        // centre 102: (102 + 1502 + 8) >> 4 = 100.
        const int want = t == 57 && i >= 13 && i <= 27 ? 100 : line[i];
        ASSERT_EQ(row[i], want) << t << " " << i;
        ASSERT_EQ(col[static_cast<size_t>(i) * 8 + 3], want) << t << " " << i;
      }
    }
  }
}

}  // namespace
}  // namespace ns_vpp
