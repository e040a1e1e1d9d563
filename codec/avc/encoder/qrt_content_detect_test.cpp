// Text classification, the camera-content threshold, the maps across a size change, the
// scene-change threshold and the fade excuse, on synthetic pictures.
#include "codec/avc/encoder/qrt_content_detect.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_avc {
namespace {

// An I420 picture with its own memory.
struct Pic {
  std::vector<uint8_t> y, u, v;
  qrtPicture rec;
  Pic(int w, int h, uint8_t luma = 235) {
    y.assign(static_cast<size_t>(w) * h, luma);
    u.assign(static_cast<size_t>(w / 2) * (h / 2), 128);
    v = u;
    rec.plane[0] = y.data();
    rec.plane[1] = u.data();
    rec.plane[2] = v.data();
    rec.stride[0] = w;
    rec.stride[1] = rec.stride[2] = w / 2;
    rec.width = rec.crop_width = w;
    rec.height = rec.crop_height = h;
    rec.format = kQrtI420;
  }
  uint8_t& at(int x, int yy) { return y[static_cast<size_t>(yy) * rec.stride[0] + x]; }
  // A 16x16 macroblock of 4x4 black and white squares: text by the first rule.
  void Glyph(int mbx, int mby) {
    for (int j = 0; j < 16; ++j)
      for (int i = 0; i < 16; ++i) at(16 * mbx + i, 16 * mby + j) = ((i / 4 + j / 4) % 2) ? 255 : 0;
  }
};

TEST(TextDetect, ClassifyBlock) {
  std::mt19937 rng(1);
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    qrtCTextDetect d(f);
    struct Case {
      const char* what;
      void (*fill)(Pic&, std::mt19937&);
      int text;
      int gradient;  // -1: not checked
    };
    const Case cases[] = {
        {"flat", [](Pic&, std::mt19937&) {}, 0, 0},
        {"black on white squares", [](Pic& p, std::mt19937&) { p.Glyph(0, 0); }, 1, 255},
        {"natural texture",
         [](Pic& p, std::mt19937& r) {
           for (int j = 0; j < 16; ++j)
             for (int i = 0; i < 16; ++i) p.at(i, j) = static_cast<uint8_t>(80 + r() % 60);
         },
         0, -1},
        {"anti-aliased two peaks 20 apart",
         [](Pic& p, std::mt19937&) {
           // Mostly 100 and 120, many distinct in-between values: only the two-peak rule fits.
           for (int j = 0; j < 16; ++j)
             for (int i = 0; i < 16; ++i)
               p.at(i, j) = static_cast<uint8_t>((i / 4 + j / 4) % 2 ? 120 : 100);
           for (int k = 0; k < 16; ++k) p.at(k, (k * 5) % 16) = static_cast<uint8_t>(101 + k);
         },
         1, -1},
    };
    for (const Case& c : cases) {
      Pic p(32, 32);
      c.fill(p, rng);
      qrtTextScratch s;
      uint8_t grad = 77;
      EXPECT_EQ(d.ClassifyBlock(&s, p.y.data(), &grad, 4, 32, 0), c.text) << c.what;
      if (c.gradient >= 0) {
        EXPECT_EQ(grad, c.gradient) << c.what;
      }
    }
  }
}

// 1280x720 = 3600 macroblocks: 180 text macroblocks is still camera content, 181 is not.
TEST(ContentDetect, FivePercentThresholdAndMaps) {
  for (int texts : {180, 181}) {
    Pic p(1280, 720);
    for (int i = 0; i < texts; ++i) p.Glyph(i % 80, i / 80);
    qrtStatus st = -1;
    std::unique_ptr<qrtCContentDetect> d(qrtCContentDetect::Create(ns_util::qrtCpuFeatures(), &st));
    ASSERT_TRUE(d);
    EXPECT_EQ(st, 0);
    const qrtContentRegion all{0, 0, 1280, 720};
    const qrtContentRegionList list{&all, 0, 1};
    ASSERT_EQ(d->SetParam(0, reinterpret_cast<intptr_t>(&list)), 0);
    ASSERT_EQ(d->Process(p.rec, p.rec), 0);
    int32_t camera = -1;
    ASSERT_EQ(d->GetParam(0, &camera), 0);
    EXPECT_EQ(d->text_count(), texts);
    EXPECT_EQ(camera, texts == 180 ? 1 : 0);
    const qrtContentMaps* maps = nullptr;
    ASSERT_EQ(d->Option(0, nullptr, reinterpret_cast<intptr_t>(&maps)), 0);
    ASSERT_TRUE(maps);
    EXPECT_EQ(maps->text_class[0], 1);
    EXPECT_EQ(maps->gradient[0], 255);
    EXPECT_EQ(maps->colours[0], 2);
    EXPECT_EQ(maps->text_class[3599], 0);
    EXPECT_EQ(maps->colours[3599], 255);  // a flat block is rejected before colours are counted

    // Re-classifying a region keeps the count right; a new size starts from "never seen".
    const qrtContentRegion first_mb{0, 0, 16, 16};
    const qrtContentRegionList one{&first_mb, 0, 1};
    ASSERT_EQ(d->SetParam(0, reinterpret_cast<intptr_t>(&one)), 0);
    ASSERT_EQ(d->Process(p.rec, p.rec), 0);
    EXPECT_EQ(d->text_count(), texts);
    Pic small(640, 360);
    small.Glyph(0, 0);
    ASSERT_EQ(d->Process(small.rec, small.rec), 0);
    ASSERT_EQ(d->Option(0, nullptr, reinterpret_cast<intptr_t>(&maps)), 0);
    EXPECT_EQ(d->text_count(), 1);
    EXPECT_EQ(maps->text_class[0], 1);
    EXPECT_EQ(maps->text_class[1], 255);
  }
}

