// The host's per-macroblock analysis records: predictions against the unfiltered samples of
// x264 streams without loop filter, coefficients against what a CAVLC writer put in, and
// parse-only records (same coefficients, no predictions).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/decoder/decoder_test_util.h"
#include "codec/avc/tables/h264_tables.h"

namespace ns_avc {
namespace {

// Runs each test stream through two decoder cores, one that reconstructs samples and one that only
// parses, and compares the macroblock records both leave in their collectors. The x264 test takes
// the decoded picture as its reference: where no residual was added the recorded prediction must
// equal the picture, and elsewhere the prediction is rebuilt from neighbouring samples. The CAVLC
// test writes its own stream from random levels, so the exact coefficients are known beforehand.
// Both cores must decode the same access unit before their tables are compared, and the collectors
// are enabled on construction, ahead of the first decode.
struct Cores {
  std::unique_ptr<qrtCDecodeCore> full{qrtCDecodeCore::Create(ns_util::qrtCpuFeatures())};
  std::unique_ptr<qrtCDecodeCore> parse{qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), 16)};
  Cores() {
    full->Collector()->SetEnabled(1);
    parse->Collector()->SetEnabled(1);
  }
  static const qrtMbRecord* Table(qrtCDecodeCore* c) {
    return reinterpret_cast<const qrtMbRecord*>(c->Collector()->Record()->mb_records);
  }
};

bool AllZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
}

// Coefficient 0 of Intra_16x16 luma blocks and of chroma blocks holds the DC that
// reconstruction derived; parsing alone leaves it 0. All other coefficients are equal.
void ExpectParsedCoefficients(const qrtMbRecord& full, const qrtMbRecord& parse) {
  // The luma coefficients are 16 blocks of 16, so i % 16 == 0 picks coefficient 0 of a block. In
  // kinds other than Intra_16x16 that coefficient is an ordinary parsed level and must match as
  // well.
  for (int i = 0; i < 256; ++i)
    if (i % 16 || full.kind != kMbI16x16)
      ASSERT_EQ(full.coef_luma[i], parse.coef_luma[i]) << i;
    else
      ASSERT_EQ(parse.coef_luma[i], 0) << i;
  // Two planes of four 16-coefficient blocks. Unlike luma there is no exception by kind, because
  // 4:2:0 chroma sends its DC apart from the AC levels in every macroblock type that has residual.
  for (int i = 0; i < 128; ++i)
    if (i % 16)
      ASSERT_EQ(full.coef_chroma[i], parse.coef_chroma[i]) << i;
    else
      ASSERT_EQ(parse.coef_chroma[i], 0) << i;
}

// Compares row by row because the prediction is packed with pitch ps while the picture rows are
// stride bytes apart.
bool SameBlock(const uint8_t* pred, int ps, const uint8_t* pic, int stride, int n) {
  for (int y = 0; y < n; ++y)
    if (std::memcmp(pred + y * ps, pic + static_cast<ptrdiff_t>(y) * stride,
                    static_cast<size_t>(n)))
      return false;
  return true;
}

