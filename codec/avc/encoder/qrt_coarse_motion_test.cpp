// The coarse motion field: moves of a whole picture in any direction, from a few samples to most
// of the picture's size, found from the first estimate on and again from the kept quarter-size
// picture; a moved picture is predicted however far it moved, a new scene is not.
#include "codec/avc/encoder/qrt_coarse_motion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "codec/avc/encoder/qrt_encoder_core_test_util.h"
#include "codec/base/qrt_cpu_features.h"

namespace ns_avc {
namespace {

// A window of w x h on the canvas at (x, y).
std::vector<uint8_t> Window(const std::vector<uint8_t>& canvas, int cw, int x, int y, int w,
                            int h) {
  std::vector<uint8_t> out(static_cast<size_t>(w) * h);
  for (int r = 0; r < h; ++r)
    std::copy_n(canvas.begin() + static_cast<ptrdiff_t>(y + r) * cw + x, w,
                out.begin() + static_cast<ptrdiff_t>(r) * w);
  return out;
}

// Of the macroblocks whose 32x32 block of the field sees content that was in view before a move
// of (vx, vy): how many there are, and how many hold the move within `tolerance` samples.
struct FieldCount {
  int inside = 0, right = 0;
};
FieldCount CountMove(const int16_t* f, int w, int h, int vx, int vy, int tolerance) {
  FieldCount c;
  for (int my = 0; my < h / 16; ++my)
    for (int mx = 0; mx < w / 16; ++mx) {
      const int bx = 32 * (mx / 2) + vx, by = 32 * (my / 2) + vy;
      if (bx < 0 || by < 0 || bx + 32 > w || by + 32 > h) continue;
      ++c.inside;
      const int16_t* v = f + 2 * (my * (w / 16) + mx);
      c.right += std::abs(v[0] - vx) <= tolerance && std::abs(v[1] - vy) <= tolerance;
    }
  return c;
}

// The window moves by (vx, vy) twice; each estimate's field, for the macroblocks whose 32x32
// block of the field sees content that was in view before, must hold the move to the sample. A
// still picture keeps every vector at zero.
TEST(CoarseMotion, FollowsAPictureMovedAsAWhole) {
  constexpr int kW = 640, kH = 352, kCw = 1024, kCh = 768;
  const std::vector<uint8_t> canvas = MakeTexture(kCw, kCh, 3);
  const struct {
    int vx, vy;
  } moves[] = {{0, 0}, {24, 0}, {-40, 16}, {0, -64}, {64, 48}, {-56, -40}, {18, -6}};
  qrtCCoarseMotion coarse(ns_util::qrtCpuFeatures());
  ASSERT_TRUE(coarse.Init(kW, kH));
  for (const auto& m : moves) {
    SCOPED_TRACE(testing::Message() << "move " << m.vx << "," << m.vy);
    coarse.Reset();
    const int x0 = (kCw - kW) / 2 - m.vx, y0 = (kCh - kH) / 2 - m.vy;
    std::vector<std::vector<uint8_t>> pics;
    for (int k = 0; k < 3; ++k)
      pics.push_back(Window(canvas, kCw, x0 + k * m.vx, y0 + k * m.vy, kW, kH));
    for (int k = 1; k < 3; ++k) {
      coarse.Estimate(pics[k].data(), kW, &pics[k], pics[k - 1].data(), kW, &pics[k - 1]);
      const int16_t* f = coarse.Field();
      ASSERT_NE(f, nullptr);
      const auto [inside, right] = CountMove(f, kW, kH, m.vx, m.vy, 0);
      EXPECT_GE(right * 100, inside * 95) << "estimate " << k << ": " << right << " of " << inside;
      if (m.vx == 0 && m.vy == 0) {
        EXPECT_EQ(right, kW / 16 * (kH / 16));
      }
    }
  }
}

// Moves of up to two thirds of the picture: the field holds the move wherever the content was in
// view before, and the picture counts as predicted; a picture of another texture does not.
TEST(CoarseMotion, FollowsAnyMoveThatKeepsPartInViewAndTellsANewScene) {
  constexpr int kW = 640, kH = 352, kCw = 1920, kCh = 1280;
  const std::vector<uint8_t> canvas = MakeTexture(kCw, kCh, 3);
  const std::vector<uint8_t> other = MakeTexture(kW, kH, 11);
  const struct { int vx, vy; } moves[] = {{0, 160}, {0, -240}, {300, 120}, {-400, -200}, {96, 0}};
  qrtCCoarseMotion coarse(ns_util::qrtCpuFeatures());
  ASSERT_TRUE(coarse.Init(kW, kH));
  for (const auto& m : moves) {
    SCOPED_TRACE(testing::Message() << "move " << m.vx << "," << m.vy);
    coarse.Reset();
    const int x0 = (kCw - kW) / 2 - m.vx / 2, y0 = (kCh - kH) / 2 - m.vy / 2;
    const std::vector<uint8_t> a = Window(canvas, kCw, x0, y0, kW, kH);
    const std::vector<uint8_t> b = Window(canvas, kCw, x0 + m.vx, y0 + m.vy, kW, kH);
    coarse.Estimate(b.data(), kW, &b, a.data(), kW, &a);
    const int16_t* f = coarse.Field();
    ASSERT_NE(f, nullptr);
    const auto [inside, right] = CountMove(f, kW, kH, m.vx, m.vy, 0);
    EXPECT_GE(right * 100, inside * 95) << right << " of " << inside;
    EXPECT_LT(coarse.UnpredictedPercent(), 10);
    // The next picture is a new scene.
    coarse.Estimate(other.data(), kW, &other, b.data(), kW, &b);
    EXPECT_GE(coarse.UnpredictedPercent(), 50);
  }
}

// Fine grain on the texture: a move of 4k + 2 samples is half a sample of the quarter-size
// pictures, which blur the grain differently, so that most blocks look unpredicted there. Judged
// again on the full-size pictures, the move predicts them and the field holds it to the sample;
// a new scene of the same grain stays unpredicted.
TEST(CoarseMotion, AMoveBetweenQuarterSamplesOfGrainIsNoCut) {
  constexpr int kW = 640, kH = 352, kCw = 960, kCh = 1024;
  std::vector<uint8_t> canvas = MakeTexture(kCw, kCh, 5);
  std::vector<uint8_t> other = MakeTexture(kW, kH, 13);
  std::mt19937 rng(9);
  for (auto* p : {&canvas, &other})
    for (uint8_t& v : *p) v = static_cast<uint8_t>(std::clamp<int>(v + int(rng() % 49) - 24, 0, 255));
  qrtCCoarseMotion coarse(ns_util::qrtCpuFeatures());
  ASSERT_TRUE(coarse.Init(kW, kH));
  for (const auto& [vx, vy] : {std::pair{0, 126}, std::pair{0, -150}, std::pair{-22, 6},
                              std::pair{170, 0}, std::pair{-38, -42}}) {
    SCOPED_TRACE(testing::Message() << "move " << vx << "," << vy);
    coarse.Reset();
    const int x0 = (kCw - kW) / 2 - vx / 2, y0 = (kCh - kH) / 2 - vy / 2;
    const std::vector<uint8_t> a = Window(canvas, kCw, x0, y0, kW, kH);
    const std::vector<uint8_t> b = Window(canvas, kCw, x0 + vx, y0 + vy, kW, kH);
    coarse.Estimate(b.data(), kW, &b, a.data(), kW, &a);
    ASSERT_NE(coarse.Field(), nullptr);
    const auto [inside, right] = CountMove(coarse.Field(), kW, kH, vx, vy, 0);
    EXPECT_GE(right * 100, inside * 95) << right << " of " << inside;
    coarse.RefineUnpredicted(b.data(), kW, a.data(), kW);
    EXPECT_LT(coarse.UnpredictedPercent(), 10);
    coarse.Estimate(other.data(), kW, &other, b.data(), kW, &b);
    coarse.RefineUnpredicted(other.data(), kW, b.data(), kW);
    EXPECT_GE(coarse.UnpredictedPercent(), 50);
  }
}

// A flat canvas: a smooth gradient (bilinear between random levels 256 samples apart) with a
// few large rectangles of one level each on it, as slides and drawings are.
std::vector<uint8_t> FlatCanvas(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  constexpr int kCell = 256;
  const int gw = w / kCell + 2, gh = h / kCell + 2;
  std::vector<int> grid(static_cast<size_t>(gw) * gh);
  for (int& g : grid) g = 40 + static_cast<int>(rng() % 160);
  std::vector<uint8_t> out(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int gx = x / kCell, fx = x % kCell, gy = y / kCell, fy = y % kCell;
      const int* r0 = &grid[static_cast<size_t>(gy) * gw + gx];
      const int* r1 = r0 + gw;
      const int top = r0[0] * (kCell - fx) + r0[1] * fx, bottom = r1[0] * (kCell - fx) + r1[1] * fx;
      out[static_cast<size_t>(y) * w + x] =
          static_cast<uint8_t>((top * (kCell - fy) + bottom * fy) / (kCell * kCell));
    }
  for (int k = 0; k < w * h / 200000; ++k) {
    const int rw = 60 + static_cast<int>(rng() % 300), rh = 60 + static_cast<int>(rng() % 300);
    const int x0 = static_cast<int>(rng() % (w - rw)), y0 = static_cast<int>(rng() % (h - rh));
    const auto level = static_cast<uint8_t>(16 + rng() % 220);
    for (int y = y0; y < y0 + rh; ++y)
      std::fill_n(out.begin() + static_cast<ptrdiff_t>(y) * w + x0, rw, level);
  }
  return out;
}

// Over flat content most of what tells of a move is what it uncovers: a pan of up to a third of
// the picture is judged on what it kept in view, which its vectors predict, and is no cut; a cut
// to another flat picture still is one.
TEST(CoarseMotion, APanOverFlatContentIsNoCut) {
  constexpr int kW = 1280, kH = 720, kCw = 1600, kCh = 2400;
  const std::vector<uint8_t> canvas = FlatCanvas(kCw, kCh, 21);
  const std::vector<uint8_t> other = FlatCanvas(kW, kH, 22);
  qrtCCoarseMotion coarse(ns_util::qrtCpuFeatures());
  ASSERT_TRUE(coarse.Init(kW, kH));
  for (const auto& [vx, vy] : {std::pair{0, 150}, std::pair{0, -242}, std::pair{0, 118},
                               std::pair{-60, 200}, std::pair{0, 236}}) {
    SCOPED_TRACE(testing::Message() << "move " << vx << "," << vy);
    coarse.Reset();
    const int x0 = (kCw - kW) / 2 - vx / 2, y0 = (kCh - kH) / 2 - vy / 2;
    const std::vector<uint8_t> a = Window(canvas, kCw, x0, y0, kW, kH);
    const std::vector<uint8_t> b = Window(canvas, kCw, x0 + vx, y0 + vy, kW, kH);
    coarse.Estimate(b.data(), kW, &b, a.data(), kW, &a);
    ASSERT_NE(coarse.Field(), nullptr);
    coarse.RefineUnpredicted(b.data(), kW, a.data(), kW);
    EXPECT_EQ(coarse.GlobalX(), vx);
    EXPECT_NEAR(coarse.GlobalY(), vy, 2);
    EXPECT_LT(coarse.UnpredictedPercent(), kQrtCutShare);
    coarse.Estimate(other.data(), kW, &other, b.data(), kW, &b);
    coarse.RefineUnpredicted(other.data(), kW, b.data(), kW);
    EXPECT_GE(coarse.UnpredictedPercent(), kQrtCutShare);
  }
}

}  // namespace
}  // namespace ns_avc
