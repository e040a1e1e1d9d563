// Every intra prediction slot at every feature level gives the plain function's bytes on random
// and extreme neighbours, and the plain functions keep the standard's edge rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_cpu_levels_test_util.h"
#include "codec/kernels/h264/qrt_intra_kernels.h"

namespace ns_avc {
namespace {

// Sixteen columns precede the block and 32 follow, so a 32-byte buffer written or read from the
// block's first column ends exactly at the end of its row (16 + 32 = 48).
constexpr int kStride = 48;
constexpr int kOrigin = 8 * kStride + 16;  // block origin: rows and columns of neighbours around it

class IntraKernelsTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  // Feature mask 0 selects the plain functions, the reference for each comparison; the test
  // parameter is the mask of the level under test.
  void SetUp() override {
    qrtInitIntraKernels(&plain_, 0);
    qrtInitIntraKernels(&vec_, GetParam());
  }
  // Runs fn on two copies of a plane and compares whole planes. Planes are random, random 0/255,
  // random near 0 and 255, all 0 and all 255: the ends catch saturating or wrapping byte sums.
  template <typename Fn>
  void Compare(const char* what, Fn&& fn) {
    // The 300 rounds give each of the five plane kinds 60 turns. The generator has a fixed seed
    // and runs on across calls, so rounds differ from one another yet a failure repeats.
    for (int rep = 0; rep < 300; ++rep) {
      std::vector<uint8_t> a(kStride * 40);
      const int mode = rep % 5;
      for (auto& v : a) v = mode == 0 ? static_cast<uint8_t>(rng_()) : (rng_() & 1 ? 255 : 0);
      // The 0/255 plane from the line above only chooses the end here: 255 becomes 250 to 255 and
      // 0 becomes 0 to 5.
      if (mode == 2)
        for (auto& v : a) v = static_cast<uint8_t>(v ? 250 + rng_() % 6 : rng_() % 6);
      if (mode >= 3) std::fill(a.begin(), a.end(), mode == 3 ? 0 : 255);
      // The copy is taken once the plane is final, so both kernels see identical neighbours.
      std::vector<uint8_t> b = a;
      fn(plain_, a.data() + kOrigin);
      fn(vec_, b.data() + kOrigin);
      // Comparing whole planes also catches a store that spills past the block into the rest of
      // the plane. A mismatch leaves only this Compare; later Compare calls of the same test still
      // run.
      ASSERT_EQ(a, b) << what << " rep " << rep;
    }
  }
  qrtIntraKernels plain_{}, vec_{};
  std::mt19937 rng_{99};
};

TEST_P(IntraKernelsTest, FourByFour) {
  // The two masks differ only in bit 0x20, which says the top-right samples exist, so both the
  // replicating and the reading path are run.
  for (uint8_t avail : {0x13, 0x33}) {
    Compare("ddl", [&](const qrtIntraKernels& k, uint8_t* d) {
      k.Pred4x4Ddl(d, kStride, d - kStride, avail);
    });
    Compare("vl", [&](const qrtIntraKernels& k, uint8_t* d) {
      k.Pred4x4Vl(d, kStride, d - kStride, avail);
    });
  }
  // These three share one signature and need the left column, the row above and the corner sample,
  // so one loop over member pointers covers them.
  const qrtIntraCornerFn qrtIntraKernels::*corner[] = {
      &qrtIntraKernels::Pred4x4Ddr, &qrtIntraKernels::Pred4x4Vr, &qrtIntraKernels::Pred4x4Hd};
  for (auto m : corner)
    Compare("corner", [&](const qrtIntraKernels& k, uint8_t* d) {
      (k.*m)(d, kStride, d - 1, kStride, d - kStride, d - kStride - 1);
    });
  Compare("hu",
          [&](const qrtIntraKernels& k, uint8_t* d) { k.Pred4x4Hu(d, kStride, d - 1, kStride); });
  Compare("v", [&](const qrtIntraKernels& k, uint8_t* d) { k.Pred4x4V(d, kStride, d - kStride); });
  Compare("h",
          [&](const qrtIntraKernels& k, uint8_t* d) { k.Pred4x4H(d, kStride, d - 1, kStride); });
  Compare("dc", [&](const qrtIntraKernels& k, uint8_t* d) {
    k.Pred4x4Dc(d, kStride, d - 1, kStride, d - kStride);
  });
  Compare("dcl", [&](const qrtIntraKernels& k, uint8_t* d) {
    k.Pred4x4DcLeft(d, kStride, d - 1, kStride);
  });
  Compare("dct",
          [&](const qrtIntraKernels& k, uint8_t* d) { k.Pred4x4DcTop(d, kStride, d - kStride); });
  Compare("128", [&](const qrtIntraKernels& k, uint8_t* d) { k.Pred4x4Dc128(d, kStride); });
}

TEST_P(IntraKernelsTest, SixteenBySixteenAndChroma) {
  // Luma 16x16 and chroma kernels have matching signatures per mode, so one table row per block
  // kind lets the same loop body test both.
  struct Set {
    qrtIntraTopFn qrtIntraKernels::*v;
    qrtIntraLeftFn qrtIntraKernels::*h;
    qrtIntraBothFn qrtIntraKernels::*dc;
    qrtIntraLeftFn qrtIntraKernels::*dcl;
    qrtIntraTopFn qrtIntraKernels::*dct;
    qrtIntraFillFn qrtIntraKernels::*dc128;
    qrtIntraPlaneFn qrtIntraKernels::*plane;
    // A free function, not a kernel slot: it derives the plane's base and gradients from the
    // neighbours.
    void (*params)(const uint8_t*, int, int32_t*, int32_t*, int32_t*);
  };
  const Set sets[] = {
      {&qrtIntraKernels::Pred16x16V, &qrtIntraKernels::Pred16x16H, &qrtIntraKernels::Pred16x16Dc,
       &qrtIntraKernels::Pred16x16DcLeft, &qrtIntraKernels::Pred16x16DcTop,
       &qrtIntraKernels::Pred16x16Dc128, &qrtIntraKernels::Pred16x16Plane,
       qrtIntraPlaneParams16x16},
      {&qrtIntraKernels::PredChromaV, &qrtIntraKernels::PredChromaH, &qrtIntraKernels::PredChromaDc,
       &qrtIntraKernels::PredChromaDcLeft, &qrtIntraKernels::PredChromaDcTop,
       &qrtIntraKernels::PredChromaDc128, &qrtIntraKernels::PredChromaPlane,
       qrtIntraPlaneParamsChroma},
  };
  for (const Set& s : sets) {
    Compare("v", [&](const qrtIntraKernels& k, uint8_t* d) { (k.*s.v)(d, kStride, d - kStride); });
    Compare("h",
            [&](const qrtIntraKernels& k, uint8_t* d) { (k.*s.h)(d, kStride, d - 1, kStride); });
    Compare("dc", [&](const qrtIntraKernels& k, uint8_t* d) {
      (k.*s.dc)(d, kStride, d - 1, kStride, d - kStride);
    });
    Compare("dcl",
            [&](const qrtIntraKernels& k, uint8_t* d) { (k.*s.dcl)(d, kStride, d - 1, kStride); });
    Compare("dct",
            [&](const qrtIntraKernels& k, uint8_t* d) { (k.*s.dct)(d, kStride, d - kStride); });
    Compare("128", [&](const qrtIntraKernels& k, uint8_t* d) { (k.*s.dc128)(d, kStride); });
    Compare("plane", [&](const qrtIntraKernels& k, uint8_t* d) {
      int32_t base, b, c;
      // The parameters are worked out before the block is written and by the same function for
      // both tables, so a mismatch can only come from the plane fill itself.
      s.params(d, kStride, &base, &b, &c);
      (k.*s.plane)(d, kStride, base, b, c);
    });
  }
}

TEST_P(IntraKernelsTest, EightByEightFiltersAndPredictors) {
  const qrtIntra8x8RefFn qrtIntraKernels::*refs[] = {
      &qrtIntraKernels::Ref8x8Top, &qrtIntraKernels::Ref8x8Left, &qrtIntraKernels::Ref8x8Top16,
      &qrtIntraKernels::Ref8x8LeftTop, &qrtIntraKernels::Ref8x8All};
  const qrtIntra8x8PredFn qrtIntraKernels::*preds[] = {
      &qrtIntraKernels::Pred8x8V,      &qrtIntraKernels::Pred8x8H,    &qrtIntraKernels::Pred8x8Dc,
      &qrtIntraKernels::Pred8x8Ddl,    &qrtIntraKernels::Pred8x8Ddr,  &qrtIntraKernels::Pred8x8Vr,
      &qrtIntraKernels::Pred8x8Hd,     &qrtIntraKernels::Pred8x8Vl,   &qrtIntraKernels::Pred8x8Hu,
      &qrtIntraKernels::Pred8x8DcLeft, &qrtIntraKernels::Pred8x8DcTop};
  // Every combination of the four neighbour bits the filters look at.
  for (int bits = 0; bits < 16; ++bits) {
    // Spreads a 4-bit counter over mask bits 0x01, 0x02, 0x10 and 0x20: the low two stay, the high
    // two move up by two. For example 13 (binary 1101) gives 1 | 12 << 2 = 0x31.
    const uint8_t avail = static_cast<uint8_t>((bits & 3) | (bits & 12) << 2);
    const std::string what = "ref8 avail " + std::to_string(avail);
    for (auto r : refs)
      Compare(what.c_str(), [&](const qrtIntraKernels& k, uint8_t* d) {
        // Zeroed for both runs, so bytes a filter leaves unwritten, such as the upper 16 after a
        // 16-byte result, compare equal.
        alignas(32) uint8_t buf[32] = {};
        (k.*r)(buf, avail, d - 1, kStride, d - kStride, d - kStride - 1);
        for (int i = 0; i < 32; ++i) d[i] = buf[i];  // the buffer lands in the compared plane
      });
  }
  // The predictors take an already filtered neighbour buffer; here plane bytes two rows above the
  // block play that part, so extreme values reach them without being smoothed first. The block
  // does not cover that row, so the input survives the prediction.
  for (auto p : preds)
    Compare("pred8",
            [&](const qrtIntraKernels& k, uint8_t* d) { (k.*p)(d, kStride, d - 2 * kStride); });
  Compare("dc128", [&](const qrtIntraKernels& k, uint8_t* d) { k.Pred8x8Dc128(d, kStride); });
}

// Layouts of the filtered neighbours: the left column bottom up ahead of the row above, the
// corner between them, and the row above without top-right samples continuing as p[7, -1].
TEST_P(IntraKernelsTest, EightByEightLayouts) {
  // Expected values are worked out by hand here, since comparing two kernels cannot show a layout
  // mistake they share. The row above holds 20, 25, ... 95, the left column 0, 10, ... 70, and the
  // corner keeps the fill value 100.
  constexpr int kS = 32;
  uint8_t plane[kS * 10];
  for (uint8_t& v : plane) v = 100;
  uint8_t* d = plane + kS + 8;
  uint8_t* top = d - kS;
  for (int x = 0; x < 16; ++x) top[x] = static_cast<uint8_t>(20 + 5 * x);
  for (int y = 0; y < 8; ++y) d[y * kS - 1] = static_cast<uint8_t>(10 * y);
  const int tl = top[-1];
  alignas(32) uint8_t buf[32] = {};
  vec_.Ref8x8LeftTop(buf, 0x33, d - 1, kS, top, top - 1);
  // The 0 is the first left sample, whose double weight therefore vanishes: (100 + 0 + 10 + 2) >>
  // 2 = 28.
  EXPECT_EQ(buf[7], (tl + 0 + 10 + 2) >> 2);               // p'[-1, 0] from the top-left sample
  // The last left sample has no neighbour below and is repeated, giving it weight 3: (60 + 210 +
  // 2) >> 2 = 68.
  EXPECT_EQ(buf[0], (60 + 3 * 70 + 2) >> 2);               // p'[-1, 7]
  EXPECT_EQ(buf[8], (tl + 2 * top[0] + top[1] + 2) >> 2);  // p'[0, -1]
  vec_.Ref8x8All(buf, 0x33, d - 1, kS, top, top - 1);
  // With the corner at index 8 the row above starts at 9, one later than in the layout without a
  // corner: (20 + 200 + 0 + 2) >> 2 = 55.
  EXPECT_EQ(buf[8], (top[0] + 2 * tl + 0 + 2) >> 2);  // p'[-1, -1]
  EXPECT_EQ(buf[16], (top[6] + 2 * top[7] + top[8] + 2) >> 2);
  // Bit 0x20 is clear although real samples 60, 65, ... do follow in memory. Getting 55 in all of
  // bytes 8 to 15 shows that they were ignored.
  vec_.Ref8x8Top16(buf, 0x13, d - 1, kS, top, top - 1);
  EXPECT_EQ(buf[7], (top[6] + 3 * top[7] + 2) >> 2);
  for (int i = 8; i < 16; ++i) EXPECT_EQ(buf[i], top[7]) << i;
}

TEST_P(IntraKernelsTest, PlaneClipsAtBothEnds) {
  std::vector<uint8_t> d(16 * 16, 7);
  // Stepping 717 per column and per row from -10022 reaches -10022 + 30 * 717 = 11488 at the last
  // sample. Even after the standard's shift by 5 that is -314 and 359, outside the byte range at
  // both ends, and the fill of 7 cannot pass for either result.
  vec_.Pred16x16Plane(d.data(), 16, -10022, 717, 717);
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(d[255], 255);
}

TEST_P(IntraKernelsTest, DiagonalDownLeftReplacesMissingTopRight) {
  const uint8_t top[8] = {10, 20, 30, 40, 200, 210, 220, 230};
  const uint8_t top_rep[8] = {10, 20, 30, 40, 40, 40, 40, 40};
  uint8_t a[16], b[16], c[16];
  // The vector kernel must replicate top[3] by itself, so its result has to equal the plain one
  // fed a row replicated by hand. The third call reads the real top-right samples and must differ,
  // or the check would prove nothing.
  vec_.Pred4x4Ddl(a, 4, top, 0x13);
  plain_.Pred4x4Ddl(b, 4, top_rep, 0x33);
  plain_.Pred4x4Ddl(c, 4, top, 0x33);
  EXPECT_EQ(0, std::memcmp(a, b, 16));
  EXPECT_NE(0, std::memcmp(a, c, 16));
  // The last sample repeats top[7] for the missing ninth: (220 + 690 + 2) >> 2 = 228.
  EXPECT_EQ(c[15], (220 + 3 * 230 + 2) >> 2);
}

// Parameterised tests run only for the values an instantiation supplies; here these are the
// feature masks that SetUp passes on.
QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(IntraKernelsTest);

}  // namespace
}  // namespace ns_avc