// The Intra_16x16 predictions that the decoded neighbours allow (vertical, horizontal, DC, plane).
std::vector<std::vector<uint8_t>> Intra16x16Candidates(const qrtDecodedFrame& f, int mx, int my) {
  const int s = f.stride[0];
  const uint8_t* o = f.plane[0] + static_cast<ptrdiff_t>(16 * my) * s + 16 * mx;
  // Availability comes from the position in the picture alone, so the stream must have no slice
  // boundary inside a picture that would hide a neighbour from the decoder.
  const bool top = my > 0, left = mx > 0;
  // t(-1) and l(-1) both address the corner sample above and to the left, which exists only when
  // top and left are both true.
  auto t = [&](int x) { return int{o[x - s]}; };
  auto l = [&](int y) { return int{o[y * s - 1]}; };
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> p(256);
  // p is scratch: push_back stores a copy, so the next mode may overwrite it.
  if (top) {
    for (int i = 0; i < 256; ++i) p[i] = static_cast<uint8_t>(t(i % 16));
    out.push_back(p);
  }
  if (left) {
    for (int i = 0; i < 256; ++i) p[i] = static_cast<uint8_t>(l(i / 16));
    out.push_back(p);
  }
  int st = 0, sl = 0;
  for (int i = 0; i < 16; ++i) {
    st += top ? t(i) : 0;
    sl += left ? l(i) : 0;
  }
  // Rounded mean of the available edges: 32 samples with both, 16 with one, and mid-grey 128 with
  // none. A top row of 100 and a left column of 50 give (1600 + 800 + 16) >> 5 = 75. This
  // candidate needs no neighbour, so the list is never empty.
  const int dc = top && left ? (st + sl + 16) >> 5
                 : top       ? (st + 8) >> 4
                 : left      ? (sl + 8) >> 4
                             : 128;
  out.emplace_back(256, static_cast<uint8_t>(dc));
  if (top && left) {
    int h = 0, v = 0;
    // Weighted differences mirrored around sample 7. At i = 7 the subtracted sample is index -1,
    // the corner, which is why plane needs both neighbours.
    for (int i = 0; i < 8; ++i) {
      h += (i + 1) * (t(8 + i) - t(6 - i));
      v += (i + 1) * (l(8 + i) - l(6 - i));
    }
    // b and c are slopes in 1/32 sample steps. A top row rising by 1 per sample, corner included,
    // gives h = 408 and b = (2040 + 32) >> 6 = 32, one level per column after the final shift by
    // 5. The clamp is needed because the extrapolated plane can leave 0..255.
    const int a = 16 * (l(15) + t(15)), b = (5 * h + 32) >> 6, c = (5 * v + 32) >> 6;
    for (int i = 0; i < 256; ++i)
      p[i] = static_cast<uint8_t>(
          std::clamp((a + b * (i % 16 - 7) + c * (i / 16 - 7) + 16) >> 5, 0, 255));
    out.push_back(p);
  }
  return out;
}

// Tallies of the cases met, summed over the pictures of a stream. The test requires each to be
// above zero, so a check that never ran cannot pass unnoticed.
struct Counts {
  int skip = 0, inter_no_residual = 0, intra16 = 0, intra4 = 0, chroma_no_residual = 0;
};

