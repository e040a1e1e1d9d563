// Text quantisation and the text writers: the quantiser's choices on the typical blocks, and
// random pictures of text blocks written in CAVLC and CABAC and read back by the screen-content
// decoder's text-block parser, which must rebuild exactly the quantiser's blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "codec/avc/bitstream/qrt_dec_bitstream.h"
#include "codec/avc/decoder/cabac_engine.h"
#include "codec/avc/encoder/qrt_enc_text_writer.h"
#include "codec/avc/encoder/qrt_text_quant_recon.h"
#include "codec/avc/screen/text_block.h"
#include "codec/base/qrt_cpu_features.h"

namespace ns_avc {
namespace {

int Distinct(const uint8_t* p, int stride, int n) {
  std::set<int> s;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) s.insert(p[i * stride + j]);
  return static_cast<int>(s.size());
}

struct Quantised {
  qrtTextBlockRecord rec;
  uint8_t out[16 * 16];
};

Quantised Quantise(const std::vector<uint8_t>& src, int n, int level, uint8_t text_class = 1) {
  auto q = qrtCEncTextQuantRecon::Create(nullptr, ns_util::qrtCpuFeatures());
  Quantised r;
  r.rec.colour_count = static_cast<uint8_t>(Distinct(src.data(), n, n));
  r.rec.text_class = text_class;
  EXPECT_EQ(q->Process(r.out, n, src.data(), n, &r.rec, n == 16 ? 0 : 1, level, {}), 0);
  return r;
}

TEST(TextQuantRecon, TypicalBlocks) {
  std::vector<uint8_t> b(256, 77);
  Quantised q = Quantise(b, 16, 2);
  EXPECT_EQ(q.rec.mode, 0);
  EXPECT_EQ(q.rec.mask, 0xffff);
  EXPECT_EQ(q.rec.palette_size, 0);
  EXPECT_TRUE(q.rec.all_flat && q.rec.one_value && !q.rec.all_same);

  for (int i = 0; i < 256; ++i) b[i] = (i % 16) % 2 ? 200 : 20;  // vertical stripes
  q = Quantise(b, 16, 2);
  EXPECT_EQ(q.rec.mode, 1);
  EXPECT_EQ(q.rec.mask, 0xffff);
  EXPECT_EQ(0, std::memcmp(q.out, b.data(), 256));

  for (int i = 0; i < 256; ++i) b[i] = static_cast<uint8_t>((i % 16) * 16);  // 0..240 per row
  q = Quantise(b, 16, 2);
  EXPECT_EQ(q.rec.mode, 1) << "rows are ramps of range 240, columns constant";
  EXPECT_EQ(q.rec.mask, 0xffff);

  // Two-colour text on a background, no flat line.
  std::mt19937 rng(1);
  for (int i = 0; i < 256; ++i) b[i] = rng() % 3 ? 250 : 10;
  for (int i = 0; i < 16; ++i) b[i * 16 + i] = b[i * 16 + 15 - i] = (i % 2) ? 10 : 250;
  q = Quantise(b, 16, 2);
  EXPECT_EQ(q.rec.mode, 2);
  EXPECT_EQ(q.rec.palette_size, 2);
  EXPECT_EQ(0, std::memcmp(q.out, b.data(), 256));

  // A detected colour count of 0 quantises losslessly (tolerance 0), not with tolerance -1.
  for (int i = 0; i < 64; ++i) b[i] = static_cast<uint8_t>(i % 8 == 3 ? 101 : 100);
  auto tq = qrtCEncTextQuantRecon::Create(nullptr, 0);
  qrtTextBlockRecord rec;
  rec.colour_count = 0;
  rec.distinct_count = 9;  // not strict
  uint8_t out[64];
  tq->Process(out, 8, b.data(), 8, &rec, 1, 4, {});
  EXPECT_EQ(0, std::memcmp(out, b.data(), 64));
}

// A picture of text macroblocks with the quantiser's rebuilt planes.
struct Picture {
  int wmb, hmb;
  std::vector<uint8_t> src[3], rec[3];
  int Stride(int p) const { return p ? wmb * 8 : wmb * 16; }
  int Offset(int p, int x, int y) const {
    const int n = p ? 8 : 16;
    return y * n * Stride(p) + x * n;
  }
};

void FillBlock(std::mt19937& rng, uint8_t* p, int stride, int n) {
  const int kind = static_cast<int>(rng() % 8);
  const int a = static_cast<int>(rng() % 256), b = static_cast<int>(rng() % 256);
  uint8_t pal[6];
  for (auto& c : pal) c = static_cast<uint8_t>(rng() % 256);
  for (int i = 0; i < n; ++i) {
    const int row = static_cast<int>(rng() % 256);
    const bool flat_row = rng() % 3 == 0;
    for (int j = 0; j < n; ++j) {
      int v;
      switch (kind) {
        case 0:
          v = a;
          break;
        case 1:
          v = flat_row ? row : (rng() % 4 ? a : b);
          break;  // text with flat rows
        case 2:
          v = (j % 3) ? a : b;
          break;  // stripes
        case 3:
          v = a + (b - a) * j / (n - 1);
          break;  // ramps along the rows
        case 4:
          v = pal[rng() % 6] + static_cast<int>(rng() % 3);
          break;  // palette with noise
        case 5:
          v = static_cast<int>(rng() % 256);
          break;  // anything
        case 6:
          v = flat_row ? a : pal[(i + j) % 4];
          break;
        default:
          v = i == j ? a : (j < 3 ? b : row);
          break;
      }
      p[i * stride + j] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
}

// Quantises every block (with its text neighbours) and writes it with w; returns the rebuilt
// picture in pic.rec.
void EncodePicture(std::mt19937& rng, Picture* pic, qrtCEncTextWriter* w) {
  auto q = qrtCEncTextQuantRecon::Create(nullptr, ns_util::qrtCpuFeatures());
  qrtTextBlockRecord recs[3];
  for (int y = 0; y < pic->hmb; ++y)
    for (int x = 0; x < pic->wmb; ++x)
      for (int p = 0; p < 3; ++p) {
        const int n = p ? 8 : 16, stride = pic->Stride(p), off = pic->Offset(p, x, y);
        uint8_t* dst = pic->rec[p].data() + off;
        const uint8_t* src = pic->src[p].data() + off;
        qrtTextNeighbours nb;
        if (x > 0) nb = {dst - 1, stride, nullptr};
        if (y > 0) nb.top = dst - stride;
        recs[p].colour_count = static_cast<uint8_t>(Distinct(src, stride, n));
        recs[p].text_class = static_cast<uint8_t>(rng() % 4);
        ASSERT_EQ(
            q->Process(dst, stride, src, stride, &recs[p], p, static_cast<int>(rng() % 16), nb), 0);
        w->WriteBlock(p, recs[p], dst, stride, nb);
      }
}

void DecodeAndCompare(const Picture& pic, qrtCDecTextParseRecon* d) {
  std::vector<uint8_t> out[3];
  for (int p = 0; p < 3; ++p) out[p].assign(pic.rec[p].size(), 0);
  for (int y = 0; y < pic.hmb; ++y)
    for (int x = 0; x < pic.wmb; ++x) {
      qrtTextPlaneTarget t[3];
      for (int p = 0; p < 3; ++p) {
        uint8_t* dst = out[p].data() + pic.Offset(p, x, y);
        t[p] = {dst, pic.Stride(p), x > 0 ? dst - 1 : nullptr,
                y > 0 ? dst - pic.Stride(p) : nullptr};
      }
      uint8_t colour;
      ASSERT_EQ(d->DecodeMb(t, &colour), 0) << "macroblock " << x << "," << y;
    }
  for (int p = 0; p < 3; ++p) ASSERT_EQ(out[p], pic.rec[p]) << "plane " << p;
}

Picture RandomPicture(std::mt19937& rng) {
  Picture pic{4, 3, {}, {}};
  for (int p = 0; p < 3; ++p) {
    pic.src[p].assign(static_cast<size_t>(pic.Stride(p)) * pic.hmb * (p ? 8 : 16), 0);
    pic.rec[p].assign(pic.src[p].size(), 0);
    for (int y = 0; y < pic.hmb; ++y)
      for (int x = 0; x < pic.wmb; ++x)
        FillBlock(rng, pic.src[p].data() + pic.Offset(p, x, y), pic.Stride(p), p ? 8 : 16);
  }
  return pic;
}

TEST(TextWriters, CavlcBlocksDecodeToTheQuantisedBlocks) {
  std::mt19937 rng(7);
  for (int t = 0; t < 150; ++t) {
    Picture pic = RandomPicture(rng);
    std::vector<uint8_t> buf(1 << 16);
    auto bs = std::unique_ptr<qrtCEncBitstream>(qrtCEncBitstream::CreateOver(buf.data(), 1 << 16));
    auto syntax = qrtCAVLCEncMBSyntax::Create(1);
    syntax->SetBitstream(bs.get());
    auto w = qrtCEncTextWriterCavlc::Create(syntax.get());
    EncodePicture(rng, &pic, w.get());
    bs->PutBits(1, 1);
    bs->Flush();
    ASSERT_FALSE(bs->Overflowed());
    qrtCDecBitstream in(buf.data(), bs->BitCount() / 8);
    qrtCDecTextParseReconCavlc d;
    d.SetSource(&in);
    DecodeAndCompare(pic, &d);
    if (HasFatalFailure()) return;
  }
}

TEST(TextWriters, CabacBlocksDecodeToTheQuantisedBlocks) {
  std::mt19937 rng(8);
  for (int t = 0; t < 150; ++t) {
    Picture pic = RandomPicture(rng);
    std::vector<uint8_t> buf(1 << 16);
    auto bs = std::unique_ptr<qrtCEncBitstream>(qrtCEncBitstream::CreateOver(buf.data(), 1 << 16));
    qrtCCabacEncEngine eng;
    eng.Start(bs.get());
    auto w = qrtCEncTextWriterCabac::Create(&eng);
    w->BeginBlock();
    EncodePicture(rng, &pic, w.get());
    eng.Terminate(1);
    bs->Flush();
    ASSERT_FALSE(bs->Overflowed());
    const size_t len = bs->BitCount() / 8;
    buf.resize(len);
    qrtCCabacEngine dec;
    dec.Start(buf.data(), len);
    qrtCDecTextParseReconCabac d;
    d.SetSource(&dec);
    DecodeAndCompare(pic, &d);
    if (HasFatalFailure()) return;
  }
}

// The CAVLC bits of single blocks without neighbours, as a string of 0 and 1.
std::string CavlcBits(const std::vector<uint8_t>& src, int n) {
  std::vector<uint8_t> buf(4096);
  auto bs = std::unique_ptr<qrtCEncBitstream>(qrtCEncBitstream::CreateOver(buf.data(), 4096));
  auto syntax = qrtCAVLCEncMBSyntax::Create(1);
  syntax->SetBitstream(bs.get());
  auto w = qrtCEncTextWriterCavlc::Create(syntax.get());
  Quantised q = Quantise(src, n, 1);
  w->WriteBlock(n == 16 ? 0 : 1, q.rec, q.out, n, {});
  const uint32_t bits = bs->BitCount();
  bs->Flush();
  std::string s;
  for (uint32_t i = 0; i < bits; ++i) s += ((buf[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
  return s;
}

TEST(TextWriters, ElementsOfSimpleBlocks) {
  // Rows, all lines flat, all flat, all same 0, one value 1, the colour in 8 bits.
  EXPECT_EQ(CavlcBits(std::vector<uint8_t>(256, 200), 16),
            "11101"
            "11001000");
  // Colour 0: all same, then the 8-bit value 0.
  EXPECT_EQ(CavlcBits(std::vector<uint8_t>(256, 0), 16),
            "1111"
            "00000000");
  // A chroma block with row 0 flat (5) and the rest two colours: the mask has 8 bits.
  std::vector<uint8_t> c(64);
  for (int i = 0; i < 64; ++i) c[i] = i < 8 ? 5 : (i % 8 == 2 ? 90 : 30);
  const std::string s = CavlcBits(c, 8);
  // Rows, not all flat, mask 00000001, (one flat line: no flags), raw 5, ramp se(0) = 1, two
  // colours, the candidate list {5} holds neither colour.
  EXPECT_EQ(s.substr(0, 1 + 1 + 8 + 8 + 1 + 1),
            "10"
            "00000001"
            "00000101"
            "1"
            "1");
  EXPECT_EQ(s.size(), 20u + 2 * 9 + 7 * 8) << s;  // two colours via the list flag, 7 bitmaps
}

}  // namespace
}  // namespace ns_avc
