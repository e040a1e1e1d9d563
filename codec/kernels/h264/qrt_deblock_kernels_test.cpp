// Loop-filter kernels at every feature level give the plain functions' strengths and samples.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_cpu_levels_test_util.h"
#include "codec/kernels/h264/qrt_deblock_kernels.h"

namespace ns_avc {
namespace {

// The parameter is a CPU feature mask. Each test runs the same input through two kernel tables and
// compares the results, so the table filled from mask 0 serves as the reference for the one under
// test.
class DeblockKernelsTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    qrtInitDeblockKernels(&plain_, 0);
    qrtInitDeblockKernels(&vec_, GetParam());
  }
  qrtDeblockKernels plain_{}, vec_{};
  // The seed is fixed and googletest builds a new fixture for each test, so a test draws the same
  // sequence at every feature level and a failure repeats.
  std::mt19937 rng_{77};
};

// Two macroblocks side by side (distance 1) or stacked (distance 1 too, the layout is the same).
struct MbPair {
  // Index 0 is the neighbour and index 1 the current macroblock. The edge kernels find the
  // neighbour by stepping back 24 coded bytes, 32 vector components and 4 reference ids per unit
  // of distance, so these row sizes must match those strides.
  uint8_t coded[2][24];
  // Sixteen x, y pairs in raster order. The SSE2 kernels read them with aligned loads; a row is 64
  // bytes, so both macroblocks stay aligned.
  alignas(16) int16_t mv[2][32];
  uint8_t ref[2][4];
  void Fill(std::mt19937& rng) {
    // A block is forced to zero with probability density / 4, from never to three in four. The
    // other values stay within 0 to 16, so they remain positive as signed bytes, which CodedMask
    // relies on.
    const int density = static_cast<int>(rng() % 4);
    for (auto& m : coded)
      for (auto& c : m)
        c = (static_cast<int>(rng() % 4) < density) ? 0 : static_cast<uint8_t>(rng() % 17);
    // One pair in eight takes vectors from the whole 16-bit range, which drives the saturating
    // differences to their limits. The rest lie within 8 of a common base, so differences fall on
    // both sides of the threshold of 4.
    const int spread = rng() % 8 == 0 ? 65536 : 9;
    const int16_t base = static_cast<int16_t>(rng());
    for (auto& m : mv)
      for (auto& v : m)
        v = static_cast<int16_t>(spread == 65536 ? static_cast<int16_t>(rng())
                                                 : base + static_cast<int>(rng() % spread));
    // With only two ids, equal and differing references both turn up often.
    for (auto& m : ref)
      for (auto& r : m) r = static_cast<uint8_t>(rng() % 2);
  }
};

TEST_P(DeblockKernelsTest, Strengths) {
  for (int rep = 0; rep < 20000; ++rep) {
    MbPair p;
    p.Fill(rng_);
    uint8_t a[32], b[32];
    std::memset(a, 0, 32);
    std::memset(b, 0, 32);
    plain_.bs_internal_coded(p.coded[1], a, a + 16);
    vec_.bs_internal_coded(p.coded[1], b, b + 16);
    // Bytes 0-3 of each 16-byte half belong to the macroblock's outer edge, which the left and top
    // edge functions handle. The internal kernels leave no meaningful strength there: for vertical
    // edges the byte shift pulls in the last block of the previous row. Comparison therefore
    // starts at 4 and 20.
    for (int i = 4; i < 16; ++i) ASSERT_EQ(a[i], b[i]) << "coded v " << i;
    for (int i = 20; i < 32; ++i) ASSERT_EQ(a[i], b[i]) << "coded h " << i;
    plain_.bs_internal_motion(p.coded[1], p.mv[1], p.ref[1], a, a + 16);
    vec_.bs_internal_motion(p.coded[1], p.mv[1], p.ref[1], b, b + 16);
    for (int i = 4; i < 16; ++i) ASSERT_EQ(a[i], b[i]) << "motion v " << i;
    for (int i = 20; i < 32; ++i) ASSERT_EQ(a[i], b[i]) << "motion h " << i;
    // The four segment strengths come back packed in one word, segment 0 in the lowest byte.
    ASSERT_EQ(plain_.bs_left_edge(p.coded[1], p.mv[1], p.ref[1], 1),
              vec_.bs_left_edge(p.coded[1], p.mv[1], p.ref[1], 1));
    ASSERT_EQ(plain_.bs_top_edge(p.coded[1], p.mv[1], p.ref[1], 1),
              vec_.bs_top_edge(p.coded[1], p.mv[1], p.ref[1], 1));
  }
}

