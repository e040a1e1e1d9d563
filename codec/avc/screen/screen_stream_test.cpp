// Whole screen-content pictures of text blocks, written with CAVLC and with CABAC, through the
// decode core of decoder kind 4: exact samples, the colour statistic, parse-only decoding with
// the same bit counts, and the camera-content core refusing text blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <random>
#include <vector>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/avc/decoder/dec_collector.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/screen/screen_content.h"
#include "codec/avc/screen/text_block_writer.h"

namespace ns_avc {
namespace {

using test::BitWriter;
using test::CabacWriter;

constexpr int kWm = 3, kHm = 2, kW = 16 * kWm, kH = 16 * kHm;

void WriteSps(std::vector<uint8_t>* out, int text_enable, int wm = kWm, int hm = kHm) {
  // Constraint flags 0, then the 3-bit text-block enable value.
  WriteTestSps(out, {.profile = 77, .constraint = text_enable, .width_mbs = wm, .height_mbs = hm});
}

void WritePps(std::vector<uint8_t>* out, bool cabac, int id = 0) {
  WriteTestPps(out, {.id = id, .cabac = cabac});
}

void WriteIdrSliceHeader(BitWriter* w) {
  w->Ue(0);  // first_mb_in_slice
  w->Ue(7);  // I
  w->Ue(0);
  w->U(0, 4);  // frame_num
  w->Ue(0);    // idr_pic_id
  w->U(0, 1);  // no_output_of_prior_pics
  w->U(0, 1);  // long_term_reference_flag
  w->Se(0);    // slice_qp_delta
  w->Ue(1);    // no loop filter: the samples stay as coded
}

// A picture of text blocks: palette blocks everywhere except the first block of row 1, whose
// first column is flat and continues the block above (so its syntax depends on the samples of
// row 0) and whose other columns are predicted column by column.
struct TextPicture {
  uint8_t y[kH][kW], u[kH / 2][kW / 2], v[kH / 2][kW / 2];
  std::vector<uint8_t> mb_bits[kWm * kHm];  // CAVLC bits of each macroblock's text block

  explicit TextPicture(uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& row : y)
      for (auto& s : row) s = static_cast<uint8_t>(50 * (rng() % 4));
    for (int r = 0; r < kH / 2; ++r)
      for (int c = 0; c < kW / 2; ++c) {
        u[r][c] = static_cast<uint8_t>(120 + 10 * (rng() % 2));
        v[r][c] = static_cast<uint8_t>(rng() % 256);
      }
    for (int r = 16; r < 32; ++r) y[r][0] = y[15][0];
    for (int m = 0; m < kWm * kHm; ++m) {
      const int mx = m % kWm, my = m / kWm;
      uint8_t block[256], cb[64], cr[64];
      for (int i = 0; i < 256; ++i) block[i] = y[16 * my + i / 16][16 * mx + i % 16];
      for (int i = 0; i < 64; ++i) {
        cb[i] = u[8 * my + i / 8][8 * mx + i % 8];
        cr[i] = v[8 * my + i / 8][8 * mx + i % 8];
      }
      BitWriter w;
      if (m == kWm) {
        w.U(0b01, 2);  // columns
        w.U(0, 1);
        w.U(1, 16);  // column 0 flat
        w.Se(0);     // its colour: the sample above
        w.Se(0);     // slope 0
        w.U(0, 1);   // palette mode for the rest
        test::PaletteWriter pw(&w, true);
        for (int c = 1; c < 16; ++c) pw.Line(block + c, block + c - 1, 16, 16);
      } else {
        test::WritePalettePlane(&w, block, 16, mx > 0);
      }
      test::WritePalettePlane(&w, cb, 8, mx > 0);
      test::WritePalettePlane(&w, cr, 8, mx > 0);
      BitWriter pad = w;
      pad.AlignWith(0);
      mb_bits[m] = pad.Bytes();
      bit_count[m] = static_cast<int>(BitCount(w));
    }
  }
  static size_t BitCount(const BitWriter& w) {
    BitWriter c = w;
    size_t extra = 0;
    while (!c.Aligned()) {
      c.Bit(0);
      ++extra;
    }
    return c.Bytes().size() * 8 - extra;
  }
  int bit_count[kWm * kHm];

