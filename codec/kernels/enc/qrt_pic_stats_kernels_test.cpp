// Statistics kernels at every level: each kind equals a brute-force measure of the same blocks,
// touches only its own arrays, and holds the extremes (all 255 against all 0) without wrapping;
// SADs equal libavutil's, SSD totals libyuv's.
#include "codec/kernels/enc/qrt_pic_stats_kernels.h"

#include <gtest/gtest.h>
#include <libyuv/compare.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixelutils.h>
}

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_cpu_levels_test_util.h"

namespace ns_avc {
namespace {

// Each kind that has a slot in the kernel table; a new kind must be added here to be covered by
// the tests below.
constexpr int kKinds[] = {kQrtStatsKindSad,     kQrtStatsKindSumSq,      kQrtStatsKindSadSsdSum,
                          kQrtStatsKindSadDiff, kQrtStatsKindSadSumDiff, kQrtStatsKindAll};

// Arrays for n macroblocks, filled with a marker so untouched entries show.
struct Arrays {
  std::vector<uint16_t> sad, sum;
  std::vector<int32_t> ssd, sum_sq;
  std::vector<int16_t> diff;
  std::vector<uint8_t> max_diff;
  qrtPicStatsArrays p{};
  // The 8-bit and 16-bit markers share one byte pattern: -0x5455 is 0xabab read as a signed 16-bit
  // value. Quarter arrays get four entries per macroblock, the others one.
  explicit Arrays(int n)
      : sad(4 * n, 0xabab),
        sum(n, 0xabab),
        ssd(n, -7),
        sum_sq(n, -7),
        diff(4 * n, -0x5455),
        max_diff(4 * n, 0xab) {
    // p points into this object's own vectors, so a copy would still write to the original's. Pass
    // Arrays by pointer or reference.
    p = {sad.data(), ssd.data(), sum.data(), sum_sq.data(), diff.data(), max_diff.data()};
  }
  // Compares whole vectors, including those outside the kind under test, so a stray write breaks
  // equality with the marker that BruteForce left in place.
  bool operator==(const Arrays& o) const {
    return sad == o.sad && sum == o.sum && ssd == o.ssd && sum_sq == o.sum_sq && diff == o.diff &&
           max_diff == o.max_diff;
  }
};

// The measures written out the long way.
void BruteForce(int kind, const uint8_t* a, int as, const uint8_t* b, int bs, int cols, int rows,
                int32_t* total, Arrays* out) {
  int32_t band = 0;
  for (int mb = 0; mb < cols * rows; ++mb) {
    // With 3 columns, macroblock 4 is column 1 of row 1 and starts at sample (16, 16).
    const int x0 = (mb % cols) * 16, y0 = (mb / cols) * 16;
    int64_t sum = 0, sum_sq = 0, ssd = 0;
    for (int q = 0; q < 4; ++q) {
      int sad = 0, diff = 0, mx = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          const int yy = y0 + (q / 2) * 8 + y, xx = x0 + (q % 2) * 8 + x;
          const int va = a[yy * as + xx];
          sum += va;
          sum_sq += va * va;
          // The one kind that takes nothing from b; its differences stay zero and are not stored.
          if (kind != kQrtStatsKindSumSq) {
            const int d = va - b[yy * bs + xx];
            sad += std::abs(d);
            diff += d;
            mx = std::max(mx, std::abs(d));
            ssd += d * d;
          }
        }
      // The comma keeps both assignments under the if, so the band total grows just for kinds that
      // store SADs.
      if (kind & kQrtStatsSad8x8) out->sad[4 * mb + q] = static_cast<uint16_t>(sad), band += sad;
      if (kind & kQrtStatsDiff8x8) out->diff[4 * mb + q] = static_cast<int16_t>(diff);
      if (kind & kQrtStatsMaxDiff8x8) out->max_diff[4 * mb + q] = static_cast<uint8_t>(mx);
    }
    if (kind & kQrtStatsSsd) out->ssd[mb] = static_cast<int32_t>(ssd);
    if (kind & kQrtStatsSum) out->sum[mb] = static_cast<uint16_t>(sum);
    if (kind & kQrtStatsSumSq) out->sum_sq[mb] = static_cast<int32_t>(sum_sq);
  }
  if (kind & kQrtStatsSad8x8) *total = band;
}

class PicStatsKernelsTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  // Runs before each test, so every case starts from a table freshly filled for the feature word
  // under test.
  void SetUp() override { qrtInitPicStatsKernels(&k_, GetParam()); }
  qrtPicStatsKernels k_;
};