// Per macroblock of a picture decoded without loop filter: where no residual was added, the
// prediction is the picture; an Intra_16x16 prediction is one of its modes over the neighbours;
// a vertical, horizontal or DC Intra 4x4 prediction follows the samples beside its block.
void CheckPredictions(const qrtDecodedFrame& f, const qrtMbRecord* t, int wm, int hm, Counts* n) {
  for (int a = 0; a < wm * hm; ++a) {
    SCOPED_TRACE("macroblock " + std::to_string(a));
    const qrtMbRecord& r = t[a];
    const int mx = a % wm, my = a / wm;
    const uint8_t* y = f.plane[0] + static_cast<ptrdiff_t>(16 * my) * f.stride[0] + 16 * mx;
    // PCM samples are sent directly, without prediction. The 384 bytes are 256 luma and 2 x 64
    // chroma, so this relies on the chroma predictions following pred_y without a gap.
    if (r.kind == kMbIPcm) {
      EXPECT_TRUE(AllZero(r.pred_y, 384));
      continue;
    }
    // Holds for intra, inter and skipped macroblocks alike: without chroma residual the decoded
    // samples are the prediction.
    if (r.chroma_cbp == 0) {
      for (int p = 0; p < 2; ++p) {
        const uint8_t* c =
            f.plane[1 + p] + static_cast<ptrdiff_t>(8 * my) * f.stride[1 + p] + 8 * mx;
        EXPECT_TRUE(SameBlock(p ? r.pred_v : r.pred_u, 8, c, f.stride[1 + p], 8))
            << "plane " << p + 1;
      }
      ++n->chroma_no_residual;
    }
    // Works even with residual, since neighbouring blocks are fully reconstructed before a block
    // is predicted from them and no loop filter changes them later. Blocks and intra_modes are
    // walked in raster order here. For DC only flatness is checked, not the value, and the
    // directional modes above 2 are not checked.
    if (r.kind == kMbI4x4) {
      bool ok = true;
      for (int b = 0; b < 16; ++b) {
        const int bx = 4 * (b % 4), by = 4 * (b / 4), s = f.stride[0];
        const uint8_t* o = y + static_cast<ptrdiff_t>(by) * s + bx;
        const uint8_t* p = r.pred_y + 16 * by + bx;
        for (int i = 0; i < 16; ++i) {
          const int px = i % 4, py = i / 4, v = p[16 * py + px];
          if (r.intra_modes[b] == 0)
            ok &= v == o[px - s];
          else if (r.intra_modes[b] == 1)
            ok &= v == o[py * s - 1];
          else if (r.intra_modes[b] == 2)
            ok &= v == p[0];
        }
      }
      EXPECT_TRUE(ok);
      ++n->intra4;
    }
    // Intra_16x16 can carry luma DC levels even when luma_cbp is 0, so its prediction cannot be
    // compared with the picture and has to be matched against the candidates.
    if (r.kind == kMbI16x16) {
      const auto cands = Intra16x16Candidates(f, mx, my);
      EXPECT_TRUE(std::any_of(cands.begin(), cands.end(), [&](const std::vector<uint8_t>& c) {
        return !std::memcmp(c.data(), r.pred_y, 256);
      }));
      ++n->intra16;
    } else if (r.luma_cbp == 0) {
      EXPECT_TRUE(SameBlock(r.pred_y, 16, y, f.stride[0], 16)) << "kind " << int{r.kind};
      n->skip += r.kind == kMbPSkip;
      // Counted only when chroma has no residual either, so that both the luma and the chroma
      // comparison ran on the macroblock.
      n->inter_no_residual += r.kind < kMbPSkip && r.chroma_cbp == 0;
    }
  }
}

class MbRecordX264Test : public ::testing::TestWithParam<const char*> {};

// Needs ffmpeg and x264 on the path. Deblocking is off because the predictions are compared with
// unfiltered samples, and without B-frames output needs no reordering, so each access unit is
// expected to return its picture at once.
TEST_P(MbRecordX264Test, PredictionsAndParsedCoefficients) {
  char tmpl[] = "/tmp/h264_mbrec_XXXXXX";
  const char* d = mkdtemp(tmpl);
  ASSERT_NE(d, nullptr);
  const std::string dir = d;
  constexpr int kW = 176, kH = 144, kFrames = 5;
  std::string out = RunCommand(
      "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v " +
      std::to_string(kFrames) + " -pix_fmt yuv420p -f rawvideo " + dir + "/src.yuv");
  ASSERT_EQ(out.find("FAILED"), std::string::npos) << out;
  out =
      RunCommand("x264 --quiet --bframes 0 --weightp 0 --no-deblock --input-res 176x144 --fps 25 " +
                 std::string(GetParam()) + " -o " + dir + "/s.264 " + dir + "/src.yuv");
  ASSERT_EQ(out.find("FAILED"), std::string::npos) << out;
  const std::vector<uint8_t> s = ReadFile(dir + "/s.264");
  // The stream is already in memory, so the directory can go before decoding starts.
  RunCommand("rm -rf " + dir);

  Cores c;
  Counts n;
  int pictures = 0;
  for (const auto& [off, len] : qrtSplitAccessUnits(s.data(), s.size())) {
    SCOPED_TRACE("picture " + std::to_string(pictures));
    qrtDecodedFrame f, pf;
    bool got = false, pgot = false;
    ASSERT_EQ(c.full->DecodeAccessUnit(s.data() + off, len, &f, &got), 0);
    ASSERT_EQ(c.parse->DecodeAccessUnit(s.data() + off, len, &pf, &pgot), 0);
    ASSERT_TRUE(got && pgot);
    // Fetched anew after each decode, so that the tables belong to the picture just decoded.
    const qrtMbRecord *t = Cores::Table(c.full.get()), *pt = Cores::Table(c.parse.get());
    ASSERT_TRUE(t && pt);
    CheckPredictions(f, t, kW / 16, kH / 16, &n);
    for (int a = 0; a < (kW / 16) * (kH / 16); ++a) {
      SCOPED_TRACE("macroblock " + std::to_string(a));
      EXPECT_TRUE(AllZero(pt[a].pred_y, 384));
      // An ASSERT inside this helper leaves only the helper, so the remaining macroblocks are
      // still compared.
      ExpectParsedCoefficients(t[a], pt[a]);
      EXPECT_EQ(t[a].bits, pt[a].bits);
    }
    ++pictures;
  }
  EXPECT_EQ(pictures, kFrames);
  EXPECT_GT(n.skip, 0);
  EXPECT_GT(n.inter_no_residual, 0);
  EXPECT_GT(n.intra16, 0);
  EXPECT_GT(n.intra4, 0);
  EXPECT_GT(n.chroma_no_residual, 0);
}