// Checks fixed expected strengths on both tables, so an error shared by the two would show here.
// The steps build on one another, as p is not reset between them.
TEST_P(DeblockKernelsTest, StrengthRules) {
  for (const qrtDeblockKernels* k : {&plain_, &vec_}) {
    MbPair p{};
    // Vectors 4 apart in y give 1, 3 apart in both give 0.
    p.mv[1][1] = 4;
    EXPECT_EQ(k->bs_left_edge(p.coded[1], p.mv[1], p.ref[1], 1) & 0xff, 1u);
    p.mv[1][0] = 3;
    p.mv[1][1] = 3;
    EXPECT_EQ(k->bs_left_edge(p.coded[1], p.mv[1], p.ref[1], 1) & 0xff, 0u);
    // Coefficients in the neighbour's column 3, row 2 give 2 on segment 2 whatever the vectors.
    p.coded[0][11] = 1;
    EXPECT_EQ(k->bs_left_edge(p.coded[1], p.mv[1], p.ref[1], 1), 0x00020000u);
    // A different reference on the bottom quadrants of the upper macroblock.
    p.ref[0][2] = 1;
    // Id 2 covers columns 0 and 1 of the two bottom rows, hence strength 1 on segments 0 and 1.
    // The coefficients set above sit in row 2 and do not touch this edge, and the vector
    // difference of 3 is still too small.
    EXPECT_EQ(k->bs_top_edge(p.coded[1], p.mv[1], p.ref[1], 1), 0x00000101u);
  }
}

