// Half-sample planes: every sample of the tiles equals the plain 6-tap filters' sample at that
// position (up to the margins, whichever tiles were asked for first, also by several threads at
// once) at every processor level, and predictions from them equal the interpolator's at every
// fraction up to the last tiles; the cache rebuilds a picture's planes once it is forgotten and
// keeps those in use.
#include "codec/avc/encoder/qrt_half_planes.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "codec/avc/decoder/inter_polate.h"
#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_cpu_levels_test_util.h"

namespace ns_avc {
namespace {

constexpr int kMargin = 32;
constexpr int kTileW = qrtCHalfPlanes::kTileW, kTileH = qrtCHalfPlanes::kTileH;

struct Luma {
  int w, h, stride;
  std::vector<uint8_t> data;
  Luma(int width, int height, uint32_t seed)
      : w(width), h(height), stride(width + 2 * kMargin + 16) {
    data.resize(static_cast<size_t>(stride) * (h + 2 * kMargin));
    Fill(seed);
  }
  // Noise with runs of alternating 0/255 (the filters' extremes).
  void Fill(uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < data.size(); ++i)
      data[i] =
          (i / 7) % 3 == 0 ? static_cast<uint8_t>(i & 1 ? 255 : 0) : static_cast<uint8_t>(rng());
  }
  const uint8_t* Origin() const { return data.data() + kMargin * stride + kMargin; }
};

using FilterFn = void (*)(const uint8_t*, int, uint8_t*, int, int, int);

// Every tile built (asked for whole), every sample as the plain filters give it.
void ExpectPlanesMatch(const qrtCHalfPlanes& planes, const Luma& l, const std::string& what) {
  const int first = planes.First(), end_x = first + kTileW * planes.TilesX(),
            end_y = first + kTileH * planes.TilesY();
  ASSERT_TRUE(planes.Ensure(first, first, end_x, end_y, true)) << what;
  const FilterFn plain[3] = {qrtLumaFilterH_c, qrtLumaFilterV_c, qrtLumaFilterC_c};
  for (int p = 0; p < 3; ++p)
    for (int y = first; y < end_y; ++y)
      for (int x = first; x < end_x; ++x) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(y) * l.stride + x;
        uint8_t want = 0;
        plain[p](l.Origin() + at, l.stride, &want, 1, 1, 1);
        ASSERT_EQ(planes.Plane(p)[at], want) << what << " plane " << p << " at " << x << "," << y;
      }
}

class HalfPlanesTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(HalfPlanesTest, EverySampleEqualsThePlainFilters) {
  qrtH264Kernels k{};
  qrtInitH264Kernels(&k, GetParam());
  for (const auto& [w, h] : {std::pair{48, 32}, std::pair{37, 21}, std::pair{70, 16}}) {
    Luma l(w, h, static_cast<uint32_t>(w));
    qrtCHalfPlanes planes;
    ASSERT_TRUE(planes.Build(k, l.Origin(), l.stride, w, h, kMargin));
    EXPECT_EQ(planes.Source(), l.Origin());
    // The tiles reach as far into the margins as the filters can read, never beyond.
    const int first = planes.First(), end_x = first + kTileW * planes.TilesX();
    EXPECT_EQ(first, 2 - kMargin);
    EXPECT_LE(end_x, w + kMargin - 3);
    EXPECT_GT(end_x + kTileW, w + kMargin - 3);
    EXPECT_FALSE(planes.Ensure(first - 1, 0, 4, 4));
    EXPECT_FALSE(planes.Ensure(0, 0, end_x + 1, 4));
    // A few scattered blocks first, then the rest.
    ASSERT_TRUE(planes.Ensure(3, 2, 9, 5));
    ASSERT_TRUE(planes.Ensure(first, first + 7, first + 1, first + 30));
    ExpectPlanesMatch(planes, l, std::to_string(w) + "x" + std::to_string(h));
  }
}

// Threads asking for the tiles in different orders at once (ThreadSanitizer checks the hand-over).
TEST_P(HalfPlanesTest, ThreadsShareTheTiles) {
  qrtH264Kernels k{};
  qrtInitH264Kernels(&k, GetParam());
  Luma l(64, 48, 8);
  qrtCHalfPlanes planes;
  ASSERT_TRUE(planes.Build(k, l.Origin(), l.stride, l.w, l.h, kMargin));
  const int first = planes.First();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)  // two take the centre samples too
    threads.emplace_back([&planes, first, t] {
      for (int i = 0; i < planes.TilesX() * planes.TilesY(); ++i) {
        const int n = t % 2 ? planes.TilesX() * planes.TilesY() - 1 - i : i;
        const int x = first + kTileW * (n % planes.TilesX()),
                  y = first + kTileH * (n / planes.TilesX());
        planes.Ensure(x, y, x + kTileW, y + kTileH, (t & 2) != 0);
      }
    });
  for (auto& th : threads) th.join();
  ExpectPlanesMatch(planes, l, "threads");
}