// The baseline set exercises the CAVLC reader, the high one CABAC, x264's default there, together
// with the 8x8 transform.
INSTANTIATE_TEST_SUITE_P(Streams, MbRecordX264Test,
                         ::testing::Values("--profile baseline --qp 32 --partitions all",
                                           "--profile high --8x8dct --partitions all --qp 32"));

// An I picture of Intra 4x4 and Intra_16x16 macroblocks in CAVLC whose blocks carry at most one
// coefficient of +-1 each, so every block codes with the nC < 2 tables.
class SparseResidualWriter {
 public:
  static constexpr int kWm = 4, kHm = 2;
  struct Coef {
    int pos = -1;  // scan index, -1 for an empty block
    int sign = 1;
  };
  struct Mb {
    // Selects the syntax written. When false, dc is still drawn but not sent.
    bool i16;
    Coef luma[16];  // decoding order
    Coef dc;        // Intra_16x16 luma DC
    Coef chroma_dc[2];
    Coef chroma_ac[2][4];
  };
  // Public because the test derives its expected coefficients from these values.
  Mb mbs[kWm * kHm];

  explicit SparseResidualWriter(uint32_t seed) {
    std::mt19937 rng(seed);
    // Returns an empty block about one time in three, otherwise a level at a scan index from first
    // to last inclusive. Taking the raw generator output modulo the range, rather than a library
    // distribution, gives the same stream for a seed on every platform.
    auto coef = [&](int first, int last) {
      Coef c;
      if (rng() % 3) {
        c.pos = first + static_cast<int>(rng() % static_cast<uint32_t>(last - first + 1));
        c.sign = rng() % 2 ? 1 : -1;
      }
      return c;
    };
    for (int m = 0; m < kWm * kHm; ++m) {
      Mb& mb = mbs[m];
      mb.i16 = m % 2 == 1;
      // Intra_16x16 sends scan index 0 of its luma blocks in the separate DC block, so their own
      // levels start at index 1.
      for (Coef& c : mb.luma) c = coef(mb.i16 ? 1 : 0, 15);
      mb.dc = coef(0, 15);
      for (int p = 0; p < 2; ++p) {
        mb.chroma_dc[p] = coef(0, 3);
        for (Coef& c : mb.chroma_ac[p]) c = coef(1, 15);
      }
    }
  }