TEST_P(PicStatsKernelsTest, EveryKindEqualsBruteForce) {
  // A fixed seed makes a failure repeat with the same samples.
  std::mt19937 rng(11);
  // Widths in samples: odd macroblock counts, one column, a ragged edge (40 = 2 columns).
  for (int width : {16, 40, 48, 64, 176, 208}) {
    const int cols = width / 16, rows = 3;
    // The extra 64 bytes leave room for the start offsets of 16 and 32 used below. Different
    // strides for a and b expose a kernel that mixes them up.
    std::vector<uint8_t> a((width + 48) * rows * 16 + 64), b((width + 80) * rows * 16 + 64);
    const int as = width + 48, bs = width + 80;
    for (int rep = 0; rep < 6; ++rep) {
      // Repetition 0 limits a to 0 and 255, and repetition 1 does so for b, which pushes the
      // squares and differences towards their limits; the rest use the full range.
      for (auto& v : a) v = static_cast<uint8_t>(rep == 0 ? (rng() & 1) * 255 : rng());
      for (auto& v : b) v = static_cast<uint8_t>(rep == 1 ? (rng() & 1) * 255 : rng());
      for (int kind : kKinds) {
        const int n = cols * rows;
        Arrays got(n), want(n);
        // Both totals start at the same odd value, so a kind without SAD passes only if the kernel
        // leaves its total alone, as BruteForce does.
        int32_t got_total = -3, want_total = -3;
        qrtPicStatsKernelFor(k_, kind)(a.data() + 16, as, b.data() + 32, bs, cols, rows, &got_total,
                                       &got.p);
        BruteForce(kind, a.data() + 16, as, b.data() + 32, bs, cols, rows, &want_total, &want);
        ASSERT_TRUE(got == want) << "kind " << kind << " width " << width << " rep " << rep;
        EXPECT_EQ(got_total, want_total) << "kind " << kind << " width " << width;
      }
    }
  }
}

TEST_P(PicStatsKernelsTest, Extremes) {
  // All 255 against all 0, and swapped: the widest value of every entry, no wrap.
  const int cols = 3, stride = 64;
  // Three columns use 48 of the 64 samples in a row and send the AVX2 form through both its pair
  // step and its single step.
  std::vector<uint8_t> full(stride * 16, 255), empty(stride * 16, 0);
  for (bool swapped : {false, true}) {
    Arrays out(cols);
    int32_t total = 0;
    const uint8_t* a = swapped ? empty.data() : full.data();
    const uint8_t* b = swapped ? full.data() : empty.data();
    k_.All(a, stride, b, stride, cols, 1, &total, &out.p);
    // One macroblock has 256 samples: 256 * 255 = 65280 for the sums and 256 * 65025 = 16646400
    // for the squares. A quarter has 64, so its SAD is 16320.
    EXPECT_EQ(total, 65280 * cols);
    for (int mb = 0; mb < cols; ++mb) {
      EXPECT_EQ(out.ssd[mb], 16646400);
      EXPECT_EQ(out.sum[mb], swapped ? 0 : 65280);
      EXPECT_EQ(out.sum_sq[mb], swapped ? 0 : 16646400);
      for (int q = 0; q < 4; ++q) {
        EXPECT_EQ(out.sad[4 * mb + q], 16320);
        EXPECT_EQ(out.diff[4 * mb + q], swapped ? -16320 : 16320);
        EXPECT_EQ(out.max_diff[4 * mb + q], 255);
      }
    }
  }
  // Identical pictures: no difference at all, the sums of the picture itself.
  Arrays same(cols);
  // Starts at -1 so that the zero expected below must have been written by the kernel.
  int32_t total = -1;
  k_.All(full.data(), stride, full.data(), stride, cols, 1, &total, &same.p);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(same.sad, std::vector<uint16_t>(4 * cols, 0));
  EXPECT_EQ(same.sum_sq, std::vector<int32_t>(cols, 16646400));
  // Kind 12 leaves the total alone.
  total = 77;
  // This kind reads a alone, so a null b with stride 0 is a valid call.
  k_.SumSq(full.data(), stride, nullptr, 0, cols, 1, &total, &same.p);
  EXPECT_EQ(total, 77);
}