// A macroblock equal to the one last classified keeps its results without a new classification:
// after every change (luma or one chroma plane, a whole block or one sample) the maps, the count
// and the camera flag equal those of a detector that sees the picture for the first time.
TEST(ContentDetect, KeptResultsMatchAFreshDetector) {
  std::mt19937 rng(7);
  Pic p(256, 128);  // 16 x 8 macroblocks
  auto chroma_glyph = [&](int plane, int mbx, int mby, bool on) {
    std::vector<uint8_t>& c = plane == 1 ? p.u : p.v;
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i)
        c[static_cast<size_t>(8 * mby + j) * 128 + 8 * mbx + i] =
            on ? (((i / 2 + j / 2) % 2) ? 255 : 0) : 128;
  };
  for (int i = 0; i < 40; ++i) p.Glyph(static_cast<int>(rng() % 16), static_cast<int>(rng() % 8));
  for (int i = 0; i < 20; ++i)
    chroma_glyph(1 + static_cast<int>(rng() % 2), static_cast<int>(rng() % 16),
                 static_cast<int>(rng() % 8), true);
  qrtStatus st;
  std::unique_ptr<qrtCContentDetect> kept(
      qrtCContentDetect::Create(ns_util::qrtCpuFeatures(), &st));
  const qrtContentRegion all{0, 0, 256, 128};
  const qrtContentRegionList list{&all, 0, 1};
  ASSERT_EQ(kept->SetParam(0, reinterpret_cast<intptr_t>(&list)), 0);
  for (int pic = 0; pic < 12; ++pic) {
    if (pic > 0) {
      for (int n = 0; n < 10; ++n) {
        const int mbx = static_cast<int>(rng() % 16), mby = static_cast<int>(rng() % 8);
        switch (rng() % 5) {
          case 0:
            p.Glyph(mbx, mby);
            break;
          case 1:
            for (int j = 0; j < 16; ++j)
              for (int i = 0; i < 16; ++i) p.at(16 * mbx + i, 16 * mby + j) = 235;
            break;
          case 2:
            chroma_glyph(1 + static_cast<int>(rng() % 2), mbx, mby, rng() % 2);
            break;
          case 3:
            p.at(16 * mbx + static_cast<int>(rng() % 16),
                 16 * mby + static_cast<int>(rng() % 16)) ^= 0x40;
            break;
          default: {
            std::vector<uint8_t>& c = rng() % 2 ? p.u : p.v;
            c[static_cast<size_t>(8 * mby + static_cast<int>(rng() % 8)) * 128 + 8 * mbx +
              static_cast<int>(rng() % 8)] ^= 0x40;
          }
        }
      }
    }
    std::unique_ptr<qrtCContentDetect> fresh(
        qrtCContentDetect::Create(ns_util::qrtCpuFeatures(), &st));
    ASSERT_EQ(fresh->SetParam(0, reinterpret_cast<intptr_t>(&list)), 0);
    ASSERT_EQ(fresh->Process(p.rec, p.rec), 0);
    ASSERT_EQ(kept->Process(p.rec, p.rec), 0);
    const qrtContentMaps *a = nullptr, *b = nullptr;
    kept->Option(0, nullptr, reinterpret_cast<intptr_t>(&a));
    fresh->Option(0, nullptr, reinterpret_cast<intptr_t>(&b));
    for (int mb = 0; mb < 128; ++mb) {
      ASSERT_EQ(a->text_class[mb], b->text_class[mb]) << "picture " << pic << " mb " << mb;
      ASSERT_EQ(a->gradient[mb], b->gradient[mb]) << "picture " << pic << " mb " << mb;
      ASSERT_EQ(a->colours[mb], b->colours[mb]) << "picture " << pic << " mb " << mb;
    }
    EXPECT_EQ(kept->text_count(), fresh->text_count()) << "picture " << pic;
    int32_t ca = -1, cb = -2;
    kept->GetParam(0, &ca);
    fresh->GetParam(0, &cb);
    EXPECT_EQ(ca, cb) << "picture " << pic;
  }
}

