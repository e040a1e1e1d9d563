// Transform and quantisation kernels at every level: the forward transform is the matrix
// product, the vector forms equal the plain ones, the quantisation rows hold their known values,
// and transform plus quantisation followed by the decoder's dequantisation and inverse transform
// reconstructs the source within the quantiser's error at every QP.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/encoder/qrt_quant_tables.h"
#include "codec/avc/tables/h264_tables.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_cpu_levels_test_util.h"
#include "codec/kernels/enc/qrt_trans_quant_kernels.h"
#include "codec/kernels/h264/qrt_h264_kernels.h"

namespace ns_avc {
namespace {

const int kCf[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};

class TransQuantTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    qrtInitTransQuantKernels(&k_, GetParam());
    qrtInitH264Kernels(&dec_, GetParam());
  }
  qrtTransQuantKernels k_;
  qrtH264Kernels dec_;
  std::mt19937 rng_{GetParam() + 17};
};

TEST_P(TransQuantTest, ForwardIsTheMatrixProduct) {
  std::vector<uint8_t> src(37 * 9 + 1), pred(29 * 9 + 1);
  for (int rep = 0; rep < 300; ++rep) {
    for (auto& v : src) v = static_cast<uint8_t>(rep % 4 == 0 ? (rng_() & 1) * 255 : rng_());
    for (auto& v : pred) v = static_cast<uint8_t>(rep % 4 == 0 ? (rng_() & 1) * 255 : rng_());
    const uint8_t* s = src.data() + 1;  // odd addresses and strides
    const uint8_t* p = pred.data() + 1;
    int16_t got[64], want[64];
    k_.Forward4x4(got, s, 37, p, 29);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) {
        int w = 0;
        for (int a = 0; a < 4; ++a)
          for (int b = 0; b < 4; ++b) w += kCf[i][a] * (s[a * 37 + b] - p[a * 29 + b]) * kCf[j][b];
        ASSERT_EQ(got[4 * j + i], w) << "row " << i << " column " << j;
      }
    k_.Forward8x8(got, s, 37, p, 29);
    qrtForward8x8_c(want, s, 37, p, 29);
    ASSERT_EQ(std::memcmp(got, want, sizeof(got)), 0);
  }
}

TEST_P(TransQuantTest, QuantisersAndCostsEqualPlain) {
  const qrtQuantTables& t = qrtGetQuantTables();
  uint8_t src[64], pred[64];
  for (int rep = 0; rep < 400; ++rep) {
    for (auto& v : src) v = static_cast<uint8_t>(rng_());
    for (auto& v : pred) v = static_cast<uint8_t>(rep % 2 ? rng_() : src[&v - pred] ^ (rng_() % 4));
    int16_t a[64], b[64];
    qrtForward8x8_c(a, src, 8, pred, 8);
    std::memcpy(b, a, sizeof(a));
    const int qp = static_cast<int>(rng_() % 52);
    const uint16_t* off = rep % 3 ? t.intra_offset[qp] : t.inter_offset[qp];
    const uint16_t* mf = t.multiplier[qp];
    uint16_t any_mf[16], any_off[16];  // rows of any values within the kernels' range
    if (rep % 5 == 0) {
      for (int i = 0; i < 16; ++i) {
        any_mf[i] = static_cast<uint16_t>(rng_());
        any_off[i] = static_cast<uint16_t>(rng_() % 20000);
      }
      mf = any_mf;
      off = any_off;
    }
    int oa[4], ob[4];
    ASSERT_EQ(k_.Quant4x4x4(a, oa, mf, off), qrtQuant4x4x4_c(b, ob, mf, off));
    ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0);
    ASSERT_EQ(std::vector<int>(oa, oa + 4), std::vector<int>(ob, ob + 4));
    for (int blk = 0; blk < 4; ++blk) {
      int16_t za[16], zb[16];
      k_.ZigZag4x4(za, a + 16 * blk);
      qrtZigZag4x4_c(zb, b + 16 * blk);
      ASSERT_EQ(std::memcmp(za, zb, sizeof(za)), 0);
      ASSERT_EQ(k_.CoeffCost16(za), qrtCoeffCost16_c(za));
      const std::vector<int16_t> ac(za + 1, za + 16);  // exactly 15 on the heap: no read past them
      ASSERT_EQ(k_.CoeffCost15(ac.data()), qrtCoeffCost15_c(za + 1));
      int la[16] = {}, lb[16] = {}, ra[16] = {}, rb[16] = {}, lasta = -9, lastb = -9;
      ASSERT_EQ(k_.RunLevel16(la, ra, &lasta, za), qrtRunLevel16_c(lb, rb, &lastb, za));
      ASSERT_EQ(lasta, lastb);
      ASSERT_EQ(std::vector<int>(la, la + 16), std::vector<int>(lb, lb + 16));
      ASSERT_EQ(std::vector<int>(ra, ra + 16), std::vector<int>(rb, rb + 16));
      ASSERT_EQ(k_.RunLevel15(la, ra, &lasta, ac.data()), qrtRunLevel15_c(lb, rb, &lastb, za + 1));
      ASSERT_EQ(lasta, lastb);
      ASSERT_EQ(std::vector<int>(la, la + 16), std::vector<int>(lb, lb + 16));
      ASSERT_EQ(std::vector<int>(ra, ra + 16), std::vector<int>(rb, rb + 16));
    }
    // Luma DC blocks: the DCs of sixteen forward transforms.
    int16_t dca[16], dcb[16];
    for (int i = 0; i < 16; ++i) {
      const int extreme = rep % 4 == 1 ? 4080 : (rep % 4 == 3 ? -4080 : 0);  // the largest sums
      dca[i] = dcb[i] =
          static_cast<int16_t>(extreme ? extreme : static_cast<int>(rng_() % 8161) - 4080);
    }
    const int dc_mf = t.multiplier[qp][0] / 2, dc_off = 2 * t.intra_offset[qp][0];
    ASSERT_EQ(k_.DcHadamard4x4Quant(dca, dc_mf, dc_off),
              qrtDcHadamard4x4Quant_c(dcb, dc_mf, dc_off));
    ASSERT_EQ(std::memcmp(dca, dcb, sizeof(dca)), 0);
    // Chroma DC blocks, with the largest sums of both signs and the inter rows too.
    const int cdc_off = 2 * (rep % 3 ? t.intra_offset[qp][0] : t.inter_offset[qp][0]);
    ASSERT_EQ(k_.DcHadamard2x2Quant(dca, dc_mf, cdc_off),
              qrtDcHadamard2x2Quant_c(dcb, dc_mf, cdc_off));
    ASSERT_EQ(std::memcmp(dca, dcb, 4 * sizeof(int16_t)), 0) << "qp " << qp;
    int16_t c[16];
    std::memcpy(c, a, sizeof(c));
    ASSERT_EQ(k_.Quant4x4(c, mf, off), qrtQuant4x4_c(b, mf, off));
  }
}