  std::vector<uint8_t> Stream() const {
    std::vector<uint8_t> out;
    WriteTestSps(&out, {.width_mbs = kWm, .height_mbs = kHm});
    WriteTestPps(&out, {});

    BitWriter s;
    // Slice header from first_mb_in_slice on. The fields and their widths, such as the 4 bits of
    // frame_num, must agree with the parameter sets written above.
    s.Ue(0);
    s.Ue(7);  // I
    s.Ue(0);
    s.U(0, 4);
    s.Ue(0);    // idr_pic_id
    s.U(0, 2);  // no_output_of_prior_pics, long_term_reference
    s.Se(0);
    s.Ue(1);  // no loop filter
    for (const Mb& mb : mbs) {
      if (mb.i16) {
        // mb_type is 1 + prediction mode 2 + 4 x chroma pattern 2 + 12 for luma pattern 15 = 23.
        // The type thus carries the coded block pattern, which is why none is written for these
        // macroblocks below.
        s.Ue(23);  // Intra_16x16, DC prediction, chroma pattern 2, luma pattern 15
      } else {
        s.Ue(0);
        // A flag of 1 takes the predicted mode, so no remaining-mode bits follow.
        for (int k = 0; k < 16; ++k) s.U(1, 1);  // prev_intra4x4_pred_mode_flag
      }
      s.Ue(0);               // intra_chroma_pred_mode DC
      // Code number 0 maps to 47 for intra, that is luma 15 + 16 x chroma 2. With this pattern
      // every block is sent, so an empty one still needs its coeff_token.
      if (!mb.i16) s.Ue(0);  // coded_block_pattern 47
      s.Se(0);               // mb_qp_delta
      if (mb.i16) Block(&s, mb.dc, 0);
      for (const Coef& c : mb.luma) Block(&s, c, mb.i16 ? 1 : 0);
      // Both chroma DC blocks come before any chroma AC block.
      for (int p = 0; p < 2; ++p) DcBlock(&s, mb.chroma_dc[p]);
      for (int p = 0; p < 2; ++p)
        for (const Coef& c : mb.chroma_ac[p]) Block(&s, c, 1);
    }
    s.Trailing();
    // NAL type 5 is an IDR slice, which is why the header holds idr_pic_id and the two marking
    // flags.
    s.EmitNal(&out, 3, 5);
    return out;
  }

 private:
  // The one-bit and two-bit tokens are valid only for nC < 2. Neighbours hold at most one
  // coefficient each, so nC is at most (1 + 1 + 1) >> 1 = 1; allowing more coefficients per block
  // would need the other token tables.
  static void Block(BitWriter* w, const Coef& c, int first) {
    if (c.pos < 0) {
      w->U(1, 1);  // coeff_token: no coefficients
      return;
    }
    w->U(1, 2);  // coeff_token: one trailing one
    w->U(c.sign < 0, 1);
    // Zeros are counted from the first index the block can hold: position 5 codes 5 zeros in a
    // full block but 4 in an AC block. With a single coefficient no run_before follows.
    TotalZeros(w, tab::kCavlcTotalZeros4x4, tab::kCavlcTotalZeros4x4Rows, c.pos - first);
  }
  // Chroma DC has its own coeff_token table, in which the two codes are the reverse of those in
  // Block.
  static void DcBlock(BitWriter* w, const Coef& c) {
    if (c.pos < 0) {
      w->U(1, 2);
      return;
    }
    w->U(1, 1);
    w->U(c.sign < 0, 1);
    TotalZeros(w, tab::kCavlcTotalZerosChromaDc420, tab::kCavlcTotalZerosChromaDc420Rows, c.pos);
  }
  static void TotalZeros(BitWriter* w, const uint8_t (*table)[4], int rows, int zeros) {
    // A row holds the coefficient count, the zeros, the code length and the code value. Only rows
    // for a count of 1 apply, as no block has more.
    for (int i = 0; i < rows; ++i)
      if (table[i][0] == 1 && table[i][1] == zeros) {
        w->U(table[i][3], table[i][2]);
        return;
      }
    ADD_FAILURE() << "no total_zeros code for " << zeros;
  }
};

// Coefficient (u, v) of a block at 4u + v from a scan index.
int Storage(int scan) { return 4 * tab::kZigzag4x4Frame[scan][1] + tab::kZigzag4x4Frame[scan][2]; }

