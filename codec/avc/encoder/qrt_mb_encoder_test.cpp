// The macroblock encoder and mode decision without a decoder: the same bytes and
// reconstruction at every processor level, refusals, and what the records say of skipped,
// PCM and intra 16x16 macroblocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "codec/avc/encoder/qrt_mb_encoder_test_stream.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

std::vector<uint8_t> Texture(int w, int h, int t) {
  std::vector<uint8_t> f(static_cast<size_t>(w * h * 3 / 2));
  uint32_t r = 12345u + static_cast<uint32_t>(t);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      r = r * 1664525u + 1013904223u;
      const int v = 128 + static_cast<int>(50 * std::sin((x + 2 * t) * 0.2) * std::cos(y * 0.15)) +
                    static_cast<int>((r >> 24) & 7);
      f[static_cast<size_t>(y * w + x)] = static_cast<uint8_t>(v);
    }
  for (size_t i = static_cast<size_t>(w * h); i < f.size(); ++i)
    f[i] = static_cast<uint8_t>(128 + (i * 7 + static_cast<size_t>(t)) % 9);
  return f;
}

struct Coded {
  std::vector<uint8_t> stream, recon;
};

Coded Code(test::StreamConfig cfg, int pictures, int qp) {
  test::EncoderStream s(cfg);
  EXPECT_TRUE(s.ok);
  for (int t = 0; t < pictures; ++t) {
    const std::vector<uint8_t> f = Texture(cfg.width, cfg.height, t);
    EXPECT_EQ(s.Encode(f.data(), qp), 0);
  }
  return {s.AnnexB(), s.recon};
}

TEST(MbEncoder, SameBytesAtEveryProcessorLevel) {
  const int settings[3][2] = {{2, 1}, {3, 3}, {4, 2}};  // decision level, metric level
  for (bool cabac : {false, true})
    for (const auto& [level, metric] : settings) {
      test::StreamConfig cfg;
      cfg.width = 80;
      cfg.height = 48;
      cfg.cabac = cabac;
      cfg.refs = 2;
      cfg.deblock_idc = 0;
      cfg.params.complexity_level = level;
      cfg.params.metric_level = metric;
      cfg.cpu = 0;
      const Coded plain = Code(cfg, 4, 24);
      ASSERT_FALSE(plain.stream.empty());
      for (uint32_t level : ns_util::qrtCpuFeatureLevels()) {
        cfg.cpu = level;
        const Coded c = Code(cfg, 4, 24);
        EXPECT_EQ(c.stream, plain.stream) << ns_util::qrtCpuLevelName(level);
        EXPECT_EQ(c.recon, plain.recon) << ns_util::qrtCpuLevelName(level);
      }
    }
}

TEST(MbEncoder, RefusesBadSettings) {
  qrtEncMbContext ctx;
  qrtStatus s = 0;
  EXPECT_EQ(qrtCMbEncoder::Create(1, 0, nullptr, &s), nullptr);
  EXPECT_EQ(s, ns_status::kMbEncNullParams);
  std::unique_ptr<qrtCMbEncoder> enc(qrtCMbEncoder::Create(0, 0, &ctx, &s));
  ASSERT_NE(enc, nullptr);
  EXPECT_EQ(enc->SetSliceParams(nullptr), ns_status::kMbEncNullParams);
  struct Case {
    int level, metric;
    qrtStatus want;
  };
  for (const Case& k : {Case{0, 2, ns_status::kMdLevelRange}, Case{5, 2, ns_status::kMdLevelRange},
                        Case{4, 0, ns_status::kMdMetricRange},
                        Case{4, 4, ns_status::kMdMetricRange}, Case{2, 1, 0}, Case{4, 3, 0}}) {
    qrtMbCodingParams p;
    p.complexity_level = k.level;
    p.metric_level = k.metric;
    EXPECT_EQ(enc->SetSliceParams(&p), k.want) << k.level << " " << k.metric;
  }
  // Without a picture nothing is coded.
  EXPECT_EQ(enc->EncodeMb(2), ns_status::kMbEncNoPicture);
  EXPECT_EQ(enc->AllocRowBuffers(72, 48), ns_status::kMbEncRowBuffers);
}

