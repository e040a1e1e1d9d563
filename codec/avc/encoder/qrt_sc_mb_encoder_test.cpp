// The screen-content macroblock encoder: pictures of text, a photo region, scrolling and typing,
// coded with text blocks in CAVLC and CABAC, I and P slices and several slices per picture, must
// decode with the screen-content decoder to exactly the encoder's reconstruction; the decision
// rules on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/encoder/qrt_enc_deciding_mb_coder.h"
#include "codec/avc/encoder/qrt_enc_slice_data.h"
#include "codec/avc/encoder/qrt_mb_encoder_test_stream.h"
#include "codec/avc/encoder/qrt_sc_enc_slice_data.h"
#include "codec/avc/encoder/qrt_sc_mb_encoder.h"
#include "codec/avc/encoder/qrt_sc_test_frames.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

struct Coded {
  std::vector<uint8_t> stream, recon;
  int text_mbs = 0;  // in the encoder's records of the last picture
};

Coded Code(test::StreamConfig cfg, int pictures, int qp, int scroll) {
  Coded c;
  test::EncoderStream s(cfg);
  EXPECT_TRUE(s.ok);
  if (!s.ok) return c;
  for (int t = 0; t < pictures; ++t) {
    const std::vector<uint8_t> f = test::ScreenFrame(cfg.width, cfg.height, t, scroll);
    const qrtStatus st = s.Encode(f.data(), qp);
    EXPECT_EQ(st, 0) << "picture " << t;
    if (st) return c;
  }
  for (const qrtDecMb& m : s.Records()) c.text_mbs += m.kind == kMbText;
  c.stream = s.AnnexB();
  c.recon = s.recon;
  return c;
}

// Decodes with the screen-content decoder; returns the pictures, packed, and counts text blocks.
std::vector<uint8_t> ScreenDecode(const std::vector<uint8_t>& stream, int w, int h, int* text_mbs) {
  std::unique_ptr<qrtCDecodeCore> dec(qrtCDecodeCore::Create(ns_util::qrtCpuFeatures(), 1));
  std::vector<uint8_t> out;
  *text_mbs = 0;
  for (const auto& [off, len] : qrtSplitAccessUnits(stream.data(), stream.size())) {
    qrtDecodedFrame f;
    bool got = false;
    const qrtStatus st = dec->DecodeAccessUnit(stream.data() + off, len, &f, &got);
    EXPECT_EQ(st, 0);
    if (st || !got) return out;
    for (int p = 0; p < 3; ++p) {
      const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
      for (int y = 0; y < ph; ++y)
        out.insert(out.end(), f.plane[p] + y * f.stride[p], f.plane[p] + y * f.stride[p] + pw);
    }
    for (const qrtDecMb& m : dec->Macroblocks()) *text_mbs += m.kind == kMbText;
  }
  return out;
}

test::StreamConfig ScreenConfig(bool cabac, int level) {
  test::StreamConfig cfg;
  cfg.width = 128;
  cfg.height = 96;
  cfg.cabac = cabac;
  cfg.content_kind = 1;
  cfg.text_field = 1;
  cfg.params.text_mode = 0;
  cfg.params.complexity_level = level;
  cfg.cpu = ns_util::qrtCpuFeatures();
  return cfg;
}