TEST(MbRecordTest, CoefficientsAreTheWrittenLevelsWithTheDerivedDc) {
  const SparseResidualWriter w(3);
  const std::vector<uint8_t> s = w.Stream();
  Cores c;
  qrtDecodedFrame f;
  bool got = false;
  // Both decodes reuse f because only the records are examined, not the samples.
  ASSERT_EQ(c.full->DecodeAccessUnit(s.data(), s.size(), &f, &got), 0);
  ASSERT_EQ(c.parse->DecodeAccessUnit(s.data(), s.size(), &f, &got), 0);
  const qrtMbRecord *t = Cores::Table(c.full.get()), *pt = Cores::Table(c.parse.get());
  ASSERT_TRUE(t && pt);
  // DC scaling at QP 26 with flat weights: luma (f x 208 + 2) >> 2, chroma (f x 208 << 4) >> 5.
  static const int kH4[4][4] = {{1, 1, 1, 1}, {1, 1, -1, -1}, {1, -1, -1, 1}, {1, -1, 1, -1}};
  for (int m = 0; m < SparseResidualWriter::kWm * SparseResidualWriter::kHm; ++m) {
    SCOPED_TRACE("macroblock " + std::to_string(m));
    const SparseResidualWriter::Mb& mb = w.mbs[m];
    ASSERT_EQ(t[m].kind, mb.i16 ? kMbI16x16 : kMbI4x4);
    EXPECT_EQ(t[m].luma_cbp, 15);
    EXPECT_EQ(t[m].chroma_cbp, 2);
    // Expected values are built in two steps: the written levels alone, compared with the
    // parse-only record, then the derived DC on top for the full record. Filling in the DC earlier
    // would break the first comparison.
    int16_t luma[256] = {}, chroma[128] = {};
    for (int k = 0; k < 16; ++k)
      if (mb.luma[k].pos >= 0)
        luma[16 * k + Storage(mb.luma[k].pos)] = static_cast<int16_t>(mb.luma[k].sign);
    for (int p = 0; p < 2; ++p)
      for (int b = 0; b < 4; ++b)
        if (mb.chroma_ac[p][b].pos >= 0)
          chroma[64 * p + 16 * b + Storage(mb.chroma_ac[p][b].pos)] =
              static_cast<int16_t>(mb.chroma_ac[p][b].sign);
    EXPECT_EQ(0, std::memcmp(pt[m].coef_luma, luma, sizeof(luma)));
    EXPECT_EQ(0, std::memcmp(pt[m].coef_chroma, chroma, sizeof(chroma)));
    if (mb.i16 && mb.dc.pos >= 0) {
      // The column and row frequency of the single DC level. The inverse transform of one level is
      // the product of two basis vectors, so each block receives plus or minus 1 before scaling.
      const int x0 = tab::kZigzag4x4Frame[mb.dc.pos][1], y0 = tab::kZigzag4x4Frame[mb.dc.pos][2];
      for (int r = 0; r < 16; ++r) {
        const int bx = r % 4, by = r / 4, fv = mb.dc.sign * kH4[by][y0] * kH4[bx][x0];
        // The records keep luma blocks in decoding order, hence the mapping from raster. The
        // results are (208 + 2) >> 2 = 52 and (-208 + 2) >> 2 = -52.
        luma[16 * kRasterToBlk[r]] = static_cast<int16_t>((fv * 208 + 2) >> 2);
      }
    }
    for (int p = 0; p < 2; ++p) {
      const SparseResidualWriter::Coef& dc = mb.chroma_dc[p];
      if (dc.pos < 0) continue;
      for (int b = 0; b < 4; ++b) {
        // Columns 0 and 3 of the first two rows of kH4 form the 2x2 transform, hence the factor 3.
        // A positive level at position 1 gives block 1 the value 1 x -1 = -1, so -104 is stored.
        const int fv = dc.sign * kH4[b >> 1][(dc.pos >> 1) * 3] * kH4[b & 1][(dc.pos & 1) * 3];
        chroma[64 * p + 16 * b] = static_cast<int16_t>(fv * 104);
      }
    }
    EXPECT_EQ(0, std::memcmp(t[m].coef_luma, luma, sizeof(luma)));
    EXPECT_EQ(0, std::memcmp(t[m].coef_chroma, chroma, sizeof(chroma)));
  }
}

}  // namespace
}  // namespace ns_avc