TEST(MbEncoder, ChromaQpClipsTheSum) {
  EXPECT_EQ(qrtChromaQp(51, 0), 39);
  EXPECT_EQ(qrtChromaQp(51, 12), 39);
  EXPECT_EQ(qrtChromaQp(0, -12), 0);
  EXPECT_EQ(qrtChromaQp(29, 0), 29);
  EXPECT_EQ(qrtChromaQp(30, 0), 29);
}

// A repeated picture: every macroblock of the P pictures is skipped and keeps the previous QP.
TEST(MbEncoder, RepeatedPictureIsSkipped) {
  for (bool cabac : {false, true}) {
    test::StreamConfig cfg;
    cfg.width = 64;
    cfg.height = 48;
    cfg.cabac = cabac;
    test::EncoderStream s(cfg);
    ASSERT_TRUE(s.ok);
    const std::vector<uint8_t> f = Texture(cfg.width, cfg.height, 0);
    ASSERT_EQ(s.Encode(f.data(), 20), 0);
    ASSERT_EQ(s.Encode(f.data(), 30), 0);
    for (const qrtDecMb& m : s.Records()) {
      EXPECT_EQ(m.kind, kMbPSkip);
      EXPECT_EQ(m.qp, 30);  // the slice QP: no macroblock changed it
    }
  }
}

// At QP 33 and above an intra neighbour lets intra win on a plain comparison with inter,
// where it otherwise has to be 20 % cheaper; every available neighbour counts, the diagonal ones
// too. Three macroblocks by two, noise in each; the second picture repeats the first (all
// skips, so no co-located macroblock is intra). In the third, one neighbour of macroblock 4
// turns flat grey and becomes intra, and macroblock 4 blends from its old noise towards a
// pattern that vertical prediction from macroblock 1 matches. Along the blend its intra cost
// passes from above the inter cost to below 4/5 of it: some blends in between must turn intra
// only because of the intra neighbour.
TEST(MbEncoder, AnyIntraNeighbourLowersTheIntraBar) {
  constexpr int kW = 48, kH = 32, kSteps = 64;
  struct Case {
    const char* name;
    int neighbour;  // macroblock address, seen from macroblock 4
  };
  const Case cases[] = {{"left", 3}, {"top", 1}, {"top-left", 0}, {"top-right", 2}};
  std::vector<uint8_t> base(kW * kH * 3 / 2);
  uint32_t r = 4242;
  for (uint8_t& v : base) {
    r = r * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(64 + (r >> 25));
  }
  // Macroblock 4's intra 4x4 is off, so intra 16x16 alone meets inter.
  auto decide = [&](int changed, int step, int* neighbour_kind) {
    std::vector<uint8_t> third = base;
    auto put = [&](int mb, auto&& value) {
      const int x0 = (mb % 3) * 16, y0 = (mb / 3) * 16;
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
          third[static_cast<size_t>((y0 + y) * kW + x0 + x)] = value(x0 + x, y0 + y);
    };
    if (changed >= 0) put(changed, [](int, int) { return uint8_t{128}; });
    put(4, [&](int x, int y) {
      const int old = base[static_cast<size_t>(y * kW + x)];
      const int pattern = base[static_cast<size_t>(15 * kW + x)];  // macroblock 1's last row
      return static_cast<uint8_t>((old * (kSteps - step) + pattern * step + kSteps / 2) / kSteps);
    });
    test::StreamConfig cfg;
    cfg.width = kW;
    cfg.height = kH;
    cfg.params.intra_nxn_in_p = false;
    test::EncoderStream s(cfg);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.Encode(base.data(), 36), 0);
    EXPECT_EQ(s.Encode(base.data(), 36), 0);
    EXPECT_EQ(s.Encode(third.data(), 36), 0);
    if (neighbour_kind) *neighbour_kind = s.Records()[static_cast<size_t>(changed)].kind;
    return qrtIsIntra(s.Records()[4].kind);
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int only_with_neighbour = 0;
    for (int step = 0; step <= kSteps; ++step) {
      int kind = 0;
      const bool with = decide(k.neighbour, step, &kind);
      ASSERT_TRUE(qrtIsIntra(kind)) << "step " << step;
      const bool without = decide(-1, step, nullptr);
      if (with && !without) ++only_with_neighbour;
    }
    EXPECT_GT(only_with_neighbour, 0);
  }
}

