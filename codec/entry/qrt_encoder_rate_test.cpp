// Rate control through qrtCreateEncoder on the frame clock (usage 0): every window after the
// first 2 s stays within 10 % of each layer's target and a 1 s leaky bucket at the target rate
// (skipped inputs empty) never overflows. The heavy-noise clips need more than the QP ceiling
// (44 in connect mode 0, 36 in mode 3): only dropped frames keep them on target.
// Screen usages (4, 5) do the same on a page that changes on every third input only.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/entry/qrt_codec.h"
#include "codec/entry/motion_clips.h"
#include "codec/entry/qrt_encoder_test_util.h"
#include "codec/entry/screen_clips.h"
#include "codec/entry/still_clips.h"
#include "codec/kernels/color_adapt/qrt_color_adapt_kernels.h"

namespace {

// Four 5 s zooms into different parts of the set (a cut every 5 s), scaled up, with noise.
std::string CutClip(int w, int h, int noise) {
  const char* at[4][2] = {
      {"-0.7436438870", "0.1318259042"}, {"-0.16", "1.0405"}, {"0.28", "0.008"}, {"-1.25", "0.02"}};
  std::string g;
  for (int i = 0; i < 4; ++i)
    g += "mandelbrot=s=640x360:r=30:maxiter=200:start_x=" + std::string(at[i][0]) +
         ":start_y=" + at[i][1] + ",trim=duration=5,setpts=PTS-STARTPTS[s" + std::to_string(i) +
         "];";
  return "-f lavfi -i \"" + g + "[s0][s1][s2][s3]concat=n=4,scale=" + std::to_string(w) + "x" +
         std::to_string(h) + ",noise=alls=" + std::to_string(noise) + ":allf=t\"";
}

// The full-size zoom with temporal noise, strong in chroma. Light enough in luma that the
// pictures are not scene cuts (most 8x8 blocks changed), which would make each one an IDR.
std::string NoisyClip(int w, int h) {
  return "-f lavfi -i mandelbrot=s=" + std::to_string(w) + "x" + std::to_string(h) +
         ":r=30 -vf noise=c0s=8:c1s=20:c2s=20:allf=t";
}

struct RateCase {
  const char* name;
  int mode;
  std::vector<qrt_test::LayerSpec> layers;  // bit rates set
  float layer_fps;                          // every layer's rate; inputs come at 30
  bool noisy;                               // else the cut clip with light noise
  int seconds;
  int window;  // seconds
};

class EncoderRateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(EncoderRateTest, EveryWindowMeetsTheTarget) {
  const RateCase& c = GetParam();
  constexpr float kInputFps = 30;
  const int w = c.layers.back().width, h = c.layers.back().height;
  qrt_test::Sequence seq(c.mode, c.layers, c.layer_fps);
  seq.seq.nInputFrameRate = seq.seq.nActualFrameRate = kInputFps;
  if (c.mode == 0) seq.layers[0].nLevelIdx = 9;

  qrtIReleasable* object = nullptr;
  ASSERT_EQ(qrtCreateEncoder(&object, 0), 0);
  std::unique_ptr<qrtIEncoder, int (*)(qrtIReleasable*)> enc(static_cast<qrtIEncoder*>(object),
                                                             &qrtReleaseObject);
  qrtInitParam param;
  int32_t frame_clock = 1;
  ASSERT_EQ(enc->Init(&param, 0), 0);
  ASSERT_EQ(enc->Option(3, &frame_clock, nullptr), 0);
  ASSERT_EQ(enc->SetParameter(1, &seq.seq), 0);

  const int inputs = static_cast<int>(kInputFps) * c.seconds;
  const std::string cmd = "ffmpeg -nostdin -v error " +
                          (c.noisy ? NoisyClip(w, h) : CutClip(w, h, 5)) + " -frames:v " +
                          std::to_string(inputs) + " -pix_fmt yuv420p -f rawvideo -";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  qrt_test::Input in(w, h);
  const size_t n = c.layers.size();
  std::vector<std::vector<int64_t>> bits(n);  // per layer and input, 0 when skipped
  while (std::fread(in.mem.data(), 1, in.mem.size(), pipe) == in.mem.size()) {
    ns_avc::qrtEncOutput out{};
    ASSERT_EQ(enc->Encode(&in.pic, &out), 0) << bits[0].size();
    for (size_t i = 0; i < n; ++i) bits[i].push_back(int64_t{out.pLayers[i].nBytes} * 8);
  }
  pclose(pipe);
  ASSERT_EQ(bits[0].size(), static_cast<size_t>(inputs));
  for (size_t i = 0; i < n; ++i)
    std::printf("layer %zu: %d of %d inputs coded\n", i,
                static_cast<int>(
                    std::count_if(bits[i].begin(), bits[i].end(), [](int64_t v) { return v > 0; })),
                inputs);

