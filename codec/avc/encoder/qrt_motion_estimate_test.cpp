// Motion estimation: blocks cut from a reference at known integer, half- and quarter-sample
// offsets (predicted by the decoder's interpolator) give those vectors back at metric levels
// 1-3; blocks at every corner of a reference with exactly its margins, searched over the largest
// range with far candidates, read nothing outside it (AddressSanitizer checks the reads); with the
// reference's half-sample planes the refinement ends exactly where interpolating ends.
#include "codec/avc/encoder/qrt_motion_estimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/avc/decoder/inter_polate.h"
#include "codec/avc/encoder/qrt_half_planes.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_cpu_levels_test_util.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

constexpr int kMeMargin = 32;

// A luma plane of w x h samples with kMeMargin samples on every side, allocated exactly.
struct Plane {
  int w, h, stride;
  std::unique_ptr<uint8_t[]> data;
  Plane(int width, int height) : w(width), h(height), stride(width + 2 * kMeMargin) {
    data.reset(new uint8_t[static_cast<size_t>(stride) * (h + 2 * kMeMargin)]);
  }
  uint8_t* At(int x, int y) { return data.get() + (y + kMeMargin) * stride + x + kMeMargin; }
  // Noise blurred twice: a texture whose cost rises steadily within a few samples of a match.
  void FillSmooth(uint32_t seed) {
    std::mt19937 rng(seed);
    const int sw = stride, sh = h + 2 * kMeMargin;
    std::vector<int> a(static_cast<size_t>(sw) * sh), b(a.size());
    for (auto& v : a) v = static_cast<int>(rng() % 256);
    for (int pass = 0; pass < 2; ++pass) {
      for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x) {
          int sum = 0, n = 0;
          for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
              const int yy = y + dy, xx = x + dx;
              if (yy < 0 || yy >= sh || xx < 0 || xx >= sw) continue;
              sum += a[static_cast<size_t>(yy) * sw + xx];
              ++n;
            }
          b[static_cast<size_t>(y) * sw + x] = sum / n;
        }
      a.swap(b);
    }
    for (size_t i = 0; i < a.size(); ++i)
      data[i] = static_cast<uint8_t>(std::min(255, std::max(0, (a[i] - 128) * 3 + 128)));
  }
};

qrtMeJob JobAt(Plane& ref, int bx, int by, const uint8_t* src, int src_stride, int w, int h) {
  qrtMeJob job;
  job.block = w == 16 ? (h == 16 ? 0 : 1) : (h == 16 ? 2 : 3);
  job.width = w;
  job.height = h;
  job.src = src;
  job.src_stride = src_stride;
  job.origin = ref.At(bx, by);
  job.origin_stride = ref.stride;
  job.reach_left = bx + kMeMargin;
  job.reach_right = ref.w - bx - w + kMeMargin;
  job.reach_up = by + kMeMargin;
  job.reach_down = ref.h - by - h + kMeMargin;
  return job;
}

class MotionEstimateTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    dist_ = std::make_unique<qrtCDistortion>(GetParam());
    interp_.reset(qrtCInterPolate::Create(GetParam()));
    qrtStatus s = -1;
    me_.reset(qrtCMotionEstimate::Create(&s, dist_.get(), interp_.get(), GetParam()));
    ASSERT_TRUE(me_);
    ASSERT_EQ(s, 0);
  }
  std::unique_ptr<qrtCDistortion> dist_;
  std::unique_ptr<qrtCInterPolate> interp_;
  std::unique_ptr<qrtCMotionEstimate> me_;
};