// The medium level takes a skip without the residual test where its prediction matches better
// than the co-located skip did, or than the skipped neighbours did at this QP. Two flat
// macroblocks in a row (coded exactly); the third picture has a bright 4x4 spot in the second
// macroblock, which leaves one coefficient the residual test refuses (the full level codes it)
// but costs less than grain: grain in both macroblocks of the second picture (the co-located
// skips carry it), or in the first macroblock of the third picture (its left neighbour's skip).
TEST(MbEncoder, MediumLevelSkipsBelowTheNeighbourAndColocatedCosts) {
  constexpr int kW = 32, kH = 16;
  const std::vector<uint8_t> flat(kW * kH * 3 / 2, 128);
  std::vector<uint8_t> grain = flat;
  uint32_t r = 99;
  for (int i = 0; i < kW * kH; ++i) {
    r = r * 1664525u + 1013904223u;
    grain[static_cast<size_t>(i)] = static_cast<uint8_t>((r >> 31) ? 130 : 126);
  }
  std::vector<uint8_t> spot = flat;
  for (int y = 4; y < 8; ++y)
    for (int x = 20; x < 24; ++x) spot[static_cast<size_t>(y * kW + x)] += 12;
  std::vector<uint8_t> grain_then_spot = spot;  // grain in the first macroblock
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < 16; ++x)
      grain_then_spot[static_cast<size_t>(y * kW + x)] = grain[static_cast<size_t>(y * kW + x)];
  struct Case {
    const char* name;
    const std::vector<uint8_t>& second;
    const std::vector<uint8_t>& third;
  };
  const Case cases[] = {{"co-located skip", grain, spot},
                        {"left neighbour's skip", flat, grain_then_spot}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto third_kind = [&](int level) {
      test::StreamConfig cfg;
      cfg.width = kW;
      cfg.height = kH;
      cfg.params.complexity_level = level;
      cfg.params.metric_level = 1;
      test::EncoderStream s(cfg);
      EXPECT_TRUE(s.ok);
      EXPECT_EQ(s.Encode(flat.data(), 30), 0);
      EXPECT_EQ(s.Encode(k.second.data(), 30), 0);
      for (const qrtDecMb& m : s.Records()) EXPECT_EQ(m.kind, kMbPSkip) << "level " << level;
      EXPECT_EQ(s.Encode(k.third.data(), 30), 0);
      EXPECT_EQ(s.Records()[0].kind, kMbPSkip) << "level " << level;
      return s.Records()[1].kind;
    };
    EXPECT_NE(third_kind(4), kMbPSkip) << "the residual test refuses the spot";
    EXPECT_EQ(third_kind(2), kMbPSkip);
  }
}

// With one neighbour, DC from it comes before vertical or horizontal prediction and keeps a
// tie: on a flat picture the second macroblock of the top row predicts the same samples from
// the left either way, at the same mode bits, and stays DC (from above, vertical prediction
// costs fewer bits and wins).
TEST(MbEncoder, IntraDcFromOneNeighbourWinsATie) {
  test::StreamConfig cfg;
  cfg.width = 32;
  cfg.height = 32;
  cfg.params.forced_kind = kMbI16x16;
  test::EncoderStream s(cfg);
  ASSERT_TRUE(s.ok);
  std::vector<uint8_t> flat(32 * 32 * 3 / 2, 128);
  std::fill(flat.begin(), flat.begin() + 32 * 32, uint8_t{100});
  ASSERT_EQ(s.Encode(flat.data(), 26), 0);
  EXPECT_EQ(s.Records()[1].i16_mode, 2) << "left neighbour only";
  EXPECT_EQ(s.Records()[2].i16_mode, 0) << "top neighbour only";
}

