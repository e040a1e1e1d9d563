// The screen-content macroblock encoder: pictures of text, a photo region, scrolling and typing,
// coded with text blocks in CAVLC and CABAC, I and P slices and several slices per picture, must
// decode with the screen-content decoder to exactly the encoder's reconstruction; the decision
// rules on their own.
#include <gtest/gtest.h>

#include <cmath>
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

// A scrolled region takes its vector without a search, here beyond the search range of 16.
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
      if (m.kind == kMbText) continue;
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
