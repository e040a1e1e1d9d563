// Mode-decision and line-search kernels at every level: the texture measure, the macroblock copy
// and the row search equal their plain forms, including ties and threshold stops.
#include "codec/kernels/enc/qrt_mode_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_cpu_levels_test_util.h"

namespace ns_avc {
namespace {

class ModeKernelsTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { qrtInitModeSearchKernels(&k_, GetParam()); }
  qrtModeSearchKernels k_;
};

TEST_P(ModeKernelsTest, TextureMeasure) {
  std::vector<uint8_t> buf(48 * 17 + 1);
  uint8_t* p = buf.data() + 1;  // unaligned rows
  std::memset(buf.data(), 99, buf.size());
  EXPECT_EQ(k_.MbTexture16x16(p, 48), 0);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) p[y * 48 + x] = x < 8 ? 0 : 255;
  EXPECT_EQ(k_.MbTexture16x16(p, 48), 4 * 255 * 255);
  std::mt19937 rng(2);
  for (int rep = 0; rep < 200; ++rep) {
    for (auto& v : buf) v = static_cast<uint8_t>(rep % 3 == 0 ? (rng() & 1) * 255 : rng());
    ASSERT_EQ(k_.MbTexture16x16(p, 48), qrtMbTexture16x16_c(p, 48)) << rep;
  }
}

TEST_P(ModeKernelsTest, CopyMb) {
  std::mt19937 rng(4);
  std::vector<uint8_t> src(40 * 16 + 1), su(20 * 8 + 1), sv(20 * 8 + 1);
  for (auto* v : {&src, &su, &sv})
    for (auto& x : *v) x = static_cast<uint8_t>(rng());
  std::vector<uint8_t> a(32 * 16, 0xee), au(16 * 8, 0xee), av(16 * 8, 0xee);
  std::vector<uint8_t> b = a, bu = au, bv = av;
  k_.CopyMb(a.data(), src.data() + 1, 32, 40, au.data(), su.data() + 1, av.data(), sv.data() + 1);
  qrtCopyMb_c(b.data(), src.data() + 1, 32, 40, bu.data(), su.data() + 1, bv.data(), sv.data() + 1);
  EXPECT_EQ(a, b);
  EXPECT_EQ(au, bu);
  EXPECT_EQ(av, bv);
  EXPECT_EQ(a[16], 0xee);
  EXPECT_EQ(a[15 * 32 + 15], src[1 + 15 * 40 + 15]);
}

// The quarter-size picture: rounded means of 4x4 blocks (0..15 gives 8, fifteen 7s and a 14
// give 7), and the plain result for random samples at widths that leave a tail
// of single outputs, from an unaligned source, leaving the destination's padding alone.
TEST_P(ModeKernelsTest, QuarterEqualsPlain) {
  uint8_t block[4 * 4];
  for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(i);
  uint8_t out = 0;
  k_.Quarter(block, 4, &out, 1, 1, 1);
  EXPECT_EQ(out, 8);  // (120 + 8) >> 4
  std::memset(block, 7, sizeof block);
  block[5] = 14;
  k_.Quarter(block, 4, &out, 1, 1, 1);
  EXPECT_EQ(out, 7);  // (119 + 8) >> 4
  std::mt19937 rng(6);
  for (const int w : {1, 4, 7, 20, 45}) {
    const int h = 3, stride = 4 * w + 5, dst_stride = w + 3;
    std::vector<uint8_t> src(static_cast<size_t>(stride) * 4 * h + 1);
    for (auto& v : src) v = static_cast<uint8_t>(w == 20 ? 255 : rng());
    std::vector<uint8_t> a(static_cast<size_t>(dst_stride) * h, 0xee), b = a;
    k_.Quarter(src.data() + 1, stride, a.data(), dst_stride, w, h);
    qrtQuarter_c(src.data() + 1, stride, b.data(), dst_stride, w, h);
    EXPECT_EQ(a, b) << "width " << w;
    EXPECT_EQ(a[static_cast<size_t>(w)], 0xee);
  }
}

// A reference row area around the block, a cost table and the search's arguments.
struct RowSearchFixture {
  static constexpr int kStride = 208;
  std::vector<uint8_t> ref = std::vector<uint8_t>(kStride * 17);
  std::vector<uint8_t> src = std::vector<uint8_t>(16 * 16);
  std::vector<uint16_t> table = std::vector<uint16_t>(1024);
  const uint8_t* origin() const { return ref.data() + 88; }  // 88 samples each side
  const uint16_t* centre() const { return table.data() + 512; }
};