// Camera content searches reference 0 alone: a picture equal to the older of two references is
// still predicted from the newer one (or intra), where screen content finds the older one.
TEST(MbEncoder, CameraSearchesReferenceZeroOnly) {
  for (const int kind : {0, 1}) {
    test::StreamConfig cfg;
    cfg.width = 64;
    cfg.height = 48;
    cfg.refs = 2;
    cfg.content_kind = kind;
    test::EncoderStream s(cfg);
    ASSERT_TRUE(s.ok);
    const std::vector<uint8_t> a = Texture(cfg.width, cfg.height, 0);
    const std::vector<uint8_t> b = Texture(cfg.width, cfg.height, 9);
    ASSERT_EQ(s.Encode(a.data(), 26), 0);
    ASSERT_EQ(s.Encode(b.data(), 26), 0);
    ASSERT_EQ(s.Encode(a.data(), 26), 0);
    int older = 0;
    for (const qrtDecMb& m : s.Records())
      if (!qrtIsIntra(m.kind))
        for (const int8_t r : m.ref_idx) older += r == 1;
    if (kind == 0)
      EXPECT_EQ(older, 0);
    else
      EXPECT_GT(older, 0);
  }
}

// The medium level meets inter with the intra 16x16 cost alone and tries intra NxN only once
// intra has won, so the switch for intra NxN in P slices does not change which macroblocks
// turn intra there. Macroblock 4 blends from the noise of the references towards diagonal
// stripes, which intra 4x4 predicts far better than intra 16x16; at the full level the switch
// makes intra win earlier along the blend.
TEST(MbEncoder, MediumLevelComparesIntraBy16x16Cost) {
  constexpr int kW = 48, kH = 32, kSteps = 32;
  std::vector<uint8_t> base(kW * kH * 3 / 2);
  uint32_t r = 977;
  for (uint8_t& v : base) {
    r = r * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(64 + (r >> 25));
  }
  auto intra_steps = [&](int level, bool nxn) {
    int count = 0;
    for (int step = 0; step <= kSteps; ++step) {
      std::vector<uint8_t> third = base;
      for (int y = 16; y < 32; ++y)
        for (int x = 16; x < 32; ++x) {
          const int stripe = ((x + y) / 3) % 2 ? 220 : 40;
          uint8_t& v = third[static_cast<size_t>(y * kW + x)];
          v = static_cast<uint8_t>((v * (kSteps - step) + stripe * step + kSteps / 2) / kSteps);
        }
      test::StreamConfig cfg;
      cfg.width = kW;
      cfg.height = kH;
      cfg.params.complexity_level = level;
      cfg.params.intra_nxn_in_p = nxn;
      test::EncoderStream s(cfg);
      EXPECT_TRUE(s.ok);
      EXPECT_EQ(s.Encode(base.data(), 30), 0);
      EXPECT_EQ(s.Encode(base.data(), 30), 0);
      EXPECT_EQ(s.Encode(third.data(), 30), 0);
      count += qrtIsIntra(s.Records()[4].kind);
    }
    return count;
  };
  EXPECT_EQ(intra_steps(2, true), intra_steps(2, false));
  EXPECT_GT(intra_steps(4, true), intra_steps(4, false));
}

// Forced PCM: QP entry 0, every count 16; the next intra 16x16 macroblock still codes
// mb_qp_delta against the QP before the PCM one (the slice QP).
TEST(MbEncoder, PcmRecordsAndQp) {
  test::StreamConfig cfg;
  cfg.width = 32;
  cfg.height = 16;
  cfg.params.forced_kind = kMbIPcm;
  test::EncoderStream s(cfg);
  ASSERT_TRUE(s.ok);
  const std::vector<uint8_t> f = Texture(cfg.width, cfg.height, 0);
  ASSERT_EQ(s.Encode(f.data(), 20), 0);
  for (const qrtDecMb& m : s.Records()) {
    EXPECT_EQ(m.kind, kMbIPcm);
    EXPECT_EQ(m.qp, 0);
    for (uint8_t n : m.nz) EXPECT_EQ(n, 16);
  }
  // PCM reconstructs the source exactly.
  EXPECT_EQ(std::vector<uint8_t>(s.recon.begin(), s.recon.end()), f);
}

}  // namespace
}  // namespace ns_avc

