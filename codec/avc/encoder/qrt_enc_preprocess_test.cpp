// Preprocessing: the steps each role and configuration runs (through a recording processing
// object), the change rectangles through rotation, scaling and centring, and real pictures
// through the codec's processing object: centring with a filled border, down-scaling to the
// layer size, a quarter turn, denoising the scaled picture, and the screen usages' range
// conversion.
#include "codec/avc/encoder/qrt_enc_preprocess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/core/qrt_vpp_wrapper.h"
#include "codec/kernels/color_adapt/qrt_color_adapt_kernels.h"
#include "codec/vpp/filters/qrt_denoise.h"

namespace ns_avc {
namespace {

namespace st = ns_status;

// Records the processing calls; picture steps fill the target's crop rectangle with a value.
class RecordingVpp final : public qrtIVpp {
 public:
  qrtStatus Init(const qrtInitParam*, intptr_t) override { return 0; }
  qrtStatus Uninit() override { return 0; }
  qrtStatus Process(uint32_t word, const qrtPicture*, qrtPicture* dst) override {
    ids.push_back(word & 0xffffff);
    regions.push_back({dst->crop_x, dst->crop_y, dst->crop_width, dst->crop_height});
    return 0;
  }
  qrtStatus SetParam(uint32_t word, intptr_t) override {
    params.push_back(word);
    return 0;
  }
  qrtStatus GetParam(uint32_t, void*) override { return 0; }
  qrtStatus Option(uint32_t, void*, intptr_t) override { return 0; }

