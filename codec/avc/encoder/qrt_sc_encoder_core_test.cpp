// The screen-content core: its parameter sets and nal_ref_idc by configuration, and the first
// IDR picture coded again at rising QP. Whatever attempt stands, the screen decoder must rebuild
// every picture of the stream exactly as the encoder did (a discarded attempt that leaves its
// kinds or QPs behind makes the loop filter and the following pictures drift), and the standing
// picture must be the one a core coding at that QP from the start writes.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "codec/avc/decoder/au_splitter.h"
#include "codec/avc/decoder/decode_core.h"
#include "codec/avc/encoder/qrt_enc_change_regions.h"
#include "codec/avc/encoder/qrt_encoder_core_test_util.h"

namespace ns_avc {
namespace {

// Noise that no QP near 14 codes in under a million bits, and the same noise with a grey box
// moved across it (P pictures).
std::vector<std::vector<uint8_t>> NoiseFrames(int w, int h, int n) {
  std::mt19937 rng(7);
  std::vector<uint8_t> base(static_cast<size_t>(w * h * 3 / 2));
  for (auto& b : base) b = static_cast<uint8_t>(rng());
  std::vector<std::vector<uint8_t>> frames;
  for (int k = 0; k < n; ++k) {
    std::vector<uint8_t> f = base;
    for (int y = 32; y < 64; ++y)
      for (int x = 0; x < 48; ++x) f[static_cast<size_t>(y * w + 16 * k + x)] = 128;
    frames.push_back(std::move(f));
  }
  return frames;
}

std::vector<uint8_t> FirstAccessUnit(const std::vector<uint8_t>& s) {
  const auto aus = qrtSplitAccessUnits(s.data(), s.size());
  if (aus.empty()) return {};
  return {s.begin() + static_cast<ptrdiff_t>(aus[0].first),
          s.begin() + static_cast<ptrdiff_t>(aus[0].first + aus[0].second)};
}

struct RepeatCase {
  const char* name;
  bool repeat;
  std::vector<bool> accepted;  // the evaluation of attempts 1, 2
  int attempts, standing;
};

void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.name; }

class ScCoreRepeatTest : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(ScCoreRepeatTest, StandingAttemptLeavesAConsistentStream) {
  const RepeatCase& rc = GetParam();
  constexpr int kW = 704, kH = 400, kQp = 14;
  const auto frames = NoiseFrames(kW, kH, 4);
  CoreParams p;
  p.screen = true;
  p.profile = 100;
  p.cabac = true;
  p.threads = 3;
  p.qp = kQp;
  p.values = {{kQrtRepeatFirstIdr, rc.repeat ? 1 : 0}};
  CoreDriver d(kW, kH, p);
  ASSERT_EQ(d.InitStatus(), 0);
  ASSERT_GT(d.Core().ThreadCount(), 1);
  std::vector<int> asked;
  d.ScreenCore().SetEvaluationHook([&](int attempt, bool* accepted, double* score) {
    asked.push_back(attempt);
    *accepted = rc.accepted.at(static_cast<size_t>(attempt - 1));
    *score = *accepted ? 0.9 : 0.5;
  });
  ASSERT_EQ(d.Encode(frames[0].data()), 0);
  EXPECT_EQ(d.ScreenCore().Attempts(), rc.attempts);
  EXPECT_EQ(d.ScreenCore().StandingAttempt(), rc.standing);
  EXPECT_EQ(static_cast<int>(asked.size()), rc.attempts - 1);
  qrtEncCoreReport report{};
  ASSERT_EQ(d.Core().Option(kQrtCoreOptionReport, nullptr, &report), 0);
  const std::vector<uint8_t> idr = FirstAccessUnit(d.Stream());
  for (int k = 1; k < 4; ++k) ASSERT_EQ(d.Encode(frames[static_cast<size_t>(k)].data()), 0);
  // The next IDR picture of the core is coded once.
  ASSERT_EQ(d.Encode(frames[0].data(), kQrtPicIdr), 0);
  EXPECT_EQ(d.ScreenCore().Attempts(), 1);
  EXPECT_EQ(OwnDecode(d.Stream(), 1), d.Recons());