// The fused tests of a residual (16x16, and 8x8 AC with the DCs): the OR of the levels the
// transform and quantiser would store, around the 0/1 boundary (source near the prediction), at
// the extremes and for random rows.
TEST_P(TransQuantTest, FusedLevelOrEqualsTransformThenQuantise) {
  const qrtQuantTables& t = qrtGetQuantTables();
  constexpr int kSs = 21, kPs = 35;  // odd strides
  std::vector<uint8_t> src(kSs * 16 + 1), pred(kPs * 16 + 1);
  int seen[3] = {}, seen_ac[3] = {};  // results 0, 1 and more
  for (int rep = 0; rep < 2000; ++rep) {
    const int kind = rep % 4;
    for (auto& v : src) v = static_cast<uint8_t>(kind == 1 ? (rng_() & 1) * 255 : rng_());
    for (auto& v : pred) v = static_cast<uint8_t>(kind == 1 ? (rng_() & 1) * 255 : rng_());
    const uint8_t* s = src.data() + 1;  // odd addresses
    uint8_t* p = pred.data() + 1;
    if (kind >= 2)  // the prediction off by at most 2, or by 3 in one sample of 64
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
          const int d = kind == 2 ? static_cast<int>(rng_() % 5) - 2 : (rng_() % 64 ? 0 : 3);
          p[y * kPs + x] = static_cast<uint8_t>(std::clamp(s[y * kSs + x] + d, 0, 255));
        }
    const int qp = rep % 52;
    const uint16_t* mf = t.multiplier[qp];
    const uint16_t* off = rep % 3 ? t.inter_offset[qp] : t.intra_offset[qp];
    uint16_t any_mf[16], any_off[16];
    if (rep % 7 == 0) {
      for (int i = 0; i < 16; ++i) {
        any_mf[i] = static_cast<uint16_t>(rng_());
        any_off[i] = static_cast<uint16_t>(rng_() % 20000);
      }
      mf = any_mf;
      off = any_off;
    }
    int want = 0;
    for (int q = 0; q < 4; ++q) {
      const uint8_t* sq = s + (q >> 1) * 8 * kSs + (q & 1) * 8;
      const uint8_t* pq = p + (q >> 1) * 8 * kPs + (q & 1) * 8;
      int16_t coef[64];
      int out[4];
      qrtForward8x8_c(coef, sq, kSs, pq, kPs);
      int16_t want_dc[4];
      for (int b = 0; b < 4; ++b) want_dc[b] = coef[16 * b];
      int16_t ac[64];
      std::memcpy(ac, coef, sizeof ac);
      for (int b = 0; b < 4; ++b) ac[16 * b] = 0;
      want |= qrtQuant4x4x4_c(coef, out, mf, off);
      // Each quarter as a chroma block: AC levels and the DCs.
      const int want_ac = qrtQuant4x4x4_c(ac, out, mf, off);
      int16_t dc[4] = {1, 1, 1, 1};
      ASSERT_EQ(k_.ForwardQuantOrAc8x8(sq, kSs, pq, kPs, mf, off, dc), want_ac) << "rep " << rep;
      ASSERT_EQ(std::vector<int16_t>(dc, dc + 4), std::vector<int16_t>(want_dc, want_dc + 4));
      ++seen_ac[std::min(want_ac, 2)];
    }
    ASSERT_EQ(k_.ForwardQuantOr16x16(s, kSs, p, kPs, mf, off), want) << "rep " << rep;
    ++seen[std::min(want, 2)];
  }
  for (int r = 0; r < 3; ++r) {
    EXPECT_GT(seen[r], 50) << "result class " << r;
    EXPECT_GT(seen_ac[r], 50) << "AC result class " << r;
  }
}

