// Pictures coded by the macroblock encoder decode in FFmpeg (-xerror) to exactly the encoder's
// reconstruction: every decided and every forced macroblock kind, CAVLC and CABAC, flat and
// matrix scales, several references, slices and the loop filter.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/decoder/decoder_test_util.h"
#include "codec/avc/encoder/qrt_mb_encoder_test_stream.h"
#include "codec/base/qrt_cpu_features.h"

namespace ns_avc {
namespace {

// Camera-like frames: a smooth moving gradient with moving blobs and sensor noise.
std::vector<uint8_t> Frame(int w, int h, int t, uint32_t seed, int noise) {
  std::vector<uint8_t> f(static_cast<size_t>(w * h * 3 / 2));
  std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(t));
  auto n = [&] { return noise ? static_cast<int>(rng() % (2 * noise + 1)) - noise : 0; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int xs = x + 3 * t, ys = y + t;
      double v = 96 + 60 * std::sin(xs * 0.09) * std::cos(ys * 0.07) + ((xs / 8 + ys / 8) & 1) * 30;
      const double dx = x - (w / 3 + 2 * t), dy = y - h / 2;
      if (dx * dx + dy * dy < 120) v = 230 - ((x ^ y) & 15);
      f[static_cast<size_t>(y * w + x)] =
          static_cast<uint8_t>(std::clamp<int>(static_cast<int>(v) + n(), 0, 255));
    }
  for (int p = 0; p < 2; ++p)
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w / 2; ++x) {
        const int v = 128 + (p ? 40 : -30) * ((x + t) / 6 % 3 - 1) + ((y * 3 + x) & 7) + n() / 2;
        f[static_cast<size_t>(w * h + p * (w / 2) * (h / 2) + y * (w / 2) + x)] =
            static_cast<uint8_t>(std::clamp(v, 0, 255));
      }
  return f;
}

class MbEncoderFfmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qrt_mb_enc_XXXXXX";
    const char* d = mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    dir_ = d;
  }
  void TearDown() override {
    if (!dir_.empty() && !getenv("QRT_KEEP")) RunCommand("rm -rf " + dir_);
  }

  // Codes `pictures` frames and checks FFmpeg's decode against the reconstruction.
  void Check(const test::StreamConfig& cfg, int pictures, int qp, const std::string& name,
             int noise = 3) {
    SCOPED_TRACE(name);
    test::EncoderStream s(cfg);
    ASSERT_TRUE(s.ok);
    for (int t = 0; t < pictures; ++t) {
      const std::vector<uint8_t> f = Frame(cfg.width, cfg.height, t, 1, noise);
      ASSERT_EQ(s.Encode(f.data(), qp), 0) << "picture " << t;
    }
    const std::vector<uint8_t> stream = s.AnnexB();
    ASSERT_FALSE(stream.empty());
    const std::string base = dir_ + "/" + name;
    {
      std::ofstream out(base + ".264", std::ios::binary);
      out.write(reinterpret_cast<const char*>(stream.data()),
                static_cast<std::streamsize>(stream.size()));
    }
    const std::string log = RunCommand("ffmpeg -nostdin -v error -threads 1 -xerror -y -i " + base +
                                       ".264 -f rawvideo -pix_fmt yuv420p " + base + ".yuv");
    const std::vector<uint8_t> dec = ReadFile(base + ".yuv");
    if (getenv("QRT_KEEP")) {
      std::ofstream rec(base + ".rec", std::ios::binary);
      rec.write(reinterpret_cast<const char*>(s.recon.data()),
                static_cast<std::streamsize>(s.recon.size()));
    }
    ASSERT_EQ(dec.size(), s.recon.size()) << log;
    const size_t frame = static_cast<size_t>(cfg.width * cfg.height * 3 / 2);
    for (int t = 0; t < pictures; ++t) {
      size_t bad = 0, first = 0;
      for (size_t i = frame * t; i < frame * (t + 1); ++i)
        if (dec[i] != s.recon[i] && !bad++) first = i - frame * t;
      EXPECT_EQ(bad, 0u) << "picture " << t << " first difference at " << first;
    }
  }

  std::string dir_;
};