  std::vector<uint32_t> ids, params;
  std::vector<qrtEncRect> regions;
};

// An I420 picture over its own buffer.
struct Pic {
  std::vector<uint8_t> buf;
  qrtPicture pic;
  Pic(int w, int h, int visible_w = 0) {
    buf.assign(static_cast<size_t>(w) * h * 3 / 2, 0);
    pic.width = w;
    pic.height = h;
    pic.format = kQrtI420;
    ns_util::qrtSetPicturePlanes(&pic, buf.data());
    if (visible_w) pic.crop_width = visible_w;
  }
  uint8_t Y(int x, int y) const { return pic.plane[0][y * pic.stride[0] + x]; }
  uint8_t U(int x, int y) const { return pic.plane[1][y * pic.stride[1] + x]; }
};

struct LayerSetup {
  qrtEncPreprocConfig pp{};
  qrtEncLayerConfig layer{};
  // A layer of lw x lh coded from an input of iw x ih (visible, after rotation).
  LayerSetup(int iw, int ih, int lw, int lh, int rotation = 0) {
    qrtDerivePreprocGeometry(lw, lh, iw, ih, rotation, &pp);
    pp[kQrtPpColourMode] = 2;
    pp[kQrtPpRotation] = rotation != 0;
    layer[kQrtWidth] = lw;
    layer[kQrtHeight] = lh;
    layer[kQrtAlignedWidth] = (lw + 15) & ~15;
    layer[kQrtAlignedHeight] = (lh + 15) & ~15;
    layer[kQrtScaleQ16] = 0x10000;
  }
};

std::unique_ptr<qrtCEncPreprocess> Make(qrtIVpp* vpp, LayerSetup* s, unsigned usage = 0) {
  qrtStatus status = -1;
  auto p = qrtCEncPreprocess::Create(nullptr, vpp, &status);
  EXPECT_EQ(status, 0);
  p->SetUsage(usage);
  p->SetConnect(0, 0);
  p->SetConfig(&s->pp, &s->layer);
  return p;
}

std::vector<uint32_t> Steps(const qrtCEncPreprocess& p) {
  std::vector<uint32_t> v;
  for (int i = 0; i < p.step_count(); ++i) v.push_back(p.step_id(i));
  return v;
}

TEST(EncPreprocessTest, StepsPerConfigurationAndRole) {
  struct Case {
    const char* name;
    int iw, ih, lw, lh;
    std::function<void(LayerSetup&)> tweak;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"same size", 640, 360, 640, 360, nullptr, {1}},
      {"down-scaling", 1280, 720, 640, 360, nullptr, {1, 4}},
      {"grid-fit down-scaling",
       1280,
       720,
       640,
       360,
       [](LayerSetup& s) { s.pp[kQrtPpGridFit] = 1; },
       {1, 16}},
      {"up-scaling", 640, 360, 1280, 720, nullptr, {1, 16}},
      {"denoise", 640, 360, 640, 360, [](LayerSetup& s) { s.pp[kQrtPpDenoise] = 1; }, {1, 8}},
      {"narrower input", 1276, 720, 1280, 720, nullptr, {1, kQrtPreCentre}},
      {"scene change in the steady phase",
       640,
       360,
       640,
       360,
       [](LayerSetup& s) { s.layer[kQrtSteadyPhase] = 1; },
       {1, kQrtPreSceneChange}},
  };
  for (const Case& c : cases) {
    LayerSetup s(c.iw, c.ih, c.lw, c.lh);
    if (c.tweak) c.tweak(s);
    RecordingVpp vpp;
    auto p = Make(&vpp, &s);
    Pic in(c.iw + (c.iw & 15 ? 16 - (c.iw & 15) : 0), c.ih, c.iw);
    qrtEncChangeInfo change{nullptr, 0, 0};
    in.pic.aux = &change;
    Pic out(c.lw, c.lh);
    EXPECT_EQ(p->Run(&out.pic, &in.pic), 0) << c.name;
    EXPECT_EQ(Steps(*p), c.want) << c.name;
    EXPECT_EQ(out.pic.crop_width, c.lw) << c.name;
  }
}

TEST(EncPreprocessTest, ChildStepsFollowTheLayerScale) {
  LayerSetup parent_cfg(1280, 720, 1280, 720);
  RecordingVpp vpp;
  auto parent = Make(&vpp, &parent_cfg);
  qrtStatus status = -1;
  auto child = qrtCEncPreprocess::CreateChild(parent.get(), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(parent->role(), qrtCEncPreprocess::kParent);
  EXPECT_EQ(qrtCEncPreprocess::CreateChild(nullptr, &status), nullptr);
  EXPECT_EQ(status, st::kPreChildNoVpp);

  Pic in(1280, 720);
  const qrtEncRect rect{64, 32, 128, 64};
  qrtEncChangeInfo change{&rect, 1, 0};
  in.pic.aux = &change;
  qrtPicture top;
  ASSERT_EQ(parent->Run(&top, &in.pic), 0);
  EXPECT_EQ(top.crop_width, 1280);

  struct Case {
    int lw, lh, scale;
    uint32_t want;
  };
  for (const Case& c :
       {Case{1280, 720, 0x10000, kQrtPreCopyI420}, Case{640, 360, 0x8000, kQrtPreBilinear}}) {
    LayerSetup s(1280, 720, c.lw, c.lh);
    s.layer[kQrtScaleQ16] = c.scale;
    child->SetConfig(&s.pp, &s.layer);
    Pic out(c.lw, c.lh);
    ASSERT_EQ(child->Run(&out.pic, &top), 0);
    EXPECT_EQ(Steps(*child), std::vector<uint32_t>{c.want});
    ASSERT_EQ(s.layer.pChangeRegions, &child->handed_regions());
    const qrtEncRect& r = s.layer.pChangeRegions->rects[0];
    const int k = c.scale == 0x8000 ? 2 : 1;
    EXPECT_EQ(r.x, 64 / k);
    EXPECT_EQ(r.width, 128 / k);
  }
}

TEST(EncPreprocessTest, QuarterTurnMovesTheChangeRectangles) {
  LayerSetup s(640, 360, 360, 640, 1);
  RecordingVpp vpp;
  auto p = Make(&vpp, &s, 2);
  Pic in(640, 360);
  const qrtEncRect rect{0, 0, 16, 16};
  qrtEncChangeInfo change{&rect, 1, 1};
  in.pic.aux = &change;
  Pic out(360, 640);
  ASSERT_EQ(p->Run(&out.pic, &in.pic), 0);
  EXPECT_EQ(Steps(*p), (std::vector<uint32_t>{1, 2}));
  ASSERT_EQ(p->handed_regions().count, 1);
  const qrtEncRect& r = p->handed_regions().rects[0];
  EXPECT_EQ(r.x, 344);
  EXPECT_EQ(r.y, 0);
  EXPECT_EQ(r.width, 16);
  EXPECT_EQ(r.height, 16);
  EXPECT_EQ(out.pic.crop_width, 360);
  EXPECT_EQ(out.pic.crop_height, 640);
}

struct RealVpp {
  std::unique_ptr<ns_vpp::qrtCVppWrapper> vpp = ns_vpp::qrtCVppWrapper::Create();
  qrtInitParam init{};
  RealVpp() { EXPECT_EQ(vpp->Init(&init, 0), 0); }
};

TEST(EncPreprocessTest, NarrowerInputIsCentredWithABlackBorder) {
  RealVpp real;
  LayerSetup s(1276, 720, 1280, 720);
  auto p = Make(real.vpp.get(), &s);
  Pic in(1280, 720, 1276);
  for (size_t i = 0; i < in.buf.size(); ++i) in.buf[i] = static_cast<uint8_t>(40 + i % 7);
  qrtEncChangeInfo change{nullptr, 0, 0};
  in.pic.aux = &change;
  Pic out(1280, 720);
  ASSERT_EQ(p->Run(&out.pic, &in.pic), 0);
  for (int y : {0, 359, 719}) {
    EXPECT_EQ(out.Y(0, y), 0);
    EXPECT_EQ(out.Y(1, y), 0);
    EXPECT_EQ(out.Y(1278, y), 0);
    EXPECT_EQ(out.Y(1279, y), 0);
    for (int x = 0; x < 1276; ++x) ASSERT_EQ(out.Y(x + 2, y), in.Y(x, y)) << x << "," << y;
    if (y < 360) {
      EXPECT_EQ(out.U(0, y), 128);
      EXPECT_EQ(out.U(639, y), 128);
      EXPECT_EQ(out.U(1, y), in.U(0, y));
    }
  }
}

TEST(EncPreprocessTest, DownScalingKeepsAFlatPictureFlatAndDenoiseSmoothsTheResult) {
  RealVpp real;
  LayerSetup s(1280, 720, 640, 360);
  auto p = Make(real.vpp.get(), &s);
  Pic in(1280, 720);
  std::fill(in.buf.begin(), in.buf.begin() + 1280 * 720, 77);
  std::fill(in.buf.begin() + 1280 * 720, in.buf.end(), 99);
  qrtEncChangeInfo change{nullptr, 0, 0};
  in.pic.aux = &change;
  Pic out(640, 360);
  ASSERT_EQ(p->Run(&out.pic, &in.pic), 0);
  EXPECT_EQ(Steps(*p), (std::vector<uint32_t>{1, 4}));
  for (int y = 0; y < 360; y += 7)
    for (int x = 0; x < 640; x += 5) ASSERT_EQ(out.Y(x, y), 77);
  EXPECT_EQ(out.U(100, 100), 99);

  // With denoise on, the scaled picture is smoothed into the output by filter 8.
  for (size_t i = 0; i < in.buf.size(); ++i) in.buf[i] = static_cast<uint8_t>(60 + i * 7919 % 23);
  Pic scaled(640, 360);
  ASSERT_EQ(p->Run(&scaled.pic, &in.pic), 0);
  s.pp[kQrtPpDenoise] = 1;
  ASSERT_EQ(p->Run(&out.pic, &in.pic), 0);
  EXPECT_EQ(Steps(*p), (std::vector<uint32_t>{1, 4, 8}));
  Pic want(640, 360);
  int32_t region[4] = {0, 0, 640, 360};
  want.pic.aux = region;
  want.pic.aux_size = 16;
  ASSERT_EQ(ns_vpp::qrtCDenoise::Create(0)->Process(scaled.pic, want.pic), 0);
  EXPECT_EQ(out.buf, want.buf);
  EXPECT_NE(out.buf, scaled.buf);
  // An output too small for the layer is refused, not overrun.
  s.pp[kQrtPpDenoise] = 0;
  Pic small(320, 180);
  EXPECT_EQ(p->Run(&small.pic, &in.pic), st::kPreFinalCopy);
}

TEST(EncPreprocessTest, RotatedInputIsTurnedByTheProcessingObject) {
  RealVpp real;
  LayerSetup s(1280, 720, 720, 1280, 1);
  auto p = Make(real.vpp.get(), &s);
  Pic in(1280, 720);
  for (size_t i = 0; i < in.buf.size(); ++i) in.buf[i] = static_cast<uint8_t>(i * 7 % 251);
  const qrtEncRect rect{0, 0, 16, 16};
  qrtEncChangeInfo change{&rect, 1, 1};
  in.pic.aux = &change;
  Pic out(720, 1280);
  ASSERT_EQ(p->Run(&out.pic, &in.pic), 0);
  EXPECT_EQ(Steps(*p), (std::vector<uint32_t>{1, 2}));
  // A quarter turn clockwise: input (x, y) lands at (719 - y, x), chroma likewise at half size.
  for (int y : {0, 1, 359, 719})
    for (int x : {0, 5, 640, 1279}) ASSERT_EQ(out.Y(719 - y, x), in.Y(x, y)) << x << "," << y;
  EXPECT_EQ(out.U(359, 0), in.U(0, 0));
  EXPECT_EQ(out.U(0, 639), in.U(639, 359));
  ASSERT_EQ(p->handed_regions().count, 1);
  EXPECT_EQ(p->handed_regions().rects[0].x, 704);
}

// Every quarter turn of inputs whose sides are not multiples of 16 (the filter turns whole 16x16
// blocks), the aligned size beside them: the visible picture lands turned at the coded origin.
TEST(EncPreprocessTest, EveryTurnOfAnySizeLandsAtTheOrigin) {
  struct Case {
    int w, h, turns;
  };
  const Case cases[] = {{1280, 720, 1}, {1920, 1080, 1}, {854, 480, 2},  {854, 480, 3},
                        {1282, 722, 1}, {1282, 722, 2},  {1282, 722, 3}, {96, 34, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " turns " << c.turns);
    const bool swap = c.turns & 1;
    const int ow = swap ? c.h : c.w, oh = swap ? c.w : c.h;
    RealVpp real;
    LayerSetup s(c.w, c.h, ow, oh, c.turns);
    auto p = Make(real.vpp.get(), &s);
    Pic in(c.w, c.h);
    for (size_t i = 0; i < in.buf.size(); ++i) in.buf[i] = static_cast<uint8_t>(i * 7 % 251);
    qrtEncChangeInfo change{nullptr, 0, c.turns};
    in.pic.aux = &change;
    Pic out((ow + 15) & ~15, (oh + 15) & ~15);
    ASSERT_EQ(p->Run(&out.pic, &in.pic), 0);
    ASSERT_EQ(out.pic.crop_width, ow);
    ASSERT_EQ(out.pic.crop_height, oh);
    // Where input (x, y) of a w x h plane lands.
    auto at = [&](int x, int y, int w, int h) {
      switch (c.turns) {
        case 1:
          return std::pair{h - 1 - y, x};
        case 2:
          return std::pair{w - 1 - x, h - 1 - y};
        default:
          return std::pair{y, w - 1 - x};
      }
    };
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const auto [tx, ty] = at(x, y, c.w, c.h);
        ASSERT_EQ(out.Y(tx, ty), in.Y(x, y)) << x << "," << y;
      }
    for (int y = 0; y < c.h / 2; ++y)
      for (int x = 0; x < c.w / 2; ++x) {
        const auto [tx, ty] = at(x, y, c.w / 2, c.h / 2);
        ASSERT_EQ(out.U(tx, ty), in.U(x, y)) << x << "," << y;
      }
  }
}

// Screen usages convert the range where the connection asks for it: connect mode 0 (not boosted)
// compresses full range into studio range, modes 2 and 3 with statistics expand studio range to
// full range, and otherwise the picture passes unchanged.
TEST(EncPreprocessTest, ScreenUsagesAdaptTheColourRange) {
  struct Case {
    const char* name;
    int mode;
    int32_t flags;
    int direction;  // -1: no colour adaption
  } const cases[] = {
      {"mode 0", 0, 0, 0},
      {"mode 0 boosted", 0, kQrtConnectFlagBoost, -1},
      {"mode 2 with statistics", 2, kQrtConnectFlagStats, 1},
      {"mode 3 with statistics", 3, kQrtConnectFlagStats, 1},
      {"mode 2", 2, 0, -1},
  };
  for (const Case& c : cases) {
    RealVpp real;
    LayerSetup s(64, 32, 64, 32);
    auto p = Make(real.vpp.get(), &s, 4);
    p->SetConnect(c.mode, c.flags);
    Pic in(64, 32);
    for (size_t i = 0; i < in.buf.size(); ++i) in.buf[i] = static_cast<uint8_t>(i * 37);
    qrtEncChangeInfo change{nullptr, 0, 0};
    in.pic.aux = &change;
    Pic out(64, 32);
    ASSERT_EQ(p->Run(&out.pic, &in.pic), 0) << c.name;
    const std::vector<uint32_t> want_steps =
        c.direction < 0 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{1, kQrtPreColourAdapt};
    EXPECT_EQ(Steps(*p), want_steps) << c.name;
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 64; ++x) {
        const int v = in.Y(x, y);
        const int want = c.direction < 0    ? v
                         : c.direction == 0 ? ns_vpp::qrtLumaToStudio(v)
                                            : ns_vpp::qrtLumaToFull(v);
        ASSERT_EQ(out.Y(x, y), want) << c.name << " at " << x << "," << y;
      }
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 32; ++x) {
        const int v = in.U(x, y);
        const int want = c.direction < 0    ? v
                         : c.direction == 0 ? ns_vpp::qrtChromaToStudio(v)
                                            : ns_vpp::qrtChromaToFull(v);
        ASSERT_EQ(out.U(x, y), want) << c.name << " at " << x << "," << y;
      }
  }
}

