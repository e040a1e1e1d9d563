// Text blocks written by the test-only writer: exact samples of each coding mode, CABAC and
// CAVLC coding of the same blocks, the failure statuses, and whole screen-content streams
// through the decode core (full and parse-only decoding).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/avc/decoder/cabac_engine.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/screen/screen_content.h"
#include "codec/avc/screen/text_block_writer.h"

namespace ns_avc {
namespace {

using test::BitWriter;
using test::CabacWriter;

constexpr int kTextW = 64;  // luma stride of the test planes; one row and column of margin

// Three planes holding a row of up to three text blocks with a margin above and to the left.
struct Planes {
  std::vector<uint8_t> buf[3];
  Planes() {
    buf[0].assign(kTextW * 17, 0);
    buf[1].assign(kTextW / 2 * 9, 0);
    buf[2].assign(kTextW / 2 * 9, 0);
  }
  int Stride(int p) const { return p ? kTextW / 2 : kTextW; }
  uint8_t* Block(int p, int x) { return buf[p].data() + Stride(p) + 1 + (p ? 8 : 16) * x; }
  uint8_t At(int p, int x, int i, int j) { return Block(p, x)[i * Stride(p) + j]; }
  void Targets(int x, qrtTextPlaneTarget t[3]) {
    for (int p = 0; p < 3; ++p)
      t[p] = {Block(p, x), Stride(p), x > 0 ? Block(p, x) - 1 : nullptr, nullptr};
  }
};

// Decodes blocks 0..count-1 from the CAVLC bits, then the same blocks coded with CABAC, and
// checks that both give the same samples. Returns the CAVLC statuses.
std::vector<qrtStatus> DecodeBothWays(const std::vector<uint8_t>& bits, int count, Planes* out,
                                      uint8_t* colour = nullptr) {
  std::vector<uint8_t> padded = bits;
  padded.resize(bits.size() + 64, 0);
  qrtCDecBitstream bs(padded.data(), bits.size() + 8);
  test::RecordingCavlc cavlc;
  cavlc.SetSource(&bs);
  std::vector<qrtStatus> statuses;
  std::vector<std::vector<test::TextEvent>> per_block;
  for (int x = 0; x < count; ++x) {
    qrtTextPlaneTarget t[3];
    out->Targets(x, t);
    cavlc.events.clear();
    uint8_t c = 0;
    statuses.push_back(cavlc.DecodeMb(t, &c));
    if (colour) colour[x] = c;
    per_block.push_back(cavlc.events);
  }
  CabacWriter cw;
  for (int k = 0; k < kQrtTextCtxCount; ++k)
    cw.SetState(kQrtTextCtxBase + k, qrtCDecTextParseReconCabac::kInitialContexts[k]);
  for (const auto& ev : per_block) test::EncodeTextEvents(ev, &cw);
  cw.Terminate(1);
  std::vector<uint8_t> cabac_bytes = cw.Finish();
  cabac_bytes.resize(cabac_bytes.size() + 64, 0);
  qrtCCabacEngine eng;
  eng.Start(cabac_bytes.data(), cabac_bytes.size() - 64);
  qrtCDecTextParseReconCabac cabac;
  cabac.SetSource(&eng);
  Planes second;
  for (int x = 0; x < count; ++x) {
    qrtTextPlaneTarget t[3];
    second.Targets(x, t);
    uint8_t c;
    EXPECT_EQ(cabac.DecodeMb(t, &c), statuses[x]) << "block " << x;
  }
  for (int p = 0; p < 3; ++p)
    EXPECT_EQ(second.buf[p], out->buf[p]) << "CABAC and CAVLC differ in plane " << p;
  return statuses;
}

// Chroma planes of one colour each (orientation 0, all rows flat, one shared raw colour).
void WriteFlatChroma(BitWriter* w, int cb, int cr) {
  for (int c : {cb, cr}) {
    w->U(1, 1);  // rows
    w->U(1, 1);  // all lines flat
    w->U(1, 1);  // B: plain
    w->U(0, 1);  // A
    w->U(1, 1);  // C: one shared colour
    w->U(static_cast<uint32_t>(c), 8);
  }
}

// Chroma planes copying the left block's columns (A = 1, no bits after the flags).
void WriteChromaFromLeft(BitWriter* w) {
  for (int c = 0; c < 2; ++c) w->U(0xf, 4);  // rows, all flat, B = 1, A = 1
}

TEST(TextBlockTest, FlatRowsAndCopyOfTheLeftColumn) {
  BitWriter w;
  // Block 0: every row flat with its own colour (B = 1, A = 0, C = 0): raw, then deltas.
  w.U(1, 1);
  w.U(1, 1);
  w.U(1, 1);
  w.U(0, 1);
  w.U(0, 1);
  w.U(5, 8);
  for (int i = 1; i < 16; ++i) w.Se(i % 2 ? 17 : -3);
  WriteFlatChroma(&w, 90, 160);
  // Block 1: rows, all flat, B = 1, A = 1 next to a text block: copies the left column.
  w.U(0xf, 4);
  WriteChromaFromLeft(&w);
  w.Trailing();
  Planes pl;
  const auto st = DecodeBothWays(w.Bytes(), 2, &pl);
  ASSERT_EQ(st, (std::vector<qrtStatus>{0, 0}));
  int colour = 5;
  for (int i = 0; i < 16; ++i) {
    if (i) colour += i % 2 ? 17 : -3;
    for (int j = 0; j < 16; ++j) {
      ASSERT_EQ(pl.At(0, 0, i, j), colour) << i << "," << j;
      ASSERT_EQ(pl.At(0, 1, i, j), colour) << i << "," << j;
    }
  }
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) {
      EXPECT_EQ(pl.At(1, 1, i, j), 90);
      EXPECT_EQ(pl.At(2, 1, i, j), 160);
    }
}

TEST(TextBlockTest, GradientRowsWrapWithoutClipping) {
  BitWriter w;
  // Luma: rows, all flat, B = 0: every row a gradient a = 250, b = 10.
  w.U(0b110, 3);
  w.U(250, 8);
  w.Se(10);
  for (int i = 1; i < 16; ++i) {
    w.Se(0);
    w.Se(10);
  }
  // Cb: the 8-sample gradient a = 100, b = 7.
  w.U(0b110, 3);
  w.U(100, 8);
  w.Se(7);
  for (int i = 1; i < 8; ++i) {
    w.Se(0);
    w.Se(7);
  }
  w.U(0x1d, 5);  // Cr: rows, all flat, B = 1, A = 0, C = 1
  w.U(33, 8);
  w.Trailing();
  Planes pl;
  uint8_t colour = 9;
  ASSERT_EQ(DecodeBothWays(w.Bytes(), 1, &pl, &colour), std::vector<qrtStatus>{0});
  static const int kW16[16] = {0, 1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  for (int j = 0; j < 16; ++j)
    EXPECT_EQ(pl.At(0, 0, 7, j), (250 + ((kW16[j] * 10 + 8) >> 4)) & 255);
  EXPECT_EQ(pl.At(0, 0, 0, 15), 4);  // 250 + 10 wraps
  for (int j = 0; j < 8; ++j) EXPECT_EQ(pl.At(1, 0, 3, j), 100 + ((kW16[j] * 7 + 4) >> 3));
  EXPECT_EQ(pl.At(1, 0, 0, 7), 107);  // the last chroma sample is a + b
  EXPECT_EQ(pl.At(2, 0, 5, 5), 33);
  EXPECT_EQ(colour, 0);  // no two-colour or palette differences at all
}

TEST(TextBlockTest, PaletteWithoutLinesAnyContent) {
  std::mt19937 rng(7);
  uint8_t luma[3][256], cb[3][64], cr[3][64];
  for (int b = 0; b < 3; ++b) {
    for (int i = 0; i < 256; ++i) {
      // Block 0 few colours, block 1 all 256 values, block 2 text-like runs.
      if (b == 0) luma[b][i] = static_cast<uint8_t>(20 * (rng() % 4));
      if (b == 1) luma[b][i] = static_cast<uint8_t>(i);
      if (b == 2) luma[b][i] = static_cast<uint8_t>((i / 3 + i / 48) % 5 == 0 ? 255 : 12);
    }
    std::shuffle(std::begin(luma[1]), std::end(luma[1]), rng);
    for (int i = 0; i < 64; ++i) {
      cb[b][i] = static_cast<uint8_t>(100 + rng() % 3 * 20);
      cr[b][i] = static_cast<uint8_t>(rng() % 256);
    }
  }
  BitWriter w;
  for (int b = 0; b < 3; ++b) {
    test::WritePalettePlane(&w, luma[b], 16, b > 0);
    test::WritePalettePlane(&w, cb[b], 8, b > 0);
    test::WritePalettePlane(&w, cr[b], 8, b > 0);
  }
  w.Trailing();
  Planes pl;
  uint8_t colour[3];
  ASSERT_EQ(DecodeBothWays(w.Bytes(), 3, &pl, colour), (std::vector<qrtStatus>{0, 0, 0}));
  for (int b = 0; b < 3; ++b) {
    for (int i = 0; i < 256; ++i)
      ASSERT_EQ(pl.At(0, b, i / 16, i % 16), luma[b][i]) << b << " " << i;
    for (int i = 0; i < 64; ++i) {
      ASSERT_EQ(pl.At(1, b, i / 8, i % 8), cb[b][i]);
      ASSERT_EQ(pl.At(2, b, i / 8, i % 8), cr[b][i]);
    }
  }
  EXPECT_EQ(colour[0], 1);  // luma steps up to 60, chroma steps above 8
  EXPECT_EQ(colour[1], 0);  // luma differences far above 63
}

TEST(TextBlockTest, ConsecutiveTwoColourBlocksShareTheirColours) {
  BitWriter w;
  const uint16_t rows0[2] = {0x0ff0, 0xf00f}, rows1[2] = {0x3c3c, 0xc3c3};
  // Block 0: no lines, two-colour mode with two raw colours, a bitmap row by row.
  w.U(0, 2);
  w.U(1, 1);
  w.U(20, 8);
  w.U(230, 8);
  for (int i = 0; i < 16; ++i) w.U(rows0[i & 1], 16);
  WriteFlatChroma(&w, 128, 128);
  // Block 1, right of it: two-colour mode reusing the two colours of block 0.
  w.U(0, 2);
  w.U(1, 1);
  w.U(1, 1);  // reuse
  for (int i = 0; i < 16; ++i) w.U(rows1[(i >> 2) & 1], 16);
  WriteChromaFromLeft(&w);
  w.Trailing();
  Planes pl;
  ASSERT_EQ(DecodeBothWays(w.Bytes(), 2, &pl), (std::vector<qrtStatus>{0, 0}));
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      EXPECT_EQ(pl.At(0, 0, i, j), ((rows0[i & 1] >> j) & 1) ? 230 : 20);
      EXPECT_EQ(pl.At(0, 1, i, j), ((rows1[(i >> 2) & 1] >> j) & 1) ? 230 : 20);
    }
}

TEST(TextBlockTest, FailureStatuses) {
  struct Case {
    const char* name;
    void (*write)(BitWriter*);
    qrtStatus status;
  };
  const Case cases[] = {
      {"zero line mask",
       [](BitWriter* w) {
         w->U(0b10, 2);  // rows, not all flat
         w->U(0, 16);
       },
       ns_status::kTextZeroMask},
      {"delta above 255",
       [](BitWriter* w) {
         w->U(0b11100, 5);  // rows, all flat, B = 1, A = 0, C = 0
         w->U(1, 8);
         w->Se(256);
       },
       ns_status::kTextSignedRangeCavlc},
      {"list index past the list",
       [](BitWriter* w) {
         w->U(0b10, 2);
         w->U(0b111, 16);  // rows 0-2 flat: B = 1, A = 0, C = 0, three colours
         w->U(0b100, 3);
         w->U(10, 8);
         w->Se(10);
         w->Se(10);
         w->U(1, 1);  // two-colour mode: colours from the list of three
         w->U(1, 1);
         w->U(3, 2);
       },
       ns_status::kTextListIndex},
  };
  for (const Case& c : cases) {
    BitWriter w;
    c.write(&w);
    for (int i = 0; i < 64; ++i) w.U(0, 8);
    std::vector<uint8_t> bytes = w.Bytes();
    qrtCDecBitstream bs(bytes.data(), bytes.size());
    qrtCDecTextParseReconCavlc r;
    r.SetSource(&bs);
    Planes pl;
    qrtTextPlaneTarget t[3];
    pl.Targets(0, t);
    uint8_t colour;
    EXPECT_EQ(r.DecodeMb(t, &colour), c.status) << c.name;
  }
}

TEST(TextBlockTest, BitsForCounts) {
  EXPECT_EQ(qrtCDecTextParseRecon::BitsFor(1), 0);
  EXPECT_EQ(qrtCDecTextParseRecon::BitsFor(2), 1);
  EXPECT_EQ(qrtCDecTextParseRecon::BitsFor(3), 2);
  EXPECT_EQ(qrtCDecTextParseRecon::BitsFor(256), 8);
  EXPECT_EQ(qrtCDecTextParseRecon::BitsFor(257), 9);
}

TEST(TextBlockTest, ColourFlagThresholds) {
  EXPECT_EQ(qrtCScreenContent::ColourFlagFor(14, 300), 0);
  EXPECT_EQ(qrtCScreenContent::ColourFlagFor(15, 300), 1);
  EXPECT_EQ(qrtCScreenContent::ColourFlagFor(99, 8160), 0);
  EXPECT_EQ(qrtCScreenContent::ColourFlagFor(100, 8160), 1);
}

}  // namespace
}  // namespace ns_avc