TEST_P(ModeKernelsTest, RowSearchEqualsPlain) {
  std::mt19937 rng(8);
  RowSearchFixture f;
  qrtCDistortion dist(GetParam());
  for (int rep = 0; rep < 300; ++rep) {
    const int kind = rep % 3;  // random; flat (many ties); source copied from a position
    for (auto& v : f.ref) v = static_cast<uint8_t>(kind == 1 ? 50 : rng());
    for (auto& v : f.src) v = static_cast<uint8_t>(kind == 1 ? 60 : rng());
    for (auto& v : f.table) v = static_cast<uint16_t>(kind == 1 ? 7 : rng() % 300);
    if (kind == 2) {
      const int pos = static_cast<int>(rng() % 80) - 40;
      for (int y = 0; y < 16; ++y)
        std::memcpy(&f.src[y * 16], f.origin() + y * f.kStride + pos, 16);
    }
    const int count = (rep & 1 ? 1 : -1) * 8 * static_cast<int>(1 + rng() % 8);
    const int threshold = rep % 5 == 0 ? -1 : static_cast<int>(rng() % 3000);
    const int x_index = static_cast<int>(rng() % 64) - 32,
              y_index = static_cast<int>(rng() % 64) - 32;
    uint32_t best_a = rep % 7 == 0 ? 2000 : 0xffffffffu, best_b = best_a;
    int off_a = 999, off_b = 999;
    k_.SearchRow(count, f.src.data(), 16, f.origin(), f.kStride, dist.qrtSad16x16U, f.centre(),
                 x_index, y_index, threshold, &best_a, &off_a);
    qrtSearchRow_c(count, f.src.data(), 16, f.origin(), f.kStride, qrtSad16x16_c, f.centre(),
                   x_index, y_index, threshold, &best_b, &off_b);
    ASSERT_EQ(best_a, best_b) << "rep " << rep << " count " << count;
    ASSERT_EQ(off_a, off_b) << "rep " << rep << " count " << count;
  }
}

TEST(ModeKernels, RowSearchRules) {
  RowSearchFixture f;
  std::memset(f.ref.data(), 10, f.ref.size());
  std::memset(f.src.data(), 10, f.src.size());
  std::fill(f.table.begin(), f.table.end(), 5);
  for (uint32_t word : ns_util::qrtCpuFeatureLevels()) {
    qrtModeSearchKernels k;
    qrtInitModeSearchKernels(&k, word);
    const std::string level = ns_util::qrtCpuLevelName(word);
    // Equal minima at positions 3 and 5 of one group: 3.
    std::vector<uint16_t> t(1024, 100);
    t[512 + 4 * 3] = t[512 + 4 * 5] = 1;
    uint32_t best = 0xffffffffu;
    int off = -1;
    k.SearchRow(16, f.src.data(), 16, f.origin(), f.kStride, qrtSad16x16_c, t.data() + 512, 0, 0,
                -1, &best, &off);
    EXPECT_EQ(off, 3) << level;
    EXPECT_EQ(best, 101u) << level;
    // Leftwards, all equal: the leftmost of the first group (-7); the second group is not better.
    best = 0xffffffffu;
    k.SearchRow(-16, f.src.data(), 16, f.origin(), f.kStride, qrtSad16x16_c, f.centre(), 0, 0, -1,
                &best, &off);
    EXPECT_EQ(off, -7) << level;
    // A cost equal to the threshold stops the search (the plain rule on every level): the later,
    // cheaper group is not reached.
    std::fill(t.begin(), t.end(), 100);
    t[512 + 4 * 2] = 50;   // group 0: 150
    t[512 + 4 * 12] = 10;  // group 1: 110
    best = 0xffffffffu;
    k.SearchRow(16, f.src.data(), 16, f.origin(), f.kStride, qrtSad16x16_c, t.data() + 512, 0, 0,
                150, &best, &off);
    EXPECT_EQ(off, 2) << level;
    best = 0xffffffffu;
    k.SearchRow(16, f.src.data(), 16, f.origin(), f.kStride, qrtSad16x16_c, t.data() + 512, 0, 0,
                149, &best, &off);
    EXPECT_EQ(off, 12) << level;
    // An earlier group's equal hit is kept.
    t[512 + 4 * 12] = 50;
    best = 0xffffffffu;
    k.SearchRow(16, f.src.data(), 16, f.origin(), f.kStride, qrtSad16x16_c, t.data() + 512, 0, 0,
                -1, &best, &off);
    EXPECT_EQ(off, 2) << level;
  }
}

TEST(ModeKernels, ColumnSearch) {
  RowSearchFixture f;
  std::mt19937 rng(12);
  std::vector<uint8_t> ref(16 * 64);
  for (auto& v : ref) v = static_cast<uint8_t>(rng());
  const uint8_t* origin = ref.data() + 16 * 24;
  std::vector<uint8_t> src(16 * 16);
  for (int y = 0; y < 16; ++y) std::memcpy(&src[y * 16], origin + (y + 5) * 16, 16);
  std::fill(f.table.begin(), f.table.end(), 3);
  uint32_t best = 0xffffffffu;
  int off = -1;
  qrtSearchColumn_c(8, src.data(), 16, origin, 16, qrtSad16x16_c, f.centre(), 0, 0, -1, &best,
                    &off);
  EXPECT_EQ(off, 5);
  EXPECT_EQ(best, 6u);
  // Upwards from 0 the match is not reachable; a threshold stops at the first good enough.
  best = 0xffffffffu;
  qrtSearchColumn_c(-8, src.data(), 16, origin + 10 * 16, 16, qrtSad16x16_c, f.centre(), 0, 0, -1,
                    &best, &off);
  EXPECT_EQ(off, -5);
  best = 0xffffffffu;
  qrtSearchColumn_c(8, src.data(), 16, origin, 16, qrtSad16x16_c, f.centre(), 0, 0, 100000, &best,
                    &off);
  EXPECT_EQ(off, 0);
}

QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(ModeKernelsTest);

}  // namespace
}  // namespace ns_avc