namespace ns_avc {
namespace {

// Content moving 9 rows a picture: with the vertical vector limit at 4 samples every vector
// stays within [-16, 15] quarter samples; without it the search follows the motion.
TEST(MbEncoder, VerticalVectorsStayWithinTheLevelLimit) {
  for (int limit : {4, 512}) {
    test::StreamConfig cfg;
    cfg.width = 64;
    cfg.height = 64;
    cfg.params.forced_kind = kMbP16x16;
    cfg.params.search_range = 32;
    cfg.params.max_mv_y = limit;
    test::EncoderStream s(cfg);
    ASSERT_TRUE(s.ok);
    int largest = 0;
    for (int t = 0; t < 2; ++t) {
      std::vector<uint8_t> f(64 * 64 * 3 / 2, 128);
      for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
          f[static_cast<size_t>(y * 64 + x)] =
              static_cast<uint8_t>(128 + 90 * std::sin((y - 9 * t) * 0.3) + 30 * std::cos(x * 0.4));
      ASSERT_EQ(s.Encode(f.data(), 26), 0);
    }
    for (const qrtDecMb& m : s.Records())
      for (const auto& mv : m.mv) {
        EXPECT_GE(mv[1], -4 * limit);
        EXPECT_LT(mv[1], 4 * limit);
        largest = std::max(largest, std::abs(int{mv[1]}));
      }
    if (limit == 512) {
      EXPECT_GE(largest, 4 * 8);  // the search does find the motion
    }
  }
}

}  // namespace
}  // namespace ns_avc