TEST(ScMbEncoder, TextPicturesDecodeToTheReconstruction) {
  struct Case {
    const char* name;
    bool cabac;
    int level, qp, slice_mbs, refs, deblock;
    bool cap, scroll_region;
  };
  const Case cases[] = {
      {"cavlc", false, 4, 26, 0, 1, 0, false, false},
      {"cabac", true, 4, 26, 0, 1, 0, false, false},
      {"cavlc slices", false, 4, 34, 13, 2, 0, true, false},
      {"cabac slices", true, 4, 30, 7, 2, 0, true, false},
      {"cabac scrolled", true, 4, 22, 0, 1, 1, true, true},
      {"cavlc scrolled", false, 4, 38, 20, 1, 0, false, true},
      {"cabac level 3", true, 3, 28, 0, 1, 0, false, false},
      {"cavlc qp 51", false, 4, 51, 0, 1, 0, true, false},
      {"cabac qp 6", true, 4, 6, 0, 1, 0, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::StreamConfig cfg = ScreenConfig(k.cabac, k.level);
    cfg.slice_mbs = k.slice_mbs;
    cfg.refs = k.refs;
    cfg.deblock_idc = k.deblock;
    cfg.params.text_qp_cap = k.cap;
    const int scroll = 3;
    if (k.scroll_region) {
      const int n = (cfg.width / 16) * (cfg.height / 16);
      cfg.region_class.assign(static_cast<size_t>(n), 2);
      cfg.scroll_mv.assign(static_cast<size_t>(2 * n), 0);
      for (int i = 0; i < n; ++i) cfg.scroll_mv[2 * i + 1] = scroll;
    }
    const int pictures = 4;
    const Coded c = Code(cfg, pictures, k.qp, scroll);
    ASSERT_FALSE(c.stream.empty());
    int text = 0;
    const std::vector<uint8_t> dec = ScreenDecode(c.stream, cfg.width, cfg.height, &text);
    ASSERT_EQ(dec.size(), c.recon.size());
    const size_t frame = static_cast<size_t>(cfg.width * cfg.height * 3 / 2);
    for (int t = 0; t < pictures; ++t) {
      size_t bad = 0, first = 0;
      for (size_t i = frame * t; i < frame * (t + 1); ++i)
        if (dec[i] != c.recon[i] && !bad++) first = i - frame * t;
      EXPECT_EQ(bad, 0u) << "picture " << t << " first difference at " << first;
    }
    if (k.level >= 4) {
      EXPECT_GT(text, 0) << "no text block was coded";
    }
  }
}

// Scroll vectors far beyond the reference's margin are clamped into it: the prediction never
// reads outside the padded picture and the stream still decodes to the reconstruction.
TEST(ScMbEncoder, FarScrollVectorsAreClamped) {
  for (const bool cabac : {false, true}) {
    test::StreamConfig cfg = ScreenConfig(cabac, 4);
    const int n = (cfg.width / 16) * (cfg.height / 16);
    cfg.region_class.assign(static_cast<size_t>(n), 2);
    cfg.scroll_mv.assign(static_cast<size_t>(2 * n), 0);
    const int16_t far[4][2] = {{0, 400}, {-3000, 0}, {32767, -32768}, {-40, -40}};
    for (int i = 0; i < n; ++i) {
      cfg.scroll_mv[static_cast<size_t>(2 * i)] = far[i % 4][0];
      cfg.scroll_mv[static_cast<size_t>(2 * i + 1)] = far[i % 4][1];
    }
    const Coded c = Code(cfg, 3, 30, 2);
    ASSERT_FALSE(c.stream.empty());
    int text = 0;
    EXPECT_TRUE(ScreenDecode(c.stream, cfg.width, cfg.height, &text) == c.recon);
  }
}

// On a picture 4096 samples wide, scroll vectors of up to 2047 samples left and right differ
// from their predictor by more than mvd carries (-8192..8191), some still inside the vector cost
// tables: such a macroblock is searched instead, and no coded difference leaves the range.
TEST(ScMbEncoder, ScrollVectorsBeyondTheDifferenceRangeAreSearched) {
  test::StreamConfig cfg = ScreenConfig(false, 4);
  cfg.width = 4096;
  cfg.height = 32;
  cfg.params.text_mode = 1;
  cfg.text_field = 0;
  const int wmb = cfg.width / 16, n = wmb * (cfg.height / 16);
  cfg.region_class.assign(static_cast<size_t>(n), 2);
  cfg.scroll_mv.assign(static_cast<size_t>(2 * n), 0);
  // 3000 is clamped to 2047 and then differs from -10 by 8228 quarter samples.
  const int16_t kScroll[4] = {-1500, 1500, -10, 3000};
  for (int i = 0; i < n; ++i) cfg.scroll_mv[static_cast<size_t>(2 * i)] = kScroll[i % 4];
  test::EncoderStream s(cfg);
  ASSERT_TRUE(s.ok);
  for (int t = 0; t < 2; ++t) {
    const std::vector<uint8_t> f = test::ScreenFrame(cfg.width, cfg.height, t, 0);
    ASSERT_EQ(s.Encode(f.data(), 30), 0);
  }
  int far = 0, searched = 0;
  for (int x = 1; x < wmb; ++x) {
    const qrtDecMb& a = s.Records()[static_cast<size_t>(x - 1)];
    const qrtDecMb& m = s.Records()[static_cast<size_t>(x)];
    if (qrtIsIntra(m.kind) || qrtIsIntra(a.kind)) continue;
    // In the first row the left neighbour alone predicts.
    const int d = m.mv[0][0] - a.mv[3][0];
    EXPECT_TRUE(d >= -8192 && d <= 8191) << "macroblock " << x << " difference " << d;
    far += std::abs(m.mv[0][0]) == 4 * 1500;
    searched += std::abs(m.mv[0][0]) <= 4 * 16;
  }
  EXPECT_GT(far, 0);
  EXPECT_GT(searched, 0);
  int text = 0;
  EXPECT_TRUE(ScreenDecode(s.AnnexB(), cfg.width, cfg.height, &text) == s.recon);
}

// A scrolled region takes its vector without a search, here beyond the search range of 16
// (where intra coding does not beat it: the rows the scroll brings in).
TEST(ScMbEncoder, ScrolledRegionUsesItsVector) {
  for (const bool cabac : {false, true}) {
    test::StreamConfig cfg = ScreenConfig(cabac, 4);
    const int n = (cfg.width / 16) * (cfg.height / 16), scroll = 20;
    cfg.region_class.assign(static_cast<size_t>(n), 2);
    cfg.scroll_mv.assign(static_cast<size_t>(2 * n), 0);
    for (int i = 0; i < n; ++i) cfg.scroll_mv[static_cast<size_t>(2 * i + 1)] = scroll;
    test::EncoderStream s(cfg);
    ASSERT_TRUE(s.ok);
    for (int t = 0; t < 2; ++t) {
      const std::vector<uint8_t> f = test::ScreenFrame(cfg.width, cfg.height, t, scroll);
      ASSERT_EQ(s.Encode(f.data(), 28), 0);
    }
    int inter = 0;
    for (const qrtDecMb& m : s.Records()) {
      if (m.kind == kMbText || qrtIsIntra(m.kind)) continue;
      ASSERT_TRUE(m.kind == kMbP16x16 || m.kind == kMbPSkip) << int{m.kind};
      EXPECT_EQ(m.mv[0][0], 0);
      EXPECT_EQ(m.mv[0][1], 4 * scroll);
      ++inter;
    }
    EXPECT_GT(inter, 0);
  }
}

TEST(ScMbEncoder, TextModeOneCodesNoTextBlock) {
  for (const bool cabac : {false, true}) {
    test::StreamConfig cfg = ScreenConfig(cabac, 4);
    cfg.text_field = 0;
    cfg.params.text_mode = 1;
    const Coded c = Code(cfg, 3, 26, 2);
    ASSERT_FALSE(c.stream.empty());
    EXPECT_EQ(c.text_mbs, 0);
    int text = 0;
    const std::vector<uint8_t> dec = ScreenDecode(c.stream, cfg.width, cfg.height, &text);
    EXPECT_EQ(text, 0);
    EXPECT_TRUE(dec == c.recon);
  }
}

// A text block leaves no coefficients, QP 0 in the records and the mb_qp_delta predictor as it
// was; the QP cap quantises it with the level of QP 24.
TEST(ScMbEncoder, TextBlockRecords) {
  test::StreamConfig cfg = ScreenConfig(false, 4);
  cfg.params.text_qp_cap = true;
  test::EncoderStream s(cfg);
  ASSERT_TRUE(s.ok);
  const std::vector<uint8_t> f = test::ScreenFrame(cfg.width, cfg.height, 0, 0);
  ASSERT_EQ(s.Encode(f.data(), 40), 0);
  int text = 0;
  for (const qrtDecMb& m : s.Records()) {
    if (m.kind != kMbText) continue;
    ++text;
    EXPECT_EQ(m.qp, 0);
    EXPECT_EQ(m.cbp, 0);
    for (uint8_t nz : m.nz) EXPECT_EQ(nz, 0);
  }
  EXPECT_GT(text, 0);
  auto* sc = static_cast<qrtCScMbEncoder*>(s.Encoder());
  EXPECT_EQ(sc->ScModeDecision()->TextQp(40), 24);
  EXPECT_EQ(sc->ScModeDecision()->TextQp(20), 20);
}

TEST(ScModeDecision, Rules) {
  EXPECT_EQ(qrtTextLevel(0, false), 0);
  EXPECT_EQ(qrtTextLevel(24, false), 20);
  EXPECT_EQ(qrtTextLevel(24, true), 15);
  EXPECT_EQ(qrtTextLevel(51, false), 127);
  EXPECT_EQ(qrtTextLevel(51, true), 96);
  // Static regions: 18 below a co-located 22, else 3 under it; never 26 or more below the
  // predictor; only when the co-located QP is more than 2 above.
  struct QpCase {
    int qp, col, last, want;
  };
  const QpCase qps[] = {{30, 21, 30, 18}, {40, 40, 40, 37}, {51, 51, 51, 48}, {30, 19, 30, 30},
                        {45, 45, 45, 42}, {40, 30, 55, 40}, {20, 30, 20, 20}, {50, 50, 0, 25}};
  for (const QpCase& q : qps)
    EXPECT_EQ(qrtCScModeDecision::StaticRegionQp(q.qp, q.col, q.last), q.want)
        << q.qp << " " << q.col << " " << q.last;
  // Large differences: one quadrant with a difference of 16 passes the threshold of a soft
  // block with few colours, not that of a sharp block with many.
  uint8_t src[256], pred[256];
  std::memset(src, 100, sizeof src);
  std::memset(pred, 100, sizeof pred);
  pred[0] = 116;
  EXPECT_TRUE(qrtCScModeDecision::HasLargeDifferences(10, 3, pred, 16, src, 16));
  EXPECT_FALSE(qrtCScModeDecision::HasLargeDifferences(10, 9, pred, 16, src, 16));
  EXPECT_FALSE(qrtCScModeDecision::HasLargeDifferences(70, 3, pred, 16, src, 16));
  pred[8] = pred[128] = 36;  // two more quadrants at 64
  EXPECT_TRUE(qrtCScModeDecision::HasLargeDifferences(70, 9, pred, 16, src, 16));
}

// Unchanged regions copy reference 0 without residual: P pictures whose macroblocks are all
// marked static cost a few bytes and repeat the previous picture even where the source moved
// on, unless the co-located macroblock was coded much finer (intra at a higher quality).
TEST(ScModeDecision, StaticRegionsAreSkipped) {
  struct Case {
    const char* name;
    bool cabac;
    int level, text_mode, idr_qp, p_qp;
    bool skipped;
  };
  const Case cases[] = {
      {"cavlc level 4", false, 4, 0, 26, 26, true},
      {"cabac level 4", true, 4, 0, 26, 28, true},
      {"cavlc level 3", false, 3, 0, 26, 30, true},
      {"cabac intra finer than p", true, 4, 1, 22, 34, true},
      {"cavlc intra coarser than p", false, 4, 1, 40, 30, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::StreamConfig cfg = ScreenConfig(k.cabac, k.level);
    cfg.params.text_mode = k.text_mode;
    cfg.text_field = k.text_mode == 1 ? 0 : 1;
    const int n = (cfg.width / 16) * (cfg.height / 16);
    cfg.region_class.assign(static_cast<size_t>(n), 1);
    test::EncoderStream s(cfg);
    ASSERT_TRUE(s.ok);
    std::vector<size_t> sizes;
    // The P picture's source differs: a glyph typed, the photo region moved on.
    for (int t = 0; t < 2; ++t) {
      const std::vector<uint8_t> f = test::ScreenFrame(cfg.width, cfg.height, 2 * t, 0);
      ASSERT_EQ(s.Encode(f.data(), t ? k.p_qp : k.idr_qp), 0);
      sizes.push_back(s.AnnexB().size());
    }
    const size_t p_bytes = sizes[1] - sizes[0];
    int still = 0;
    for (const int8_t kind : s.Kinds()) still += kind == kQrtMbStaticBackground;
    const auto frame = static_cast<ptrdiff_t>(cfg.width * cfg.height * 3 / 2);
    const bool repeated =
        std::equal(s.recon.begin(), s.recon.begin() + frame, s.recon.begin() + frame);
    if (k.skipped) {
      EXPECT_EQ(still, n);
      EXPECT_LT(p_bytes, 24u);
      EXPECT_TRUE(repeated);
    } else {
      EXPECT_EQ(still, 0);
      EXPECT_GT(p_bytes, 64u);
    }
    int text = 0;
    EXPECT_TRUE(ScreenDecode(s.AnnexB(), cfg.width, cfg.height, &text) == s.recon);
  }
}

// A line of random glyph cells, 2x2 samples each, so that only the exact shift matches.
std::vector<uint8_t> GlyphCells(int w, int h, int shift) {
  std::vector<uint8_t> f(static_cast<size_t>(w * h * 3 / 2), 128);
  std::mt19937 rng(7);
  std::vector<uint8_t> cells(static_cast<size_t>((w + 64) / 2 * (h / 2)));
  for (uint8_t& c : cells) c = (rng() & 3) == 0 ? 20 : 230;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      f[static_cast<size_t>(y * w + x)] = cells[static_cast<size_t>((y / 2) * ((w + 64) / 2) + (x + shift) / 2)];
  return f;
}

// Text moved sideways by 32 samples: the row search through the zero vector finds it where the
// walk from the zero candidates does not; step 0 searches the picture's first macroblock only.
TEST(ScModeDecision, LineSearchFindsAShiftedRow) {
  struct Case {
    int step;
    bool found_at_first;
  };
  const Case cases[] = {{1, true}, {0, true}, {-1, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.step);
    test::StreamConfig cfg = ScreenConfig(false, 4);
    cfg.params.text_mode = 1;
    cfg.text_field = 0;
    cfg.params.search_range = 48;
    cfg.params.line_search_step = k.step;
    test::EncoderStream s(cfg);
    ASSERT_TRUE(s.ok);
    for (int t = 0; t < 2; ++t) {
      const std::vector<uint8_t> f = GlyphCells(cfg.width, cfg.height, 32 * t);
      ASSERT_EQ(s.Encode(f.data(), 26), 0);
    }
    const qrtDecMb& first = s.Records()[0];
    const bool found = !qrtIsIntra(first.kind) && first.mv[0][0] == 4 * 32 && first.mv[0][1] == 0;
    EXPECT_EQ(found, k.found_at_first) << int{first.kind} << " " << first.mv[0][0] << ","
                                       << first.mv[0][1];
    if (k.step == 1) {
      // Every macroblock whose samples stay inside the reference takes the shift.
      const int wmb = cfg.width / 16;
      for (int a = 0; a < static_cast<int>(s.Records().size()); ++a) {
        if (16 * (a % wmb) + 16 + 32 > cfg.width) continue;
        const qrtDecMb& m = s.Records()[static_cast<size_t>(a)];
        EXPECT_EQ(m.mv[0][0], 4 * 32) << "macroblock " << a;
        EXPECT_EQ(m.mv[0][1], 0) << "macroblock " << a;
      }
    }
    int text = 0;
    EXPECT_TRUE(ScreenDecode(s.AnnexB(), cfg.width, cfg.height, &text) == s.recon);
  }
}

// Classes given by the caller replace the detector's; a text-like macroblock of an I slice is
// a text block at level 4 and intra NxN, never intra 16x16, at level 3.
TEST(ScModeDecision, PresetClassesAndTheFastIntraRule) {
  struct Case {
    const char* name;
    int level;
    uint8_t preset;
    int want_text, want_i16;  // -1: some, 0: none, n: every one of n
  };
  const int n = (128 / 16) * (96 / 16);
  const Case cases[] = {
      {"level 4 all text", 4, 1, n, 0},  {"level 4 text in v", 4, 3, n, 0},
      {"level 4 no text", 4, 0, 0, -1},  {"level 4 no plane", 4, 7, 0, -1},
      {"level 3 all text", 3, 1, 0, 0},  {"level 3 no text", 3, 0, 0, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    for (const bool cabac : {false, true}) {
      test::StreamConfig cfg = ScreenConfig(cabac, k.level);
      std::vector<uint8_t> classes(static_cast<size_t>(n), k.preset);
      std::vector<uint8_t> gradients(static_cast<size_t>(n), 40), colours(static_cast<size_t>(n), 4);
      const qrtTextClassMap map{classes.data(), gradients.data(), colours.data()};
      cfg.params.text_classes = &map;
      test::EncoderStream s(cfg);
      ASSERT_TRUE(s.ok);
      // Text above, a smooth ramp below that intra 16x16 predicts well.
      std::vector<uint8_t> f = test::ScreenFrame(cfg.width, cfg.height, 0, 0);
      for (int y = cfg.height / 2; y < cfg.height; ++y)
        for (int x = 0; x < cfg.width; ++x)
          f[static_cast<size_t>(y * cfg.width + x)] = static_cast<uint8_t>(60 + x / 2);
      ASSERT_EQ(s.Encode(f.data(), 28), 0);
      int text = 0, i16 = 0;
      for (const qrtDecMb& m : s.Records()) {
        text += m.kind == kMbText;
        i16 += m.kind == kMbI16x16;
      }
      EXPECT_EQ(text, k.want_text);
      if (k.want_i16 < 0)
        EXPECT_GT(i16, 0);
      else
        EXPECT_EQ(i16, k.want_i16);
      int decoded_text = 0;
      EXPECT_TRUE(ScreenDecode(s.AnnexB(), cfg.width, cfg.height, &decoded_text) == s.recon);
      EXPECT_EQ(decoded_text, text);
    }
  }
}

// Single macroblocks of a P picture (64x48, the one at (1, 1) watched) under the region rules.
TEST(ScModeDecision, RegionMacroblockCases) {
  constexpr int kW = 64, kH = 48, kN = (kW / 16) * (kH / 16), kMb = 5;
  constexpr size_t kFrame = kW * kH * 3 / 2;
  // A page of random glyph cells taller than the picture: pictures show it from row `top`.
  std::vector<uint8_t> page(kW * (kH + 16));
  std::mt19937 rng(11);
  for (int y = 0; y < kH + 16; y += 2)
    for (int x = 0; x < kW; x += 2) {
      const uint8_t v = (rng() & 3) == 0 ? 30 : 220;
      for (int k = 0; k < 4; ++k) page[static_cast<size_t>((y + k / 2) * kW + x + k % 2)] = v;
    }
  auto shown = [&](int top) {
    std::vector<uint8_t> f(kFrame, 128);
    std::copy_n(page.begin() + top * kW, kW * kH, f.begin());
    return f;
  };
  auto flat = [&](uint8_t v) {
    std::vector<uint8_t> f(kFrame, 128);
    std::fill_n(f.begin(), kW * kH, v);
    return f;
  };
  // Luma of the watched macroblock replaced by glyphs, or by a faint +-2 pattern.
  auto with_mb = [&](std::vector<uint8_t> f, bool glyphs) {
    for (int y = 16; y < 32; ++y)
      for (int x = 16; x < 32; ++x)
        f[static_cast<size_t>(y * kW + x)] =
            glyphs ? page[static_cast<size_t>(y * kW + x)]
                   : static_cast<uint8_t>(f[static_cast<size_t>(y * kW + x)] + ((x * 3 + y) % 5) - 2);
    return f;
  };
  struct Case {
    const char* name;
    int level;
    std::vector<uint8_t> idr, p;
    uint8_t region, region_at_mb;  // classes of the other macroblocks and of the watched one
    bool sources;                  // the reference knows the source it was coded from
    int idr_qp, p_qp;
    int want_kind, want_map_kind;  // -1: any
    bool want_source;              // the reconstruction shows the P source there (else the IDR's)
  };
  const Case cases[] = {
      // The vector finds the scrolled page: P 16x16 at it.
      {"scroll found", 4, shown(0), shown(16), 2, 2, false, 26, 26, kMbP16x16, -1, true},
      // The vector finds glyphs where a flat page came: intra 16x16 predicts it.
      {"scroll to new content", 4, shown(0), flat(128), 2, 2, false, 26, 26, kMbI16x16, -1, true},
      {"scroll to new content level 3", 3, shown(0), flat(128), 2, 2, false, 26, 26, kMbI16x16,
       -1, true},
      // Marked unchanged, but glyphs came there since the reference's source.
      {"changed in an unchanged region", 4, flat(200), with_mb(flat(200), true), 1, 1, true, 26,
       26, -1, -1, true},
      {"changed in an unchanged region level 3", 3, flat(200), with_mb(flat(200), true), 1, 1,
       true, 26, 26, -1, -1, true},
      {"unchanged region", 4, flat(200), flat(200), 1, 1, true, 26, 26, -1,
       kQrtMbStaticBackground, true},
      // Level 3: a faint difference to a fine reference: the skip is taken at once among
      // unchanged neighbours; elsewhere intra predicts the flat block better.
      {"skip among unchanged", 3, with_mb(flat(128), false), flat(128), 1, 0, false, 6, 30,
       kMbPSkip, -1, false},
      {"skip elsewhere", 3, with_mb(flat(128), false), flat(128), 0, 0, false, 6, 30, kMbI16x16,
       -1, true},
  };
  for (const Case& k : cases) {
    for (const bool cabac : {false, true}) {
      SCOPED_TRACE(std::string(k.name) + (cabac ? " cabac" : " cavlc"));
      test::StreamConfig cfg = ScreenConfig(cabac, k.level);
      cfg.width = kW;
      cfg.height = kH;
      cfg.params.text_mode = 1;
      cfg.text_field = 0;
      cfg.ref_sources = k.sources;
      cfg.region_class.assign(kN, k.region);
      cfg.region_class[kMb] = k.region_at_mb;
      cfg.scroll_mv.assign(2 * kN, 0);
      for (int i = 0; i < kN; ++i) cfg.scroll_mv[static_cast<size_t>(2 * i + 1)] = 16;
      test::EncoderStream s(cfg);
      ASSERT_TRUE(s.ok);
      ASSERT_EQ(s.Encode(k.idr.data(), k.idr_qp), 0);
      ASSERT_EQ(s.Encode(k.p.data(), k.p_qp), 0);
      const qrtDecMb& m = s.Records()[kMb];
      if (k.want_kind == kMbP16x16) {
        // P 16x16 at the vector, or the skip it became where the vector is predicted.
        EXPECT_TRUE(m.kind == kMbP16x16 || m.kind == kMbPSkip) << int{m.kind};
        EXPECT_EQ(m.mv[0][0], 0);
        EXPECT_EQ(m.mv[0][1], 4 * 16);
      } else if (k.want_kind >= 0) {
        EXPECT_EQ(m.kind, k.want_kind);
      }
      if (k.want_map_kind >= 0) {
        EXPECT_EQ(s.Kinds()[kMb], k.want_map_kind);
      } else {
        EXPECT_NE(s.Kinds()[kMb], kQrtMbStaticBackground);
      }
      // The watched macroblock's luma against the P source and the IDR source.
      int off_p = 0, off_idr = 0;
      for (int y = 16; y < 32; ++y)
        for (int x = 16; x < 32; ++x) {
          const size_t i = static_cast<size_t>(y * kW + x);
          const int r = s.recon[kFrame + i];
          off_p = std::max(off_p, std::abs(r - k.p[i]));
          off_idr = std::max(off_idr, std::abs(r - k.idr[i]));
        }
      if (k.want_source) {
        EXPECT_LT(off_p, 48) << "the macroblock lost the picture's content";
      } else {
        EXPECT_LE(off_idr, 4);
      }
      int text = 0;
      EXPECT_TRUE(ScreenDecode(s.AnnexB(), kW, kH, &text) == s.recon);
    }
  }
}

// Among unchanged neighbours a possible skip is taken before intra is tried, by what reference
// 0 recorded at the macroblock: where it was coded coarser (or was a text block), intra gets its
// chance to refine it. The watched macroblock of the reference has faint dots that the flat P
// source lost: a skip is possible and keeps them, intra predicts the flat block at a fraction of
// the skip's cost.
TEST(ScModeDecision, EarlySkipFollowsTheColocatedQp) {
  constexpr int kW = 64, kH = 48, kN = (kW / 16) * (kH / 16), kMb = 5;
  constexpr size_t kFrame = kW * kH * 3 / 2;
  std::vector<uint8_t> flat(kFrame, 128), dots = flat;
  for (int y = 16; y < 32; y += 4)
    for (int x = 16; x < 32; x += 4) dots[static_cast<size_t>(y * kW + x)] = 132;
  struct Case {
    int col_kind, col_qp, qp;
    bool early;
  };
  const Case cases[] = {
      {kMbI16x16, 30, 30, true},  // intra at the macroblock QP
      {kMbI4x4, 31, 30, false},   // intra coarser
      {kMbI8x8, 29, 30, true},    // intra finer
      {kMbText, 0, 30, false},    // a text block
      {kMbP16x16, 32, 30, true},  // QP + 2
      {kMbPSkip, 33, 30, false},  // QP + 3
      {kMbP8x8, 18, 15, true},    // QP + 3, but at most 18
      {kMbP16x8, 19, 15, false},  // QP + 4 and above 18
  };
  for (const int level : {3, 4}) {
    for (const Case& k : cases) {
      SCOPED_TRACE("level " + std::to_string(level) + ", co-located kind " +
                   std::to_string(k.col_kind) + " at QP " + std::to_string(k.col_qp) + ", QP " +
                   std::to_string(k.qp));
      test::StreamConfig cfg = ScreenConfig(false, level);
      cfg.width = kW;
      cfg.height = kH;
      cfg.params.text_mode = 1;
      cfg.text_field = 0;
      cfg.region_class.assign(kN, 1);
      cfg.region_class[kMb] = 0;
      test::EncoderStream s(cfg);
      ASSERT_TRUE(s.ok);
      ASSERT_EQ(s.Encode(dots.data(), 2), 0);
      qrtDecMb& col = s.RefRecords(0)[kMb];
      col.kind = static_cast<int8_t>(k.col_kind);
      col.map_qp = static_cast<int8_t>(k.col_qp);
      s.RefKinds(0)[kMb] = static_cast<int8_t>(k.col_kind);
      ASSERT_EQ(s.Encode(flat.data(), k.qp), 0);
      const int kind = s.Records()[kMb].kind;
      if (k.early) {
        EXPECT_EQ(kind, static_cast<int>(kMbPSkip));
      } else {
        EXPECT_TRUE(qrtIsIntra(kind)) << kind;
      }
      int text = 0;
      EXPECT_TRUE(ScreenDecode(s.AnnexB(), kW, kH, &text) == s.recon);
    }
  }
}

// Level 3 codes no text block in P slices either: a text-like macroblock whose best prediction
// leaves sharp differences takes intra NxN where that costs less (the camera rule asks 20 % less).
TEST(ScModeDecision, FastTextClassesInPSlices) {
  for (const bool cabac : {false, true}) {
    SCOPED_TRACE(cabac ? "cabac" : "cavlc");
    std::vector<std::vector<qrtDecMb>> records;
    for (const uint8_t preset : {0, 1}) {
      test::StreamConfig cfg = ScreenConfig(cabac, 3);
      const int n = (cfg.width / 16) * (cfg.height / 16);
      // The same IDR picture (no text class), then a new page of glyphs over it.
      std::vector<uint8_t> classes(static_cast<size_t>(n), 0);
      std::vector<uint8_t> gradients(static_cast<size_t>(n), 40), colours(static_cast<size_t>(n), 4);
      const qrtTextClassMap map{classes.data(), gradients.data(), colours.data()};
      cfg.params.text_classes = &map;
      test::EncoderStream s(cfg);
      ASSERT_TRUE(s.ok);
      ASSERT_EQ(s.Encode(test::ScreenFrame(cfg.width, cfg.height, 0, 0).data(), 28), 0);
      std::fill(classes.begin(), classes.end(), preset);
      ASSERT_EQ(s.Encode(GlyphCells(cfg.width, cfg.height, 0).data(), 28), 0);
      records.push_back(s.Records());
      int text = 0;
      EXPECT_TRUE(ScreenDecode(s.AnnexB(), cfg.width, cfg.height, &text) == s.recon);
      EXPECT_EQ(text, 0);
    }
    int changed = 0;
    for (size_t a = 0; a < records[0].size(); ++a) {
      if (records[0][a].kind == records[1][a].kind) continue;
      ++changed;
      EXPECT_FALSE(qrtIsIntra(records[0][a].kind)) << "macroblock " << a;
      EXPECT_EQ(records[1][a].kind, kMbI4x4) << "macroblock " << a;
    }
    EXPECT_GT(changed, 0);
  }
}

TEST(ScEncSliceData, ScreenFormHandsTheRegionMapsToTheCoder) {
  qrtStatus st = 0;
  auto coder = qrtCEncDecidingMbCoder::Create(0, &st, 1);
  ASSERT_NE(coder, nullptr);
  auto data = qrtCEncSliceData::Create(1, 0, std::move(coder));
  auto* sc = dynamic_cast<qrtCScEncSliceData*>(data.get());
  ASSERT_NE(sc, nullptr);
  const uint8_t region[4] = {0, 1, 2, 2};
  const int16_t vectors[8] = {};
  sc->SetScreenMaps(region, vectors);
  EXPECT_EQ(sc->RegionClass(), region);
  EXPECT_EQ(sc->ScrollVectors(), vectors);
  EXPECT_EQ(dynamic_cast<qrtCScEncSliceData*>(
                qrtCEncSliceData::Create(0, 0, qrtCEncDecidingMbCoder::Create(0, &st)).get()),
            nullptr);
}

}  // namespace
}  // namespace ns_avc