  // A core that codes at the standing QP from the start writes the same picture, and the rate
  // control reports the same QP.
  CoreParams direct = p;
  direct.qp = kQp + rc.standing;
  direct.values = {{kQrtRepeatFirstIdr, 0}};
  CoreDriver e(kW, kH, direct);
  ASSERT_EQ(e.Encode(frames[0].data()), 0);
  qrtEncCoreReport direct_report{};
  ASSERT_EQ(e.Core().Option(kQrtCoreOptionReport, nullptr, &direct_report), 0);
  EXPECT_EQ(report.rc_value, direct_report.rc_value);
  EXPECT_TRUE(idr == FirstAccessUnit(e.Stream())) << "the standing IDR picture differs";
}

INSTANTIATE_TEST_SUITE_P(Cases, ScCoreRepeatTest,
                         ::testing::Values(RepeatCase{"SwitchOff", false, {}, 1, 0},
                                           RepeatCase{"AllAccepted", true, {true, true}, 3, 2},
                                           RepeatCase{"ThirdDiscarded", true, {true, false}, 3, 1},
                                           RepeatCase{"SecondDiscarded", true, {false}, 2, 0}),
                         [](const ::testing::TestParamInfo<RepeatCase>& i) {
                           return std::string(i.param.name);
                         });

// The real evaluation measures the attempts: whatever it decides, the stream stays consistent.
TEST(ScCoreRepeat, MeasuredAttemptsDecodeToTheReconstruction) {
  const auto frames = NoiseFrames(320, 240, 3);
  CoreParams p;
  p.screen = true;
  p.qp = 12;
  p.values = {{kQrtRepeatFirstIdr, 1}};
  CoreDriver d(320, 240, p);
  ASSERT_EQ(d.InitStatus(), 0);
  for (const auto& f : frames) ASSERT_EQ(d.Encode(f.data()), 0);
  EXPECT_GE(d.ScreenCore().Attempts(), 1);
  EXPECT_EQ(OwnDecode(d.Stream(), 1), d.Recons());
}

// Parameter sets: the PPS variants carry scaling matrices (High profile only) and never weights.
TEST(ScCoreHeaders, PpsVariantsAndTextField) {
  struct Case {
    int profile;
    bool cabac, multi, matrices;
    std::vector<int> pps_ids;  // the PPS NAL units of an IDR picture, by id
    int chosen;
  };
  const Case cases[] = {
      {66, false, false, false, {0}, 0},   {66, false, true, false, {0}, 0},
      {77, false, true, false, {0}, 0},    {77, true, true, false, {2}, 2},
      {77, true, false, true, {0}, 0},     {100, false, true, true, {0, 1}, 1},
      {100, true, true, false, {2, 3}, 2}, {100, true, true, true, {2, 3}, 3},
      {100, true, false, true, {0}, 0},    {100, false, false, false, {0}, 0},
  };
  std::vector<uint8_t> frame(64 * 48 * 3 / 2, 200);
  for (const Case& c : cases) {
    CoreParams p;
    p.screen = true;
    p.profile = c.profile;
    p.cabac = c.cabac;
    p.multi_pps = c.multi;
    p.matrices = c.matrices;
    p.weighted = true;  // screen PPS never signal weights
    CoreDriver d(64, 48, p);
    ASSERT_EQ(d.InitStatus(), 0) << p.Name();
    ASSERT_EQ(d.Encode(frame.data()), 0) << p.Name();
    ASSERT_EQ(d.Encode(frame.data()), 0) << p.Name();
    std::vector<int> ids;
    for (int i = 0; i < 5; ++i) {
      const qrtCPpsWriter& w = d.Core().Pps(i);
      if (w.nal_unit_type != 8) continue;
      ids.push_back(w.pic_parameter_set_id);
      EXPECT_EQ(w.weighted_pred_flag, 0) << p.Name();
      EXPECT_EQ(w.entropy_coding_mode_flag, c.cabac ? 1 : 0) << p.Name();
      const bool matrices =
          c.profile == 100 && (c.multi ? (w.pic_parameter_set_id & 1) : c.matrices);
      EXPECT_EQ(w.pic_scaling_matrix_present_flag, matrices ? 1 : 0) << p.Name();
    }
    EXPECT_EQ(ids, c.pps_ids) << p.Name();
    EXPECT_EQ(qrtCScEncoderCore::ChooseScPpsType(d.Config()), c.chosen) << p.Name();
    EXPECT_EQ(OwnDecode(d.Stream(), 1), d.Recons()) << p.Name();
  }

  // The SPS field after the constraint flags is the sequence's text switch, which the screen
  // macroblock encoder follows.
  for (int marker : {0, 1}) {
    CoreParams p;
    p.screen = true;
    p.cabac = true;
    p.values = {{kQrtSpsMarker, marker}};
    CoreDriver d(64, 48, p);
    ASSERT_EQ(d.Encode(frame.data()), 0);
    ASSERT_EQ(d.Encode(frame.data()), 0);
    // 00 00 00 01, the NAL header, profile_idc, then the constraint byte.
    ASSERT_GT(d.Stream().size(), 7u);
    ASSERT_EQ(d.Stream()[4] & 0x1f, 7);
    EXPECT_EQ(d.Stream()[6] & 7, marker);
    EXPECT_EQ(OwnDecode(d.Stream(), 1), d.Recons()) << "marker " << marker;
  }
}

// nal_ref_idc follows the reference mode (temporal layers play no part); IDR pictures carry 3.
TEST(ScCoreHeaders, NalRefIdcFollowsTheReferenceMode) {
  std::vector<uint8_t> frame(64 * 48 * 3 / 2, 90);
  for (const auto& [mode, idc] :
       std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {0, 2}, {-1, 0}}) {
    CoreParams p;
    p.screen = true;
    // Ten references leave seven long-term slots: two, one and four for the three levels.
    p.refs = 10;
    p.values = {{kQrtRefCtrlMode, mode}, {kQrtTemporalLayerNum, 3}, {kQrtMaxLongTermIdx, 6}};
    CoreDriver d(64, 48, p);
    ASSERT_EQ(d.Encode(frame.data()), 0);
    EXPECT_EQ(d.Core().NalRefIdc(), 3);
    for (int tid : {0, 1, 2}) {
      ASSERT_EQ(d.Encode(frame.data(), kQrtPicP, static_cast<uint8_t>(tid)), 0);
      EXPECT_EQ(d.Core().NalRefIdc(), idc) << "mode " << mode << " tid " << tid;
    }
  }
}

