// The CABAC syntax writer's bins read back by the decoder's arithmetic decoding engine: the
// mb_qp_delta mapping and its context increment, a P slice of skipped macroblocks, and a slice
// taken back to a saved state, random residual blocks of every category parsed back bin by bin.
// Every element and residual block in all their contexts is
// checked against FFmpeg by the random-macroblock test.
#include "codec/avc/encoder/qrt_cabac_enc_syntax.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "codec/avc/decoder/cabac_engine.h"
#include "codec/avc/encoder/qrt_residual_writer.h"

namespace ns_avc {
namespace {

constexpr int kCabacW = 4, kCabacH = 3;

struct Writer {
  std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 16);
  qrtCEncBitstream bs;
  std::unique_ptr<qrtCABACEncMBSyntax> syn = qrtCABACEncMBSyntax::Create(kCabacW, kCabacH);
  Writer(int set, int qp) {
    bs.Attach(buf.data(), static_cast<int>(buf.size()));
    syn->SetBitstream(&bs);
    syn->CabacInit(set, qp);
  }
  std::vector<uint8_t> Finish() {
    bs.AlignWithZeros();
    const uint32_t n = bs.BitCount() / 8;
    bs.Flush();
    return {buf.begin(), buf.begin() + n};
  }
};

struct Reader {
  qrtCCabacEngine eng;
  Reader(const std::vector<uint8_t>& data, int idc, int qp) {
    eng.InitContexts(idc, qp);
    eng.Start(data.data(), data.size());
  }
};

TEST(CabacEncSyntax, QpDeltaBinsAndTheirContexts) {
  // (delta, mapped value); the first bin's context tells whether the previous delta was not 0.
  const int kCases[][2] = {{0, 0}, {1, 1}, {-1, 2}, {2, 3}, {-26, 52}, {25, 49}, {0, 0}, {-1, 2}};
  Writer w(3, 30);
  for (const auto& c : kCases) {
    w.syn->StartMb(0, 0);
    w.syn->MbType(1, true);  // I_16x16: the delta is always present
    w.syn->IntraChromaPredMode(0);
    w.syn->MbQpDelta(c[0]);
  }
  w.syn->EndOfSliceFlag(1);
  const std::vector<uint8_t> bytes = w.Finish();
  Reader r(bytes, -1, 30);
  bool prev_nonzero = false;
  for (const auto& c : kCases) {
    ASSERT_EQ(r.eng.Decision(3), 1);  // mb_type prefix (no neighbours)
    ASSERT_EQ(r.eng.Terminate(), 0);
    for (int ctx : {6, 7, 9, 10}) ASSERT_EQ(r.eng.Decision(ctx), 0);
    ASSERT_EQ(r.eng.Decision(64), 0);
    int mapped = 0;
    if (r.eng.Decision(60 + prev_nonzero)) {
      mapped = 1;
      while (r.eng.Decision(mapped == 1 ? 62 : 63)) ++mapped;
    }
    EXPECT_EQ(mapped, c[1]) << "delta " << c[0];
    prev_nonzero = c[0] != 0;
  }
  EXPECT_EQ(r.eng.Terminate(), 1);
}

TEST(CabacEncSyntax, AllSkippedPSliceIsOneSkipFlagPerMacroblock) {
  Writer w(1, 28);
  for (int mb = 0; mb < kCabacW * kCabacH; ++mb) {
    w.syn->StartMb(mb, qrtIEncMBSyntax::kLeft | qrtIEncMBSyntax::kTop);
    w.syn->MbSkipFlag(1);
    w.syn->EndOfSliceFlag(mb == kCabacW * kCabacH - 1);
  }
  const std::vector<uint8_t> bytes = w.Finish();
  Reader r(bytes, 1, 28);
  for (int mb = 0; mb < kCabacW * kCabacH; ++mb) {
    ASSERT_EQ(r.eng.Decision(11), 1) << mb;  // skipped neighbours add nothing
    ASSERT_EQ(r.eng.Terminate(), mb == kCabacW * kCabacH - 1) << mb;
  }
  EXPECT_FALSE(r.eng.Overrun());
  EXPECT_NE(bytes.back(), 0);  // the stop bit, then alignment zeros
}

// Random blocks of every category (all positions, levels far past the unary prefix) read back
// with the residual block syntax: coded flag, significance map, levels and signs.
TEST(CabacEncSyntax, ResidualBlocksParseBackToTheirCoefficients) {
  constexpr int kSig[5] = {0, 15, 29, 44, 47}, kAbs[5] = {0, 10, 20, 30, 39};
  constexpr int kCbf[5] = {0, 4, 8, 12, 16}, kMax[5] = {16, 15, 16, 4, 15};
  std::mt19937 rng(17);
  std::vector<std::pair<int, std::vector<int>>> blocks;  // category, coefficients in scan order
  for (int b = 0; b < 4000; ++b) {
    const int cat = static_cast<int>(rng() % 5), n = kMax[cat];
    std::vector<int> c(static_cast<size_t>(n), 0);
    const int density = static_cast<int>(rng() % 5);  // 0: empty block, 4: every coefficient
    for (int& v : c) {
      if (density == 4 || static_cast<int>(rng() % 4) < density) {
        const int r = static_cast<int>(rng() % 16);
        v = r < 9 ? 1 : r < 14 ? 2 + static_cast<int>(rng() % 14) : 15 + static_cast<int>(rng() % 3000);
        if (rng() & 1) v = -v;
      }
    }
    blocks.emplace_back(cat, std::move(c));
  }
  Writer w(3, 27);
  w.syn->StartMb(0, 0);
  w.syn->MbType(1, true);  // intra, no neighbours: every coded-block flag context adds 3
  for (const auto& [cat, c] : blocks) {
    qrtEncRunLevel rl{};
    rl.last = -1;
    for (int i = static_cast<int>(c.size()) - 1, run = 0; i >= -1; --i) {
      if (i >= 0 && c[static_cast<size_t>(i)] == 0) {
        ++run;
        continue;
      }
      if (rl.count > 0) rl.runs[rl.count - 1] = run;
      if (i < 0) break;
      if (rl.count == 0) rl.last = i;
      rl.levels[rl.count++] = c[static_cast<size_t>(i)];
      run = 0;
    }
    ASSERT_EQ(w.syn->ResidualBlockCabac(rl, cat, 0, 0), 0);
  }
  w.syn->EndOfSliceFlag(1);
  ASSERT_FALSE(w.bs.Overflowed());
  const std::vector<uint8_t> bytes = w.Finish();
  Reader r(bytes, -1, 27);
  ASSERT_EQ(r.eng.Decision(3), 1);
  ASSERT_EQ(r.eng.Terminate(), 0);
  for (int ctx : {6, 7, 9, 10}) ASSERT_EQ(r.eng.Decision(ctx), 0);
  for (size_t b = 0; b < blocks.size(); ++b) {
    const auto& [cat, want] = blocks[b];
    const int n = kMax[cat];
    std::vector<int> got(static_cast<size_t>(n), 0);
    if (r.eng.Decision(85 + kCbf[cat] + 3)) {
      int count = n;
      for (int i = 0; i < n - 1; ++i) {
        if (!r.eng.Decision(105 + kSig[cat] + i)) continue;
        got[static_cast<size_t>(i)] = 1;
        if (r.eng.Decision(166 + kSig[cat] + i)) {
          count = i + 1;
          break;
        }
      }
      got[static_cast<size_t>(count - 1)] = 1;
      int eq1 = 0, gt1 = 0;
      for (int i = count - 1; i >= 0; --i) {
        if (!got[static_cast<size_t>(i)]) continue;
        const int base = 227 + kAbs[cat];
        int prefix = r.eng.Decision(base + (gt1 ? 0 : std::min(4, 1 + eq1)));
        while (prefix > 0 && prefix < 14 &&
               r.eng.Decision(base + 5 + std::min(cat == 3 ? 3 : 4, gt1)))
          ++prefix;
        int m = prefix;
        if (prefix == 14) {
          int k = 0;
          while (r.eng.Bypass()) m += 1 << k++;
          while (k--) m += r.eng.Bypass() << k;
        }
        m > 0 ? ++gt1 : ++eq1;
        got[static_cast<size_t>(i)] = r.eng.Bypass() ? -(m + 1) : m + 1;
      }
    }
    ASSERT_EQ(got, want) << "block " << b << " category " << cat;
  }
  EXPECT_EQ(r.eng.Terminate(), 1);
  EXPECT_FALSE(r.eng.Overrun());
}

// Intra 16x16 macroblocks with a residual, as the macroblock layer writes them.
void WriteMbs(Writer* w, int first, int count) {
  qrtEncMbCoeffs coeffs{};
  for (int b = 0; b < kQrtBlkCount; ++b) coeffs.blocks[b].last = -1;
  qrtEncRunLevel& dc = coeffs.blocks[kQrtBlkLumaDc];
  dc.count = 3;
  dc.last = 9;
  const int levels[3] = {-1, 20, 3}, runs[3] = {4, 2, 2};
  std::copy(levels, levels + 3, dc.levels);
  std::copy(runs, runs + 3, dc.runs);
  auto res = qrtCResidualCABACWriter::Create(w->syn.get(), &coeffs);
  for (int mb = first; mb < first + count; ++mb) {
    w->syn->StartMb(mb, qrtIEncMBSyntax::kLeft | qrtIEncMBSyntax::kTop);
    w->syn->MbType(1 + (mb % 4), true);
    w->syn->IntraChromaPredMode(mb % 4);
    w->syn->MbQpDelta(mb % 3 - 1);
    ASSERT_EQ(res->WriteLuma16x16(), 0);
    if (mb + 1 < first + count) w->syn->EndOfSliceFlag(0);
  }
}

TEST(CabacEncSyntax, RestoredStateEndsLikeTheShorterSlice) {
  Writer shorter(3, 26), rolled(3, 26);
  WriteMbs(&shorter, 0, 3);
  shorter.syn->EndOfSliceFlag(1);
  WriteMbs(&rolled, 0, 3);
  rolled.syn->SaveState();
  rolled.syn->EndOfSliceFlag(0);
  WriteMbs(&rolled, 3, 2);
  rolled.syn->RestoreState();
  rolled.syn->EndOfSliceFlag(1);
  EXPECT_EQ(shorter.Finish(), rolled.Finish());
}

}  // namespace
}  // namespace ns_avc