TEST_P(TransQuantTest, ReconstructionStaysWithinTheQuantiserError) {
  const qrtQuantTables& t = qrtGetQuantTables();
  // The decoder's level scale (flat weights): 16 x normAdjust, raster order.
  static const int kNorm[6][3] = {{10, 16, 13}, {11, 18, 14}, {13, 20, 16},
                                  {14, 23, 18}, {16, 25, 20}, {18, 29, 23}};
  for (int qp = 0; qp < 52; ++qp) {
    int32_t ls[16];
    for (int r = 0; r < 16; ++r) {
      const int x = r % 4, y = r / 4;
      const int cls = (x % 2 == 0 && y % 2 == 0) ? 0 : ((x % 2 == 1 && y % 2 == 1) ? 1 : 2);
      ls[r] = 16 * kNorm[qp % 6][cls];
    }
    const double step = 0.625 * std::pow(2.0, qp / 6.0);
    double sq = 0;
    int n = 0;
    for (int rep = 0; rep < 40; ++rep) {
      uint8_t src[16], pred[16], rec[16];
      for (int i = 0; i < 16; ++i) {
        pred[i] = 128;
        src[i] = static_cast<uint8_t>(128 + static_cast<int>(rng_() % 129) - 64);
      }
      int16_t coef[16];
      k_.Forward4x4(coef, src, 4, pred, 4);
      k_.Quant4x4(coef, t.multiplier[qp], t.intra_offset[qp]);
      int32_t c[16];
      for (int k = 0; k < 16; ++k) c[(k % 4) * 4 + k / 4] = coef[k];  // column-major to raster
      std::memcpy(rec, pred, 16);
      dec_.dequant4x4(c, ls, qp, 0);
      dec_.idct4x4_add(rec, 4, c);
      for (int i = 0; i < 16; ++i) {
        const double e = rec[i] - src[i];
        sq += e * e;
        ++n;
      }
    }
    // Uniform quantisation with a dead zone of a third of the step: RMS error below the step.
    EXPECT_LE(std::sqrt(sq / n), std::max(1.0, step)) << "QP " << qp;
  }
}