  for (size_t i = 0; i < n; ++i) {
    const std::vector<int64_t>& b = bits[i];
    const double target = c.layers[i].bitrate;
    EXPECT_GT(b[0], 0) << "layer " << i << ": the first picture is coded";
    for (int start = 2; start + c.window <= c.seconds; ++start) {
      int64_t sum = 0;
      for (int k = start * 30; k < (start + c.window) * 30; ++k) sum += b[static_cast<size_t>(k)];
      EXPECT_NEAR(static_cast<double>(sum) / c.window / target, 1.0, 0.10)
          << "layer " << i << " window from " << start;
    }
    double level = 0, peak = 0;
    for (int64_t v : b) {
      level = std::max(0.0, level + static_cast<double>(v) - target / kInputFps);
      peak = std::max(peak, level);
    }
    EXPECT_LE(peak, target) << "layer " << i << ": the 1 s bucket overflowed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, EncoderRateTest,
    ::testing::Values(
        RateCase{"Cut720p2M", 0, {{1280, 720, 1, 2000000}}, 30, false, 20, 10},
        RateCase{"Noisy720p2M", 0, {{1280, 720, 1, 2000000}}, 30, true, 20, 10},
        // Two spatial layers at half the input rate: the inputs dropped before any layer
        // sees them still count as time.
        RateCase{"TwoSpatialHalfRate",
                 3,
                 {{320, 176, 1, 150000}, {640, 352, 1, 900000}},
                 15,
                 true,
                 12,
                 5}),
    [](const ::testing::TestParamInfo<RateCase>& i) { return std::string(i.param.name); });

// A page of dark glyph cells on light grey, w x h: lines of 12-row glyphs 24 rows apart over
// its left 60 %, so that a scroll leaves most blocks alike, as text does (a page that changes
// everywhere would be a scene cut).
std::vector<uint8_t> GlyphPage(int w, int h, std::mt19937* rng) {
  std::vector<uint8_t> page(static_cast<size_t>(w) * h, 235);
  for (int line = 0; line + 16 <= h; line += 24)
    for (int cell = 16; cell + 8 <= w * 6 / 10; cell += 8) {
      if ((*rng)() % 9 == 0) continue;  // a space
      const uint32_t bits = static_cast<uint32_t>((*rng)());
      for (int y = 2; y < 14; ++y)
        for (int x = 1; x < 7; ++x)
          if ((bits >> ((y / 3) * 6 + x - 1)) & 1)
            page[static_cast<size_t>(line + y) * w + cell + x] = 24;
    }
  return page;
}

using qrt_test::EncoderPtr;
using qrt_test::OpenOnFrameClock;

// A page of dark glyph cells on light grey that scrolls up 2 rows on every third input; the two
// inputs between are handed in unchanged, as a screen grabber does, and are coded only to
// refine the still picture as far as their budget goes (or dropped to pay back an overspend).
// The target is low enough that the QP floor (18) never holds the spend back.
class ScreenRateTest : public ::testing::TestWithParam<int> {};

TEST_P(ScreenRateTest, ChangesOnEveryThirdInputMeetTheTarget) {
  constexpr int kW = 640, kH = 352, kSeconds = 12, kInputs = 30 * kSeconds, kStep = 2;
  constexpr int32_t kTarget = 250000;
  const int usage = GetParam();
  const int page_h = kH + kStep * kInputs / 3 + 16;
  std::mt19937 rng(7);
  const std::vector<uint8_t> page = GlyphPage(kW, page_h, &rng);
  qrt_test::Sequence seq(0, {{kW, kH, 1, kTarget}});
  auto enc = OpenOnFrameClock(usage, seq);
  ASSERT_NE(enc, nullptr);

  qrt_test::Input in(kW, kH);
  const ns_avc::qrtEncRect all{0, 0, kW, kH};
  std::vector<int64_t> bits;
  std::vector<uint8_t> grain(192 * 128);
  int coded = 0, qp_sum = 0;
  for (int i = 0; i < kInputs; ++i) {
    const bool changed = i % 3 == 0;
    const int top = kStep * (i / 3);
    std::memcpy(in.mem.data(), page.data() + static_cast<size_t>(top) * kW,
                static_cast<size_t>(kW) * kH);
    // A picture shown in a window beside the text (fresh grain in each change) keeps the
    // coded pictures costly enough for the QP to move inside its bounds.
    if (changed)
      for (uint8_t& v : grain) v = static_cast<uint8_t>(rng() % 24);
    for (int y = 0; y < 128; ++y)
      for (int x = 0; x < 192; ++x)
        in.mem[static_cast<size_t>(y + 32) * kW + kW - 224 + x] =
            static_cast<uint8_t>(60 + x / 2 + grain[static_cast<size_t>(y) * 192 + x]);
    in.change = {&all, changed ? 1 : 0, 0};
    ns_avc::qrtEncOutput out{};
    ASSERT_EQ(enc->Encode(&in.pic, &out), 0) << "input " << i;
    const uint32_t bytes = out.nFilled ? out.pLayers[0].nBytes : 0;
    bits.push_back(int64_t{bytes} * 8);
    if (bytes && i > 0) {
      ++coded;
      qp_sum += out.pLayers[0].pPicInfo->nAverageQp;
    }
  }
  ASSERT_GT(coded, 0);
  std::printf("%d of %d inputs coded, average QP %.1f\n", coded + 1, kInputs,
              static_cast<double>(qp_sum) / coded);
  EXPECT_GT(qp_sum, 19 * coded) << "the QP floor holds the spend back";
  for (int start = 2; start + 10 <= kSeconds; ++start) {
    int64_t sum = 0;
    for (int k = start * 30; k < (start + 10) * 30; ++k) sum += bits[static_cast<size_t>(k)];
    EXPECT_NEAR(static_cast<double>(sum) / 10 / kTarget, 1.0, 0.10) << "window from " << start;
  }
}

INSTANTIATE_TEST_SUITE_P(Usages, ScreenRateTest, ::testing::Values(4, 5));

// A page of glyphs scrolling 7 rows on every input at a target that the first picture
// overspends: the inputs dropped to pay it back count as frames of the measured rate, so that
// the coded pictures keep the budget of one input each and the drops stop once it is paid: no
// coded picture takes the time of the inputs dropped before it, which would code several inputs'
// scroll at one input's budget and keep the drops going. Every 10 s window after the first 2 s
// meets the target.
class ScrollRateTest : public ::testing::TestWithParam<int> {};

TEST_P(ScrollRateTest, DropsStopOnceTheFirstPictureIsPaid) {
  constexpr int kW = 640, kH = 352, kSeconds = 12, kInputs = 30 * kSeconds, kStep = 7;
  constexpr int32_t kTarget = 400000;
  const int usage = GetParam();
  const int page_h = kH + kStep * kInputs + 16;
  std::mt19937 rng(3);
  const std::vector<uint8_t> page = GlyphPage(kW, page_h, &rng);
  qrt_test::Sequence seq(0, {{kW, kH, 1, kTarget}});
  auto enc = OpenOnFrameClock(usage, seq);
  ASSERT_NE(enc, nullptr);
  qrt_test::Input in(kW, kH);
  const ns_avc::qrtEncRect all{0, 0, kW, kH};
  std::vector<int64_t> bits;
  int dropped_late = 0;
  for (int i = 0; i < kInputs; ++i) {
    std::memcpy(in.mem.data(), page.data() + static_cast<size_t>(kStep) * i * kW,
                static_cast<size_t>(kW) * kH);
    in.change = {&all, usage >= 4 ? 1 : 0, 0};
    ns_avc::qrtEncOutput out{};
    ASSERT_EQ(enc->Encode(&in.pic, &out), 0) << "input " << i;
    const uint32_t bytes = out.nFilled ? out.pLayers[0].nBytes : 0;
    bits.push_back(int64_t{bytes} * 8);
    if (i >= 4 * 30 && bytes == 0) ++dropped_late;
  }
  std::printf("first picture %lld bits; %d inputs dropped after the first 4 s\n",
              static_cast<long long>(bits[0]), dropped_late);
  EXPECT_GT(bits[0], kTarget / 2) << "the first picture overspends";
  EXPECT_LE(dropped_late, (kInputs - 4 * 30) / 10);
  for (int start = 2; start + 10 <= kSeconds; ++start) {
    int64_t sum = 0;
    for (int k = start * 30; k < (start + 10) * 30; ++k) sum += bits[static_cast<size_t>(k)];
    EXPECT_NEAR(static_cast<double>(sum) / 10 / kTarget, 1.0, 0.10) << "window from " << start;
  }
}

INSTANTIATE_TEST_SUITE_P(Usages, ScrollRateTest, ::testing::Values(0, 4));

}  // namespace

namespace {

// Pans of a grained still at every speed up to 200 rows a picture, a diagonal pan, a noisy zoom
// and a pan with one real cut, at 720p in camera usage 0 and screen usage 4 (connect mode 0,
// one thread each), each fed to encoders at four targets and to one at the highest QP that mode
// codes at with a target, side by side (the clip is made once). A target that the fixed QP
// reaches is met within 10 % over the clip (the first picture, an IDR picture whatever the
// motion, not counted against the upper bound), unless pictures sit at the QP floor; one
// that it does not is paid for with dropped inputs, and those never make the stream dearer than
// coding every input at that QP.
// Neither motion nor a fade is taken for a scene cut: the only IDR or intra pictures are the
// first and one for each real cut. The inputs dropped between two coded pictures add their motion
// to the next one's, so the fastest pans check that the motion search follows the content however
// far it moved, and the speed-changing pan that a cut is judged between consecutive inputs (the
// content moves further than the picture is high between coded pictures at the lower targets).
constexpr int kMotionW = 1280, kMotionH = 720, kMotionInputs = 150;
// Inputs of the first second, in which the rate control settles.
constexpr int kSettle = 30;
constexpr int kQpCeiling = 44;
// The lowest QP of the rate control in connect mode 0 (camera, screen usages).
constexpr int kQpFloor[2] = {12, 18};

using motion_clips::Axis;
using motion_clips::PanInput;
using motion_clips::PanStill;
using motion_clips::ZoomInput;

// A 24-row pan over the still's top half for half the clip, then a cut to an 8-column pan over
// its bottom third, which the first never showed.
std::string CutInput() {
  const std::string half = std::to_string(kMotionInputs / 2);
  return "-i " + PanStill() + " -vf \"loop=loop=-1:size=1,crop=1280:720:x='if(lt(n," + half +
         "),0," + Axis(8, 640) + ")':y='if(lt(n," + half + ")," + Axis(24, 600) +
         ",1440)',format=yuv420p\"";
}

// I420 input `i` of a clip into `frame`.
using ClipSource = still_clips::Source;

// A case's clip is made when it runs, not when the cases are listed: FFmpeg's input options (its
// stills made on the way), or the clip made here.
using ClipInput = std::function<std::string()>;
using ClipMaker = std::function<ClipSource()>;

struct MotionCase {
  const char* name;
  ClipInput input;  // or null with `make`
  int cuts;         // real scene cuts in the clip
  int w = kMotionW, h = kMotionH;
  ClipMaker make = nullptr;
  int inputs = kMotionInputs;
  std::vector<int32_t> targets = {500000, 1000000, 2000000, 4000000};
  double upper = 1.10;  // of a target that QP 44 reaches
};

struct MotionRun {
  int usage;
  int32_t target;  // 0: the fixed ceiling QP
  EncoderPtr enc{nullptr, &qrtReleaseObject};
  qrt_test::Recon recon;
  int64_t bits = 0, settle_bits = 0;  // over the clip, over its first second
  int coded = 0, idr = 0, qp_sum = 0, at_floor = 0;
  double psnr_sum = 0, coded_psnr_sum = 0;  // every input's, the coded ones'
};

// A case at 0.5 Mbit/s alone, made here or by FFmpeg (`input`).
MotionCase AtHalfMbit(const char* name, ClipMaker make, ClipInput input = nullptr, int cuts = 0,
                      int w = kMotionW, int h = kMotionH, double upper = 1.10) {
  return MotionCase{name,          std::move(input), cuts, w, h, std::move(make),
                    kMotionInputs, {500000},         upper};
}

class MotionRateTest : public ::testing::TestWithParam<MotionCase> {};

TEST_P(MotionRateTest, TargetsMetOrDropsNoDearerThanTheQpCeilingAndNoMotionIsACut) {
  const MotionCase& c = GetParam();
  const int w = c.w, h = c.h;
  const ClipSource make = c.make ? c.make() : nullptr;
  std::vector<std::unique_ptr<MotionRun>> runs;
  for (int usage : {0, 4})
    for (int32_t target : [&] {
           std::vector<int32_t> t{0};
           t.insert(t.end(), c.targets.begin(), c.targets.end());
           return t;
         }()) {
      auto r = std::make_unique<MotionRun>();
      r->usage = usage;
      r->target = target;
      qrt_test::LayerSpec spec{w, h, 1, target};
      spec.qp = kQpCeiling;
      qrt_test::Sequence seq(0, {spec});
      r->enc = OpenOnFrameClock(usage, seq, 1);
      ASSERT_NE(r->enc, nullptr);
      r->recon.Ensure(w, h);
      qrtPicture* recon = &r->recon.pic;
      ASSERT_EQ(r->enc->Option(0x800002, nullptr, &recon), 0);
      runs.push_back(std::move(r));
    }
  FILE* pipe = nullptr;
  if (!make) {
    const std::string cmd = "ffmpeg -nostdin -v error " + c.input() + " -frames:v " +
                            std::to_string(c.inputs) + " -pix_fmt yuv420p -f rawvideo -";
    pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
  }
  qrt_test::Input in(w, h);
  const ns_avc::qrtEncRect all{0, 0, w, h};
  int inputs = 0;
  while (inputs < c.inputs) {
    if (make)
      make(inputs, in.mem.data());
    else if (std::fread(in.mem.data(), 1, in.mem.size(), pipe) != in.mem.size())
      break;
    for (auto& r : runs) {
      // Screen usages are told what changed: everything.
      in.change = {r->usage >= 2 ? &all : nullptr, r->usage >= 2 ? 1 : 0, 0};
      ns_avc::qrtEncOutput out{};
      ASSERT_EQ(r->enc->Encode(&in.pic, &out), 0) << "input " << inputs;
      const uint32_t bytes = out.nFilled ? out.pLayers[0].nBytes : 0;
      r->bits += int64_t{bytes} * 8;
      r->coded += bytes > 0;
      if (inputs < kSettle) r->settle_bits += int64_t{bytes} * 8;
      if (bytes) {
        // IDR pictures, and the screen usages' intra pictures of a scene change.
        const std::vector<int> types = qrt_test::NalTypes(out.pLayers[0]);
        r->idr += std::count(types.begin(), types.end(), 5) > 0 || out.pLayers[0].pPicInfo->bIdr;
        r->qp_sum += out.pLayers[0].pPicInfo->nAverageQp;
        r->at_floor += out.pLayers[0].pPicInfo->nAverageQp <= kQpFloor[r->usage >= 4] + 1;
      }
      // A dropped input is shown as the last coded picture.
      int64_t sse = 0;
      for (int y = 0; y < h; ++y) {
        const uint8_t* a = in.mem.data() + static_cast<size_t>(y) * w;
        const uint8_t* b = r->recon.pic.plane[0] + static_cast<size_t>(y) * r->recon.pic.stride[0];
        for (int x = 0; x < w; ++x) sse += (a[x] - b[x]) * (a[x] - b[x]);
      }
      const double mse = std::max(static_cast<double>(sse) / (w * h), 1e-3);
      r->psnr_sum += 10 * std::log10(255.0 * 255.0 / mse);
      if (bytes) r->coded_psnr_sum += 10 * std::log10(255.0 * 255.0 / mse);
    }
    ++inputs;
  }
  if (pipe) pclose(pipe);
  ASSERT_EQ(inputs, c.inputs);
  // Rates over the clip, and after its first second (the first picture, an IDR picture
  // whatever the motion, and the rate control's settling).
  const double seconds = c.inputs / 30.0, later = (c.inputs - kSettle) / 30.0;
  auto rest = [&](const MotionRun& r) {
    return static_cast<double>(r.bits - r.settle_bits) / later;
  };
  const MotionRun* ceiling = nullptr;
  for (const auto& r : runs) {
    if (r->target == 0) ceiling = r.get();
    ASSERT_NE(ceiling, nullptr);
    const double rate = static_cast<double>(r->bits) / seconds;
    const double qp = static_cast<double>(r->qp_sum) / std::max(r->coded, 1);
    const double psnr = r->psnr_sum / c.inputs;
    std::printf(
        "%s usage %d %s: %.0f kbit/s, after 1 s %.0f (%.2fx; %.2fx QP %d), "
        "%d of %d coded, %d IDR, QP %.1f, Y-PSNR %.2f dB\n",
        c.name, r->usage,
        r->target ? (std::to_string(r->target / 1000) + " kbit/s").c_str()
                  : ("QP " + std::to_string(kQpCeiling)).c_str(),
        rate / 1000, rest(*r) / 1000, r->target ? rest(*r) / r->target : 1.0,
        rest(*r) / rest(*ceiling), kQpCeiling, r->coded, c.inputs, r->idr, qp, psnr);
    SCOPED_TRACE(std::string(c.name) + " usage " + std::to_string(r->usage) + " target " +
                 std::to_string(r->target));
    EXPECT_LE(r->idr, 1 + c.cuts) << "IDR or intra pictures beyond the first and the real cuts";
    if (r->target == 0) continue;
    if (rest(*ceiling) <= r->target) {
      EXPECT_LE(rest(*r) / r->target, c.upper);
      // Below the target only where the pictures cannot come down further (a quarter of them
      // at the QP floor).
      // (Over the whole clip: the inputs dropped to pay for its first picture fall in the
      // first second.)
      if (4 * r->at_floor < r->coded) {
        EXPECT_GE(rate / r->target, 0.90);
      }
    } else {
      EXPECT_LE(rest(*r), rest(*ceiling) * 1.05);
    }
    // Dropped inputs are shown as the last picture and cost what they cost; the coded ones are
    // as good as the fixed QP's.
    EXPECT_GE(r->coded_psnr_sum / r->coded, ceiling->psnr_sum / c.inputs - 1.5);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, MotionRateTest,
    ::testing::Values(
        MotionCase{"Pan8Rows", [] { return PanInput(0, 8); }, 0},
        MotionCase{"Pan24Rows", [] { return PanInput(0, 24); }, 0},
        MotionCase{"Pan60Rows", [] { return PanInput(0, 60); }, 0},
        MotionCase{"Pan100Rows", [] { return PanInput(0, 100); }, 0},
        MotionCase{"Pan200Rows", [] { return PanInput(0, 200); }, 0},
        MotionCase{"DiagonalPan", [] { return PanInput(48, 32); }, 0},
        MotionCase{"NoisyZoom", [] { return ZoomInput(); }, 0},
        MotionCase{"PanThenCut", CutInput, 1},
        // On our own still: a pan of 4k + 2 rows, cross-fades and a cut every
        // 20 inputs at 720p, and a pan that changes speed and direction, faster
        // than the picture is high across the inputs dropped at the lower targets,
        // at 720p and 1080p. The fades of pans moving against each other and of two
        // stills end by input 75 (the stills' at the lower targets only: a still
        // costs too little for the higher ones).
        MotionCase{"StillPan126Rows", nullptr, 0, kMotionW, kMotionH,
                   [] { return still_clips::Pan(kMotionW, kMotionH, 0, 126); }},
        MotionCase{"CrossFade", nullptr, 0, kMotionW, kMotionH,
                   [] { return still_clips::CrossFade(kMotionW, kMotionH, -4); }, 90},
        MotionCase{"CrossFadeStills",
                   nullptr,
                   0,
                   kMotionW,
                   kMotionH,
                   [] { return still_clips::CrossFade(kMotionW, kMotionH, 0, 0); },
                   90,
                   {500000, 1000000}},
        MotionCase{"CutEvery20", nullptr, (kMotionInputs - 1) / 20, kMotionW, kMotionH,
                   [] { return still_clips::CutEvery20(kMotionW, kMotionH); }},
        MotionCase{"SpeedChangingPan720p", nullptr, 0, kMotionW, kMotionH,
                   [] { return still_clips::SpeedChangingPan(kMotionW, kMotionH); }},
        MotionCase{"SpeedChangingPan1080p", nullptr, 0, 1920, 1080,
                   [] { return still_clips::SpeedChangingPan(1920, 1080); }},
        // At 0.5 Mbit/s, which drops inputs between the coded pictures, on the detailed still,
        // a flat one and a smooth part of the set: a pan that speeds up smoothly (to 300 rows a
        // picture), a 150-row pan and the pan that changes speed.
        AtHalfMbit("AcceleratingPan",
                   [] { return still_clips::AcceleratingPan(kMotionW, kMotionH, 20); }),
        AtHalfMbit("Pan150Rows", [] { return still_clips::Pan(kMotionW, kMotionH, 0, 150); }),
        AtHalfMbit("FlatAcceleratingPan",
                   [] {
                     return still_clips::AcceleratingPan(kMotionW, kMotionH, 20,
                                                         &still_clips::FlatStill());
                   }),
        AtHalfMbit("FlatPan150Rows",
                   [] {
                     return still_clips::Pan(kMotionW, kMotionH, 0, 150, &still_clips::FlatStill());
                   }),
        AtHalfMbit("FlatSpeedChangingPan",
                   [] {
                     return still_clips::SpeedChangingPan(kMotionW, kMotionH,
                                                          &still_clips::FlatStill());
                   }),
        AtHalfMbit("SmoothAcceleratingPan", nullptr,
                   [] { return motion_clips::SmoothPanInput(0, 20); }),
        AtHalfMbit("SmoothPan150Rows", nullptr, [] { return motion_clips::SmoothPanInput(150); }),
        // At 1080p and 0.5 Mbit/s: cuts to slides every 20 inputs, and a page of text scrolling
        // 12 rows a picture that jumps a page every 20 inputs (each jump a cut): within 1.05x
        // of the target where QP 44 reaches it.
        AtHalfMbit(
            "SlideCuts1080p", [] { return screen_clips::SlideCuts(1920, 1080); }, nullptr,
            (kMotionInputs - 1) / 20, 1920, 1080, 1.05),
        AtHalfMbit(
            "PageJumps1080p",
            [] { return screen_clips::PageJumps(1920, 1080, 12, 20, kMotionInputs); }, nullptr,
            (kMotionInputs - 1) / 20, 1920, 1080, 1.05)),
    [](const ::testing::TestParamInfo<MotionCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// Which moves are taken for scene cuts, on few pictures at QP 44 (the decision does not depend
// on the rate): every vertical pan speed from 1 to 250 rows a picture at 720p on our detailed
// still and on a flat one, and at 1080p on the detailed still every speed from 100 to 200 rows
// and slower and faster ones; horizontal and diagonal pans in all; camera usage 0 and screen
// usage 4. Each speed moves the window for two pictures, towards the still's middle; the clip
// starts with the still at rest. No picture but the first is an IDR or intra picture.
struct SweepCase {
  const char* name;
  int w, h, usage;
  const still_clips::Still& (*still)();  // made when the case runs
  bool every_speed;  // every row count 1-250 vertically, else the ones below
};

class CutSweepTest : public ::testing::TestWithParam<SweepCase> {};

TEST_P(CutSweepTest, NoPanSpeedIsACut) {
  const SweepCase& c = GetParam();
  std::vector<std::pair<int, int>> speeds;
  if (c.every_speed) {
    for (int v = 1; v <= 250; ++v) speeds.emplace_back(0, v);
  } else {
    for (int v : {1, 3, 8, 24, 40, 60, 250}) speeds.emplace_back(0, v);
    for (int v = 100; v <= 200; ++v) speeds.emplace_back(0, v);
  }
  for (int v : {8, 126, 150, 250}) speeds.emplace_back(v, 0);
  for (const auto& v : {std::pair{126, 150}, std::pair{250, 62}, std::pair{42, 102}})
    speeds.push_back(v);
  const int rest = c.usage >= 2 ? 1 : 17;
  std::vector<std::pair<int, int>> steps(static_cast<size_t>(rest), {0, 0});
  still_clips::Walk walk(c.w, c.h);
  int x = walk.x, y = walk.y;
  for (const auto& [vx, vy] : speeds) {
    // Towards the middle, so that no step turns back at an edge.
    const int sx = x <= walk.max_x / 2 ? vx : -vx, sy = y <= walk.max_y / 2 ? vy : -vy;
    for (int k = 0; k < 2; ++k) steps.emplace_back(sx, sy);
    x += 2 * sx;
    y += 2 * sy;
  }
  qrt_test::LayerSpec spec{c.w, c.h, 1, 0};
  spec.qp = kQpCeiling;
  qrt_test::Sequence seq(0, {spec});
  auto enc = OpenOnFrameClock(c.usage, seq, 1);
  ASSERT_NE(enc, nullptr);
  qrt_test::Input in(c.w, c.h);
  const ns_avc::qrtEncRect all{0, 0, c.w, c.h};
  x = walk.x, y = walk.y;
  std::string cuts;
  int coded = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    x += steps[i].first;
    y += steps[i].second;
    ASSERT_TRUE(x >= 0 && y >= 0 && x <= walk.max_x && y <= walk.max_y) << "input " << i;
    still_clips::Window(c.still(), x, y, c.w, c.h, false, in.mem.data());
    in.change = {c.usage >= 2 ? &all : nullptr, c.usage >= 2 ? 1 : 0, 0};
    ns_avc::qrtEncOutput out{};
    ASSERT_EQ(enc->Encode(&in.pic, &out), 0) << "input " << i;
    if (!out.nFilled || !out.pLayers[0].nBytes) continue;
    ++coded;
    const std::vector<int> types = qrt_test::NalTypes(out.pLayers[0]);
    if (i > 0 && (std::count(types.begin(), types.end(), 5) > 0 || out.pLayers[0].pPicInfo->bIdr))
      cuts += " " + std::to_string(steps[i].first) + "," + std::to_string(steps[i].second);
  }
  std::printf("%s: %d of %zu inputs coded; moves coded as cuts:%s\n", c.name, coded, steps.size(),
              cuts.empty() ? " none" : cuts.c_str());
  EXPECT_TRUE(cuts.empty()) << "moves (x,y samples a picture) coded as cuts:" << cuts;
}

INSTANTIATE_TEST_SUITE_P(
    Pans, CutSweepTest,
    ::testing::Values(SweepCase{"Camera720p", 1280, 720, 0, still_clips::DetailedStill, true},
                      SweepCase{"Screen720p", 1280, 720, 4, still_clips::DetailedStill, true},
                      SweepCase{"FlatCamera720p", 1280, 720, 0, still_clips::FlatStill, true},
                      SweepCase{"FlatScreen720p", 1280, 720, 4, still_clips::FlatStill, true},
                      SweepCase{"Camera1080p", 1920, 1080, 0, still_clips::DetailedStill, false},
                      SweepCase{"Screen1080p", 1920, 1080, 4, still_clips::DetailedStill, false}),
    [](const ::testing::TestParamInfo<SweepCase>& i) { return std::string(i.param.name); });

// A slide after a 1 s cross-fade and a page of text after a scroll stops (the last change at
// input 60), at 720p and 1080p: the screen usage brings the still picture up to what the camera
// usage, which codes every input, reaches on the same input within 2 s (within 2 dB of Y-PSNR at
// input 119), at 0.5, 1 and 4 Mbit/s, and after the first second neither stream spends more
// than 1.05x its target, or, where coding every input at QP 44 spends more than the target,
// than 1.05x what that spends. Screen usages take the input as the full-range values that their
// conversion turns back into exactly it, as the encode tool hands them studio-range input.
struct RefineCase {
  const char* name;
  int w, h;
  std::function<still_clips::Source(int, int)> make;
};

class StillRefineTest : public ::testing::TestWithParam<RefineCase> {};

TEST_P(StillRefineTest, AStillReachesTheCameraUsagesQualityWithinTwoSecondsAtTheTarget) {
  const RefineCase& c = GetParam();
  constexpr int kInputs = 120, kStill = 60, kSettle = 30;
  constexpr int32_t kTargets[] = {0, 500000, 1000000, 4000000};  // 0: QP 44
  struct Run {
    int usage;
    int32_t target;
    EncoderPtr enc{nullptr, &qrtReleaseObject};
    qrt_test::Recon recon;
    int64_t bits = 0;
    int coded_still = 0;
    double psnr = 0;  // at the last input
  };
  std::vector<std::unique_ptr<Run>> runs;
  for (int usage : {0, 4})
    for (int32_t target : kTargets) {
      auto r = std::make_unique<Run>();
      r->usage = usage;
      r->target = target;
      qrt_test::LayerSpec spec{c.w, c.h, 1, target};
      spec.qp = kQpCeiling;
      qrt_test::Sequence seq(0, {spec});
      r->enc = OpenOnFrameClock(usage, seq, 1);
      ASSERT_NE(r->enc, nullptr);
      r->recon.Ensure(c.w, c.h);
      qrtPicture* recon = &r->recon.pic;
      ASSERT_EQ(r->enc->Option(0x800002, nullptr, &recon), 0);
      runs.push_back(std::move(r));
    }
  const still_clips::Source source = c.make(c.w, c.h);
  qrt_test::Input studio(c.w, c.h), full(c.w, c.h);
  const ns_avc::qrtEncRect all{0, 0, c.w, c.h};
  std::vector<uint8_t> last;
  for (int i = 0; i < kInputs; ++i) {
    source(i, studio.mem.data());
    const bool changed = i == 0 || studio.mem != last;
    last = studio.mem;
    std::copy(studio.mem.begin(), studio.mem.end(), full.mem.begin());
    qrt_test::ToFullRange(&full);
    for (auto& r : runs) {
      // The screen usage is told what changed since the input before: everything or nothing.
      qrt_test::Input& in = r->usage >= 4 ? full : studio;
      in.change = {r->usage >= 4 && changed ? &all : nullptr, r->usage >= 4 && changed ? 1 : 0, 0};
      ns_avc::qrtEncOutput out{};
      ASSERT_EQ(r->enc->Encode(&in.pic, &out), 0) << "input " << i;
      const uint32_t bytes = out.nFilled ? out.pLayers[0].nBytes : 0;
      if (i >= kSettle) r->bits += int64_t{bytes} * 8;
      r->coded_still += i >= kStill && bytes > 0;
    }
  }
  for (auto& r : runs) {
    int64_t sse = 0;
    for (int y = 0; y < c.h; ++y) {
      const uint8_t* a = studio.mem.data() + static_cast<size_t>(y) * c.w;
      const uint8_t* b = r->recon.pic.plane[0] + static_cast<size_t>(y) * r->recon.pic.stride[0];
      for (int x = 0; x < c.w; ++x) sse += (a[x] - b[x]) * (a[x] - b[x]);
    }
    r->psnr = 10 * std::log10(255.0 * 255.0 * c.w * c.h / std::max<double>(sse, 1e-3));
  }
  const double seconds = (kInputs - kSettle) / 30.0;
  constexpr size_t kRates = std::size(kTargets);
  for (size_t k = 1; k < kRates; ++k) {
    const Run& camera = *runs[k];
    const Run& screen = *runs[k + kRates];
    for (const Run* r : {&camera, &screen}) {
      const double rate = static_cast<double>(r->bits) / seconds;
      const double ceiling = static_cast<double>(runs[r == &camera ? 0 : kRates]->bits) / seconds;
      std::printf(
          "%s usage %d %d kbit/s: after 1 s %.0f kbit/s (%.2fx; %.2fx QP %d), %d of %d "
          "still inputs coded, Y-PSNR %.2f dB 2 s after the change\n",
          c.name, r->usage, r->target / 1000, rate / 1000, rate / r->target, rate / ceiling,
          kQpCeiling, r->coded_still, kInputs - kStill, r->psnr);
      SCOPED_TRACE(std::string(c.name) + " usage " + std::to_string(r->usage) + " target " +
                   std::to_string(r->target));
      EXPECT_LE(rate, 1.05 * std::max<double>(r->target, ceiling));
    }
    EXPECT_GE(screen.psnr, camera.psnr - 2.0) << c.name << " target " << camera.target;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Screens, StillRefineTest,
    ::testing::Values(RefineCase{"SlideFade720p", 1280, 720, screen_clips::SlideFade},
                      RefineCase{"SlideFade1080p", 1920, 1080, screen_clips::SlideFade},
                      RefineCase{"StoppedScroll720p", 1280, 720,
                                 [](int w, int h) { return screen_clips::StoppedScroll(w, h, 8); }},
                      RefineCase{
                          "StoppedScroll1080p", 1920, 1080,
                          [](int w, int h) { return screen_clips::StoppedScroll(w, h, 8); }}),
    [](const ::testing::TestParamInfo<RefineCase>& i) { return std::string(i.param.name); });

}  // namespace
