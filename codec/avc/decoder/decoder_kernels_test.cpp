// Sample-level rules of prediction, reconstruction and the entropy engines.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/decoder/cabac_engine.h"
#include "codec/avc/decoder/cabac_test_encoder.h"
#include "codec/avc/decoder/cavlc_mb_syntax.h"
#include "codec/avc/decoder/inter_polate.h"
#include "codec/avc/decoder/intra_pred.h"
#include "codec/avc/decoder/reconstruction.h"
#include "codec/avc/decoder/weighted_predict.h"
#include "codec/avc/tables/h264_tables.h"

namespace ns_avc {
namespace {

// Runs the decoder's sample kernels and its entropy readers on small inputs, with no parameter
// sets or slices around them. Each test lays out a few samples, coefficients or bits by hand or
// from a seeded generator, calls one kernel and compares the result with arithmetic written out
// beside it. Prediction tests place neighbours around a block inside a larger buffer; transform
// tests work in place on coefficient arrays. The CABAC test is a round trip, so its encoder and
// decoder must be set up alike and run the same bins in the same order.
TEST(IntraPredTest, DcModeFollowsNeighbourAvailability) {
  // (top, left): neither, top only, left only, both.
  EXPECT_EQ(qrtCIntraPred::DcMode4x4(0), 11);
  EXPECT_EQ(qrtCIntraPred::DcMode4x4(kAvailTop), 10);
  // The availability-specific DC numbers are what Predict4x4 takes as its mode: the next test
  // passes this 9 together with kAvailLeft.
  EXPECT_EQ(qrtCIntraPred::DcMode4x4(kAvailLeft), 9);
  EXPECT_EQ(qrtCIntraPred::DcMode4x4(kAvailTop | kAvailLeft), 2);
  // The 16x16 and chroma predictors have numberings of their own, so left-only DC is 4 here but 9
  // for 4x4. Chroma DC with both neighbours is 0, where the 4x4 DC is 2.
  EXPECT_EQ(qrtCIntraPred::DcMode16x16(kAvailLeft), 4);
  EXPECT_EQ(qrtCIntraPred::DcModeChroma(kAvailTop), 5);
  EXPECT_EQ(qrtCIntraPred::DcModeChroma(kAvailTop | kAvailLeft), 0);
}

TEST(IntraPredTest, FourByFourUsesLeftOnlyAndReplicatesMissingTopRight) {
  std::unique_ptr<qrtCIntraPred> ip(qrtCIntraPred::Create(0));
  uint8_t buf[16 * 16] = {};
  // Row 4, column 4 of the buffer leaves room for the row above, the corner and the column to the
  // left.
  uint8_t* dst = buf + 16 * 4 + 4;
  // The corner is 10, top[0..3] are 20, 30, 40, 50, and the top-right samples 60 to 90 are in
  // memory but are not announced as available below.
  for (int i = -1; i < 8; ++i) dst[-16 + i] = static_cast<uint8_t>(10 * (i + 2));
  for (int y = 0; y < 4; ++y) dst[16 * y - 1] = static_cast<uint8_t>(7 + y);
  ip->Predict4x4(dst, 16, 9, kAvailLeft);
  // (34 + 2) >> 2 = 9. Had the top row been mixed in, the average would be (140 + 34 + 4) >> 3 =
  // 22.
  EXPECT_EQ(dst[0], (7 + 8 + 9 + 10 + 2) >> 2);
  // Diagonal down left without the top-right samples: they repeat top[3] (= 50).
  ip->Predict4x4(dst, 16, 3, kAvailTop | kAvailLeft);
  // Gives 50. Reading the unannounced 80 and 90 instead would give (80 + 3 * 90 + 2) >> 2 = 88.
  EXPECT_EQ(dst[3 * 16 + 3], (50 + 3 * 50 + 2) >> 2);
  EXPECT_EQ(dst[0], (20 + 2 * 30 + 40 + 2) >> 2);
}

TEST(IntraPredTest, PlanePredictionClips) {
  std::unique_ptr<qrtCIntraPred> ip(qrtCIntraPred::Create(0));
  std::vector<uint8_t> buf(32 * 32, 0);
  uint8_t* dst = buf.data() + 32 * 8 + 8;
  // Both edges step from 0 to 255 in the middle, the steepest rising gradient: H = V = 255 * 36 =
  // 9180, so b = c = (5 * 9180 + 32) >> 6 = 717 and a = 16 * 510 = 8160.
  for (int i = -1; i < 16; ++i) dst[-32 + i] = static_cast<uint8_t>(i < 8 ? 0 : 255);
  for (int y = 0; y < 16; ++y) dst[32 * y - 1] = static_cast<uint8_t>(y < 8 ? 0 : 255);
  ip->Predict16x16(dst, 32, 3);
  // Unclipped, this corner is (8160 - 14 * 717 + 16) >> 5 = -59, and the opposite one is (8160 +
  // 16 * 717 + 16) >> 5 = 614.
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(dst[15 * 32 + 15], 255);
}

TEST(InterPolateTest, QuarterPositionThreeThreeAveragesNeighbouringHalfSamples) {
  std::unique_ptr<qrtCInterPolate> ip(qrtCInterPolate::Create(0));
  std::mt19937 rng(3);
  std::vector<uint8_t> src(32 * 32);
  for (auto& v : src) v = static_cast<uint8_t>(rng());
  // The six-tap filter reads two samples before and three after a position, so the block starts
  // well inside the plane.
  const uint8_t* s = src.data() + 32 * 8 + 8;
  uint8_t out[4 * 4], b[4 * 4], h[4 * 4];
  ip->LumaMc(s, 32, out, 4, 3, 3, 4, 4);
  ip->LumaMc(s + 32, 32, b, 4, 2, 0, 4, 4);  // horizontal half samples of row y + 1
  ip->LumaMc(s + 1, 32, h, 4, 0, 2, 4, 4);   // vertical half samples of column x + 1
  // The average rounds up: half samples 10 and 11 give 11.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], (b[i] + h[i] + 1) >> 1) << i;
}

TEST(InterPolateTest, CentreHalfSampleOfAlternatingExtremesMatchesTheStandard) {
  std::unique_ptr<qrtCInterPolate> ip(qrtCInterPolate::Create(0));
  // Alternating 0/255 columns: the intermediates reach values that overflow 16-bit sums.
  std::vector<uint8_t> src(32 * 32);
  // Samples alternate along rows and down columns. Either phase of the six-tap filter then sums to
  // 16 * 255 = 4080 per row.
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) src[32 * y + x] = ((x + y) & 1) ? 255 : 0;
  uint8_t out[16 * 16];
  ip->LumaMc(src.data() + 32 * 8 + 8, 32, out, 16, 2, 2, 16, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const uint8_t* p = src.data() + 32 * (8 + y) + 8 + x;
      int col[6];
      // First pass: six rows, from two above to three below, are filtered horizontally and kept
      // without rounding or clipping, since rounding here would change the final sample.
      for (int i = 0; i < 6; ++i) {
        const uint8_t* r = p + (i - 2) * 32;
        col[i] = r[-2] - 5 * r[-1] + 20 * r[0] + 20 * r[1] - 5 * r[2] + r[3];
      }
      // Each pass has a gain of 32, hence one shift by 10. With all six values at 4080 the sum is
      // 32 * 4080 = 130560, beyond 16 bits, and the sample is (130560 + 512) >> 10 = 128.
      const int j =
          (col[0] - 5 * col[1] + 20 * col[2] + 20 * col[3] - 5 * col[4] + col[5] + 512) >> 10;
      EXPECT_EQ(out[16 * y + x], std::clamp(j, 0, 255));
    }
}

TEST(InterPolateTest, ChromaVerticalHalfAveragesRows) {
  std::unique_ptr<qrtCInterPolate> ip(qrtCInterPolate::Create(0));
  // Rows are nine wide for eight outputs, because bilinear chroma prediction also involves the
  // sample to the right.
  const uint8_t src[3 * 9] = {10, 20, 30, 40, 50, 60, 70, 80, 90,
                              13, 23, 33, 43, 53, 63, 73, 83, 93};
  uint8_t out[8];
  ip->ChromaMc(out, 8, src, 9, 0, 4, 8, 1);
  // Vertical fraction 4 of 8 weighs both rows equally: 10 and 13 give (40 + 52 + 4) >> 3 = 12.
  for (int x = 0; x < 8; ++x) EXPECT_EQ(out[x], (4 * src[x] + 4 * src[9 + x] + 4) >> 3);
}

TEST(InterPolateTest, EmulatedEdgesClampFarOutsideVectors) {
  const int w = 20, h = 12;
  std::vector<uint8_t> plane(w * h);
  // The 240 samples all fit in a byte, so each value identifies its position.
  for (int i = 0; i < w * h; ++i) plane[i] = static_cast<uint8_t>(i);
  uint8_t area[21 * 21];
  // 100 samples left of the picture: every sample comes from the first column.
  qrtCInterPolate::EmulateEdges(3, h, area, 21, plane.data(), w, 9, 9, -100, w);
  // Rows 3 to 11 are the last nine of the plane, so only the horizontal clamp acts here.
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_EQ(area[21 * y + x], plane[w * std::min(3 + y, h - 1)]);
}

TEST(WeightedPredictTest, WeightsOffsetsAndClipping) {
  uint8_t px[4] = {0, 100, 200, 255};
  uint8_t out[4];
  qrtCWeightedPredict::WeightOffsetBlock(out, 4, px, 4, 4, 1, 5, 32, 0);
  EXPECT_EQ(std::memcmp(out, px, 4), 0);  // weight 2^denom, offset 0
  qrtCWeightedPredict::WeightOffsetBlock(out, 4, px, 4, 4, 1, 5, -3, 10);
  // (-3 * 255 + 16) >> 5 = -24; the offset is added after the shift, and -14 clips to 0.
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(out[0], 10);
  qrtCWeightedPredict::WeightOffsetBlock(out, 4, px, 4, 4, 1, 0, 3, 1);
  EXPECT_EQ(out[1], 255);  // log2_denom 0: no rounding term, 3 * 100 + 1 clips
  EXPECT_EQ(qrtCWeightedPredict::SumBlock(px, 4, 4, 1), 555u);
  // Widths around the 16-sample steps, rows apart by a wider stride: only the block counts.
  std::vector<uint8_t> plane(64 * 5);
  for (size_t i = 0; i < plane.size(); ++i) plane[i] = static_cast<uint8_t>(i * 37 + 11);
  // Each width is below the stride of 64, so samples to the right of the block would spoil the sum
  // if they were counted.
  for (int w : {1, 15, 16, 17, 33, 48, 63}) {
    uint32_t want = 0;
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < w; ++x) want += plane[static_cast<size_t>(64 * y + x)];
    EXPECT_EQ(qrtCWeightedPredict::SumBlock(plane.data(), 64, w, 5), want) << "width " << w;
  }
}