  std::vector<uint8_t> Cavlc(int text_enable) const {
    std::vector<uint8_t> out;
    WriteSps(&out, text_enable);
    WritePps(&out, false);
    BitWriter w;
    WriteIdrSliceHeader(&w);
    for (int m = 0; m < kWm * kHm; ++m) {
      w.Ue(26);
      for (int b = 0; b < bit_count[m]; ++b) w.Bit((mb_bits[m][b >> 3] >> (7 - (b & 7))) & 1);
    }
    w.Trailing();
    w.EmitNal(&out, 3, 5);
    return out;
  }

  // The same blocks with CABAC: the bins of each block come from reading its CAVLC form.
  std::vector<uint8_t> Cabac() const {
    std::vector<uint8_t> out;
    WriteSps(&out, 1);
    WritePps(&out, true);
    BitWriter w;
    WriteIdrSliceHeader(&w);
    w.AlignWith(1);  // cabac_alignment_one_bit
    CabacWriter cw;
    const uint8_t flag_states[3] = {68, 9, 89};
    for (int i = 0; i < 3; ++i) cw.SetState(kQrtTextFlagCtx + i, flag_states[i]);
    for (int k = 0; k < kQrtTextCtxCount; ++k)
      cw.SetState(kQrtTextCtxBase + k, qrtCDecTextParseReconCabac::kInitialContexts[k]);
    std::vector<uint8_t> pic(static_cast<size_t>(kW + 1) * (kH + 1) * 3 / 2 + kW * 2, 0);
    uint8_t* planes[3] = {pic.data() + kW + 2, nullptr, nullptr};
    const int strides[3] = {kW + 1, (kW + 1) / 2 + 1, (kW + 1) / 2 + 1};
    std::vector<uint8_t> cplanes[2];
    for (int p = 0; p < 2; ++p) {
      cplanes[p].assign(static_cast<size_t>(strides[1]) * (kH / 2 + 1), 0);
      planes[1 + p] = cplanes[p].data() + strides[1] + 1;
    }
    test::RecordingCavlc rec;
    for (int m = 0; m < kWm * kHm; ++m) {
      const int mx = m % kWm, my = m / kWm;
      cw.Decision(kQrtTextFlagCtx + (mx > 0) + (my > 0), 1);
      std::vector<uint8_t> bits = mb_bits[m];
      bits.resize(bits.size() + 64, 0);
      qrtCDecBitstream bs(bits.data(), bits.size());
      rec.SetSource(&bs);
      rec.events.clear();
      qrtTextPlaneTarget t[3];
      for (int p = 0; p < 3; ++p) {
        const int size = p ? 8 : 16;
        uint8_t* dst = planes[p] + static_cast<ptrdiff_t>(my) * size * strides[p] + size * mx;
        t[p] = {dst, strides[p], mx > 0 ? dst - 1 : nullptr, my > 0 ? dst - strides[p] : nullptr};
      }
      uint8_t colour;
      EXPECT_EQ(rec.DecodeMb(t, &colour), 0);
      test::EncodeTextEvents(rec.events, &cw);
      cw.Terminate(m + 1 == kWm * kHm);
    }
    w.Append(cw.Finish());
    w.EmitNal(&out, 3, 5);
    return out;
  }
};

void ExpectPicture(const qrtDecodedFrame& f, const TextPicture& tp) {
  ASSERT_EQ(f.width, kW);
  ASSERT_EQ(f.height, kH);
  for (int r = 0; r < kH; ++r)
    for (int c = 0; c < kW; ++c)
      ASSERT_EQ(f.plane[0][r * f.stride[0] + c], tp.y[r][c]) << r << "," << c;
  for (int r = 0; r < kH / 2; ++r)
    for (int c = 0; c < kW / 2; ++c) {
      ASSERT_EQ(f.plane[1][r * f.stride[1] + c], tp.u[r][c]);
      ASSERT_EQ(f.plane[2][r * f.stride[2] + c], tp.v[r][c]);
    }
}

TEST(ScreenStreamTest, CavlcAndCabacTextPicturesDecodeExactly) {
  const TextPicture tp(11);
  for (const bool cabac : {false, true}) {
    SCOPED_TRACE(cabac ? "CABAC" : "CAVLC");
    const std::vector<uint8_t> stream = cabac ? tp.Cabac() : tp.Cavlc(0);
    std::unique_ptr<qrtCDecodeCore> full(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), 1));
    std::unique_ptr<qrtCDecodeCore> parse(
        qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), 1 | 16));
    full->EnableMbBits(true);
    parse->EnableMbBits(true);
    qrtDecodedFrame f, pf;
    bool got = false, pgot = false;
    ASSERT_EQ(full->DecodeAccessUnit(stream.data(), stream.size(), &f, &got), 0);
    ASSERT_TRUE(got);
    ExpectPicture(f, tp);
    for (const auto& m : full->Macroblocks()) EXPECT_EQ(m.kind, kMbText);
    // Chroma varies by 10 and luma by at most 150: no colour macroblocks.
    EXPECT_EQ(full->ColourFlag(), 0);
    // Parse-only decoding reads the same bits, the block of row 1 predicting from row 0 in
    // its ring buffer.
    ASSERT_EQ(parse->DecodeAccessUnit(stream.data(), stream.size(), &pf, &pgot), 0);
    ASSERT_TRUE(pgot);
    EXPECT_EQ(pf.width, kW);
    EXPECT_EQ(pf.height, kH);
    EXPECT_EQ(parse->MbBits(), full->MbBits());
    if (!cabac) {
      for (int m = 0; m < kWm * kHm; ++m)
        EXPECT_EQ(full->MbBits()[m], tp.bit_count[m] + 9u) << m;  // + ue(26)
    }
  }
}