TEST_F(MbEncoderFfmpeg, DecidedMacroblocksMatchTheReconstruction) {
  struct Case {
    const char* name;
    bool cabac, matrix;
    int refs, level, metric, deblock, qp;
  };
  const Case cases[] = {
      {"cavlc", false, false, 1, 4, 2, 1, 26},
      {"cabac", true, false, 1, 4, 2, 1, 26},
      {"cavlc_deblock", false, false, 2, 3, 3, 0, 30},
      {"cabac_matrix", true, true, 3, 4, 3, 0, 22},
      {"cavlc_matrix", false, true, 2, 2, 1, 2, 34},
      {"cabac_qp12", true, false, 4, 3, 1, 0, 12},
      {"cavlc_qp51", false, false, 1, 4, 3, 0, 51},
      {"cabac_medium", true, false, 2, 2, 2, 0, 38},
      {"cavlc_idc2", false, false, 2, 2, 1, 2, 34},
      {"cavlc_matrix_qp16", false, true, 1, 3, 2, 1, 16},
  };
  for (const Case& k : cases) {
    test::StreamConfig cfg;
    cfg.width = 96;
    cfg.height = 64;
    cfg.cabac = k.cabac;
    cfg.matrix = k.matrix;
    cfg.refs = k.refs;
    cfg.deblock_idc = k.deblock;
    cfg.alpha_div2 = k.deblock == 1 ? 0 : 2;  // the loop filter takes 2 x div2
    cfg.beta_div2 = k.deblock == 1 ? 0 : -1;
    cfg.cpu = ns_util::qrtCpuFeatures();
    cfg.params.complexity_level = k.level;
    cfg.params.metric_level = k.metric;
    Check(cfg, 6, k.qp, k.name);
  }
}

TEST_F(MbEncoderFfmpeg, ForcedKindsMatchTheReconstruction) {
  struct Case {
    int kind, mode;
  };
  std::vector<Case> cases = {{kMbPSkip, -1}, {kMbP16x16, -1},   {kMbP16x8, -1}, {kMbP8x16, -1},
                             {kMbP8x8, -1},  {kMbP8x8Ref0, -1}, {kMbIPcm, -1}};
  for (int m = 0; m < 9; ++m) cases.push_back({kMbI4x4, m});
  for (int m = 0; m < 4; ++m) cases.push_back({kMbI16x16, m});
  for (bool cabac : {false, true}) {
    for (const Case& k : cases) {
      test::StreamConfig cfg;
      cfg.width = 64;
      cfg.height = 48;
      cfg.cabac = cabac;
      cfg.refs = 2;
      cfg.deblock_idc = 0;
      cfg.params.forced_kind = k.kind;
      cfg.params.forced_mode = k.mode;
      // The first picture is an IDR: inter kinds fall back to decided intra there.
      const std::string name = std::string(cabac ? "a" : "c") + "_kind" + std::to_string(k.kind) +
                               "_mode" + std::to_string(k.mode);
      Check(cfg, 3, 28, name);
    }
  }
}

// Explicit weights on every other reference: every partition, skips included, is weighted.
TEST_F(MbEncoderFfmpeg, WeightedReferencesMatchTheReconstruction) {
  for (bool cabac : {false, true}) {
    test::StreamConfig cfg;
    cfg.width = 80;
    cfg.height = 64;
    cfg.cabac = cabac;
    cfg.refs = 3;
    cfg.deblock_idc = 0;
    cfg.weighted = true;
    cfg.params.metric_level = 3;
    Check(cfg, 6, 26, cabac ? "weighted_a" : "weighted_c");
    cfg.params.forced_kind = kMbP8x8;
    Check(cfg, 3, 26, cabac ? "weighted_8x8_a" : "weighted_8x8_c");
  }
}