// The standard's scaling of one coefficient (flat matrices).
int ScaledLevel4x4(int c, int qp, int pos) {
  static const int v[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                              {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
  const int i = pos >> 2, j = pos & 3;
  // Positions with even row and column use the first factor, those with both odd the second, the
  // rest the third.
  const int cls = (!(i & 1) && !(j & 1)) ? 0 : ((i & 1) && (j & 1)) ? 1 : 2;
  const int ls = 16 * v[qp % 6][cls];
  // The shift changes direction at QP 24. Level -7 at position 0 gives (-1120 + 8) >> 4 = -70 at
  // QP 0, rounding towards minus infinity, and exactly -1120 at QP 24.
  return qp >= 24 ? (c * ls) << (qp / 6 - 4) : (c * ls + (1 << (3 - qp / 6))) >> (4 - qp / 6);
}

TEST(ReconstructionTest, DequantisationAtRangeEdges) {
  uint8_t flat4[6][16], flat8[2][64];
  std::memset(flat4, 16, sizeof(flat4));
  std::memset(flat8, 16, sizeof(flat8));
  auto scales = std::make_unique<qrtDequantScales>();
  qrtCReconstruction::BuildScales(scales.get(), flat4, flat8);
  // Pairs such as 23/24, 35/36 and 47/48 straddle a step of qp / 6, where the shift changes and qp
  // % 6 wraps from 5 to 0.
  for (int qp : {0, 8, 9, 23, 24, 35, 36, 47, 48, 51}) {
    int32_t c[16];
    for (int k = 0; k < 16; ++k) c[k] = k - 7;
    // The scale table is picked by qp % 6, while qp itself still sets the shift. With the last
    // argument false, position 0 is expected to be scaled like the others.
    qrtCReconstruction::Dequant4x4(c, scales->ls4[0][qp % 6], qp, false);
    for (int k = 0; k < 16; ++k)
      EXPECT_EQ(c[k], ScaledLevel4x4(k - 7, qp, k)) << "qp " << qp << " pos " << k;
  }
}

TEST(ReconstructionTest, SingleOddCoefficientAndClipping) {
  // One coefficient of horizontal frequency 1 (a half-weight basis in the second stage).
  int32_t c[16] = {};
  c[1] = -3 * 64;
  uint8_t dst[16];
  std::memset(dst, 128, sizeof(dst));
  qrtCReconstruction::Idct4x4Add(dst, 4, c);
  // Row transform of (0, -192, 0, 0): (-192, -96, 96, 192); columns pass it through; the
  // final (x + 32) >> 6 rounds -96 to -1, not -2.
  const int expect[4] = {128 - 3, 128 - 1, 128 + 2, 128 + 3};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(dst[4 * y + x], expect[x]);
  // The transform must leave the block zeroed; the next call relies on it by setting c[0] alone.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(c[k], 0);
  c[0] = 100000;
  qrtCReconstruction::Idct4x4Add(dst, 4, c);
  EXPECT_EQ(dst[0], 255);
}

// A lone DC level spreads evenly over the 16 blocks; the scaling switches from a rounded right
// shift to a left shift at QP 36, and hostile levels clamp.
TEST(ReconstructionTest, LumaDcAcrossTheShiftBoundary) {
  // The expected values follow (level * ls00 + rounding) >> (6 - qp / 6) below QP 36 and a left
  // shift by qp / 6 - 6 from there: 3 * 288 at QP 35 gives 432, 3 * 160 at QP 36 gives 480. The
  // limit of 1 << 20 applies to the scaled result; 2^24 * 224 * 4 would not fit in 32 bits.
  struct Case {
    int level, qp, ls00, expect;  // ls00 = LevelScale(qp % 6, 0, 0)
  };
  constexpr Case kCases[] = {{1, 0, 160, (160 + 32) >> 6},      {-7, 5, 288, (-7 * 288 + 32) >> 6},
                             {3, 35, 288, (3 * 288 + 1) >> 1},  {3, 36, 160, 3 * 160},
                             {-5, 51, 224, -5 * 224 * 4},       {1 << 24, 51, 224, 1 << 20},
                             {-(1 << 24), 51, 224, -(1 << 20)}, {0, 30, 160, 0}};
  for (const Case& cs : kCases) {
    int32_t dc[16] = {cs.level};
    qrtCReconstruction::LumaDc(dc, cs.ls00, cs.qp);
    for (int k = 0; k < 16; ++k)
      EXPECT_EQ(dc[k], cs.expect) << "level " << cs.level << " qp " << cs.qp << " k " << k;
  }
}

TEST(ReconstructionTest, ChromaDcTransform) {
  int32_t dc[4] = {4, 0, 0, 0};
  qrtCReconstruction::ChromaDc(dc, 16 * 10, 0);
  // Chroma DC has no rounding term: 640 >> 5 = 20 in all four places.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(dc[i], (4 * 160) >> 5);
}

TEST(CabacEngineTest, DecodesWhatTheStandardEncoderWrote) {
  std::mt19937 rng(9);
  for (int round = 0; round < 20; ++round) {
    // idc covers -1 to 2 and QP 0 to 51. Context start states depend on both, so encoder and
    // decoder get the same pair.
    const int idc = static_cast<int>(rng() % 4) - 1, qp = static_cast<int>(rng() % 52);
    CabacTestEncoder enc;
    enc.Init(idc, qp);
    struct Op {
      int kind, ctx, bin;
    };
    std::vector<Op> ops;
    for (int i = 0; i < 3000; ++i) {
      const int kind = rng() % 10 == 0 ? 1 : 0;
      // Skewed bins so contexts reach both very likely and unlikely states.
      const int ctx = static_cast<int>(rng() % 40);
      // Contexts 0 to 19 see a 1 about 90% of the time, the others about 30%. Bypass bins draw a
      // context too but don't use it.
      const int bin = static_cast<int>(rng() % 100) < (ctx < 20 ? 90 : 30);
      ops.push_back({kind, ctx, bin});
      if (kind == 0)
        enc.Decision(ctx, bin);
      else
        enc.Bypass(bin);
    }
    enc.Terminate(0);
    enc.Terminate(1);
    // The last byte must be nonzero for the bit count below. If it is 0x80, seven padding zeros
    // follow the final 1 and are not counted as consumed.
    std::vector<uint8_t> data = enc.Finish();
    qrtCCabacEngine dec;
    dec.InitContexts(idc, qp);
    dec.Start(data.data(), data.size());
    for (size_t i = 0; i < ops.size(); ++i) {
      const int bin = ops[i].kind == 0 ? dec.Decision(ops[i].ctx) : dec.Bypass();
      // A wrong bin leaves the contexts and range out of step, so later mismatches would mean
      // nothing; stop at the first.
      ASSERT_EQ(bin, ops[i].bin) << "round " << round << " bin " << i;
    }
    EXPECT_EQ(dec.Terminate(), 0);
    EXPECT_EQ(dec.Terminate(), 1);
    // The last bit read is the final 1 the encoder flushed.
    EXPECT_EQ(dec.BitsConsumed(), (data.size() * 8) - (__builtin_ctz(data.back())));
    EXPECT_FALSE(dec.Overrun());
  }
}

TEST(CabacEngineTest, ReadsPastTheEndGiveZerosAndFlagOverrun) {
  const uint8_t data[2] = {0xff, 0xff};
  qrtCCabacEngine dec;
  dec.InitContexts(-1, 26);
  dec.Start(data, sizeof(data));
  // Start takes 9 bits and each bypass bin one more, so 64 bins go far beyond the 16 bits
  // available.
  for (int i = 0; i < 64; ++i) dec.Bypass();
  EXPECT_TRUE(dec.Overrun());
}

TEST(CavlcTest, LevelPrefixSixteenUsesTheEscapeOffset) {
  // coeff_token TrailingOnes 0 TotalCoeff 1 (nC 0): 000101; level_prefix 16; 13 suffix bits of
  // zero; total_zeros 0: 1. levelCode = 15 + 15 + (1 << 13) - 4096 + 2 = 4128, level 2065.
  std::vector<uint8_t> bits;
  auto put = [&](const char* s) {
    for (; *s; ++s) bits.push_back(*s == '1');
  };
  put("000101");
  put("00000000000000001");
  // From level_prefix 15 on, the suffix has level_prefix - 3 bits, here 13.
  put("0000000000000");
  put("1");
  std::vector<uint8_t> bytes((bits.size() + 7) / 8 + 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    bytes[i / 8] |= static_cast<uint8_t>(bits[i] << (7 - i % 8));
  qrtCDecBitstream bs(bytes.data(), bytes.size());
  uint8_t scan[16];
  // With an identity scan and total_zeros 0, the only level lands in coeffs[0].
  for (int i = 0; i < 16; ++i) scan[i] = static_cast<uint8_t>(i);
  int32_t coeffs[16] = {};
  EXPECT_EQ(qrtCResidualCAVLCParser::ReadBlock(&bs, 0, 0, 16, scan, coeffs), 1);
  // An even levelCode is a positive level: (4128 + 2) >> 1 = 2065.
  EXPECT_EQ(coeffs[0], 2065);
}

}  // namespace
}  // namespace ns_avc
