// Post-deblocking through the processing object: every stage against a direct (window by window)
// model of the filter on blocky, noisy pictures at every CPU level, the rows and columns each
// stage must leave alone, the copy of pictures the kernels do not take, and every refusal.
#include "codec/vpp/filters/qrt_post_deblock.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/base/qrt_cpu_levels_test_util.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/core/qrt_vpp_wrapper.h"
#include "codec/vpp/filters/qrt_test_pictures.h"

namespace ns_vpp {
namespace {

using test::OwnedPicture;

// Row-major samples without stride padding. They are held as int so that the model's sums and
// squares do not wrap at 8 bits; At does not check its indices.
struct DeblockPlane {
  int w, h;
  std::vector<int> px;
  int& At(int r, int c) { return px[static_cast<size_t>(r) * w + c]; }
};

DeblockPlane Read(const uint8_t* p, int stride, int w, int h) {
  DeblockPlane o{w, h, std::vector<int>(static_cast<size_t>(w) * h)};
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) o.At(r, c) = p[r * stride + c];
  return o;
}

// Weights 1, 1, 4, 1, 1 with rounding, but a single neighbour more than d from the centre m keeps
// m as it is. With m = 120 and neighbours 122, 121, 120, 122, d = 8 gives (4 + 485 + 480) >> 3 =
// 121, while d = 1 gives 120. With d = 0 the result is m in every case.
int Tap5(int a, int b, int m, int e, int f, int d) {
  for (int x : {a, b, e, f})
    if (std::abs(x - m) > d) return m;
  return (4 + a + b + 4 * m + e + f) >> 3;
}

// Stage 1: vertical over rows 2..h-3 into a new plane, then horizontal on those results.
DeblockPlane Smooth(DeblockPlane s, int d) {
  // The pass reads s and writes v, so no smoothed sample feeds the row below it. The two outer
  // rows at top and bottom are skipped by both passes and stay equal to the source, as the row
  // copies in Process leave them.
  DeblockPlane v = s;
  for (int r = 2; r < s.h - 2; ++r)
    for (int c = 0; c < s.w; ++c)
      v.At(r, c) = Tap5(s.At(r - 2, c), s.At(r - 1, c), s.At(r, c), s.At(r + 1, c),
                        s.At(r + 2, c), d);
  // The horizontal pass starts from v, so the two outer columns on each side keep their vertically
  // smoothed values, not the source's.
  DeblockPlane o = v;
  for (int r = 2; r < s.h - 2; ++r)
    for (int c = 2; c < s.w - 2; ++c)
      o.At(r, c) = Tap5(v.At(r, c - 2), v.At(r, c - 1), v.At(r, c), v.At(r, c + 1),
                        v.At(r, c + 2), d);
  return o;
}

// Stages 2 (along rows) and 3 (along columns): windows summed afresh from the unfiltered plane.
DeblockPlane Flat(const DeblockPlane& s, int t, bool rows) {
  // Starting from a copy leaves the samples outside 8..n-9 as the stage before made them, and
  // keeps filtered samples out of later windows.
  DeblockPlane o = s;
  const int lines = rows ? s.h : s.w, n = rows ? s.w : s.h;
  for (int l = 0; l < lines; ++l)
    for (int x = 8; x <= n - 9; ++x) {
      auto at = [&](int i) { return rows ? s.px[l * s.w + i] : s.px[i * s.w + l]; };
      // S is the sum and Q the sum of squares of the 15 samples around x. At x = 8 the window
      // covers 1..15, at x = n-9 it ends at n-2, so the outermost samples of a line are never
      // read.
      int64_t S = 0, Q = 0;
      for (int i = x - 7; i <= x + 7; ++i) S += at(i), Q += at(i) * at(i);
      // 15 * Q - S * S is 225 times the window's variance and does not depend on its level. One
      // sample off by 1 in an otherwise even window gives 14, one off by 2 gives 56, so the lowest
      // threshold, 52, filters the first and not the second. The centre counts twice in the mean,
      // which makes 16 weights and the shift by 4.
      if (15 * Q - S * S < t) (rows ? o.At(l, x) : o.At(x, l)) = static_cast<int>((at(x) + S + 8) >> 4);
    }
  return o;
}

// Blocks of 8 x 8 at random levels, some with noise of +-2, some with +-20.
void FillBlocky(OwnedPicture& p, uint32_t seed) {
  std::mt19937 rng(seed);
  const int w = p.pic.crop_width, h = p.pic.crop_height;
  auto fill = [&](std::vector<uint8_t>& v, int stride, int pw, int ph) {
    // One block more than pw / 8 and ph / 8 covers a partial last block: 28 rows need blocks 0..3,
    // and 28 / 8 + 1 = 4.
    std::vector<int> level((pw / 8 + 1) * (ph / 8 + 1)), noise(level.size());
    for (size_t i = 0; i < level.size(); ++i)
      level[i] = 30 + static_cast<int>(rng() % 200), noise[i] = static_cast<int>(rng() % 3) * 10;
    for (int r = 0; r < ph; ++r)
      for (int c = 0; c < pw; ++c) {
        const size_t b = static_cast<size_t>(r / 8) * (pw / 8 + 1) + c / 8;
        // A noise value of 10 gives offsets -1..1, 20 gives -2..2 and 0 none. Levels run from 30
        // to 229, so the sum stays within 28..231 and the cast to a byte loses nothing.
        const int n = noise[b] ? static_cast<int>(rng() % (noise[b] / 5 + 1)) - noise[b] / 10 : 0;
        v[static_cast<size_t>(r) * stride + c] = static_cast<uint8_t>(level[b] + n);
      }
  };
  fill(p.y, p.pic.stride[0], w, h);
  fill(p.u, p.pic.stride[1], w / 2, h / 2);
  fill(p.v, p.pic.stride[2], w / 2, h / 2);
}

class PostDeblockTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  qrtStatus Run(OwnedPicture& s, OwnedPicture& t, int32_t strength) {
    // The filter reads the strength through the pointer during the call and stores its own copy,
    // so the address of a parameter is enough.
    EXPECT_EQ(f_.SetParam(0, reinterpret_cast<intptr_t>(&strength)), 0);
    return f_.Process(s.pic, t.pic);
  }
  qrtCPostDeblock f_{GetParam()};
};