// The host's analysis record of a text block carries the line structure of its luma plane:
// here rows 2-5 flat in one shared colour (B = 1, A = 0, C = 1), the rest a two-colour bitmap.
TEST(ScreenStreamTest, RecordsCarryTheLumaLinesOfATextBlock) {
  std::vector<uint8_t> s;
  WriteSps(&s, 0, 1, 1);
  WritePps(&s, false);
  BitWriter w;
  WriteIdrSliceHeader(&w);
  w.Ue(26);
  w.U(1, 1);      // rows
  w.U(0, 1);      // not every line flat
  w.U(0x3c, 16);  // line mask
  w.U(1, 1);      // B
  w.U(0, 1);      // A
  w.U(1, 1);      // C
  w.U(200, 8);    // the shared colour
  w.U(1, 1);      // two-colour mode
  w.U(1, 1);      // first colour from the flat-line colours
  w.U(0, 1);      // second colour raw
  w.U(40, 8);
  for (int line = 0; line < 12; ++line) w.U(0x00ff, 16);
  for (int p = 0; p < 2; ++p) {
    w.U(1, 1);  // rows
    w.U(1, 1);  // every line flat
    w.U(1, 1);  // B
    w.U(1, 1);  // A: no neighbour, one raw colour
    w.U(128, 8);
  }
  w.Trailing();
  w.EmitNal(&s, 3, 5);
  for (const int variant : {1, 1 | 16}) {
    SCOPED_TRACE(variant);
    std::unique_ptr<qrtCDecodeCore> core(
        qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), variant));
    core->Collector()->SetEnabled(1);
    qrtDecodedFrame f;
    bool got = false;
    ASSERT_EQ(core->DecodeAccessUnit(s.data(), s.size(), &f, &got), 0);
    ASSERT_TRUE(got);
    if (variant == 1) {
      EXPECT_EQ(f.plane[0][3 * f.stride[0] + 12], 200);
      EXPECT_EQ(f.plane[0][7 * f.stride[0] + 2], 40);
      EXPECT_EQ(f.plane[0][7 * f.stride[0] + 9], 200);
    }
    const auto* r = reinterpret_cast<const qrtMbRecord*>(core->Collector()->Record()->mb_records);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kind, kMbText);
    EXPECT_EQ(r->qp, 0);
    EXPECT_EQ(r->ref_idx[0], -1);
    EXPECT_EQ(r->text_orientation, 0);
    EXPECT_EQ(r->text_mask, 0x3c);
    EXPECT_EQ(r->text_flat_count, 4);
    EXPECT_EQ(r->text_first_flat, 2);
    EXPECT_EQ(r->text_flags[0], 0);  // A
    EXPECT_EQ(r->text_flags[1], 1);  // B
    EXPECT_EQ(r->text_flags[2], 1);  // C
    // Text blocks have no prediction and no coefficients.
    const auto* bytes = reinterpret_cast<const uint8_t*>(r->pred_y);
    EXPECT_TRUE(std::all_of(
        bytes, bytes + offsetof(qrtMbRecord, text_orientation) - offsetof(qrtMbRecord, pred_y),
        [](uint8_t v) { return v == 0; }));
    EXPECT_EQ(r->bits, 9 + 1 + 1 + 16 + 3 + 8 + 1 + 1 + 1 + 8 + 12 * 16 + 2 * 12);
  }
}