namespace ns_avc {
namespace {

// At QP 0 a black and white checkerboard of macroblocks gives intra 16x16 DC levels CAVLC
// cannot write: those macroblocks go as PCM; the picture codes and reconstructs the source.
TEST(MbEncoder, LevelsBeyondCavlcBecomePcm) {
  test::StreamConfig cfg;
  cfg.width = 64;
  cfg.height = 32;
  cfg.params.forced_kind = kMbI16x16;
  cfg.params.forced_mode = 2;
  test::EncoderStream s(cfg);
  ASSERT_TRUE(s.ok);
  std::vector<uint8_t> f(64 * 32 * 3 / 2, 128);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x)
      f[static_cast<size_t>(y * 64 + x)] = ((x / 16 + y / 16) & 1) ? 255 : 0;
  ASSERT_EQ(s.Encode(f.data(), 0), 0);
  int pcm = 0;
  for (const qrtDecMb& m : s.Records()) pcm += m.kind == kMbIPcm;
  EXPECT_GT(pcm, 0);
  EXPECT_EQ(std::vector<uint8_t>(s.recon.begin(), s.recon.begin() + 64 * 32),
            std::vector<uint8_t>(f.begin(), f.begin() + 64 * 32));
}

// The hinted decision (level 1) on a picture that is the previous reconstruction moved by
// (4, 2) samples, so that vector (-16, -8) matches every macroblock exactly. Each macroblock's
// hint names one kind: that kind is coded, with the hinted vector; a skip stays where the
// picture predicts the hinted vector, and becomes P 16x16 (or a skip again, after coding) where
// it does not. A macroblock without a hint takes the medium decision, and a picture without
// hints codes exactly as level 2 does.
TEST(MbEncoder, HintedDecisionCodesTheHintedKinds) {
  constexpr int kW = 64, kH = 48;
  test::StreamConfig cfg;
  cfg.width = kW;
  cfg.height = kH;
  cfg.params.complexity_level = 1;
  cfg.params.metric_level = 1;
  const std::vector<uint8_t> first = Texture(kW, kH, 0);
  std::vector<uint8_t> moved;
  {
    test::EncoderStream s(cfg);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.Encode(first.data(), 12), 0);
    moved.resize(s.recon.size());
    for (int p = 0; p < 3; ++p) {
      const int w = p ? kW / 2 : kW, h = p ? kH / 2 : kH, dx = p ? 2 : 4, dy = p ? 1 : 2;
      const size_t base = p == 0 ? 0 : static_cast<size_t>(kW * kH + (p - 1) * w * h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          moved[base + static_cast<size_t>(y * w + x)] =
              s.recon[base + static_cast<size_t>(std::clamp(y - dy, 0, h - 1) * w +
                                                 std::clamp(x - dx, 0, w - 1))];
    }
  }
  struct Row {
    int mb;
    int hint_kind;     // -1: no hint
    int16_t mv[2];     // hinted vector
    uint32_t allowed;  // coded kinds allowed (bits)
  };
  const Row rows[] = {
      {0, kMbP16x16, {-16, -8}, 1u << kMbP16x16},
      {1, kMbP16x8, {-16, -8}, 1u << kMbP16x8},
      {2, kMbP8x16, {-16, -8}, 1u << kMbP8x16},
      {3, kMbP8x8, {-16, -8}, 1u << kMbP8x8Ref0},  // CAVLC: every reference 0
      {4, kMbI16x16, {0, 0}, 1u << kMbI16x16},
      {5, kMbI4x4, {0, 0}, 1u << kMbI4x4},
      // Left intra, top and top-right at (-16, -8): the skip vector is the hinted one.
      {6, kMbPSkip, {-16, -8}, 1u << kMbPSkip},
      // The skip vector (-16, -8) is not the hinted (0, 0): searched as P 16x16.
      {7, kMbPSkip, {0, 0}, (1u << kMbP16x16) | (1u << kMbPSkip)},
      {9, kMbP16x16, {-16, -8}, (1u << kMbP16x16) | (1u << kMbPSkip)},
  };
  cfg.hint_mbs.assign(12, qrtTrcMbRecord{});
  cfg.hints.assign(12, qrtTrcHint{});
  for (const Row& r : rows) {
    qrtTrcMbRecord& m = cfg.hint_mbs[static_cast<size_t>(r.mb)];
    qrtTrcHint& h = cfg.hints[static_cast<size_t>(r.mb)];
    m.kind = static_cast<int8_t>(r.hint_kind);
    for (auto& v : m.mv) {
      v[0] = r.mv[0];
      v[1] = r.mv[1];
    }
    h.mask[0] = 0;
    h.mask[1] = static_cast<uint16_t>(1u << r.hint_kind);
    h.mv[0] = r.mv[0];
    h.mv[1] = r.mv[1];
    h.flags[0] = 1;
    h.direct = 1;
  }
  test::EncoderStream s(cfg);
  ASSERT_TRUE(s.ok);
  ASSERT_EQ(s.Encode(first.data(), 12), 0);
  ASSERT_EQ(s.Encode(moved.data(), 12), 0);
  for (const Row& r : rows) {
    const qrtDecMb& m = s.Records()[static_cast<size_t>(r.mb)];
    EXPECT_TRUE((r.allowed >> m.kind) & 1) << "mb " << r.mb << " kind " << int(m.kind);
    if (qrtIsIntra(r.hint_kind)) continue;
    for (int b = 0; b < 16; ++b) {
      EXPECT_EQ(m.mv[b][0], -16) << "mb " << r.mb << " block " << b;
      EXPECT_EQ(m.mv[b][1], -8) << "mb " << r.mb << " block " << b;
    }
  }

  // Without hints level 1 is level 2, byte for byte.
  test::StreamConfig plain = cfg;
  plain.hint_mbs.clear();
  plain.hints.clear();
  test::StreamConfig medium = plain;
  medium.params.complexity_level = 2;
  const std::vector<uint8_t> third = Texture(kW, kH, 3);
  Coded coded[2];
  for (int i = 0; i < 2; ++i) {
    test::EncoderStream e(i ? medium : plain);
    ASSERT_TRUE(e.ok);
    ASSERT_EQ(e.Encode(first.data(), 26), 0);
    ASSERT_EQ(e.Encode(moved.data(), 26), 0);
    ASSERT_EQ(e.Encode(third.data(), 26), 0);
    coded[i] = {e.AnnexB(), e.recon};
  }
  EXPECT_EQ(coded[0].stream, coded[1].stream);
}


// Noise moving (10, 6) samples a picture. The second picture is coded through hints: its
// inter macroblocks carry vector (-40, -24), its intra ones none. The third picture, coded by
// the full decision, moves once more; its first macroblock has no neighbour and predicts (0, 0),
// so only the reference's vectors right of it or below it can lead the search to the motion.
// With distance values one picture apart those vectors are halved, and the third picture moves
// by half as much.
TEST(MbEncoder, SearchStartsFromTheReferenceVectorsRightAndBelow) {
  constexpr int kW = 64, kH = 48;
  struct Case {
    const char* name;
    bool right_inter, below_inter, distances;
    bool found;
  };
  const Case cases[] = {
      {"right", true, false, false, true},
      {"below", false, true, false, true},
      {"neither", false, false, false, false},
      {"halved by the distance", true, true, true, true},
  };
  std::vector<uint8_t> noise(kW * kH * 3 / 2);
  uint32_t r = 777;
  for (auto& v : noise) {
    r = r * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(r >> 24);
  }
  // The picture moved by (dx, dy) luma samples, edges repeated.
  auto moved = [&](const uint8_t* yuv, int dx, int dy) {
    std::vector<uint8_t> out(noise.size());
    for (int p = 0; p < 3; ++p) {
      const int w = p ? kW / 2 : kW, h = p ? kH / 2 : kH, sx = p ? dx / 2 : dx, sy = p ? dy / 2 : dy;
      const size_t base = p == 0 ? 0 : static_cast<size_t>(kW * kH + (p - 1) * w * h);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          out[base + static_cast<size_t>(y * w + x)] =
              yuv[base + static_cast<size_t>(std::clamp(y - sy, 0, h - 1) * w +
                                             std::clamp(x - sx, 0, w - 1))];
    }
    return out;
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::StreamConfig cfg;
    cfg.width = kW;
    cfg.height = kH;
    cfg.params.complexity_level = 1;
    cfg.params.metric_level = 1;
    cfg.distances = k.distances;
    const size_t n = static_cast<size_t>(kW / 16 * (kH / 16));
    cfg.hint_mbs.assign(n, qrtTrcMbRecord{});
    cfg.hints.assign(n, qrtTrcHint{});
    for (size_t i = 0; i < n; ++i) {
      const bool inter = i == 1 ? k.right_inter : i == 4 ? k.below_inter : i != 0 && i != 5;
      const int kind = inter ? kMbP16x16 : kMbI16x16;
      for (auto& v : cfg.hint_mbs[i].mv) {
        v[0] = inter ? -40 : 0;
        v[1] = inter ? -24 : 0;
      }
      cfg.hint_mbs[i].kind = static_cast<int8_t>(kind);
      qrtTrcHint& h = cfg.hints[i];
      h.mask[1] = static_cast<uint16_t>(1u << kind);
      h.mv[0] = cfg.hint_mbs[i].mv[0][0];
      h.mv[1] = cfg.hint_mbs[i].mv[0][1];
      h.flags[0] = 1;
      h.direct = 1;
    }
    test::EncoderStream s(cfg);
    ASSERT_TRUE(s.ok);
    ASSERT_EQ(s.Encode(noise.data(), 12), 0);
    std::vector<uint8_t> pic = moved(s.recon.data(), 10, 6);
    ASSERT_EQ(s.Encode(pic.data(), 12), 0);
    const std::vector<qrtDecMb>& rec = s.Records();
    EXPECT_EQ(rec[1].mv[0][0], k.right_inter ? -40 : 0);
    EXPECT_EQ(rec[4].mv[0][0], k.below_inter ? -40 : 0);

    s.Config().hint_mbs.clear();
    s.Config().hints.clear();
    s.Config().params.complexity_level = 4;
    const int step = k.distances ? 2 : 1;
    pic = moved(s.recon.data() + noise.size(), 10 / step, 6 / step);
    ASSERT_EQ(s.Encode(pic.data(), 12), 0);
    const qrtDecMb& first = rec[0];
    const bool at_motion = !qrtIsIntra(first.kind) && first.mv[0][0] == -40 / step &&
                           first.mv[0][1] == -24 / step;
    EXPECT_EQ(at_motion, k.found) << "kind " << int(first.kind) << " vector " << first.mv[0][0]
                                  << ", " << first.mv[0][1];
  }
}

}  // namespace
}  // namespace ns_avc