TEST_P(PostDeblockTest, MatchesTheWindowModel) {
  struct Size {
    int w, h, pad;
  } sizes[] = {{32, 33, 0}, {64, 40, 32}, {96, 57, 64}, {160, 48, 0}};
  for (const Size& z : sizes)
    for (int strength : {0, 1, 17, 30, 51}) {
      SCOPED_TRACE(::testing::Message() << z.w << "x" << z.h << " strength " << strength);
      OwnedPicture s(z.w, z.h, kQrtI420, z.pad), t(z.w, z.h, kQrtI420, z.pad);
      FillBlocky(s, static_cast<uint32_t>(z.w * 100 + strength));
      t.Fill(5);
      ASSERT_EQ(Run(s, t, strength), 0);
      const int d = qrtCPostDeblock::kDifferenceThreshold[strength];
      const int v = qrtCPostDeblock::kVarianceThreshold[strength];
      DeblockPlane y = Smooth(Read(s.y.data(), s.pic.stride[0], z.w, z.h), d);
      // Rows go first and columns work on their result. The order matters, because the column
      // windows are tested against the threshold after the row means.
      y = Flat(Flat(y, v, true), v, false);
      EXPECT_EQ(Read(t.y.data(), t.pic.stride[0], z.w, z.h).px, y.px);
      EXPECT_EQ(Read(t.u.data(), t.pic.stride[1], z.w / 2, z.h / 2).px,
                Smooth(Read(s.u.data(), s.pic.stride[1], z.w / 2, z.h / 2), d).px);
      EXPECT_EQ(Read(t.v.data(), t.pic.stride[2], z.w / 2, z.h / 2).px,
                Smooth(Read(s.v.data(), s.pic.stride[2], z.w / 2, z.h / 2), d).px);
    }
}