TEST_P(MotionEstimateTest, FindsKnownShifts) {
  Plane ref(96, 96);
  ref.FillSmooth(1);
  // Integer part and fraction on one axis at a time, as the refinement steps along one axis.
  const struct {
    int ix, iy, fx, fy;
  } shifts[] = {{0, 0, 0, 0}, {3, -2, 0, 0}, {-5, 4, 2, 0}, {2, 1, 0, 2}, {-1, -3, 1, 0},
                {4, 2, 3, 0}, {1, -4, 0, 1}, {-2, 0, 0, 3}, {6, 6, 2, 0}, {0, 5, 0, 3}};
  const struct { int w, h; } shapes[] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}};
  for (int level = 1; level <= 3; ++level) {
    ASSERT_EQ(me_->SelectSearch(level), 0);
    for (const auto& sh : shapes) {
      for (const auto& v : shifts) {
        const int bx = 40, by = 36;
        uint8_t src[16 * 16];
        interp_->LumaMc(ref.At(bx + v.ix, by + v.iy), ref.stride, src, 16, v.fx, v.fy, sh.w, sh.h);
        qrtMeJob job = JobAt(ref, bx, by, src, 16, sh.w, sh.h);
        job.qp = 12;
        const int want_x = 4 * v.ix + v.fx, want_y = 4 * v.iy + v.fy;
        job.mvp_x = static_cast<int16_t>(want_x);
        job.mvp_y = static_cast<int16_t>(want_y);
        job.cand[0][0] = 0;
        job.cand[0][1] = 0;
        job.cand[1][0] = static_cast<int16_t>(v.ix);
        job.cand[1][1] = static_cast<int16_t>(v.iy);
        job.cand_count = 2;
        me_->SearchInteger(&job);
        me_->RefineHalf(&job);
        ASSERT_EQ(me_->RefineQuarter(&job), 0);
        const std::string what = "level " + std::to_string(level) + " " + std::to_string(sh.w) +
                                 "x" + std::to_string(sh.h) + " want " + std::to_string(want_x) +
                                 "," + std::to_string(want_y);
        EXPECT_EQ(job.mv_x, want_x) << what;
        EXPECT_EQ(job.mv_y, want_y) << what;
        EXPECT_EQ(job.best_cost_no_mv, 0) << what;
        // The best block is the prediction at that vector.
        for (int y = 0; y < sh.h; ++y)
          for (int x = 0; x < sh.w; ++x)
            ASSERT_EQ(job.best_ref[y * job.best_ref_stride + x], src[y * 16 + x]) << what;
      }
    }
  }
}

TEST_P(MotionEstimateTest, CandidatesAndDiamondTies) {
  Plane ref(64, 64);
  std::memset(ref.data.get(), 90, static_cast<size_t>(ref.stride) * (ref.h + 2 * kMeMargin));
  uint8_t src[256];
  std::memset(src, 90, sizeof(src));
  qrtMeJob job = JobAt(ref, 24, 24, src, 16, 16, 16);
  job.qp = 30;
  // Two candidates of equal cost: the earlier stays; the diamond does not move on equal costs.
  job.mvp_x = 0;
  job.mvp_y = 0;
  job.cand[0][0] = 1;
  job.cand[0][1] = 0;
  job.cand[1][0] = -1;
  job.cand[1][1] = 0;
  job.cand_count = 2;
  me_->EvaluateCandidates(&job);
  EXPECT_EQ(job.mv_x, 4);
  EXPECT_EQ(job.best_cost, me_->MvCost(30, 4) + me_->MvCost(30, 0));
  // On the flat reference the diamond walks to the predictor, whose bits are cheapest.
  me_->SearchInteger(&job);
  EXPECT_EQ(job.mv_x, 0);
  EXPECT_EQ(job.mv_y, 0);
  // A step whose cost equals the current best does not move: with the predictor half a sample
  // right, (0, 0) and (1, 0) cost the same bits.
  job.mvp_x = 2;
  job.cand_count = 1;
  job.cand[0][0] = 0;
  job.cand[0][1] = 0;
  ASSERT_EQ(me_->MvCost(30, -2), me_->MvCost(30, 2));
  me_->SearchInteger(&job);
  EXPECT_EQ(job.mv_x, 0);
}

TEST_P(MotionEstimateTest, ReadsStayInsideTheMarginsAtEveryCorner) {
  Plane ref(80, 48);
  ref.FillSmooth(5);
  std::mt19937 rng(3);
  uint8_t src[16 * 16];
  for (auto& v : src) v = static_cast<uint8_t>(rng());
  const int shapes[4][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}};
  for (int level = 1; level <= 3; ++level) {
    me_->SelectSearch(level);
    for (const auto& sh : shapes) {
      const int w = sh[0], h = sh[1];
      for (int corner = 0; corner < 4; ++corner) {
        const int bx = corner & 1 ? ref.w - w : 0, by = corner & 2 ? ref.h - h : 0;
        qrtMeJob job = JobAt(ref, bx, by, src, 16, w, h);
        job.min_x = job.min_y = -1024;
        job.max_x = job.max_y = 1024;
        job.qp = static_cast<int>(rng() % 52);
        job.mvp_x = static_cast<int16_t>(static_cast<int>(rng() % 20000) -
                                         10000);  // beyond the cost tables
        job.mvp_y = static_cast<int16_t>(static_cast<int>(rng() % 20000) - 10000);
        const int16_t far[7][2] = {{0, 0},        {-1000, -1000}, {1000, 1000}, {-1000, 1000},
                                   {1000, -1000}, {-40, 3},       {3, 40}};
        for (int i = 0; i < 7; ++i) {
          job.cand[i][0] = far[i][0];
          job.cand[i][1] = far[i][1];
        }
        job.cand_count = 7;
        me_->SearchInteger(&job);
        ASSERT_NE(job.best_cost, 0xffffffffu);
        me_->RefineHalf(&job);
        ASSERT_EQ(me_->RefineQuarter(&job), 0);
        // The vector's block and its refinement reads lie inside the plane and its margins.
        EXPECT_GE(job.mv_x / 4 + bx, -kMeMargin + 2);
        EXPECT_LE(job.mv_x / 4 + bx + w, ref.w + kMeMargin - 2);
        if (w == 16 && h == 16) {
          qrtMeJob lines = JobAt(ref, bx, by, src, 16, w, h);
          lines.min_x = lines.min_y = -1024;
          lines.max_x = lines.max_y = 1024;
          lines.cand_count = 1;
          for (int qp : {20, 45}) {
            lines.qp = qp;
            ASSERT_EQ(me_->SearchLines(&lines), 0);
          }
        }
      }
    }
  }
}

