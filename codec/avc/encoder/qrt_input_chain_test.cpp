// The chain of inputs since the last coded one: a move followed through dropped inputs is no cut
// however far it took the content from the coded input, a cut among the dropped inputs is one,
// a cross-fade is none at any step, and a chain that misses an input judges nothing.
#include "codec/avc/encoder/qrt_input_chain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "codec/avc/encoder/qrt_coarse_motion.h"
#include "codec/avc/encoder/qrt_encoder_core_test_util.h"
#include "codec/base/qrt_cpu_features.h"

namespace ns_avc {
// Named, apart from the other tests built into the same unit.
namespace input_chain_test {

constexpr int kW = 640, kH = 352, kCw = 960, kCh = 2048;

// Textured canvas with fine grain that moves with it.
std::vector<uint8_t> GrainedTexture(int w, int h, uint32_t seed) {
  std::vector<uint8_t> t = MakeTexture(w, h, seed);
  std::mt19937 rng(seed + 100);
  for (uint8_t& v : t) v = static_cast<uint8_t>(std::clamp<int>(v + int(rng() % 41) - 20, 0, 255));
  return t;
}

std::vector<uint8_t> Window(const std::vector<uint8_t>& canvas, int x, int y) {
  std::vector<uint8_t> out(static_cast<size_t>(kW) * kH);
  for (int r = 0; r < kH; ++r)
    std::copy_n(canvas.begin() + static_cast<ptrdiff_t>(y + r) * kCw + x, kW,
                out.begin() + static_cast<ptrdiff_t>(r) * kW);
  return out;
}

qrtPicture Luma(std::vector<uint8_t>* y, uint32_t format = kQrtI420) {
  qrtPicture p;
  p.plane[0] = y->data();
  p.stride[0] = kW;
  p.width = p.crop_width = kW;
  p.height = p.crop_height = kH;
  p.format = format;
  return p;
}

// The coarse motion's judgement of b against a, as the cut test between coded pictures makes it.
int UnpredictedShare(std::vector<uint8_t>& b, std::vector<uint8_t>& a) {
  qrtCCoarseMotion m(ns_util::qrtCpuFeatures());
  EXPECT_TRUE(m.Init(kW, kH));
  m.Estimate(b.data(), kW, &b, a.data(), kW, &a);
  m.RefineUnpredicted(b.data(), kW, a.data(), kW);
  return m.UnpredictedPercent();
}

class InputChainTest : public ::testing::Test {
 protected:
  void SetUp() override { chain.Init(kW, kH, kW, kH); }
  qrtCInputChain chain{ns_util::qrtCpuFeatures()};
};

// A pan of 250 rows a picture (both ways) and a diagonal one: three dropped inputs take the
// content 1000 rows from the coded input, out of view, which the test between coded pictures
// takes for a cut; step by step it is a move.
TEST_F(InputChainTest, AMoveFollowedThroughDroppedInputsIsNoCut) {
  const std::vector<uint8_t> canvas = GrainedTexture(kCw, kCh, 5);
  for (const auto& [vx, vy] : {std::pair{0, 250}, std::pair{0, -250}, std::pair{60, 174}}) {
    SCOPED_TRACE(testing::Message() << "move " << vx << "," << vy);
    const int x0 = vx < 0 ? kCw - kW : 0, y0 = vy < 0 ? kCh - kH : 0;
    std::vector<std::vector<uint8_t>> in;
    for (int k = 0; k < 5; ++k) in.push_back(Window(canvas, x0 + k * vx / 4, y0 + k * vy));
    ASSERT_GE(UnpredictedShare(in[4], in[0]), 50) << "the coded pictures alone look like a cut";
    chain.Clear();
    chain.Add(Luma(&in[0]));
    chain.Restart();
    bool cut = true;
    int share = -1;
    for (int k = 1; k < 5; ++k) chain.Add(Luma(&in[k]));
    ASSERT_TRUE(chain.Judge(0, &cut, &share));
    EXPECT_FALSE(cut);
    EXPECT_LT(share, kQrtRefinedShare);
    // Coded: the chain starts again from the newest input.
    chain.Restart();
    EXPECT_FALSE(chain.Judge(0, &cut, &share)) << "no dropped inputs";
  }
}

// A new scene in the second of three dropped inputs, itself panning: a cut.
TEST_F(InputChainTest, ACutAmongDroppedInputsIsOne) {
  const std::vector<uint8_t> canvas = GrainedTexture(kCw, kCh, 5);
  const std::vector<uint8_t> other = GrainedTexture(kCw, kCh, 13);
  std::vector<std::vector<uint8_t>> in = {Window(canvas, 0, 0), Window(canvas, 0, 8),
                                          Window(other, 0, 0), Window(other, 0, 8),
                                          Window(other, 0, 16)};
  chain.Add(Luma(&in[0]));
  chain.Restart();
  for (size_t k = 1; k < in.size(); ++k) chain.Add(Luma(&in[k]));
  bool cut = false;
  int share = -1;
  ASSERT_TRUE(chain.Judge(0, &cut, &share));
  EXPECT_TRUE(cut);
  EXPECT_LT(share, kQrtRefinedShare) << "the last step, inside the new scene, is a move";
}

// A cross-fade over 24 inputs between pans moving against each other (and between two stills),
// one input coded in three: the share of unpredicted blocks rises step by step, and no step is
// a cut, though the fade's ends are unrelated pictures.
TEST_F(InputChainTest, ACrossFadeIsNoCutAtAnyStep) {
  const std::vector<uint8_t> canvas = GrainedTexture(kCw, kCh, 5);
  for (int v : {6, 0}) {
    SCOPED_TRACE(testing::Message() << "pans of " << v << " rows");
    constexpr int kSteps = 24;
    auto input = [&](int k) {
      const std::vector<uint8_t> a = Window(canvas, 0, 200 + v * k);
      const std::vector<uint8_t> b = Window(canvas, kCw - kW, 1400 - v * k);
      std::vector<uint8_t> out(a.size());
      for (size_t i = 0; i < a.size(); ++i)
        out[i] = static_cast<uint8_t>((a[i] * (kSteps - k) + b[i] * k + kSteps / 2) / kSteps);
      return out;
    };
    std::vector<uint8_t> first = input(0), last = input(kSteps);
    ASSERT_GE(UnpredictedShare(last, first), 50) << "the fade's ends are unrelated";
    chain.Clear();
    std::vector<std::vector<uint8_t>> kept(kSteps + 1);
    kept[0] = first;
    chain.Add(Luma(&kept[0]));
    chain.Restart();
    int coded_share = 0, peak = 0;
    for (int k = 1; k <= kSteps; ++k) {
      kept[static_cast<size_t>(k)] = input(k);
      chain.Add(Luma(&kept[static_cast<size_t>(k)]));
      if (k % 3) continue;
      bool cut = true;
      int share = -1;
      ASSERT_TRUE(chain.Judge(coded_share, &cut, &share)) << "input " << k;
      EXPECT_FALSE(cut) << "input " << k;
      coded_share = share;
      peak = std::max(peak, share);
      chain.Restart();
    }
    if (v) {
      EXPECT_GE(peak, kQrtCutShare) << "the middle of the fade is unpredicted";
    }
  }
}

TEST_F(InputChainTest, AChainThatMissesAnInputJudgesNothing) {
  const std::vector<uint8_t> canvas = GrainedTexture(kCw, kCh, 5);
  std::vector<std::vector<uint8_t>> in;
  for (int k = 0; k < 8; ++k) in.push_back(Window(canvas, 0, 100 * k));
  bool cut = false;
  int share = 0;
  // More dropped inputs than the chain holds.
  chain.Add(Luma(&in[0]));
  chain.Restart();
  for (int k = 1; k <= qrtCInputChain::kMaxInputs; ++k) chain.Add(Luma(&in[static_cast<size_t>(k)]));
  EXPECT_FALSE(chain.Judge(0, &cut, &share));
  // Broken until a picture is coded from an input it kept: the inputs after the break are not
  // taken for the coded one.
  chain.Add(Luma(&in[6]));
  chain.Add(Luma(&in[7]));
  EXPECT_FALSE(chain.Judge(0, &cut, &share));
  chain.Restart();
  chain.Add(Luma(&in[6]));
  chain.Add(Luma(&in[5]));
  EXPECT_TRUE(chain.Judge(0, &cut, &share));
  // An input without a luma plane (packed RGB) or of another size breaks the chain, also as the
  // coded input.
  for (int bad = 0; bad < 2; ++bad) {
    qrtPicture p = Luma(&in[5], bad == 0 ? kQrtBgrx32 : kQrtI420);
    if (bad == 1) p.crop_height = kH - 16;
    chain.Restart();
    chain.Add(Luma(&in[4]));
    chain.Add(p);
    chain.Add(Luma(&in[6]));
    EXPECT_FALSE(chain.Judge(0, &cut, &share)) << bad;
    chain.Add(p);
    chain.Restart();
    chain.Add(Luma(&in[6]));
    chain.Add(Luma(&in[7]));
    EXPECT_FALSE(chain.Judge(0, &cut, &share)) << bad;
  }
}

// A cut is sudden: most of the picture unpredicted where the step before predicted half as much
// more.
TEST(InputChainCut, IsSudden) {
  EXPECT_TRUE(qrtIsCut(0, 98));
  EXPECT_TRUE(qrtIsCut(30, 80));
  EXPECT_FALSE(qrtIsCut(0, 49));
  EXPECT_FALSE(qrtIsCut(40, 82));
  EXPECT_FALSE(qrtIsCut(71, 76));
}

}  // namespace input_chain_test
}  // namespace ns_avc