// A picture of flat text blocks, IDR or not; with one_slice_per_row each macroblock row is a
// slice of its own and macroblock m has luma 20 + 10 m (else 77 everywhere).
std::vector<uint8_t> FlatTextPicture(int wm, int hm, bool idr, int frame_num,
                                     bool one_slice_per_row = false) {
  std::vector<uint8_t> out;
  WriteSps(&out, 0, wm, hm);
  WritePps(&out, false);
  const int rows_per_slice = one_slice_per_row ? 1 : hm;
  for (int row = 0; row < hm; row += rows_per_slice) {
    BitWriter w;
    w.Ue(static_cast<uint32_t>(row * wm));
    w.Ue(7);
    w.Ue(0);
    w.U(static_cast<uint32_t>(frame_num), 4);
    if (idr) w.Ue(0);
    w.U(0, 1);  // IDR: no_output_of_prior_pics; otherwise adaptive_ref_pic_marking_mode_flag
    if (idr) w.U(0, 1);
    w.Se(0);
    w.Ue(1);
    uint8_t luma[256], chroma[64];
    std::fill(std::begin(chroma), std::end(chroma), 128);
    for (int m = row * wm; m < (row + rows_per_slice) * wm; ++m) {
      std::fill(std::begin(luma), std::end(luma), one_slice_per_row ? 20 + 10 * m : 77);
      w.Ue(26);
      test::WritePalettePlane(&w, luma, 16, m % wm > 0);
      test::WritePalettePlane(&w, chroma, 8, m % wm > 0);
      test::WritePalettePlane(&w, chroma, 8, m % wm > 0);
    }
    w.Trailing();
    w.EmitNal(&out, 3, idr ? 5 : 1);
  }
  return out;
}

TEST(ScreenStreamTest, TextSlicesDecodeInParallel) {
  const std::vector<uint8_t> s = FlatTextPicture(4, 6, true, 0, true);
  std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), 1));
  ASSERT_TRUE(qrtSucceeded(core->SetThreadCount(3)));
  for (int round = 0; round < 3; ++round) {
    qrtDecodedFrame f;
    bool got = false;
    ASSERT_EQ(core->DecodeAccessUnit(s.data(), s.size(), &f, &got), 0);
    ASSERT_TRUE(got);
    for (int m = 0; m < 24; ++m)
      for (int i = 0; i < 256; i += 17)
        ASSERT_EQ(f.plane[0][(16 * (m / 4) + i / 16) * f.stride[0] + 16 * (m % 4) + i % 16],
                  20 + 10 * m)
            << m;
  }
}