// At metric level 3 the quarter step costs its positions by SATD: the best of the half step has
// to be costed the same way first, or on a noisy block (whose SATD well exceeds its SAD) no
// quarter position can ever win.
TEST_P(MotionEstimateTest, QuarterStepAfterRescoreOnNoisyBlocks) {
  Plane ref(96, 96);
  ref.FillSmooth(3);
  ASSERT_EQ(me_->SelectSearch(3), 0);
  std::mt19937 rng(11);
  const struct {
    int ix, iy, fx, fy;
  } shifts[] = {{-1, -3, 1, 0}, {4, 2, 3, 0}, {1, -4, 0, 1}, {-2, 0, 0, 3}, {3, 3, 1, 0}};
  for (const auto& v : shifts) {
    const int bx = 40, by = 36;
    uint8_t src[16 * 16];
    interp_->LumaMc(ref.At(bx + v.ix, by + v.iy), ref.stride, src, 16, v.fx, v.fy, 16, 16);
    for (uint8_t& x : src) x = static_cast<uint8_t>(std::clamp(x + int(rng() % 17) - 8, 0, 255));
    qrtMeJob job = JobAt(ref, bx, by, src, 16, 16, 16);
    job.qp = 12;
    const int want_x = 4 * v.ix + v.fx, want_y = 4 * v.iy + v.fy;
    job.mvp_x = static_cast<int16_t>(want_x);
    job.mvp_y = static_cast<int16_t>(want_y);
    job.cand[0][0] = static_cast<int16_t>(v.ix);
    job.cand[0][1] = static_cast<int16_t>(v.iy);
    job.cand_count = 1;
    me_->SearchInteger(&job);
    me_->RefineHalf(&job);
    me_->Rescore(&job);
    const uint32_t satd =
        static_cast<uint32_t>(dist_->qrtSatd16x16(src, 16, job.best_ref, job.best_ref_stride));
    EXPECT_EQ(job.best_cost,
              satd + me_->MvCost(12, job.mv_x - want_x) + me_->MvCost(12, job.mv_y - want_y));
    EXPECT_EQ(job.best_cost_no_mv, static_cast<int>(satd));
    ASSERT_EQ(me_->RefineQuarter(&job), 0);
    EXPECT_EQ(job.mv_x, want_x) << v.ix << "," << v.iy;
    EXPECT_EQ(job.mv_y, want_y) << v.ix << "," << v.iy;
  }
}