TEST_P(PicStatsKernelsTest, SadEqualsLibavutilAndSsdEqualsLibyuv) {
  // The first two arguments are base-2 logarithms of the block size, so 3 and 3 ask for 8x8; the 0
  // promises no alignment.
  av_pixelutils_sad_fn sad8 = av_pixelutils_get_sad_fn(3, 3, 0, nullptr);
  if (!sad8) GTEST_SKIP() << "libavutil without pixelutils";
  std::mt19937 rng(21);
  // Five columns make two pairs and a single in the AVX2 form. The stride equals the width, so the
  // macroblocks cover the plane without gaps.
  const int cols = 5, rows = 4, stride = cols * 16;
  std::vector<uint8_t> a(stride * rows * 16), b(stride * rows * 16);
  for (auto& v : a) v = static_cast<uint8_t>(rng());
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  Arrays out(cols * rows);
  int32_t total = 0;
  k_.SadSsdSum(a.data(), stride, b.data(), stride, cols, rows, &total, &out.p);
  int64_t ssd = 0;
  for (int mb = 0; mb < cols * rows; ++mb) {
    ssd += out.ssd[mb];
    for (int q = 0; q < 4; ++q) {
      // Offset of quarter q: for macroblock 6 and q = 3 it is (16 + 8) * 80 + 16 + 8 = 1944.
      const int off = ((mb / cols) * 16 + (q / 2) * 8) * stride + (mb % cols) * 16 + (q % 2) * 8;
      EXPECT_EQ(out.sad[4 * mb + q], sad8(a.data() + off, stride, b.data() + off, stride));
    }
  }
  // The macroblock SSDs together cover the whole plane, so their sum must equal one plane-wide
  // measure.
  EXPECT_EQ(static_cast<uint64_t>(ssd), libyuv::ComputeSumSquareErrorPlane(
                                            a.data(), stride, b.data(), stride, stride, rows * 16));
}

TEST_P(PicStatsKernelsTest, OnlyTheBottomRightQuarterDiffers) {
  const int stride = 32;
  std::vector<uint8_t> a(stride * 16, 100), b(stride * 16, 100);
  // The difference in column x is x itself, 8 to 15, so one row adds 92 and the quarter 8 * 92 =
  // 736, with 15 the largest.
  for (int y = 8; y < 16; ++y)
    for (int x = 8; x < 16; ++x) b[y * stride + x] = static_cast<uint8_t>(100 - x);
  Arrays out(1);
  int32_t total = 0;
  k_.All(a.data(), stride, b.data(), stride, 1, 1, &total, &out.p);
  EXPECT_EQ(out.sad, (std::vector<uint16_t>{0, 0, 0, 8 * (8 + 9 + 10 + 11 + 12 + 13 + 14 + 15)}));
  EXPECT_EQ(out.max_diff, (std::vector<uint8_t>{0, 0, 0, 15}));
  // No sample of a is below its partner in b, so the signed difference equals the SAD.
  EXPECT_EQ(out.diff[3], out.sad[3]);
}

QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(PicStatsKernelsTest);

// A feature word with vector bits but neither SSE2 nor AVX2 still has a kernel in every slot.
TEST(PicStatsKernels, EverySlotFilledForAnyWord) {
  for (uint32_t word :
       {0u, ns_util::kQrtCpuX86 | ns_util::kQrtCpuSse3, ns_util::kQrtCpuX86 | 0x7eu}) {
    qrtPicStatsKernels k;
    qrtInitPicStatsKernels(&k, word);
    for (int kind : kKinds) EXPECT_NE(qrtPicStatsKernelFor(k, kind), nullptr) << word;
    // Bits 0x07 name valid statistics, but no kind consists of exactly these three.
    EXPECT_EQ(qrtPicStatsKernelFor(k, 0x07), nullptr);
  }
}

}  // namespace
}  // namespace ns_avc
