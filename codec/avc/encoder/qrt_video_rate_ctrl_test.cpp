// The bit-rate controller on a fake clock, driven by a simulated encoder whose macroblocks cost
// bits = K x complexity^e / step: targets, initial QPs, low-complexity pictures, frame skipping,
// history windows, wide intermediates, and the achieved rate over many pictures.
#include "codec/avc/encoder/qrt_video_rate_ctrl.h"
#include "codec/base/qrt_status_codes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace ns_avc {
namespace {

int64_t g_now = 1000000;
int64_t FakeNow() { return g_now; }

qrtEncLayerConfig RateConfig(int w, int h, int bitrate, float fps, int layers = 1) {
  qrtEncLayerConfig c{};
  c[kQrtAlignedWidth] = w;
  c[kQrtAlignedHeight] = h;
  c[kQrtRcMode] = 1;
  c[kQrtBitrate] = bitrate;
  c[kQrtTemporalLayerNum] = layers;
  c[kQrtIntraQp] = -1;
  c.SetFrameRate(fps);
  c[kQrtActualFrameRateQ10] = static_cast<int>(fps * 1024);
  c[kQrtRcExponentQ10] = 512;
  c[kQrtRcWindowMode] = 2;
  return c;
}

std::unique_ptr<qrtCVideoRateCtrl> NewRc(const qrtEncLayerConfig& cfg, int slices = 1) {
  qrtStatus s = -1;
  auto rc = std::make_unique<qrtCVideoRateCtrl>(&s, cfg[kQrtRcMode], &FakeNow);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(rc->SetFrameRate(static_cast<uint32_t>(cfg.FrameRate() * 1024)), 0);
  EXPECT_EQ(rc->Init(cfg), 0);
  EXPECT_EQ(rc->SetSliceCount(slices), 0);
  return rc;
}

// A synthetic encoder: per-macroblock complexity (its four 8x8 SADs) and a bit cost model.
struct Sim {
  int mb_w, mb_h;
  double k = 6.0, e = 1.0;
  std::vector<uint16_t> sad8;
  std::vector<uint16_t> sum;
  std::vector<int32_t> sumsq;
  qrtPicStatsArrays stats{};
  std::unique_ptr<qrtCEncBitstream> bs;
  std::vector<uint8_t> buf = std::vector<uint8_t>(16 << 20);
  Sim(int w, int h) : mb_w(w / 16), mb_h(h / 16) {
    sad8.resize(4 * mb_w * mb_h);
    sum.resize(mb_w * mb_h);
    sumsq.resize(mb_w * mb_h);
    stats.pSad8x8 = sad8.data();
    stats.pSum16x16 = sum.data();
    stats.pSumSq16x16 = sumsq.data();
    bs.reset(qrtCEncBitstream::CreateOver(buf.data(), static_cast<int>(buf.size())));
  }
  // Sets a picture of mean per-sample difference `level` (with a spatial spread) and returns
  // its SAD.
  uint32_t SetLevel(double level, std::mt19937& rng) {
    uint32_t total = 0;
    for (size_t i = 0; i < sad8.size(); ++i) {
      sad8[i] =
          static_cast<uint16_t>(std::min(64.0 * level * (0.5 + (rng() % 100) / 100.0), 16000.0));
      total += sad8[i];
    }
    for (size_t m = 0; m < sum.size(); ++m) {
      sum[m] = static_cast<uint16_t>(128 * 256);
      sumsq[m] = static_cast<int32_t>(128 * 128 * 256 + 256 * level * level * 40);
    }
    return total;
  }
  // Codes one picture; returns its bits.
  uint32_t Code(qrtCVideoRateCtrl* rc, const qrtEncLayerConfig& cfg, int intra, int forced, int t,
                uint32_t sad, int* skip) {
    rc->SetPictureSad(static_cast<int>(sad));
    rc->SetPictureStats(&stats);
    EXPECT_EQ(rc->StartPicture(cfg, intra, 0, forced, t), 0);
    bs->Rewind(0);
    const int n = mb_w * mb_h;
    rc->StartSlice(intra ? 2 : 0, 0, 0, n - 1, *bs);
    for (int m = 0; m < n; ++m) {
      uint8_t q = 0;
      rc->StartMb(0, m, &q, *bs);
      EXPECT_GE(q, 12);
      EXPECT_LE(q, 51);
      const double c =
          intra ? 4000.0 : sad8[4 * m] + sad8[4 * m + 1] + sad8[4 * m + 2] + sad8[4 * m + 3];
      int bits = static_cast<int>(k * std::pow(c + 1, e) * 1024 / qrtQstepFromQp(q)) + 2;
      const int total = bits;
      while (bits > 0) {
        const int b = std::min(bits, 32);
        bs->PutBits(b, 0);
        bits -= b;
      }
      rc->EndMb(0, m, q, *bs);
      (void)total;
    }
    rc->EndSlice(intra ? 2 : 0, 0, *bs);
    const uint32_t bits = bs->BitCount();
    EXPECT_EQ(rc->EndPicture(t, skip, bits), 0);
    return bits;
  }
};

TEST(VideoRateCtrl, TargetsAndInitialQp) {
  // 1 Mbit/s at 25 fps, one layer, empty history: 8 x 40000 x 1000 / 8000.
  auto rc = NewRc(RateConfig(352, 288, 1000000, 25.0f));
  EXPECT_EQ(rc->FrameTarget(0, 0), 40000);
  // The clamp: lower = (o / 3) x factor, upper = o x 3 / 2 around a carry.
  for (int i = 0; i < 8; ++i) rc->PushHistory(0, 40000);  // far under budget
  EXPECT_EQ(rc->FrameTarget(0, 0), 60000);
  for (int i = 0; i < 8; ++i) rc->PushHistory(200000, 40000);  // far over
  EXPECT_EQ(rc->FrameTarget(0, 0), 26666);
  // Initial QP by size class and bits per pixel.
  EXPECT_EQ(qrtCFrameQpCalc::InitialQp(80, 45, 1000000, 30 * 1024), 32);
  EXPECT_EQ(qrtCFrameQpCalc::InitialQp(80, 45, 8000000, 30 * 1024), 28);
  EXPECT_EQ(qrtCFrameQpCalc::InitialQp(10, 10, 10000, 30 * 1024), 28);
  EXPECT_EQ(qrtCFrameQpCalc::InitialQp(10, 10, 10000000, 30 * 1024), 22);
}

TEST(VideoRateCtrl, HistoryWindowsAndStatuses) {
  qrtStatus s;
  qrtCVideoRateCtrl rc(&s, 1, &FakeNow);
  EXPECT_EQ(rc.SetFrameRate(0), ns_status::kRateCtrlZeroFrameRate);
  struct Case {
    uint32_t fps_q10;
    int64_t window;
  };
  for (Case c : {Case{30 * 1024, 1000000}, Case{2 * 1024, 2000000}, Case{1024, 4000000},
                 Case{3072, 1000000}, Case{1535, 4000000}}) {
    ASSERT_EQ(rc.SetFrameRate(c.fps_q10), 0);
    EXPECT_EQ(rc.history_window(), c.window) << c.fps_q10;
  }
}

TEST(VideoRateCtrl, FramesToSkip) {
  struct Case {
    double excess_frames;
    int skip;
  };
  for (Case c : {Case{2.0, 0}, Case{2.5, 1}, Case{3.0, 2}, Case{6.0, 2}}) {
    auto rc = NewRc(RateConfig(352, 288, 1000000, 25.0f));  // 40000 bits per frame
    // History stamping off: each entry's allowance is its own target.
    rc->PushHistory(40000, 40000);
    rc->PushHistory(40000 + static_cast<int64_t>(c.excess_frames * 40000), 40000);
    EXPECT_EQ(rc->FramesToSkip(), c.skip) << c.excess_frames;
  }
}

// With stamped history the frame-skip decision looks back over the history window (1, 2 or 4 s
// by frame rate) or 8 entries, whichever is shorter: an overspend keeps asking for drops until
// the entry before it falls out.
TEST(VideoRateCtrl, SkipDecisionLooksBackOverTheHistoryWindow) {
  struct Case {
    float fps;
    int64_t window;
    int pictures;  // on-target pictures after the overspent one until the decision clears
  };
  for (Case c : {Case{30.0f, 1000000, 7}, Case{2.9f, 2000000, 5}, Case{1.0f, 4000000, 4}}) {
    qrtEncLayerConfig cfg = RateConfig(352, 288, 1000000, c.fps);
    cfg[kQrtRcOptionA] = 1;  // stamped history
    auto rc = NewRc(cfg);
    ASSERT_EQ(rc->history_window(), c.window);
    ASSERT_EQ(rc->StartPicture(cfg, 0, 1, 0, 0), 0);  // uncontrolled: takes the switches only
    const int64_t bpf = int64_t{1000000} * 1024 / rc->frame_rate_q10();
    const auto d = static_cast<int64_t>(1000000 / c.fps);
    rc->PushHistory(bpf, bpf);
    g_now += d;
    rc->PushHistory(10 * bpf, bpf);  // ten frames' worth
    int k = 0;
    while (k < 20) {
      g_now += d;
      rc->PushHistory(bpf, bpf);
      ++k;
      if (rc->FramesToSkip() == 0) break;
      EXPECT_EQ(rc->FramesToSkip(), 2) << c.fps << " after " << k;
    }
    EXPECT_EQ(k, c.pictures) << c.fps;
    g_now += 10000000;
  }
}

TEST(VideoRateCtrl, MeasuredFrameRate) {
  auto rc = NewRc(RateConfig(352, 288, 1000000, 25.0f));
  g_now = 5000000;
  EXPECT_EQ(rc->MeasureFrameRate(), 0u);
  int got = 0, starts = 1;
  while (got == 0 && starts < 10) {
    g_now += 40000;
    got = static_cast<int>(rc->MeasureFrameRate());
    ++starts;
  }
  EXPECT_EQ(starts, 5);  // without the steady flag: 5 starts (or 0.5 s)
  EXPECT_NEAR(got, 25 * 1024, 30);
  g_now += 200000;  // a pause of more than two intervals restarts the measurement
  EXPECT_EQ(rc->MeasureFrameRate(), 0u);
}

// Picture SAD x 10 and slice targets x macroblocks overflow 32 bits at 4K and with a 2 Mbit
// intra budget at 720p.
TEST(VideoRateCtrl, WideIntermediates) {
  std::mt19937 rng(2);
  {
    qrtEncLayerConfig cfg = RateConfig(1280, 720, 2000000, 30.0f);
    cfg[kQrtRcLevel] = 30;  // a 2 Mbit intra budget
    auto rc = NewRc(cfg);
    Sim sim(1280, 720);
    int skip;
    sim.Code(rc.get(), cfg, 1, 0, 0, sim.SetLevel(4, rng), &skip);  // seeds the intra model
    sim.Code(rc.get(), cfg, 1, 0, 0, sim.SetLevel(4, rng), &skip);
    EXPECT_GT(rc->picture_target(), 1900000);
    EXPECT_NEAR(rc->slice_target(0), rc->picture_target(), 1);
  }
  {
    qrtEncLayerConfig cfg = RateConfig(3840, 2160, 8000000, 30.0f);
    auto rc = NewRc(cfg);
    Sim sim(3840, 2160);
    int skip;
    sim.Code(rc.get(), cfg, 1, 0, 0, sim.SetLevel(6, rng), &skip);
    // A moving 4K picture (SAD about 8 per sample; x 10 exceeds 2^32) is not static.
    const uint32_t sad = sim.SetLevel(60, rng);
    ASSERT_GT(uint64_t{sad} * 10, uint64_t{1} << 32);
    sim.Code(rc.get(), cfg, 0, 0, 0, sad, &skip);
    EXPECT_EQ(rc->low_complexity(), 0);
    EXPECT_EQ(rc->model_on(), 1);
  }
}

TEST(VideoRateCtrl, LowComplexityPictures) {
  std::mt19937 rng(3);
  qrtEncLayerConfig cfg = RateConfig(640, 360, 1000000, 30.0f);
  auto rc = NewRc(cfg);
  Sim sim(640, 360);
  int skip;
  sim.Code(rc.get(), cfg, 1, 0, 0, sim.SetLevel(4, rng), &skip);
  // A forced picture: low complexity at the previous low-complexity QP - 3.
  const int before = rc->picture_qp();
  sim.Code(rc.get(), cfg, 0, 1, 0, sim.SetLevel(4, rng), &skip);
  EXPECT_EQ(rc->low_complexity(), 1);
  EXPECT_EQ(rc->picture_qp(), std::max(before - 3, 18));
  // Static scenes keep stepping down, never below 18.
  for (int i = 0; i < 12; ++i) sim.Code(rc.get(), cfg, 0, 0, 0, sim.SetLevel(0, rng), &skip);
  EXPECT_EQ(rc->low_complexity(), 1);
  EXPECT_EQ(rc->picture_qp(), 18);
  // Pictures that refine a still screen go on down to the lowest QP of camera content.
  cfg[kQrtMinQpOffset] = 6;  // a screen usage's floor: 18
  cfg[kQrtStillRefine] = 1;
  for (int i = 0; i < 4; ++i) sim.Code(rc.get(), cfg, 0, 0, 0, sim.SetLevel(0, rng), &skip);
  EXPECT_EQ(rc->picture_qp(), kQrtStillRefineQp);
}

// Behind its time allowance (a cut's intra picture far over its budget at a low rate), a
// picture refines nothing until the overspend is paid back: while the controller holds the QP,
// no picture's QP falls below the one before; afterwards cheap pictures bring it down again.
TEST(VideoRateCtrl, BehindTheAllowanceNothingIsRefined) {
  std::mt19937 rng(5);
  qrtEncLayerConfig cfg = RateConfig(640, 352, 200000, 30.0f);
  cfg[kQrtMaxQpOffset] = 8;
  cfg[kQrtFrameSkip] = 1;
  auto rc = NewRc(cfg);
  Sim sim(640, 352);
  int skip = 0;
  int64_t t = 0;
  // One input; a dropped one (the skips asked for) advances the clock alone.
  auto input = [&](int intra, double level) {
    t += 33333;
    if (skip > 0) {
      --skip;
      return false;
    }
    rc->SetFrameClockTime(t);
    sim.Code(rc.get(), cfg, intra, 0, 0, sim.SetLevel(level, rng), &skip);
    return true;
  };
  sim.k = 2.0;
  // The stream's first picture is paid back as before; then a cut.
  for (int i = 0; i < 90; ++i) input(i == 0, 0.3);
  while (!input(1, 3)) {
  }
  int held = 0, last = rc->picture_qp();
  bool paid = false;
  for (int i = 0; i < 150 && !paid; ++i) {
    if (!input(0, 0.3)) continue;
    if (rc->HoldsQp()) {
      ++held;
      EXPECT_GE(rc->picture_qp(), last) << "input " << i;
    } else {
      paid = held > 0;
    }
    last = rc->picture_qp();
  }
  EXPECT_GT(held, 0) << "the cut overspent";
  EXPECT_TRUE(paid) << "the overspend was paid back";
  const int before = rc->picture_qp();
  for (int i = 0; i < 30; ++i) input(0, 0.3);
  EXPECT_LT(rc->picture_qp(), before);
}

// Camera-like content with cuts every 5 s: every 10 s window after the first 2 s within 10 %
// of the target, first intra picture at the initial-QP table.
TEST(VideoRateCtrl, SimulatedRateOnTarget) {
  struct Case {
    int w, h, bitrate;
    double k, e;
  };
  for (Case c : {Case{1280, 720, 2000000, 0.2, 1.0}, Case{1280, 720, 4000000, 0.8, 0.8},
                 Case{1920, 1080, 4000000, 0.2, 1.0}}) {
    std::mt19937 rng(7);
    qrtEncLayerConfig cfg = RateConfig(c.w, c.h, c.bitrate, 30.0f);
    cfg[kQrtFrameSkip] = 1;
    auto rc = NewRc(cfg);
    Sim sim(c.w, c.h);
    sim.k = c.k;
    sim.e = c.e;
    std::vector<uint32_t> bits;
    double level = 3;
    int skip_pending = 0;
    for (int f = 0; f < 30 * 60; ++f) {
      g_now += 33333;
      if (skip_pending > 0) {  // a skipped frame costs nothing
        --skip_pending;
        bits.push_back(0);
        continue;
      }
      if (f % 150 == 0) level = 2 + (rng() % 6);  // a cut
      level *= 0.97 + (rng() % 60) / 1000.0;
      const int intra = f == 0;
      int skip = 0;
      bits.push_back(sim.Code(rc.get(), cfg, intra, 0, 0, sim.SetLevel(level, rng), &skip));
      if (f == 0) {
        EXPECT_EQ(rc->picture_qp(),
                  qrtCFrameQpCalc::InitialQp(c.w / 16, c.h / 16, c.bitrate, 30 * 1024));
      }
      skip_pending = skip;
    }
    // A 1 s leaky bucket drained at the target rate never overflows.
    double fill = 0, peak = 0;
    for (uint32_t b : bits) {
      fill = std::max(0.0, fill + b - c.bitrate / 30.0);
      peak = std::max(peak, fill);
    }
    EXPECT_LE(peak, c.bitrate) << c.w << "x" << c.h << " " << c.bitrate;
    for (int start = 60; start + 300 <= static_cast<int>(bits.size()); start += 30) {
      double sum = 0;
      for (int i = start; i < start + 300; ++i) sum += bits[i];
      const double rate = sum / 10.0;
      EXPECT_NEAR(rate, c.bitrate, 0.1 * c.bitrate)
          << c.w << "x" << c.h << " " << c.bitrate << " qp " << +rc->picture_qp() << " window at "
          << start;
    }
  }
}

}  // namespace
}  // namespace ns_avc