TEST_P(DeblockKernelsTest, EdgeFilters) {
  for (int qp = 16; qp <= 51; ++qp)
    for (int rep = 0; rep < 60; ++rep) {
      const int stride = 32;  // horizontal luma edges need aligned rows
      const int base = static_cast<int>(rng_() % 256), step = static_cast<int>(rng_() % 40) - 20;
      // Every fourth repetition may use noise up to nearly the full sample range, so many lines
      // fail the thresholds; the others vary by at most 5 and mostly test the filtering itself.
      const int noise = 1 + static_cast<int>(rng_() % (rep % 4 == 0 ? 255 : 6));
      alignas(16) uint8_t a[3][24 * 32];
      for (int pl = 0; pl < 3; ++pl)
        for (int i = 0; i < 24 * stride; ++i) {
          // The far side is the union of both half planes, so part of each edge crosses the step
          // and part runs through ground without one. For the vertical edge, rows 4-11 have the
          // step and rows 12-19 do not.
          const int side = (i % stride) >= 12 || (i / stride) >= 12;
          const int v = base + side * step + static_cast<int>(rng_() % noise);
          a[pl][i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
      alignas(16) uint8_t b[3][24 * 32];
      std::memcpy(b, a, sizeof(a));
      // Thresholds growing with qp as the standard's tables do.
      const int alpha = qp < 16 ? 0 : std::min(255, 4 + (qp - 16) * 7);
      // Across the loop alpha goes from 4 to 249 and beta from 2 to its cap of 18.
      const int beta = std::min(18, 2 + (qp - 16) / 2);
      int8_t tc0[4];
      // A quarter of the segments are switched off with -1. The modulus is 1 at qp 16, giving only
      // 0, and 26 at qp 51, giving 0 to 25. Starting the loop below 16 would make it zero.
      for (auto& t : tc0)
        t = static_cast<int8_t>(rng_() % 4 == 0 ? -1
                                                : static_cast<int>(rng_() % ((qp - 14) * 26 / 37)));
      const bool vertical = rep & 1;
      const int q = vertical ? 4 * stride + 12 : 12 * stride;
      // The filters run in sequence on the same planes. The normal luma edge lies 4 samples from
      // the strong one and reads samples that one may have changed, so both tables must be called
      // in the same order.
      if (vertical) {
        plain_.luma_vertical_strong(a[0] + q, stride, alpha, beta);
        vec_.luma_vertical_strong(b[0] + q, stride, alpha, beta);
        plain_.luma_vertical(a[0] + q - 4, stride, alpha, beta, tc0);
        vec_.luma_vertical(b[0] + q - 4, stride, alpha, beta, tc0);
        plain_.chroma_vertical_strong(a[1] + q, a[2] + q, stride, alpha, beta);
        vec_.chroma_vertical_strong(b[1] + q, b[2] + q, stride, alpha, beta);
        plain_.chroma_vertical(a[1] + q - 4, a[2] + q - 4, stride, alpha, beta, tc0);
        vec_.chroma_vertical(b[1] + q - 4, b[2] + q - 4, stride, alpha, beta, tc0);
      } else {
        plain_.luma_horizontal_strong(a[0] + q, stride, alpha, beta);
        vec_.luma_horizontal_strong(b[0] + q, stride, alpha, beta);
        plain_.luma_horizontal(a[0] + q + 4 * stride, stride, alpha, beta, tc0);
        vec_.luma_horizontal(b[0] + q + 4 * stride, stride, alpha, beta, tc0);
        plain_.chroma_horizontal_strong(a[1] + q, a[2] + q, stride, alpha, beta);
        vec_.chroma_horizontal_strong(b[1] + q, b[2] + q, stride, alpha, beta);
        plain_.chroma_horizontal(a[1] + q + 4 * stride, a[2] + q + 4 * stride, stride, alpha, beta,
                                 tc0);
        vec_.chroma_horizontal(b[1] + q + 4 * stride, b[2] + q + 4 * stride, stride, alpha, beta,
                               tc0);
      }
      // Whole planes are compared, so a write outside the filtered samples fails too.
      ASSERT_EQ(0, std::memcmp(a, b, sizeof(a))) << "qp " << qp << " rep " << rep;
    }
}

// Sample patterns around one edge that drive the byte arithmetic to its ends: clipping by tC, Clip1
// at 0 and 255, thresholds at 1 and 255.
enum class Pattern { kExtremes, kStepUp, kChecker, kNearWhite, kNearBlack, kNoise };

// Here line runs along the edge and pos across it. One random number is drawn on every call, even
// where the pattern ignores it, so the generator advances equally for all patterns.
int PatternSample(Pattern p, std::mt19937& rng, int line, int pos, bool far_side) {
  const int r = static_cast<int>(rng() % 256);
  switch (p) {
    case Pattern::kExtremes: {
      static constexpr int kEnds[8] = {0, 1, 2, 3, 252, 253, 254, 255};
      return kEnds[r % 8];
    }
    // Steps of 249 to 255 pass only with alpha 255, and a step of exactly 255 fails even then.
    // Where they pass, the unclipped correction is far above any tC.
    case Pattern::kStepUp:
      return far_side ? 255 - r % 4 : r % 4;
    // Neighbouring samples differ by 255, which is not below any threshold used, so no line may
    // change.
    case Pattern::kChecker:
      return (line + pos) & 1 ? 255 : 0;
    case Pattern::kNearWhite:
      return far_side ? 255 - r % 3 : 246 + r % 6;
    case Pattern::kNearBlack:
      return far_side ? 6 + r % 5 : r % 3;
    case Pattern::kNoise:
      return r;
  }
  return 0;
}

TEST_P(DeblockKernelsTest, EdgeFiltersAtExtremes) {
  struct Thresholds {
    int alpha, beta;
  };
  // Thresholds of 1 become inclusive limits of 0, so only equal samples pass.
  static constexpr Thresholds kThresholds[] = {{1, 1},    {4, 2},    {40, 6},
                                               {128, 18}, {255, 18}, {255, 255}};
  // Clip 0 is not off: chroma still moves p0 and q0 by up to 1, luma by up to 2 where both sides
  // are smooth. Only a negative value disables a segment.
  static constexpr int8_t kClips[][4] = {
      {-1, -1, -1, -1}, {0, 0, 0, 0}, {25, 25, 25, 25}, {-1, 0, 13, 25}, {3, -1, 25, 1}};
  static constexpr Pattern kPatterns[] = {Pattern::kExtremes,  Pattern::kStepUp,
                                          Pattern::kChecker,   Pattern::kNearWhite,
                                          Pattern::kNearBlack, Pattern::kNoise};
  constexpr int kStride = 32;
  for (const Pattern pattern : kPatterns)
    for (const Thresholds& th : kThresholds)
      for (const auto& tc0 : kClips)
        for (int rep = 0; rep < 8; ++rep) {
          const bool vertical = rep & 1;
          alignas(16) uint8_t pic[3][24 * kStride];
          for (int pl = 0; pl < 3; ++pl)
            for (int i = 0; i < 24 * kStride; ++i) {
              const int x = i % kStride, y = i / kStride;
              const int line = vertical ? y : x, pos = vertical ? x : y;
              pic[pl][i] = static_cast<uint8_t>(PatternSample(pattern, rng_, line, pos, pos >= 12));
            }
          // Luma and chroma edges at x = 12 (rows 4-19) or y = 12 (columns 0-15).
          uint8_t* const q[3] = {pic[0] + (vertical ? 4 * kStride + 12 : 12 * kStride),
                                 pic[1] + (vertical ? 4 * kStride + 12 : 12 * kStride),
                                 pic[2] + (vertical ? 4 * kStride + 12 : 12 * kStride)};
          // Each filter starts from a fresh copy of the pattern, so no filter sees another's
          // output.
          for (int slot = 0; slot < 4; ++slot) {
            alignas(16) uint8_t a[3][24 * kStride], b[3][24 * kStride];
            std::memcpy(a, pic, sizeof(pic));
            std::memcpy(b, pic, sizeof(pic));
            for (const auto& [k, out] : {std::pair{&plain_, &a}, std::pair{&vec_, &b}}) {
              // The edge position is carried over as an offset from the source picture into the
              // copy being filtered.
              uint8_t* y = (*out)[0] + (q[0] - pic[0]);
              uint8_t* cb = (*out)[1] + (q[1] - pic[1]);
              uint8_t* cr = (*out)[2] + (q[2] - pic[2]);
              switch (slot) {
                case 0:
                  (vertical ? k->luma_vertical_strong : k->luma_horizontal_strong)(
                      y, kStride, th.alpha, th.beta);
                  break;
                case 1:
                  (vertical ? k->luma_vertical : k->luma_horizontal)(y, kStride, th.alpha, th.beta,
                                                                     tc0);
                  break;
                case 2:
                  (vertical ? k->chroma_vertical_strong : k->chroma_horizontal_strong)(
                      cb, cr, kStride, th.alpha, th.beta);
                  break;
                default:
                  (vertical ? k->chroma_vertical : k->chroma_horizontal)(cb, cr, kStride, th.alpha,
                                                                         th.beta, tc0);
              }
            }
            ASSERT_EQ(0, std::memcmp(a, b, sizeof(a)))
                << "pattern " << static_cast<int>(pattern) << " alpha " << th.alpha << " beta "
                << th.beta << " tc0 " << int{tc0[0]} << "," << int{tc0[1]} << "," << int{tc0[2]}
                << "," << int{tc0[3]} << " slot " << slot
                << (vertical ? " vertical" : " horizontal");
          }
        }
}

// The step of 10 at column 12 passes both thresholds, so on the vertical edges only the negative
// tC0 prevents a change. With tC0 0, chroma would turn 60 and 70 into 61 and 69.
TEST_P(DeblockKernelsTest, NormalFiltersSkipSegmentsWithoutClipping) {
  const int8_t off[4] = {-1, -1, -1, -1};
  for (const qrtDeblockKernels* k : {&plain_, &vec_}) {
    alignas(16) uint8_t a[3][24 * 32];
    for (int pl = 0; pl < 3; ++pl)
      for (int i = 0; i < 24 * 32; ++i) a[pl][i] = static_cast<uint8_t>((i % 32) >= 12 ? 70 : 60);
    alignas(16) uint8_t before[3][24 * 32];
    std::memcpy(before, a, sizeof(a));
    k->luma_vertical(a[0] + 4 * 32 + 12, 32, 255, 18, off);
    k->luma_horizontal(a[0] + 12 * 32, 32, 255, 18, off);
    k->chroma_vertical(a[1] + 4 * 32 + 12, a[2] + 4 * 32 + 12, 32, 255, 18, off);
    k->chroma_horizontal(a[1] + 12 * 32, a[2] + 12 * 32, 32, 255, 18, off);
    EXPECT_EQ(0, std::memcmp(a, before, sizeof(a)));
  }
}

// TEST_P bodies run only for instantiated parameters; each one reaches SetUp through GetParam().
QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(DeblockKernelsTest);

}  // namespace
}  // namespace ns_avc