TEST(ScreenStreamTest, NonIdrIPictureWithANewSizeStartsASequence) {
  const std::vector<uint8_t> first = FlatTextPicture(3, 2, true, 0),
                             second = FlatTextPicture(2, 1, false, 1);
  std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), 1));
  qrtDecodedFrame f;
  bool got = false;
  ASSERT_EQ(core->DecodeAccessUnit(first.data(), first.size(), &f, &got), 0);
  ASSERT_EQ(core->DecodeAccessUnit(second.data(), second.size(), &f, &got), 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(f.width, 32);
  EXPECT_EQ(f.height, 16);
  EXPECT_EQ(f.plane[0][5 * f.stride[0] + 20], 77);
  EXPECT_EQ(f.plane[2][3 * f.stride[2] + 9], 128);
}

// A colourful text block: two luma colours 40 apart, chroma steps of 20.
void WriteColourfulTextBlock(BitWriter* w, bool left_text) {
  uint8_t luma[256], cb[64], cr[64];
  for (int i = 0; i < 256; ++i) luma[i] = static_cast<uint8_t>((i / 16 + i % 16) % 3 ? 60 : 100);
  for (int i = 0; i < 64; ++i) cb[i] = cr[i] = static_cast<uint8_t>(i % 2 ? 100 : 120);
  test::WritePalettePlane(w, luma, 16, left_text);
  test::WritePalettePlane(w, cb, 8, left_text);
  test::WritePalettePlane(w, cr, 8, left_text);
}

// A P slice header of the test sequence (CABAC pictures use parameter set 1).
void WritePSliceHeader(BitWriter* w, bool cabac) {
  w->Ue(0);
  w->Ue(5);  // P
  w->Ue(cabac ? 1 : 0);
  w->U(1, 4);           // frame_num
  w->U(0, 1);           // num_ref_idx_active_override_flag
  w->U(0, 1);           // ref_pic_list_modification_flag_l0
  w->U(0, 1);           // adaptive_ref_pic_marking_mode_flag
  if (cabac) w->Ue(0);  // cabac_init_idc
  w->Se(0);
  w->Ue(1);
}