TEST_P(HalfPlanesTest, PredictionsEqualTheInterpolatorAtEveryFraction) {
  qrtH264Kernels k{};
  qrtInitH264Kernels(&k, GetParam());
  std::unique_ptr<qrtCInterPolate> interp(qrtCInterPolate::Create(GetParam()));
  Luma l(48, 32, 4);
  qrtCHalfPlanes planes;
  ASSERT_TRUE(planes.Build(k, l.Origin(), l.stride, l.w, l.h, kMargin));
  const struct { int w, h; } shapes[] = {{16, 16}, {8, 4}, {4, 8}, {4, 4}};
  for (const auto& sh : shapes)
    // Inside, and at the first and last blocks whose samples the tiles hold.
    for (const auto& [x, y] : {std::pair{5, 3}, std::pair{planes.First(), planes.First()},
                               std::pair{planes.First() + kTileW * planes.TilesX() - sh.w - 1,
                                         planes.First() + kTileH * planes.TilesY() - sh.h - 1}})
      for (int f = 0; f < 16; ++f) {
        ASSERT_TRUE(planes.Ensure(x, y, x + sh.w + 1, y + sh.h + 1, qrtNeedsCentre(f & 3, f >> 2)));
        const ptrdiff_t at = static_cast<ptrdiff_t>(y) * l.stride + x;
        uint8_t want[16 * 16], dst[16 * 16];
        interp->LumaMc(l.Origin() + at, l.stride, want, 16, f & 3, f >> 2, sh.w, sh.h);
        int stride = 0;
        const uint8_t* got =
            qrtPredictFromHalfPlanes(k, l.Origin() + at, planes.Plane(0) + at, planes.Plane(1) + at,
                                     planes.Plane(2) + at, l.stride, f & 3, f >> 2, dst, 16, sh.w,
                                     sh.h, &stride);
        for (int j = 0; j < sh.h; ++j)
          for (int i = 0; i < sh.w; ++i)
            ASSERT_EQ(got[j * stride + i], want[j * 16 + i])
                << sh.w << "x" << sh.h << " at " << x << "," << y << " fraction " << f;
      }
}

TEST_P(HalfPlanesTest, CacheRebuildsForgottenPicturesAndKeepsThoseInUse) {
  qrtCHalfPlaneCache cache(GetParam());
  Luma a(32, 32, 1), b(32, 32, 2), c(32, 32, 3);
  const uint8_t* both[2] = {a.Origin(), b.Origin()};
  const qrtCHalfPlanes* pa = cache.Get(a.Origin(), a.stride, 32, 32, kMargin, both, 2);
  const qrtCHalfPlanes* pb = cache.Get(b.Origin(), b.stride, 32, 32, kMargin, both, 2);
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(pa, pb);
  EXPECT_EQ(cache.Get(a.Origin(), a.stride, 32, 32, kMargin, both, 2), pa);  // kept
  // a is written again: forgotten, its planes follow the new samples.
  a.Fill(9);
  cache.Forget(a.Origin());
  pa = cache.Get(a.Origin(), a.stride, 32, 32, kMargin, both, 2);
  ASSERT_TRUE(pa);
  ExpectPlanesMatch(*pa, a, "rebuilt");
  // c replaces a picture no longer in use (a), never b's planes.
  const uint8_t* bc[2] = {b.Origin(), c.Origin()};
  const qrtCHalfPlanes* pc = cache.Get(c.Origin(), c.stride, 32, 32, kMargin, bc, 2);
  ASSERT_TRUE(pc);
  EXPECT_EQ(cache.Get(b.Origin(), b.stride, 32, 32, kMargin, bc, 2), pb);
  ExpectPlanesMatch(*pb, b, "kept");
  ExpectPlanesMatch(*pc, c, "replacing");
  // Geometry without the margins the filters need gets no planes.
  EXPECT_EQ(cache.Get(c.Origin(), 40, 32, 32, kMargin, bc, 2), nullptr);
}

QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(HalfPlanesTest);

}  // namespace
}  // namespace ns_avc