// The picture report's second id is the newest reference of the picture's temporal level, the
// picture's own id where its level has none (and for IDR pictures).
TEST(ScCoreReport, SecondIdIsTheNewestReferenceOfTheLevel) {
  struct Case {
    int layers;
    std::vector<int> tids;      // temporal ids of the P pictures after the IDR picture (id 0)
    std::vector<int> expected;  // the second id of every picture, the IDR picture first
  };
  const Case cases[] = {
      {1, {0, 0, 0}, {0, 0, 1, 2}},
      {2, {1, 0, 1, 0}, {0, 1, 0, 1, 2}},
      {3, {2, 1, 2, 0, 2}, {0, 1, 2, 1, 0, 3}},
  };
  std::vector<uint8_t> frame(64 * 48 * 3 / 2, 120);
  for (const Case& c : cases) {
    CoreParams p;
    p.screen = true;
    p.refs = 4;
    p.values = {{kQrtTemporalLayerNum, c.layers}};
    CoreDriver d(64, 48, p);
    ASSERT_EQ(d.InitStatus(), 0);
    std::vector<int> seen;
    for (size_t k = 0; k <= c.tids.size(); ++k) {
      frame[k] = static_cast<uint8_t>(40 + k);  // a small change: every picture stays a P picture
      const uint8_t tid = k ? static_cast<uint8_t>(c.tids[k - 1]) : 0;
      ASSERT_EQ(d.Encode(frame.data(), k ? kQrtPicP : kQrtPicIdr, tid), 0);
      qrtEncCoreReport r{};
      ASSERT_EQ(d.Core().Option(kQrtCoreOptionReport, nullptr, &r), 0);
      EXPECT_EQ(r.pic_id, k);
      seen.push_back(r.pic_id_copy);
    }
    EXPECT_EQ(seen, c.expected) << c.layers << " layers";
    EXPECT_EQ(OwnDecode(d.Stream(), 1), d.Recons());
  }
}

