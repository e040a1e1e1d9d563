// The macroblock transform and quantiser: its tables against the formula (and the QP 26 values),
// the coefficient-cost rules that drop nearly empty residuals, the DC paths at their extremes,
// the skip tests, and the same coefficient store at every kernel level.
#include "codec/avc/encoder/qrt_enc_trans_quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"

namespace ns_avc {
namespace {

constexpr int kMf[6][3] = {{13107, 5243, 8066}, {11916, 4660, 7490}, {10082, 4194, 6554},
                           {9362, 3647, 5825},  {8192, 3355, 5243},  {7282, 2893, 4559}};

struct Fixture {
  qrtEncMbCoeffs store{};
  std::unique_ptr<qrtCEncTransQuant> tq;
  explicit Fixture(uint32_t cpu = 0, bool small = true) {
    tq = qrtCEncTransQuant::Create(cpu, &store);
    EXPECT_NE(tq, nullptr);
    tq->SetSmallResidual(small);
  }
};

TEST(EncTransQuant, TablesFollowTheFormula) {
  Fixture f;
  // Coefficient order 4 x column + row: (0,0) is 0, (1,1) is 5, (0,1) is 4.
  const qrtQuantRow intra = f.tq->Row(26), inter = f.tq->Row(52 + 26);
  EXPECT_EQ(intra.mf[0], 1260);
  EXPECT_EQ(intra.mf[5], 524);
  EXPECT_EQ(intra.mf[4], 819);
  EXPECT_EQ(intra.round[0], 17);
  EXPECT_EQ(intra.round[5], 41);
  EXPECT_EQ(intra.round[4], 26);
  EXPECT_EQ(inter.round[0], 9);
  EXPECT_EQ(inter.round[5], 21);
  EXPECT_EQ(inter.round[4], 14);
  for (int qp = 0; qp < 52; ++qp) {
    for (int k = 0; k < 16; ++k) {
      const int x = k / 4, y = k % 4;
      const int cls = (x % 2 == 0 && y % 2 == 0) ? 0 : (x % 2 == 1 && y % 2 == 1) ? 1 : 2;
      const double exact = kMf[qp % 6][cls] * std::ldexp(1.0, 1 - qp / 6);
      const int mf = f.tq->Row(qp).mf[k];
      ASSERT_LE(std::abs(mf - exact), 0.5) << qp << " " << k;
      for (auto [index, r] : {std::pair{qp, 21 * 1024}, {52 + qp, 11 * 1024}}) {
        const int want = std::min((r + mf / 2) / mf, 32768 / mf);
        ASSERT_EQ(f.tq->Row(index).round[k], want) << index << " " << k;
      }
    }
  }
  // Scaling matrices: the multiplier scaled by 16 / w (w = 20 at intra (0,1)... here (1,1)).
  f.tq->SetMatrixMode(false);
  EXPECT_EQ(f.tq->Row(26).mf[0], (1260 * 16 + 8) / 16);
  EXPECT_EQ(f.tq->Row(26).mf[5], (524 * 16 + 10) / 20);
  EXPECT_EQ(f.tq->Row(52 + 26).mf[15], (524 * 16 + 45) / 90);
  f.tq->SetMatrixMode(true);
  EXPECT_EQ(f.tq->Row(26).mf[5], 524);
}

// A residual built from transform basis patterns over a flat prediction of 128: a pattern gives
// exactly one coefficient, amp x the squared norms of its row and column (4 or 10 each).
struct Residual {
  int d[16 * 16] = {};
  // Coefficient (u column, v row) of the 4x4 block at sample (bx, by).
  void Add(int bx, int by, int u, int v, int amp) {
    static constexpr int kCf[4][4] = {{1, 1, 1, 1}, {2, 1, -1, -2}, {1, -1, -1, 1}, {1, -2, 2, -1}};
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) d[(by + y) * 16 + bx + x] += amp * kCf[v][y] * kCf[u][x];
  }
  void Fill(uint8_t* src, uint8_t* pred) const {
    for (int i = 0; i < 256; ++i) {
      pred[i] = 128;
      src[i] = static_cast<uint8_t>(128 + d[i]);
    }
  }
};

// At inter QP 20 these give level 1: (0,0) and (0,2) with amp 2, (1,0) and (1,1) and (3,3) with
// amp 1. Scan positions: (0,0) 0, (1,0) 1, (0,2) 3, (1,1) 4, (3,3) 15; costs by zeros before:
// 3, 2, 1, 1 (after position 0), 0.
TEST(EncTransQuant, InterCostRules) {
  struct Case {
    const char* what;
    bool small;
    std::vector<std::array<int, 5>> coefs;  // bx, by, u, v, amp
    int cbp;
  };
  const Case cases[] = {
      {"late ones dropped", true, {{0, 0, 3, 3, 1}, {4, 4, 3, 3, 1}}, 0},
      {"late ones kept without the rule", false, {{0, 0, 3, 3, 1}, {4, 4, 3, 3, 1}}, 1},
      {"costs 4 and 1: below 6 in total",
       true,
       {{0, 0, 0, 0, 2}, {0, 0, 1, 1, 1}, {8, 0, 0, 2, 2}},
       0},
      {"costs 4 and 2: the second quarter alone dropped",
       true,
       {{0, 0, 0, 0, 2}, {0, 0, 1, 1, 1}, {8, 0, 1, 0, 1}},
       1},
      {"costs 4 and 1 without the rule",
       false,
       {{0, 0, 0, 0, 2}, {0, 0, 1, 1, 1}, {8, 0, 0, 2, 2}},
       3},
      {"a level of 2 always counts, a lone late 1 beside it not",
       true,
       {{0, 8, 3, 3, 2}, {0, 0, 3, 3, 1}},
       4},
  };
  for (const Case& c : cases) {
    Fixture f(0, c.small);
    Residual r;
    for (const auto& k : c.coefs) r.Add(k[0], k[1], k[2], k[3], k[4]);
    uint8_t src[256], pred[256];
    r.Fill(src, pred);
    EXPECT_EQ(f.tq->CodeInterLuma(20, src, 16, pred, 16), c.cbp) << c.what;
    int coded = 0;
    for (int blk = 0; blk < 16; ++blk) coded += f.store.total_coeff[blk];
    EXPECT_EQ(coded > 0, c.cbp != 0) << c.what;
  }
}

TEST(EncTransQuant, ChromaValues) {
  // A DC offset of 1 in every sample gives a chroma DC level of 1 at QP 20; one late AC level of
  // 1 costs nothing.
  struct Case {
    bool small, intra, ac, dc;
    int value;
  };
  const Case cases[] = {
      {true, false, true, true, 16},   // AC dropped, DC stays
      {false, false, true, true, 32},  // the rule off
      {true, true, true, true, 32},    // intra keeps it
      {true, false, false, false, 0},  // nothing
  };
  for (const Case& c : cases) {
    Fixture f(0, c.small);
    uint8_t src[64], pred[64];
    std::memset(pred, 128, sizeof pred);
    for (int i = 0; i < 64; ++i) src[i] = c.dc ? 129 : 128;
    if (c.ac) {
      Residual r;
      r.Add(0, 0, 3, 3, 1);
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
          src[y * 8 + x] = static_cast<uint8_t>(src[y * 8 + x] + r.d[y * 16 + x]);
    }
    EXPECT_EQ(f.tq->CodeChroma(0, src, 8, pred, 8, 20, c.intra), c.value)
        << c.small << c.intra << c.ac << c.dc;
    EXPECT_EQ(f.store.chroma, c.value);
    EXPECT_EQ(f.store.total_coeff[kQrtBlkChromaDc] > 0, c.dc);
  }
  // Both planes: 32 and 16 combine to 32.
  Fixture f;
  uint8_t flat[64], dc[64], pred[64];
  std::memset(pred, 128, 64);
  std::memset(flat, 128, 64);
  std::memset(dc, 129, 64);
  uint8_t busy[64];
  std::mt19937 rng(3);
  for (auto& v : busy) v = static_cast<uint8_t>(rng());
  f.tq->CodeChroma(0, busy, 8, pred, 8, 20, false);
  f.tq->CodeChroma(1, dc, 8, pred, 8, 20, false);
  EXPECT_EQ(f.store.chroma, 32);
  f.tq->CodeChroma(0, flat, 8, pred, 8, 20, false);
  EXPECT_EQ(f.store.chroma, 0);
}

TEST(EncTransQuant, SkipTests) {
  Fixture f;
  uint8_t src[256], pred[256];
  Residual none;
  none.Fill(src, pred);
  EXPECT_EQ(f.tq->IsLumaSkippable(20, src, 16, pred, 16), 1);
  Residual late;
  late.Add(0, 0, 3, 3, 1);
  late.Fill(src, pred);
  EXPECT_EQ(f.tq->IsLumaSkippable(20, src, 16, pred, 16), 1);  // cost 0
  Residual early;
  early.Add(0, 0, 0, 0, 2);
  early.Add(4, 0, 0, 0, 2);
  early.Fill(src, pred);
  EXPECT_EQ(f.tq->IsLumaSkippable(20, src, 16, pred, 16), 0);  // cost 6
  Residual big;
  big.Add(0, 0, 3, 3, 3);
  big.Fill(src, pred);
  EXPECT_EQ(f.tq->IsLumaSkippable(20, src, 16, pred, 16), 0);  // a level above 1
  Fixture strict(0, false);
  late.Fill(src, pred);
  EXPECT_EQ(strict.tq->IsLumaSkippable(20, src, 16, pred, 16), 0);
  uint8_t c_src[64], c_pred[64];
  std::memset(c_pred, 128, 64);
  std::memset(c_src, 129, 64);
  EXPECT_EQ(f.tq->IsChromaSkippable(20, c_src, 8, c_pred, 8), 0);  // a chroma DC level
  std::memset(c_src, 128, 64);
  EXPECT_EQ(f.tq->IsChromaSkippable(20, c_src, 8, c_pred, 8), 1);
}

TEST(EncTransQuant, LumaDcAtItsExtremes) {
  // Every residual +-255: sixteen DCs of +-4080, a Hadamard DC of 32640 after halving.
  for (int qp : {0, 26, 51}) {
    for (int sign : {1, -1}) {
      Fixture f(ns_util::qrtCpuFeatures());
      uint8_t src[256], pred[256];
      std::memset(src, sign > 0 ? 255 : 0, 256);
      std::memset(pred, sign > 0 ? 0 : 255, 256);
      EXPECT_EQ(f.tq->CodeIntra16x16(src, 16, pred, 16, qp), 0);
      const qrtQuantRow flat = f.tq->FlatRow(qp);
      const int64_t want = ((32640 + 2 * int64_t{flat.round[0]}) * (flat.mf[0] >> 1)) >> 16;
      EXPECT_EQ(f.store.total_coeff[kQrtBlkLumaDc], 1) << qp;
      EXPECT_EQ(f.store.scan[kQrtBlkLumaDc][0], sign * want) << qp << " " << sign;
      EXPECT_EQ(f.store.blocks[kQrtBlkLumaDc].levels[0], sign * want);
    }
  }
}

// The whole store after a run of every operation on random residuals.
std::vector<int> StoreAfter(uint32_t cpu, bool small, uint32_t seed) {
  Fixture f(cpu, small);
  std::mt19937 rng(seed);
  std::vector<int> out;
  auto dump = [&] {
    out.push_back(f.store.cbp_luma);
    out.push_back(f.store.chroma);
    for (int b = 0; b < kQrtBlkCount; ++b) {
      const qrtEncRunLevel& rl = f.store.blocks[b];
      out.push_back(f.store.total_coeff[b]);
      for (int i = 0; i < 16; ++i) out.push_back(f.store.scan[b][i]);
      if (!f.store.total_coeff[b]) continue;
      out.push_back(rl.last);
      for (int i = 0; i < rl.count; ++i) out.push_back(rl.levels[i]), out.push_back(rl.runs[i]);
    }
  };
  uint8_t src[32 * 16], pred[24 * 16];
  for (int rep = 0; rep < 60; ++rep) {
    const int amp = 1 << (rep % 8);
    for (auto& v : src)
      v = static_cast<uint8_t>(128 + static_cast<int>(rng() % (2 * amp + 1)) - amp);
    for (auto& v : pred) v = static_cast<uint8_t>(128 + static_cast<int>(rng() % 9) - 4);
    const int qp = static_cast<int>(rng() % 52);
    f.tq->SetMatrixMode(rep % 5 != 0);
    f.tq->CodeInterLuma(qp, src, 32, pred, 24);
    f.tq->CodeChroma(0, src, 32, pred, 24, qp, false);
    f.tq->CodeChroma(1, src + 8, 32, pred + 8, 24, qp, true);
    dump();
    f.tq->CodeIntra16x16(src + 1, 32, pred, 24, qp);
    for (int blk = 0; blk < 16; blk += 3)
      f.tq->CodeIntra4x4Block(blk, src + qrtLumaBlockY(blk) * 32 + qrtLumaBlockX(blk), 32,
                              pred + qrtLumaBlockY(blk) * 24 + qrtLumaBlockX(blk), 24, qp);
    dump();
    out.push_back(f.tq->IsLumaSkippable(qp, src, 32, pred, 24));
    out.push_back(f.tq->IsChromaSkippable(qp, src, 32, pred, 24));
  }
  return out;
}

TEST(EncTransQuant, EveryLevelGivesThePlainStore) {
  for (bool small : {false, true}) {
    const std::vector<int> plain = StoreAfter(0, small, 9);
    for (uint32_t cpu : ns_util::qrtCpuFeatureLevels())
      EXPECT_EQ(StoreAfter(cpu, small, 9), plain) << ns_util::qrtCpuLevelName(cpu);
  }
}

}  // namespace
}  // namespace ns_avc