TEST(ContentDetect, RegionEdgesAndStatuses) {
  qrtStatus st;
  std::unique_ptr<qrtCContentDetect> d(qrtCContentDetect::Create(0, &st));
  Pic p(100, 50);  // 7 x 4 grid; whole macroblocks only up to 96 x 48
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 6; ++x) p.Glyph(x, y);
  // A region starting 1 pixel into a macroblock reaches back to it; one far outside is empty.
  const qrtContentRegion regions[] = {{1, 1, 200, 200}, {-5000, -5000, 10, 10}};
  const qrtContentRegionList list{regions, 0, 2};
  ASSERT_EQ(d->SetParam(0, reinterpret_cast<intptr_t>(&list)), 0);
  ASSERT_EQ(d->Process(p.rec, p.rec), 0);
  EXPECT_EQ(d->text_count(), 18);
  EXPECT_EQ(d->mb_width(), 7);
  EXPECT_EQ(d->mb_height(), 4);
  EXPECT_EQ(d->SetParam(0, 0), ns_status::kContentDetectNoBlockList);
  EXPECT_EQ(d->SetParam(1, reinterpret_cast<intptr_t>(&list)),
            ns_status::kContentDetectSetParamType);
  EXPECT_EQ(d->GetParam(0, nullptr), ns_status::kContentDetectGetParamNoOutput);
  EXPECT_EQ(d->GetParam(2, &st), ns_status::kContentDetectGetParamType);
  EXPECT_EQ(d->Option(1, nullptr, 0), ns_status::kDetectTypeUnknown);
}

// 640x480 = 80 x 60 blocks: 4080 changed blocks are a cut, 4079 are not.
TEST(SceneChangeDetect, Threshold) {
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    for (int changed : {4079, 4080}) {
      Pic prev(640, 480, 0), cur(640, 480, 0);
      for (int b = 0; b < changed; ++b)
        for (int j = 0; j < 8; ++j)
          for (int i = 0; i < 8; ++i) cur.at(8 * (b % 80) + i, 8 * (b / 80) + j) = 6;
      qrtStatus st;
      std::unique_ptr<qrtCSceneChangeDetect> d(qrtCSceneChangeDetect::Create(f, &st));
      ASSERT_EQ(d->SetParam(0, reinterpret_cast<intptr_t>(&prev.rec)), 0);
      ASSERT_EQ(d->Process(cur.rec, cur.rec), 0);
      int32_t cut = -1;
      ASSERT_EQ(d->GetParam(0, &cut), 0);
      EXPECT_EQ(cut, changed == 4080 ? 1 : 0) << changed << " f=" << f;
    }
  }
}

// A 10 % brightening is a cut by block count, but not once the fade check weights it away.
TEST(SceneChangeDetect, FadeIsNoCut) {
  std::mt19937 rng(9);
  Pic prev(320, 240), cur(320, 240);
  for (size_t i = 0; i < prev.y.size(); ++i) {
    prev.y[i] = static_cast<uint8_t>(60 + rng() % 140);
    cur.y[i] = static_cast<uint8_t>(prev.y[i] * 11 / 10);
  }
  for (int32_t weighting : {0, 1}) {
    qrtStatus st;
    std::unique_ptr<qrtCSceneChangeDetect> d(qrtCSceneChangeDetect::Create(0xff, &st));
    ASSERT_EQ(d->SetParam(0, reinterpret_cast<intptr_t>(&prev.rec)), 0);
    ASSERT_EQ(d->SetParam(1, reinterpret_cast<intptr_t>(&weighting)), 0);
    ASSERT_EQ(d->Process(cur.rec, cur.rec), 0);
    int32_t cut = -1;
    ASSERT_EQ(d->GetParam(0, &cut), 0);
    EXPECT_EQ(cut, weighting ? 0 : 1);
  }
  // A real cut (unrelated content) stays a cut with the fade check on.
  Pic other(320, 240);
  for (auto& s : other.y) s = static_cast<uint8_t>(rng());
  qrtStatus st;
  std::unique_ptr<qrtCSceneChangeDetect> d(qrtCSceneChangeDetect::Create(0xff, &st));
  const int32_t on = 1;
  d->SetParam(0, reinterpret_cast<intptr_t>(&prev.rec));
  d->SetParam(1, reinterpret_cast<intptr_t>(&on));
  ASSERT_EQ(d->Process(other.rec, other.rec), 0);
  int32_t cut = -1;
  d->GetParam(0, &cut);
  EXPECT_EQ(cut, 1);
  EXPECT_EQ(d->SetParam(0, 0), ns_status::kSceneDetectSetParamNoValue);
  EXPECT_EQ(d->SetParam(2, reinterpret_cast<intptr_t>(&on)), ns_status::kSceneDetectSetParamType);
  EXPECT_EQ(d->GetParam(0, nullptr), ns_status::kSceneDetectGetParamNoOutput);
  EXPECT_EQ(d->GetParam(1, &cut), ns_status::kDetectTypeUnknown);
}

}  // namespace
}  // namespace ns_avc