// A studio-range picture handed to connect mode 0 as the full-range values that stand for it
// (as the encode tool hands it over) comes out of the mode's compression exactly as it was: every
// one of the 220 luma and 225 chroma values.
TEST(EncPreprocessTest, StudioRangeComesBackExactlyThroughModeZero) {
  RealVpp real;
  LayerSetup s(64, 32, 64, 32);
  auto p = Make(real.vpp.get(), &s, 4);
  Pic studio(64, 32), in(64, 32), out(64, 32);
  const size_t luma = 64 * 32;
  for (size_t i = 0; i < studio.buf.size(); ++i) {
    const bool y = i < luma;
    studio.buf[i] = static_cast<uint8_t>(16 + (y ? i % 220 : (i - luma) % 225));
    in.buf[i] = y ? ns_vpp::qrtLumaFullFor(studio.buf[i]) : ns_vpp::qrtChromaFullFor(studio.buf[i]);
  }
  qrtEncChangeInfo change{nullptr, 0, 0};
  in.pic.aux = &change;
  ASSERT_EQ(p->Run(&out.pic, &in.pic), 0);
  for (size_t i = 0; i < studio.buf.size(); ++i)
    ASSERT_EQ(int(out.buf[i]), int(studio.buf[i])) << (i < luma ? "luma " : "chroma ") << i;
}