// Noise everywhere: stage 1 with the largest threshold changes much, the flat stages only the
// inner area; the outer rows and columns of each stage keep what the stage before left.
TEST_P(PostDeblockTest, BordersOfEachStage) {
  OwnedPicture s(64, 48), t(64, 48);
  s.Fill(9);
  // Values 120..122 differ by at most 2, so a window yields at most 4 * 7 * 8 = 224, below the
  // 1450 of strength 51, and every window is averaged.
  for (auto& b : s.y) b = static_cast<uint8_t>(120 + b % 3);  // flat enough for stages 2 and 3
  ASSERT_EQ(Run(s, t, 51), 0);
  // Stage 1 skips these rows, the row stage covers columns 8..55 and the column stage rows 8..39,
  // so these samples must equal the source.
  for (int c : {0, 7, 56, 63})
    for (int r : {0, 1, 46, 47}) ASSERT_EQ(t.Y(r, c), s.Y(r, c)) << r << "," << c;
  // The vertical pass does run over these columns in rows 2..21. Their equality there rests on the
  // chroma noise having a vertical neighbour more than 8 away; a smoother fill would change them.
  for (int r = 0; r < 24; ++r)
    for (int c : {0, 1, 30, 31}) {
      ASSERT_EQ(t.U(r, c), s.U(r, c));
      ASSERT_EQ(t.V(r, c), s.V(r, c));
    }
  // 8 and 1450 are the table entries for strength 51 and must follow any change of the tables.
  const DeblockPlane y1 = Smooth(Read(s.y.data(), 64, 64, 48), 8);
  const DeblockPlane y2 = Flat(y1, 1450, true);
  for (int r = 0; r < 48; ++r)
    for (int c = 0; c < 64; ++c) {
      if (r >= 8 && r <= 39) continue;  // the column stage's rows
      const bool row_stage = c >= 8 && c <= 55;
      ASSERT_EQ(t.Y(r, c), (row_stage ? y2 : y1).px[r * 64 + c]) << r << "," << c;
    }
  // Without a visible change from each stage the comparisons above would prove nothing about where
  // it stops.
  EXPECT_NE(y1.px, y2.px);
  EXPECT_NE(y1.px, Read(s.y.data(), 64, 64, 48).px);
}

TEST_P(PostDeblockTest, FlatPictureStaysAtEveryStrength) {
  for (int strength = 0; strength < 52; ++strength) {
    OwnedPicture s(64, 34), t(64, 34);
    for (auto* p : {&s.y, &s.u, &s.v}) std::fill(p->begin(), p->end(), 77);
    // Rounding must not drift: (4 + 8 * 77) >> 3 and (16 * 77 + 8) >> 4 are both 77.
    ASSERT_EQ(Run(s, t, strength), 0);
    EXPECT_EQ(t.y, s.y);
    EXPECT_EQ(t.u, s.u);
    EXPECT_EQ(t.v, s.v);
  }
}

TEST_P(PostDeblockTest, MisalignedPicturesAreCopied) {
  struct Case {
    int w, tw, pad;
  } cases[] = {{48, 48, 0}, {64, 64, 8}, {40, 48, 0}};
  for (const Case& c : cases) {
    OwnedPicture s(c.w, 40, kQrtI420, c.pad), t(c.tw, 40, kQrtI420, c.pad);
    FillBlocky(s, 3);
    t.Fill(4);
    ASSERT_EQ(Run(s, t, 40), 0) << c.w;
    for (int r = 0; r < 40; ++r)
      for (int x = 0; x < c.w; ++x) ASSERT_EQ(t.Y(r, x), s.Y(r, x)) << c.w;
    for (int r = 0; r < 20; ++r)
      for (int x = 0; x < c.w / 2; ++x) ASSERT_EQ(t.V(r, x), s.V(r, x)) << c.w;
  }
}