TEST(ScreenStreamTest, ColourOfTextBlocksAndOfInterMacroblocksThatCopyIt) {
  std::vector<uint8_t> idr;
  WriteSps(&idr, 1);
  WritePps(&idr, false);
  WritePps(&idr, true, 1);
  BitWriter w;
  WriteIdrSliceHeader(&w);
  for (int m = 0; m < kWm * kHm; ++m) {
    w.Ue(26);
    WriteColourfulTextBlock(&w, m % kWm > 0);
  }
  w.Trailing();
  w.EmitNal(&idr, 3, 5);

  // P pictures: five skipped macroblocks (copies of the colourful picture), then a grey text
  // block (mb_type 31; with CABAC the text flag follows the intra prefix): only the references
  // make the picture colourful.
  BitWriter grey_bits;
  const uint8_t grey[256] = {};
  for (int plane = 0; plane < 3; ++plane)
    test::WritePalettePlane(&grey_bits, grey, plane ? 8 : 16, false);
  BitWriter cavlc;
  WritePSliceHeader(&cavlc, false);
  cavlc.Ue(5);  // mb_skip_run
  cavlc.Ue(31);
  for (int plane = 0; plane < 3; ++plane)
    test::WritePalettePlane(&cavlc, grey, plane ? 8 : 16, false);
  cavlc.Trailing();
  std::vector<uint8_t> p_cavlc, p_cabac;
  cavlc.EmitNal(&p_cavlc, 2, 1);

  BitWriter cabac;
  WritePSliceHeader(&cabac, true);
  cabac.AlignWith(1);
  CabacWriter cw;
  cw.Init(0, 26);
  for (int k = 0; k < kQrtTextCtxCount; ++k)
    cw.SetState(kQrtTextCtxBase + k, qrtCDecTextParseReconCabac::kInitialContexts[k]);
  const uint8_t flag_states[3] = {68, 9, 89};
  for (int i = 0; i < 3; ++i) cw.SetState(kQrtTextFlagCtx + i, flag_states[i]);
  for (int m = 0; m < 5; ++m) {
    cw.Decision(11, 1);  // mb_skip_flag; no neighbour is coded
    cw.Terminate(0);
  }
  cw.Decision(11, 0);
  cw.Decision(14, 1);               // intra prefix
  cw.Decision(kQrtTextFlagCtx, 1);  // text block
  {
    BitWriter padded = grey_bits;
    padded.AlignWith(0);
    std::vector<uint8_t> bits = padded.Bytes();
    bits.resize(bits.size() + 64, 0);
    qrtCDecBitstream bs(bits.data(), bits.size());
    test::RecordingCavlc rec;
    rec.SetSource(&bs);
    uint8_t samples[3][16 * 16];
    const qrtTextPlaneTarget t[3] = {{samples[0], 16, nullptr, nullptr},
                                     {samples[1], 8, nullptr, nullptr},
                                     {samples[2], 8, nullptr, nullptr}};
    uint8_t colour;
    ASSERT_EQ(rec.DecodeMb(t, &colour), 0);
    test::EncodeTextEvents(rec.events, &cw);
  }
  cw.Terminate(1);
  cabac.Append(cw.Finish());
  cabac.EmitNal(&p_cabac, 2, 1);

  for (const auto* p : {&p_cavlc, &p_cabac}) {
    SCOPED_TRACE(p == &p_cavlc ? "CAVLC" : "CABAC");
    std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), 1));
    qrtDecodedFrame f;
    bool got = false;
    ASSERT_EQ(core->DecodeAccessUnit(idr.data(), idr.size(), &f, &got), 0);
    EXPECT_EQ(core->ColourFlag(), 1);
    const std::vector<uint8_t> first(f.plane[0], f.plane[0] + 31 * f.stride[0] + kW);
    ASSERT_EQ(core->DecodeAccessUnit(p->data(), p->size(), &f, &got), 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(core->ColourFlag(), 1);
    EXPECT_EQ(core->Macroblocks()[0].kind, kMbPSkip);
    EXPECT_EQ(core->Macroblocks()[5].kind, kMbText);
    for (int r = 0; r < 32; ++r)
      for (int c = 0; c < kW; ++c)
        ASSERT_EQ(f.plane[0][r * f.stride[0] + c],
                  c >= 32 && r >= 16 ? 0 : first[r * f.stride[0] + c])
            << r << "," << c;
  }
}

TEST(ScreenStreamTest, TextBlocksCutShortAreRefused) {
  const TextPicture tp(21);
  for (const bool cabac : {false, true}) {
    std::vector<uint8_t> s = cabac ? tp.Cabac() : tp.Cavlc(0);
    ASSERT_GT(s.size(), 40u);
    s.erase(s.end() - 40, s.end());
    std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), 1));
    qrtDecodedFrame f;
    bool got = false;
    EXPECT_TRUE(qrtFailed(core->DecodeAccessUnit(s.data(), s.size(), &f, &got))) << cabac;
  }
}

TEST(ScreenStreamTest, CameraContentRefusesTextBlocks) {
  const TextPicture tp(3);
  const std::vector<uint8_t> stream = tp.Cavlc(0);
  std::unique_ptr<qrtCDecodeCore> core(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), 0));
  qrtDecodedFrame f;
  bool got = false;
  EXPECT_TRUE(qrtFailed(core->DecodeAccessUnit(stream.data(), stream.size(), &f, &got)));
}

}  // namespace
}  // namespace ns_avc