// Screen usages with scrolling detection: each change rectangle carries the vertical offset at
// which the previous picture held its content, found by the processing object's detector.
TEST(EncPreprocessTest, ScrolledPageGivesTheRectanglesTheirOffsets) {
  constexpr int kW = 320, kH = 240;
  std::vector<uint8_t> page(static_cast<size_t>(kW) * 480);
  uint32_t seed = 7;
  for (auto& b : page) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
  RealVpp real;
  LayerSetup s(kW, kH, kW, kH);
  s.pp[kQrtPpScrollDetect] = 1;
  auto p = Make(real.vpp.get(), &s, 4);
  p->SetConnect(2, 0);
  const qrtEncRect rects[] = {{0, 0, kW, kH}, {0, 0, 16, 16}};
  struct Step {
    int top;           // page row at the picture's top
    int16_t expected;  // offset of the whole-picture rectangle
  } const steps[] = {{40, 0}, {52, 12}, {52, 0}, {44, -8}};
  for (const Step& step : steps) {
    Pic in(kW, kH);
    std::copy_n(page.begin() + static_cast<ptrdiff_t>(step.top) * kW, kW * kH, in.buf.begin());
    std::fill(in.buf.begin() + kW * kH, in.buf.end(), 128);  // grey chroma
    qrtEncChangeInfo change{rects, 2, 0};
    in.pic.aux = &change;
    Pic out(kW, kH);
    ASSERT_EQ(p->Run(&out.pic, &in.pic), 0) << step.top;
    EXPECT_EQ(Steps(*p), (std::vector<uint32_t>{1, kQrtPreScroll})) << step.top;
    const qrtEncChangeRegions& r = p->handed_regions();
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(r.values[0][0], 0);
    EXPECT_EQ(static_cast<int16_t>(r.values[0][1]), step.expected) << step.top;
    EXPECT_EQ(r.values[1][1], 0);  // too small to search
  }
}

}  // namespace
}  // namespace ns_avc