// Static background (every other macroblock unchanged): coded from the co-located reference
// samples without residual, weighted like any prediction when the reference carries weights.
TEST_F(MbEncoderFfmpeg, StaticBackgroundMatchesTheReconstruction) {
  for (bool weighted : {false, true}) {
    test::StreamConfig cfg;
    cfg.width = 80;
    cfg.height = 48;
    cfg.cabac = weighted;
    cfg.refs = 2;
    cfg.deblock_idc = 0;
    cfg.weighted = weighted;
    cfg.params.static_skip = true;
    cfg.change_map.resize(15);
    for (size_t i = 0; i < cfg.change_map.size(); ++i) cfg.change_map[i] = (i % 3) != 1;
    SCOPED_TRACE(weighted);
    Check(cfg, 4, 30, weighted ? "static_w" : "static");
    // The unchanged macroblocks are the static ones of the kind map.
    test::EncoderStream s(cfg);
    ASSERT_TRUE(s.ok);
    for (int t = 0; t < 2; ++t) ASSERT_EQ(s.Encode(Frame(80, 48, t, 1, 3).data(), 30), 0);
    for (size_t i = 0; i < cfg.change_map.size(); ++i)
      EXPECT_EQ(s.Kinds()[i] == kQrtMbStaticBackground, cfg.change_map[i] != 0) << i;
  }
}

TEST_F(MbEncoderFfmpeg, SlicesAndChromaOffsetMatchTheReconstruction) {
  for (bool cabac : {false, true}) {
    test::StreamConfig cfg;
    cfg.width = 80;
    cfg.height = 48;
    cfg.cabac = cabac;
    cfg.refs = 2;
    cfg.deblock_idc = 0;
    cfg.slice_mbs = 7;
    cfg.chroma_qp_offset = 5;
    Check(cfg, 4, 40, cabac ? "slices_a" : "slices_c", 10);
  }
}

// QPs that change from macroblock to macroblock: mb_qp_delta's first bin takes its context from
// the previous macroblock, which counts as "no delta" when skipped, PCM or without residual;
// the QP of those macroblocks is the predicted one, for the loop filter too.
TEST_F(MbEncoderFfmpeg, VaryingMacroblockQpsMatchTheReconstruction) {
  std::mt19937 rng(5);
  std::vector<int8_t> offsets(static_cast<size_t>(6 * 4));
  // Zero offsets repeat so some deltas are 0; steps stay within mb_qp_delta's reach.
  for (int8_t& o : offsets) o = static_cast<int8_t>(rng() % 3 == 0 ? 0 : int(rng() % 25) - 12);
  struct Case {
    const char* name;
    int kind, mode, level, deblock, qp, noise;
  };
  const Case cases[] = {
      {"decided", -1, -1, 4, 0, 30, 3},       {"decided_l2", -1, -1, 2, 1, 36, 1},
      {"decided_l3", -1, -1, 3, 0, 24, 6},    {"skip", kMbPSkip, -1, 4, 0, 30, 3},
      {"p16x16", kMbP16x16, -1, 4, 0, 44, 0}, {"p8x8", kMbP8x8, -1, 4, 0, 30, 3},
      {"pcm", kMbIPcm, -1, 4, 0, 30, 3},      {"i4x4", kMbI4x4, 2, 4, 0, 44, 0},
      {"i16x16", kMbI16x16, 0, 4, 0, 40, 0},
  };
  // Steps beyond -26..25 reach their QP by wrapping modulo 52.
  std::vector<int8_t> jumps(offsets.size());
  for (size_t i = 0; i < jumps.size(); ++i) jumps[i] = static_cast<int8_t>(i % 2 ? -24 : 24);
  for (bool cabac : {true, false}) {
    for (const Case& k : cases) {
      test::StreamConfig cfg;
      cfg.width = 96;
      cfg.height = 64;
      cfg.cabac = cabac;
      cfg.refs = 2;
      cfg.deblock_idc = k.deblock;
      cfg.qp_offsets = offsets;
      if (k.kind == kMbI16x16 || k.kind == kMbP8x8) cfg.qp_offsets = jumps;
      cfg.cpu = ns_util::qrtCpuFeatures();
      cfg.params.complexity_level = k.level;
      cfg.params.forced_kind = k.kind;
      cfg.params.forced_mode = k.mode;
      Check(cfg, 4, k.qp, std::string(cabac ? "qa_" : "qc_") + k.name, k.noise);
    }
  }
}

}  // namespace
}  // namespace ns_avc
