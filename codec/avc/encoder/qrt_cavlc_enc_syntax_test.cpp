// CAVLC syntax writers: the residual block's known codes, every block form read back by the
// decoder's CAVLC reader, the escape limit refused rather than cut, and the residual writer's
// block order and nC prediction.
#include "codec/avc/encoder/qrt_cavlc_enc_syntax.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/decoder/cavlc_mb_syntax.h"
#include "codec/avc/encoder/qrt_residual_writer.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/kernels/enc/qrt_trans_quant_kernels.h"

namespace ns_avc {
namespace {

struct CavlcWriter {
  std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
  qrtCEncBitstream bs;
  std::unique_ptr<qrtCAVLCEncMBSyntax> syntax = qrtCAVLCEncMBSyntax::Create(0);
  CavlcWriter() {
    bs.Attach(buf.data(), static_cast<int>(buf.size()));
    syntax->SetBitstream(&bs);
  }
  // The bits written so far as a string of 0 and 1.
  std::string Bits() {
    const uint32_t n = bs.BitCount();
    bs.Flush();
    std::string s;
    for (uint32_t i = 0; i < n; ++i) s += (buf[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return s;
  }
};

// The run/level form of a block given in scan order (n coefficients).
qrtEncRunLevel FromScan(const std::vector<int>& scan) {
  int16_t c[16] = {};
  for (size_t i = 0; i < scan.size(); ++i) c[i] = static_cast<int16_t>(scan[i]);
  qrtEncRunLevel rl{};
  rl.count = scan.size() == 4    ? qrtRunLevel4_c(rl.levels, rl.runs, &rl.last, c)
             : scan.size() == 15 ? qrtRunLevel15_c(rl.levels, rl.runs, &rl.last, c)
                                 : qrtRunLevel16_c(rl.levels, rl.runs, &rl.last, c);
  return rl;
}

TEST(CavlcEncSyntax, KnownCodes) {
  struct Case {
    const char* what;
    std::vector<int> scan;
    int nc, max;
    std::string bits;
  };
  const Case cases[] = {
      {"chroma DC empty", {0, 0, 0, 0}, kQrtChromaDcNc, 4, "01"},
      {"empty, nC 0", std::vector<int>(16, 0), 0, 16, "1"},
      {"empty, nC 8", std::vector<int>(16, 0), 8, 16, "000011"},
  };
  for (const Case& c : cases) {
    CavlcWriter w;
    ASSERT_EQ(w.syntax->ResidualBlock(FromScan(c.scan), c.nc, c.max), 0) << c.what;
    EXPECT_EQ(w.Bits(), c.bits) << c.what;
  }
  {  // One coefficient -1 at position 0: token 01, sign 1, total_zeros 0 -> 1.
    CavlcWriter w;
    std::vector<int> s(16, 0);
    s[0] = -1;
    ASSERT_EQ(w.syntax->ResidualBlock(FromScan(s), 0, 16), 0);
    EXPECT_EQ(w.Bits(), "0111");
  }
  {  // Reverse scan 1, -1, 1, 1: three trailing ones, the fourth level 1 as an ordinary level
     // (not reduced with three trailing ones: levelCode 0, prefix 0 -> "1"). Positions 0..3.
    CavlcWriter w;
    ASSERT_EQ(
        w.syntax->ResidualBlock(FromScan({1, 1, -1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0, 16),
        0);
    // coeff_token (4, 3) for nC 0..1: 000011; signs of 1, -1, 1: 0 1 0; level 1: "1";
    // total_zeros 0 for 4 coefficients: 00011.
    EXPECT_EQ(w.Bits(), "000011010100011");
  }
  {  // te(v) with range 1: 1 for 0, 0 for 1.
    CavlcWriter w;
    w.syntax->RefIdx(1, 0, 0);
    w.syntax->RefIdx(1, 1, 0);
    w.syntax->RefIdx(3, 2, 0);
    EXPECT_EQ(w.Bits(), "10011");
  }
}

// Every block read back by the decoder's reader gives the written coefficients.
TEST(CavlcEncSyntax, DecoderReadsWhatIsWritten) {
  std::mt19937 rng(7);
  uint8_t identity[16];
  for (int i = 0; i < 16; ++i) identity[i] = static_cast<uint8_t>(i);
  for (int rep = 0; rep < 4000; ++rep) {
    const int kind = rep % 3;  // 16 coefficients, 15 AC, 4 chroma DC
    const int n = kind == 0 ? 16 : kind == 1 ? 15 : 4;
    const int nc = kind == 2 ? kQrtChromaDcNc : static_cast<int>(rng() % 17);
    std::vector<int> scan(static_cast<size_t>(n), 0);
    const int density = static_cast<int>(rng() % 5);
    for (int& v : scan) {
      if (static_cast<int>(rng() % 4) > density - 1) continue;
      const int mag = rng() % 8 == 0   ? 1 + static_cast<int>(rng() % qrtCavlcMaxLevel(0))
                      : rng() % 3 == 0 ? 1 + static_cast<int>(rng() % 40)
                                       : 1 + static_cast<int>(rng() % 3);
      v = rng() & 1 ? mag : -mag;
    }
    CavlcWriter w;
    ASSERT_EQ(w.syntax->ResidualBlock(FromScan(scan), nc, n), 0) << rep;
    w.bs.PutBits(1, 1);
    w.bs.Flush();
    qrtCDecBitstream in(w.buf.data(), w.buf.size());
    int32_t got[16] = {};
    const int start = kind == 1 ? 1 : 0;
    const int total =
        qrtCResidualCAVLCParser::ReadBlock(&in, kind == 2 ? -1 : nc, start, n, identity, got);
    int want_total = 0;
    for (int v : scan) want_total += v != 0;
    ASSERT_EQ(total, want_total) << rep;
    for (int i = 0; i < n; ++i) ASSERT_EQ(got[start + i], scan[static_cast<size_t>(i)]) << rep;
  }
}

TEST(CavlcEncSyntax, LevelsBeyondTheEscapeAreRefused) {
  for (int sign : {1, -1}) {
    CavlcWriter w;
    std::vector<int> s(16, 0);
    s[0] = sign * qrtCavlcMaxLevel(0);
    EXPECT_EQ(w.syntax->ResidualBlock(FromScan(s), 0, 16), 0);
    s[0] = sign * (qrtCavlcMaxLevel(0) + 2);  // the first level is coded one smaller
    const uint32_t before = w.bs.BitCount();
    EXPECT_EQ(w.syntax->ResidualBlock(FromScan(s), 0, 16), ns_status::kEncCavlcLevelRange);
    EXPECT_EQ(w.bs.BitCount(), before);  // nothing of the block written
  }
}

TEST(CavlcEncSyntax, CbpCodeNumbers) {
  EXPECT_EQ(qrtCbpCodeNum(47, true), 0);
  EXPECT_EQ(qrtCbpCodeNum(0, false), 0);
  EXPECT_EQ(qrtCbpCodeNum(0, true), 3);
  EXPECT_EQ(qrtCbpCodeNum(47, false), 12);
  EXPECT_EQ(qrtCbpCodeNum(16, true), 16);  // chroma DC alone
  EXPECT_EQ(qrtCbpCodeNum(16, false), 1);
  // The inverse gives back every pattern; numbers outside the table give 48.
  for (const bool intra : {false, true}) {
    for (int cbp = 0; cbp < 48; ++cbp)
      EXPECT_EQ(qrtCbpOfCodeNum(qrtCbpCodeNum(cbp, intra), intra), cbp) << cbp << " " << intra;
    EXPECT_EQ(qrtCbpOfCodeNum(-1, intra), 48);
    EXPECT_EQ(qrtCbpOfCodeNum(48, intra), 48);
  }
}

// A syntax writer that records the blocks it is given.
class Recorder final : public qrtCAVLCEncMBSyntax {
 public:
  qrtStatus ResidualBlock(const qrtEncRunLevel& block, int nc, int max) override {
    log.push_back({block.count, nc, max});
    return fail_at == static_cast<int>(log.size()) ? ns_status::kEncCavlcLevelRange : 0;
  }
  std::vector<std::array<int, 3>> log;
  int fail_at = -1;
};

TEST(ResidualWriter, OrderAndPredictedCounts) {
  qrtEncMbCoeffs c{};
  for (int b = 0; b < kQrtBlkCount; ++b) c.total_coeff[b] = static_cast<uint8_t>(b % 7);
  for (int b = 0; b < kQrtBlkCount; ++b) c.blocks[b].count = c.total_coeff[b];
  Recorder rec;
  auto w = qrtCResidualCAVLCWriter::Create(&rec, &c);
  // Top-left corner: block 0 has no neighbours.
  c.cbp_luma = 0;
  EXPECT_EQ(w->WriteLuma16x16(), 0);
  ASSERT_EQ(rec.log.size(), 1u);  // the DC block alone
  EXPECT_EQ(rec.log[0][1], 0);
  EXPECT_EQ(rec.log[0][2], 16);
  // Inside the macroblock: block 3 (x 1, y 1) from blocks 2 (left) and 1 (top).
  EXPECT_EQ(w->LumaNc(3), (c.total_coeff[2] + c.total_coeff[1] + 1) >> 1);
  // With neighbours: block 0 from the left's block 5 and the top's block 10.
  qrtEncMbNz left{}, top{};
  left.luma[5] = 9;
  top.luma[10] = 4;
  w->SetNeighbours(&left, &top);
  EXPECT_EQ(w->LumaNc(0), 7);
  w->SetNeighbours(&left, nullptr);
  EXPECT_EQ(w->LumaNc(0), 9);
  left.chroma[1][1] = 5;
  EXPECT_EQ(w->ChromaNc(1, 0), 5);
  // Inter luma: quadrants 1 and 3 only.
  rec.log.clear();
  c.cbp_luma = 0xa;
  EXPECT_EQ(w->WriteLuma4x4(), 0);
  ASSERT_EQ(rec.log.size(), 8u);
  EXPECT_EQ(rec.log[0][0], c.total_coeff[4]);
  EXPECT_EQ(rec.log[4][0], c.total_coeff[12]);
  // Chroma DC only, then DC and AC; the first failure stops the walk and is returned.
  rec.log.clear();
  c.chroma = 16;
  EXPECT_EQ(w->WriteChroma(), 0);
  ASSERT_EQ(rec.log.size(), 2u);
  EXPECT_EQ(rec.log[0][1], kQrtChromaDcNc);
  rec.log.clear();
  c.chroma = 32;
  rec.fail_at = 3;
  EXPECT_EQ(w->WriteChroma(), ns_status::kEncCavlcLevelRange);
  EXPECT_EQ(rec.log.size(), 3u);
}

TEST(ResidualWriter, CountsKeptForTheNeighbours) {
  qrtEncMbCoeffs c{};
  for (int b = 0; b < kQrtBlkCount; ++b) c.total_coeff[b] = static_cast<uint8_t>(b + 1);
  // Blocks of a cleared pattern bit count 0; chroma AC counts only with the AC pattern (32).
  const struct {
    int cbp_luma, chroma;
  } cases[] = {{0, 0}, {0x5, 16}, {0xa, 32}, {0xf, 32}, {0x8, 0}};
  for (const auto& k : cases) {
    c.cbp_luma = k.cbp_luma;
    c.chroma = k.chroma;
    const qrtEncMbNz nz = qrtMbNzOf(c);
    for (int blk = 0; blk < 16; ++blk)
      EXPECT_EQ(nz.luma[blk], (k.cbp_luma >> (blk / 4)) & 1 ? blk + 1 : 0)
          << k.cbp_luma << " " << blk;
    for (int p = 0; p < 2; ++p)
      for (int b = 0; b < 4; ++b)
        EXPECT_EQ(nz.chroma[p][b], k.chroma == 32 ? kQrtBlkChromaAc + 4 * p + b + 1 : 0)
            << k.chroma << " " << p << " " << b;
  }
}

}  // namespace
}  // namespace ns_avc