// The sender's change rectangles may miss a change (one that came with a picture the pacing
// dropped): the macroblocks they leave out count as unchanged only where they equal the
// reference's source, so the change is still coded.
TEST(ScCoreStream, ChangesOutsideTheRectanglesAreCoded) {
  constexpr int kW = 64, kH = 48;
  constexpr size_t kFrame = kW * kH * 3 / 2;
  for (const int level : {3, 4}) {
    SCOPED_TRACE(level);
    CoreParams p;
    p.screen = true;
    p.qp = 26;
    p.values = {{kQrtModeDecisionLevel, level}, {kQrtSpsMarker, 0}};
    CoreDriver d(kW, kH, p);
    ASSERT_EQ(d.InitStatus(), 0);
    const qrtEncRect rect{48, 32, 16, 16};  // the bottom-right macroblock only
    qrtEncChangeRegions regions{&rect, nullptr, 1};
    d.Config().pChangeRegions = &regions;
    std::vector<uint8_t> f(kFrame, 128);
    std::fill_n(f.begin(), kW * kH, uint8_t{200});
    ASSERT_EQ(d.Encode(f.data(), kQrtPicIdr), 0);
    // A dark bar across the macroblock at (1, 1), outside the rectangle.
    for (int y = 20; y < 28; ++y) std::fill_n(f.begin() + y * kW + 16, 16, uint8_t{20});
    ASSERT_EQ(d.Encode(f.data()), 0);
    ASSERT_EQ(d.Core().PictureType(), kQrtPicP);
    const std::vector<uint8_t>& rec = d.Recons();
    ASSERT_EQ(rec.size(), 2 * kFrame);
    int worst = 0;
    for (int y = 16; y < 32; ++y)
      for (int x = 16; x < 32; ++x) {
        const size_t i = static_cast<size_t>(y * kW + x);
        worst = std::max(worst, std::abs(rec[kFrame + i] - f[i]));
      }
    EXPECT_LT(worst, 40) << "the change outside the rectangles was not coded";
    EXPECT_EQ(OwnDecode(d.Stream(), 1), d.Recons());
  }
}

// A still page coded coarsely is refined once the picture QP has fallen 3 below the QP its
// samples were coded at. A macroblock copied as static background keeps its reference's QP for
// that rule: the QP its record carries for the loop filter (the slice QP of an all-skipped
// picture) would hide the coarse samples behind QPs falling 1 a picture for ever.
TEST(ScCoreStream, StillRegionsAreRefinedAsTheQpFalls) {
  constexpr int kW = 128, kH = 64;
  constexpr size_t kFrame = kW * kH * 3 / 2;
  std::mt19937 rng(3);
  std::vector<uint8_t> f(kFrame, 128);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      f[static_cast<size_t>(y * kW + x)] = static_cast<uint8_t>(2 * x + y + rng() % 24);
  CoreParams p;
  p.screen = true;
  p.qp = 40;
  p.values = {{kQrtModeDecisionLevel, 3}, {kQrtSpsMarker, 0}};
  CoreDriver d(kW, kH, p);
  ASSERT_EQ(d.InitStatus(), 0);
  const qrtEncRect all{0, 0, kW, kH};
  qrtEncChangeRegions regions{&all, nullptr, 1};
  d.Config().pChangeRegions = &regions;
  ASSERT_EQ(d.Encode(f.data(), kQrtPicIdr), 0);
  // The same page again with the QP falling 1 a picture: 38, 37, ..., 26.
  int pictures = 1;
  for (int qp = 38; qp >= 26; --qp, ++pictures) {
    d.Config()[kQrtFixQp] = qp;
    ASSERT_EQ(d.Encode(f.data()), 0);
  }
  auto luma_error = [&](int picture) {
    int64_t e = 0;
    for (int i = 0; i < kW * kH; ++i) {
      const int v = d.Recons()[static_cast<size_t>(picture) * kFrame + static_cast<size_t>(i)];
      e += (v - f[static_cast<size_t>(i)]) * (v - f[static_cast<size_t>(i)]);
    }
    return e;
  };
  // Refined at 34, 31, 28: a quarter of the error left at QP 38 (about 6 dB).
  EXPECT_LT(4 * luma_error(pictures - 1), luma_error(1)) << "the still page was not refined";
  EXPECT_EQ(OwnDecode(d.Stream(), 1), d.Recons());
}

}  // namespace
}  // namespace ns_avc