namespace ns_avc {
namespace {

TEST(FrameQpCalc, OneSampleAndOutlier) {
  qrtCFrameQpCalc m;
  m.exponent = 1.0f;
  m.AddComplexity(0, 10000);
  m.complexity_power = 10000;
  m.picture_bits = 50000;
  m.current_step = qrtQstepFromQp(30);
  m.AddCoefficient(0);  // 50000 x step / 10000
  int outlier = -1;
  // One sample: the same complexity and target give back the QP it was coded at.
  EXPECT_EQ(m.EstimateQp(0, 50000, 28, &outlier), 30);
  EXPECT_EQ(outlier, 0);
  // A history spread between 8000 and 12000, then a cut well outside that spread.
  for (int i = 0; i < 10; ++i) {
    m.AddComplexity(0, i % 2 ? 12000 : 8000);
    m.AddCoefficient(0);
  }
  const int before = m.EstimateQp(0, 50000, 28, &outlier);
  m.AddComplexity(0, 20000);
  const int q = m.EstimateQp(0, 50000, 28, &outlier);
  EXPECT_EQ(outlier, 1);
  EXPECT_GT(q, before);
}

// Overspending raises the unit QP by 2 per unit, within the step and deviation limits.
TEST(BuQpCalc, OverspendRaisesByTwoPerUnit) {
  uint8_t limits[kQrtQpLimitCount] = {28, 12, 36, 24, 33, 2, 3, 0, 0, 9, 0, 0};
  qrtCBuQpCalc u(limits);
  u.SetUnitSize(10);
  std::vector<uint16_t> sad(4 * 100, 50);
  qrtPicStatsArrays stats{};
  stats.pSad8x8 = sad.data();
  u.StartSlice(1000, 26);
  ASSERT_EQ(u.ComputeComplexities(0, 99, &stats, nullptr), 0);
  std::vector<int> unit_qps;
  for (int m = 0; m < 100; ++m) {
    const int q = u.UnitQp(m);
    if (m % 10 == 0) unit_qps.push_back(q);
    u.RecordMb(500, q);  // far over the 10 bits per macroblock budget
  }
  EXPECT_LT(u.remaining(), 0);
  const std::vector<int> expect = {26, 28, 30, 32, 34, 35, 35, 35, 35, 35};  // start + 9
  EXPECT_EQ(unit_qps, expect);
}

}  // namespace
}  // namespace ns_avc
