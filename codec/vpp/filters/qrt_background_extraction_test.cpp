// Background extraction (filter 8192): parameter records and their statuses, the key learnt from
// a picture, the keying of a synthetic green screen against its known foreground box, threads
// against one thread, and the records a careless caller can give.
#include "codec/vpp/filters/qrt_background_extraction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"
#include "codec/vpp/core/qrt_vpp_wrapper.h"

namespace ns_vpp {
namespace {

// Planar RGB picture that owns its planes (one buffer per plane, stride = width + pad).
struct RgbPicture {
  std::vector<uint8_t> mem[3];
  qrtPicture pic;
  RgbPicture(int w, int h, int pad = 0) {
    const int stride = w + pad;
    for (int i = 0; i < 3; ++i) {
      mem[i].assign(static_cast<size_t>(stride) * h, 0);
      pic.plane[i] = mem[i].data();
      pic.size[i] = static_cast<int32_t>(mem[i].size());
      pic.stride[i] = stride;
    }
    pic.width = pic.crop_width = w;
    pic.height = pic.crop_height = h;
    pic.format = kQrtPlanarRgb;
  }
  RgbPicture(const RgbPicture&) = delete;
  uint8_t* At(int c, int x, int y) { return &mem[c][static_cast<size_t>(y) * pic.stride[0] + x]; }
  void Set(int x, int y, const uint8_t rgb[3]) {
    for (int c = 0; c < 3; ++c) *At(c, x, y) = rgb[c];
  }
};

constexpr uint8_t kGreen[3] = {0, 177, 64};

// A green backdrop with noise of +-amp and a textured grey box at (bx, by) of bw x bh.
void DrawScene(RgbPicture* p, int bx, int by, int bw, int bh, uint32_t seed, int amp = 3,
               const uint8_t backdrop[3] = kGreen) {
  std::mt19937 rng(seed);
  for (int y = 0; y < p->pic.height; ++y)
    for (int x = 0; x < p->pic.width; ++x) {
      uint8_t px[3];
      if (x >= bx && x < bx + bw && y >= by && y < by + bh) {
        const int v = 40 + ((x - bx) * 7 + (y - by) * 3) % 180;  // grey ramp pattern
        px[0] = px[1] = px[2] = static_cast<uint8_t>(v);
      } else {
        for (int c = 0; c < 3; ++c) {
          const int n = backdrop[c] + static_cast<int>(rng() % (2 * amp + 1)) - amp;
          px[c] = static_cast<uint8_t>(n < 0 ? 0 : n > 255 ? 255 : n);
        }
      }
      p->Set(x, y, px);
    }
}

// Foreground mask: target nearer the source than the replacement; IoU against the box.
double MaskIoU(RgbPicture& src, RgbPicture& dst, RgbPicture& repl, int bx, int by, int bw, int bh) {
  int64_t inter = 0, uni = 0;
  for (int y = 0; y < src.pic.height; ++y)
    for (int x = 0; x < src.pic.width; ++x) {
      int ds = 0, dr = 0;
      for (int c = 0; c < 3; ++c) {
        ds += std::abs(*dst.At(c, x, y) - *src.At(c, x, y));
        dr += std::abs(*dst.At(c, x, y) - *repl.At(c, x, y));
      }
      const bool fg = ds < dr;
      const bool in = x >= bx && x < bx + bw && y >= by && y < by + bh;
      inter += fg && in;
      uni += fg || in;
    }
  return uni ? static_cast<double>(inter) / uni : 1.0;
}

qrtBgKeyRecord KeyRecord(const uint8_t bytes[8]) {
  qrtBgKeyRecord r;
  std::memcpy(&r, bytes, 8);
  return r;
}

TEST(BackgroundExtraction, ParameterStatuses) {
  auto f = qrtCBackgroundExtraction::Create(0);
  RgbPicture a(64, 64), b(64, 64);
  EXPECT_EQ(f->SetParam(1, 0), ns_status::kBgExtractParamNull);
  int dummy = 0;
  EXPECT_EQ(f->SetParam(4, reinterpret_cast<intptr_t>(&dummy)), ns_status::kBgExtractParamType);
  qrtPicture i420 = a.pic;
  i420.format = kQrtI420;
  EXPECT_EQ(f->SetParam(0, reinterpret_cast<intptr_t>(&i420)), ns_status::kBgExtractReplacementFormat);
  EXPECT_EQ(f->SetParam(0, reinterpret_cast<intptr_t>(&b.pic)), 0);
  EXPECT_EQ(f->Process(a.pic, b.pic), ns_status::kBgExtractNotConfigured);  // even after type 0
  EXPECT_EQ(f->SetParam(2, reinterpret_cast<intptr_t>(&i420)), ns_status::kBgExtractKeyPictureFormat);
  EXPECT_EQ(f->SetParam(2, reinterpret_cast<intptr_t>(&a.pic)), ns_status::kBgExtractKeyPictureNoPoint);
  qrtBgPointRecord point{};
  a.pic.aux = &point;
  a.pic.aux_size = 12;
  EXPECT_EQ(f->SetParam(3, reinterpret_cast<intptr_t>(&a.pic)),
            ns_status::kBgExtractKeyPictureBadPointSize);
}

TEST(BackgroundExtraction, KeyRecordSetsToleranceAndHueMode) {
  auto f = qrtCBackgroundExtraction::Create(ns_util::qrtCpuFeatures());
  const uint8_t bytes[8] = {10, 12, 16, 0, 0, 177, 64, 0};
  const qrtBgKeyRecord key = KeyRecord(bytes);
  ASSERT_EQ(f->SetParam(1, reinterpret_cast<intptr_t>(&key)), 0);
  const auto s = f->State();
  EXPECT_EQ(s.tolerance_low, -16);
  EXPECT_EQ(s.tolerance_high, 12);
  EXPECT_EQ(s.chroma_tolerance, 10);
  EXPECT_EQ(s.hue_mode, 1);  // key chroma distance 95 >= 12 + 10
  // Configured for 1280 x 720; a 640 x 480 picture reallocates and composites.
  RgbPicture src(640, 480), dst(640, 480);
  DrawScene(&src, 100, 100, 160, 120, 1);
  EXPECT_EQ(f->Process(src.pic, dst.pic), 0);
}

// A chroma tolerance of 252 or more makes the running model's input (t + 4)^2 pass 65,535: the
// learnt tolerance must be the given one, not a byte read past the square-root table.
TEST(BackgroundExtraction, WideChromaToleranceIsKeptExactly) {
  for (int t : {200, 251, 252, 255}) {
    auto f = qrtCBackgroundExtraction::Create(0);
    const uint8_t bytes[8] = {static_cast<uint8_t>(t), 4, 4, 0, 0, 177, 64, 0};
    const qrtBgKeyRecord key = KeyRecord(bytes);
    ASSERT_EQ(f->SetParam(1, reinterpret_cast<intptr_t>(&key)), 0);
    EXPECT_EQ(f->State().chroma_tolerance, t);
    RgbPicture src(64, 48), dst(64, 48);
    DrawScene(&src, 16, 16, 16, 16, 2);
    EXPECT_EQ(f->Process(src.pic, dst.pic), 0);
  }
}

// Key record luminance-low magnitudes over 255 would wrap in the 16-bit compositing.
TEST(BackgroundExtraction, ToleranceBeyondAByteDoesNotWrap) {
  auto f = qrtCBackgroundExtraction::Create(ns_util::qrtCpuFeatures());
  f->SetThreadCount(1);
  // chroma 10, high 12, low magnitude 65535.
  const uint8_t bytes[8] = {10, 12, 0xFF, 0xFF, 128, 128, 128, 0};
  const qrtBgKeyRecord key = KeyRecord(bytes);
  ASSERT_EQ(f->SetParam(1, reinterpret_cast<intptr_t>(&key)), 0);
  RgbPicture src(32, 32), dst(32, 32), repl(32, 32);
  for (auto& m : repl.mem) std::fill(m.begin(), m.end(), 200);
  for (auto& m : src.mem) std::fill(m.begin(), m.end(), 128);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      for (int c = 0; c < 3; ++c) *src.At(c, x, y) = 0;  // black block: lum -128 from the key
  ASSERT_EQ(f->SetParam(0, reinterpret_cast<intptr_t>(&repl.pic)), 0);
  ASSERT_EQ(f->Process(src.pic, dst.pic), 0);
  // The black block (lum -96) lies inside the band, clamped to -255..12: keyed out. A band
  // wrapped to 16 bits (-65,535 -> 1, outer -23) would keep it as foreground.
  EXPECT_EQ(*dst.At(0, 5, 5), (200 * 255 + 128) >> 8);
  EXPECT_EQ(*dst.At(0, 20, 20), (200 * 255 + 128) >> 8);
}

TEST(BackgroundExtraction, SizeAndPointChecks) {
  auto f = qrtCBackgroundExtraction::Create(0);
  qrtBgPointRecord point{};
  {
    RgbPicture p(1280, 712);
    p.pic.aux = &point, p.pic.aux_size = 16;
    EXPECT_EQ(f->SetParam(2, reinterpret_cast<intptr_t>(&p.pic)), ns_status::kBgExtractSize);
  }
  RgbPicture p(1280, 720);
  DrawScene(&p, 200, 200, 320, 240, 3);
  p.pic.aux = &point, p.pic.aux_size = 16;
  point.x = 1280, point.y = 0;
  EXPECT_EQ(f->SetParam(2, reinterpret_cast<intptr_t>(&p.pic)), ns_status::kBgExtractPointOutside);
  point.x = 1279, point.y = 719;
  EXPECT_EQ(f->SetParam(2, reinterpret_cast<intptr_t>(&p.pic)), 0);
  // The point record gets the picked key colour back.
  EXPECT_NEAR(point.key.colour[1], 177, 3);
  RgbPicture odd_src(1280, 712), odd_dst(1280, 712);
  EXPECT_EQ(f->Process(odd_src.pic, odd_dst.pic), ns_status::kBgExtractSize);
  // Run fields hold 10 bits: a grid of 1024 blocks in a row is refused.
  RgbPicture wide_src(16384, 16), wide_dst(16384, 16);
  EXPECT_EQ(f->Process(wide_src.pic, wide_dst.pic), ns_status::kBgExtractSize);
  RgbPicture ok_src(16368, 16), ok_dst(16368, 16);
  EXPECT_EQ(f->Process(ok_src.pic, ok_dst.pic), 0);
}

TEST(BackgroundExtraction, RecordsThatDoNotHoldThePictureAreRefused) {
  auto f = qrtCBackgroundExtraction::Create(0);
  const uint8_t bytes[8] = {10, 12, 16, 0, 0, 177, 64, 0};
  const qrtBgKeyRecord key = KeyRecord(bytes);
  ASSERT_EQ(f->SetParam(1, reinterpret_cast<intptr_t>(&key)), 0);
  struct Case {
    const char* what;
    void (*spoil)(qrtPicture*);
    bool on_target;
  } cases[] = {
      {"short plane 2", [](qrtPicture* p) { p->size[2] -= 1; }, false},
      {"short target plane", [](qrtPicture* p) { p->size[0] = 100; }, true},
      {"strides differ", [](qrtPicture* p) { p->stride[1] = p->stride[0] + 16; }, false},
      {"stride below the row", [](qrtPicture* p) { p->stride[0] = p->stride[1] = p->stride[2] = 16; }, true},
      {"crop outside", [](qrtPicture* p) { p->crop_x = 16; }, false},
      {"zero height", [](qrtPicture* p) { p->crop_height = 0; }, false},
      {"null plane", [](qrtPicture* p) { p->plane[1] = nullptr; }, true},
      {"sizes differ", [](qrtPicture* p) { p->crop_width = 32; }, true},
  };
  for (const Case& c : cases) {
    RgbPicture src(64, 64), dst(64, 64);
    c.spoil(c.on_target ? &dst.pic : &src.pic);
    EXPECT_EQ(f->Process(src.pic, dst.pic), ns_status::kBgExtractPictures) << c.what;
  }
  // A caller replacement smaller than the source, or whose planes do not hold it.
  RgbPicture src(64, 64), dst(64, 64), small(32, 64), short_planes(64, 64);
  ASSERT_EQ(f->SetParam(0, reinterpret_cast<intptr_t>(&small.pic)), 0);
  EXPECT_EQ(f->Process(src.pic, dst.pic), ns_status::kBgExtractReplacementSmall);
  short_planes.pic.size[1] = 64 * 63;
  ASSERT_EQ(f->SetParam(0, reinterpret_cast<intptr_t>(&short_planes.pic)), 0);
  EXPECT_EQ(f->Process(src.pic, dst.pic), ns_status::kBgExtractReplacementSmall);
  // A larger replacement is read from its crop corner.
  RgbPicture big(96, 96);
  big.pic.crop_x = 16, big.pic.crop_y = 32, big.pic.crop_width = 64, big.pic.crop_height = 64;
  for (auto& m : big.mem) std::fill(m.begin(), m.end(), 9);
  for (int c = 0; c < 3; ++c) *big.At(c, 16, 32) = 250;
  for (auto& m : src.mem) std::fill(m.begin(), m.end(), 0);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) src.Set(x, y, kGreen);
  ASSERT_EQ(f->SetParam(0, reinterpret_cast<intptr_t>(&big.pic)), 0);
  ASSERT_EQ(f->Process(src.pic, dst.pic), 0);
  EXPECT_EQ(*dst.At(0, 0, 0), (250 * 255 + 128) >> 8);
  EXPECT_EQ(*dst.At(0, 1, 0), (9 * 255 + 128) >> 8);
}

TEST(BackgroundExtraction, HueAngleOfPrimaries) {
  auto f = qrtCBackgroundExtraction::Create(0);
  struct Case {
    uint8_t c[3];
    int hue, angle, half;
  } cases[] = {
      {{255, 0, 0}, 60, 54, 127},   {{0, 255, 0}, 180, 54, 127}, {{0, 0, 255}, 300, 54, 127},
      {{255, 255, 0}, 120, 35, -1}, {{255, 0, 255}, 1, 35, -1},  {{128, 128, 128}, 720, 0, -1},
  };
  for (const Case& c : cases) {
    const auto h = f->HueAngle(c.c);
    EXPECT_EQ(h.hue, c.hue) << int{c.c[0]} << "," << int{c.c[1]} << "," << int{c.c[2]};
    EXPECT_EQ(h.angle, c.angle) << int{c.c[0]} << "," << int{c.c[1]} << "," << int{c.c[2]};
    if (c.half >= 0) {
      EXPECT_EQ(h.half, c.half);
    }
  }
}

struct SceneRun {
  std::vector<double> iou;
  std::vector<std::vector<uint8_t>> outputs;
};

// Frames of a green screen with a box moving by (2, 1) per frame, keyed after SetParam type.
SceneRun RunScene(int type, int threads, int frames, int w = 320, int h = 240) {
  SceneRun out;
  auto f = qrtCBackgroundExtraction::Create(ns_util::qrtCpuFeatures());
  f->SetThreadCount(threads);
  RgbPicture src(w, h), dst(w, h), repl(w, h);
  std::mt19937 rng(5);
  for (auto& m : repl.mem)
    for (auto& v : m) v = static_cast<uint8_t>(rng());
  EXPECT_EQ(f->SetParam(0, reinterpret_cast<intptr_t>(&repl.pic)), 0);
  const int bw = w / 4, bh = h / 4;
  DrawScene(&src, 20, 20, bw, bh, 100);
  qrtBgPointRecord point{};
  point.x = w - 8, point.y = h - 8;
  src.pic.aux = &point, src.pic.aux_size = 16;
  if (type == 1) {
    const uint8_t bytes[8] = {12, 10, 10, 0, kGreen[0], kGreen[1], kGreen[2], 0};
    const qrtBgKeyRecord key = KeyRecord(bytes);
    EXPECT_EQ(f->SetParam(1, reinterpret_cast<intptr_t>(&key)), 0);
  } else {
    EXPECT_EQ(f->SetParam(type, reinterpret_cast<intptr_t>(&src.pic)), 0);
  }
  src.pic.aux = nullptr, src.pic.aux_size = 0;
  for (int n = 0; n < frames; ++n) {
    const int bx = 20 + 2 * n, by = 20 + n;
    DrawScene(&src, bx, by, bw, bh, 200 + static_cast<uint32_t>(n));
    EXPECT_EQ(f->Process(src.pic, dst.pic), 0);
    out.iou.push_back(MaskIoU(src, dst, repl, bx, by, bw, bh));
    std::vector<uint8_t> all;
    for (auto& m : dst.mem) all.insert(all.end(), m.begin(), m.end());
    out.outputs.push_back(std::move(all));
  }
  return out;
}

TEST(BackgroundExtraction, GreenScreenMaskMatchesTheBox) {
  for (int type : {1, 2, 3}) {
    const SceneRun r = RunScene(type, 1, 40);
    double sum = 0, low = 1;
    for (double v : r.iou) sum += v, low = std::min(low, v);
    EXPECT_GE(sum / r.iou.size(), 0.95) << "type " << type;
    EXPECT_GE(low, 0.9) << "type " << type;
  }
}

TEST(BackgroundExtraction, ThreadsGiveTheBytesOfOneThread) {
  const SceneRun one = RunScene(3, 1, 12, 640, 480);
  for (int threads : {2, 8}) {
    const SceneRun many = RunScene(3, threads, 12, 640, 480);
    ASSERT_EQ(one.outputs.size(), many.outputs.size());
    for (size_t i = 0; i < one.outputs.size(); ++i)
      EXPECT_TRUE(one.outputs[i] == many.outputs[i]) << threads << " threads, frame " << i;
  }
}

// A saturated green key with red and blue foreground: the blend-line cross products pass 32
// bits (the sanitizer build checks the arithmetic); both boxes stay foreground.
TEST(BackgroundExtraction, SaturatedKeyWithRedAndBlueForeground) {
  const uint8_t key[3] = {0, 255, 0};
  RgbPicture src(320, 240), dst(320, 240), repl(320, 240);
  DrawScene(&src, 0, 0, 0, 0, 7, 2, key);
  const uint8_t red[3] = {255, 0, 0}, blue[3] = {0, 0, 255};
  for (int y = 48; y < 112; ++y)
    for (int x = 32; x < 96; ++x) src.Set(x, y, red), src.Set(x + 160, y + 64, blue);
  auto f = qrtCBackgroundExtraction::Create(ns_util::qrtCpuFeatures());
  qrtBgPointRecord point{};
  point.x = 8, point.y = 8;
  src.pic.aux = &point, src.pic.aux_size = 16;
  ASSERT_EQ(f->SetParam(3, reinterpret_cast<intptr_t>(&src.pic)), 0);
  src.pic.aux = nullptr, src.pic.aux_size = 0;
  for (int n = 0; n < 3; ++n) ASSERT_EQ(f->Process(src.pic, dst.pic), 0);
  EXPECT_EQ(*dst.At(0, 60, 80), 254);  // red kept
  EXPECT_EQ(*dst.At(2, 220, 140), 254);  // blue kept
  EXPECT_EQ(*dst.At(2, 300, 10), (255 * 255 + 128) >> 8);  // backdrop: the internal blue
}

TEST(BackgroundExtraction, ProcessingObjectCreatesIt) {
  EXPECT_EQ(qrtCreateVppFilter(8192, 0)->Id(), 8192u);
  auto vpp = qrtCVppWrapper::Create();
  RgbPicture src(64, 64), dst(64, 64);
  EXPECT_EQ(vpp->Process(8192, &src.pic, &dst.pic), ns_status::kBgExtractNotConfigured);
  const uint8_t bytes[8] = {10, 12, 16, 0, 0, 177, 64, 0};
  const qrtBgKeyRecord key = KeyRecord(bytes);
  EXPECT_EQ(vpp->SetParam(0x01000000 | 8192, reinterpret_cast<intptr_t>(&key)), 0);
  EXPECT_EQ(vpp->Process(8192, &src.pic, &dst.pic), 0);
}

}  // namespace
}  // namespace ns_vpp