TEST(TransQuant, TablesAndSmallCases) {
  const qrtQuantTables& t = qrtGetQuantTables();
  // Multipliers: position 0 (both even), 5 (both odd), 1 (mixed), column-major.
  EXPECT_EQ(t.multiplier[0][0], 26214);
  EXPECT_EQ(t.multiplier[0][1], 16132);
  EXPECT_EQ(t.multiplier[0][5], 10486);
  EXPECT_EQ(t.multiplier[28][0], 1024);
  EXPECT_EQ(t.multiplier[28][1], 655);
  EXPECT_EQ(t.multiplier[28][5], 419);
  EXPECT_EQ(t.multiplier[51][0], 73);
  EXPECT_EQ(t.multiplier[51][1], 46);
  EXPECT_EQ(t.multiplier[51][5], 28);
  EXPECT_EQ(t.intra_offset[51][5], 768);
  EXPECT_EQ(t.inter_offset[28][4], 17);  // x 1, y 0: mixed
  for (int qp = 1; qp < 52; ++qp) {      // the dead zones of the other rows keep their ratio
    EXPECT_NEAR(t.intra_offset[qp][0] * 3.0 * t.multiplier[qp][0] / 65536.0, 1.0, 0.35) << qp;
    EXPECT_LE(t.inter_offset[qp][0], t.intra_offset[qp][0]) << qp;
  }
  // QP 0 intra: 1 quantises to 0, 2 to 1.
  for (uint32_t word : ns_util::qrtCpuFeatureLevels()) {
    qrtTransQuantKernels k;
    qrtInitTransQuantKernels(&k, word);
    int16_t c[16] = {1};
    EXPECT_EQ(k.Quant4x4(c, t.multiplier[0], t.intra_offset[0]), 0);
    int16_t d[16] = {-2};
    EXPECT_EQ(k.Quant4x4(d, t.multiplier[0], t.intra_offset[0]), 1);
    EXPECT_EQ(d[0], -1);
    // The plain rule on every level: the OR of the magnitudes (2 | 1 = 3, where a maximum gives 2).
    int16_t e[16] = {5, 4};
    EXPECT_EQ(k.Quant4x4(e, t.multiplier[0], t.intra_offset[0]), 3)
        << ns_util::qrtCpuLevelName(word);
    int16_t one[16] = {};
    one[0] = 1;
    EXPECT_EQ(k.CoeffCost16(one), 3);
    one[0] = 0;
    one[6] = -1;
    EXPECT_EQ(k.CoeffCost16(one), 0);
    one[6] = 0;
    one[5] = 1;
    EXPECT_EQ(k.CoeffCost16(one), 1);
    // The 2x2 DC transform's output order, and the scan of distinct values of both signs.
    int16_t c2[4] = {10, 20, 30, 40};  // 100, -20, -40, 0 before quantisation (x 65535 >> 16)
    EXPECT_NE(k.DcHadamard2x2Quant(c2, 65535, 0), 0);
    EXPECT_EQ(std::vector<int16_t>(c2, c2 + 4), (std::vector<int16_t>{99, -19, -39, 0}));
    int16_t in[16], out[16];
    for (int i = 0; i < 16; ++i) in[i] = static_cast<int16_t>(i * 2049 - 16000);
    k.ZigZag4x4(out, in);
    for (int i = 0; i < 16; ++i)
      EXPECT_EQ(out[i], in[kQrtZigZag4x4[i]]) << ns_util::qrtCpuLevelName(word);
  }
  // The scan is the standard's zig-zag on column-major storage.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(kQrtZigZag4x4[k], tab::kZigzag4x4Frame[k][4]);
  // Run-level extraction.
  int levels[16], runs[16], last = -1;
  int16_t single[16] = {5};
  EXPECT_EQ(qrtRunLevel16_c(levels, runs, &last, single), 1);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(levels[0], 5);
  EXPECT_EQ(runs[0], 0);
  EXPECT_EQ(levels[1], 2);  // preset
  int16_t spread[16] = {0, 3, 0, 0, -1, 0, 0, 0, 0, 2};
  EXPECT_EQ(qrtRunLevel16_c(levels, runs, &last, spread), 3);
  EXPECT_EQ(last, 9);
  EXPECT_EQ(std::vector<int>(levels, levels + 3), (std::vector<int>{2, -1, 3}));
  EXPECT_EQ(std::vector<int>(runs, runs + 3), (std::vector<int>{4, 2, 1}));
  int16_t dc4[4] = {0, 0, 7, 0};
  EXPECT_EQ(qrtRunLevel4_c(levels, runs, &last, dc4), 1);
  EXPECT_EQ(last, 2);
  EXPECT_EQ(runs[0], 2);
  // Run cost: the first count - 1 runs and the zeros left over.
  const int r[3] = {0, 2, 9};
  EXPECT_EQ(qrtRunCost_c(r, 3, 6), 3 + 2 + 1);  // 4 zeros left over
  // DC transforms: a flat 4x4 DC block has only its first coefficient.
  int16_t dc[16];
  for (auto& v : dc) v = 100;
  EXPECT_NE(qrtDcHadamard4x4Quant_c(dc, 65535, 0), 0);
  EXPECT_EQ(dc[0], 799);  // (1600 + 1) >> 1 = 800, x 65535 >> 16
  for (int i = 1; i < 16; ++i) EXPECT_EQ(dc[i], 0);
  int16_t c2[4] = {10, 20, 30, 40};  // 100, -20, -40, 0 before quantisation (x 65535 >> 16)
  EXPECT_NE(qrtDcHadamard2x2Quant_c(c2, 65535, 0), 0);
  EXPECT_EQ(std::vector<int16_t>(c2, c2 + 4), (std::vector<int16_t>{99, -19, -39, 0}));
}

QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(TransQuantTest);

}  // namespace
}  // namespace ns_avc