// The same searches with and without the planes: same vectors, costs, half step and best block,
// at random positions up to the corners, on noisy shifted blocks that make the steps move.
TEST_P(MotionEstimateTest, HalfPlanesGiveTheInterpolatorsResults) {
  Plane ref(80, 48);
  ref.FillSmooth(7);
  qrtH264Kernels k{};
  qrtInitH264Kernels(&k, GetParam());
  qrtCHalfPlanes planes;
  ASSERT_TRUE(planes.Build(k, ref.At(0, 0), ref.stride, ref.w, ref.h, kMeMargin));
  std::mt19937 rng(17);
  const int shapes[4][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8}};
  int moved = 0;
  for (int level = 1; level <= 3; ++level) {
    ASSERT_EQ(me_->SelectSearch(level), 0);
    for (int n = 0; n < 120; ++n) {
      const int w = shapes[n % 4][0], h = shapes[n % 4][1];
      const int bx = n % 5 == 0 ? (n & 8 ? ref.w - w : 0) : static_cast<int>(rng() % (ref.w - w));
      const int by = n % 7 == 0 ? (n & 16 ? ref.h - h : 0) : static_cast<int>(rng() % (ref.h - h));
      const int sx = static_cast<int>(rng() % 9) - 4, sy = static_cast<int>(rng() % 9) - 4;
      uint8_t src[16 * 16];
      interp_->LumaMc(
          ref.At(std::clamp(bx + sx, -20, ref.w + 4), std::clamp(by + sy, -20, ref.h + 4)),
          ref.stride, src, 16, static_cast<int>(rng() % 4), static_cast<int>(rng() % 4), w, h);
      for (uint8_t& v : src) v = static_cast<uint8_t>(std::clamp(v + int(rng() % 9) - 4, 0, 255));
      qrtMeJob job = JobAt(ref, bx, by, src, 16, w, h);
      job.qp = static_cast<int>(rng() % 40) + 10;
      job.min_x = job.min_y = -40;
      job.max_x = job.max_y = 40;
      job.mvp_x = static_cast<int16_t>(static_cast<int>(rng() % 33) - 16);
      job.mvp_y = static_cast<int16_t>(static_cast<int>(rng() % 33) - 16);
      job.cand[0][0] = static_cast<int16_t>(sx);
      job.cand[0][1] = static_cast<int16_t>(sy);
      job.cand_count = 1;
      me_->SearchInteger(&job);
      qrtMeJob with = job;
      const ptrdiff_t at = job.origin - ref.At(0, 0);
      for (int p = 0; p < 3; ++p) with.half[p] = planes.Plane(p) + at;
      with.planes = &planes;
      with.pos_x = bx;
      with.pos_y = by;
      uint8_t best[16 * 16];
      for (qrtMeJob* j : {&job, &with}) {
        me_->RefineHalf(j);
        if (level == 3) me_->Rescore(j);
        ASSERT_EQ(me_->RefineQuarter(j), 0);
        if (j == &job)
          for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
              best[y * 16 + x] = job.best_ref[y * job.best_ref_stride + x];
      }
      const std::string what = "level " + std::to_string(level) + " case " + std::to_string(n);
      EXPECT_EQ(with.mv_x, job.mv_x) << what;
      EXPECT_EQ(with.mv_y, job.mv_y) << what;
      EXPECT_EQ(with.best_cost, job.best_cost) << what;
      EXPECT_EQ(with.best_cost_no_mv, job.best_cost_no_mv) << what;
      EXPECT_EQ(with.half_pos, job.half_pos) << what;
      moved += (job.mv_x & 3) != 0 || (job.mv_y & 3) != 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          ASSERT_EQ(with.best_ref[y * with.best_ref_stride + x], best[y * 16 + x]) << what;
    }
  }
  EXPECT_GT(moved, 100);  // most searches end off the integer grid
}

TEST(MotionEstimate, CostTablesAndStatuses) {
  qrtCDistortion dist(0);
  std::unique_ptr<qrtCInterPolate> interp(qrtCInterPolate::Create(0));
  qrtStatus s = 0;
  EXPECT_EQ(qrtCMotionEstimate::Create(&s, nullptr, interp.get(), 0), nullptr);
  EXPECT_NE(s, 0);
  std::unique_ptr<qrtCMotionEstimate> me(qrtCMotionEstimate::Create(&s, &dist, interp.get(), 0));
  ASSERT_TRUE(me);
  // lambda x the se(v) code length: d = 0 one bit, +-1 three, 2 and -2 three / five.
  EXPECT_EQ(me->MvCost(51, 0), 91u);
  EXPECT_EQ(me->MvCost(51, 1), 91u * 3);
  EXPECT_EQ(me->MvCost(51, -2), 91u * 5);
  EXPECT_EQ(me->MvCost(0, 8328), me->MvCost(0, 100000));  // clamped to the table edge
  EXPECT_EQ(me->MvCost(51, -8328), 91u * 29);
  EXPECT_EQ(me->SelectSearch(4), ns_status::kMotionSearchLevel);
  qrtMeJob job;
  job.half_pos = 7;
  EXPECT_EQ(me->RefineQuarter(&job), ns_status::kMeHalfPositionRange);
  job.block = 1;
  EXPECT_EQ(me->SearchLines(&job), ns_status::kMeLineSearchNot16x16);
}

QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(MotionEstimateTest);

}  // namespace
}  // namespace ns_avc