TEST_P(PostDeblockTest, Refusals) {
  using Edit = void (*)(qrtPicture& s, qrtPicture& t);
  // Each edit spoils a fresh 64 x 33 pair that the first case shows to be accepted, so the status
  // comes from that edit alone. Edits must keep widths and luma strides aligned to reach the
  // kernel path's checks: -64 % 32 is 0, so the negative stride is refused by the plane check and
  // not sent to the copy.
  struct Case {
    const char* what;
    Edit edit;
    qrtStatus want;
  } cases[] = {
      {"height 33", [](qrtPicture&, qrtPicture&) {}, 0},
      {"target height 32", [](qrtPicture& s, qrtPicture& t) { s.crop_height = t.crop_height = 32; },
       ns_status::kPostDeblockSize},
      {"target crop x", [](qrtPicture&, qrtPicture& t) { t.crop_x = 2; }, ns_status::kPostDeblockSize},
      {"target crop width", [](qrtPicture&, qrtPicture& t) { t.crop_width = 32; },
       ns_status::kPostDeblockSize},
      {"null chroma plane", [](qrtPicture& s, qrtPicture&) { s.plane[2] = nullptr; },
       ns_status::kPostDeblockNullPlane},
      {"source narrower", [](qrtPicture& s, qrtPicture&) { s.crop_width = 32; },
       ns_status::kPostDeblockSize},
      {"source taller", [](qrtPicture& s, qrtPicture&) { s.crop_height = 35; },
       ns_status::kPostDeblockSize},
      {"target plane short", [](qrtPicture&, qrtPicture& t) { t.size[0] -= 1; },
       ns_status::kPostDeblockSize},
      {"source chroma stride short", [](qrtPicture& s, qrtPicture&) { s.stride[1] = 16; },
       ns_status::kPostDeblockSize},
      {"negative stride", [](qrtPicture& s, qrtPicture&) { s.stride[0] = -64; },
       ns_status::kPostDeblockSize},
      {"copy: target plane short", [](qrtPicture& s, qrtPicture& t) {
         // Width 48 selects the copy, where U needs 16 rows of 24 samples and 10 bytes cannot hold
         // them. In the next case the target is narrower than 80, so the plane check is skipped
         // and the copy's own status comes back.
         s.crop_width = 48, t.size[1] = 10; }, ns_status::kPostDeblockSize},
      {"copy: target smaller", [](qrtPicture& s, qrtPicture&) { s.crop_width = 80; }, ns_status::kCopyPictureTooSmall},
  };
  for (const Case& c : cases) {
    OwnedPicture s(64, 33), t(64, 33);
    c.edit(s.pic, t.pic);
    EXPECT_EQ(Run(s, t, 10), c.want) << c.what;
  }
}

TEST_P(PostDeblockTest, SetParam) {
  int32_t v = 51;
  EXPECT_EQ(f_.SetParam(1, 0), ns_status::kPostDeblockParamNull);  // null is tested first
  EXPECT_EQ(f_.SetParam(1, reinterpret_cast<intptr_t>(&v)), ns_status::kPostDeblockParamType);
  EXPECT_EQ(f_.SetParam(0, reinterpret_cast<intptr_t>(&v)), 0);
  // 52 is one past the end of both threshold tables. A refused value must leave the stored
  // strength alone, hence the 51 expected afterwards.
  for (int32_t bad : {52, -1}) {
    EXPECT_EQ(f_.SetParam(0, reinterpret_cast<intptr_t>(&bad)), ns_status::kPostDeblockParamRange);
  }
  EXPECT_EQ(f_.Strength(), 51);
}

// The processing object creates the filter for id 128, hands it the strength, and its result is
// the filter's own.
TEST(PostDeblock, ThroughTheProcessingObject) {
  auto vpp = qrtCVppWrapper::Create();
  OwnedPicture s(64, 40), t(64, 40), want(64, 40);
  FillBlocky(s, 11);
  int32_t strength = 45;
  ASSERT_EQ(vpp->SetParam(128, reinterpret_cast<intptr_t>(&strength)), 0);
  ASSERT_EQ(vpp->Process(128, &s.pic, &t.pic), 0);
  qrtCPostDeblock f(ns_util::qrtCpuFeatures());
  ASSERT_EQ(f.SetParam(0, reinterpret_cast<intptr_t>(&strength)), 0);
  ASSERT_EQ(f.Process(s.pic, want.pic), 0);
  EXPECT_EQ(t.y, want.y);
  EXPECT_EQ(t.u, want.u);
  // Equal results alone would also hold if both calls had merely copied the source.
  EXPECT_NE(t.y, s.y);
  t.pic.crop_height = 32;
  EXPECT_EQ(vpp->Process(128, &s.pic, &t.pic), ns_status::kPostDeblockSize);
}

QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(PostDeblockTest);

}  // namespace
}  // namespace ns_vpp
