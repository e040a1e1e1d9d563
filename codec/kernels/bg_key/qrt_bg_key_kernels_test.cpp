// The background-extraction kernels at every instruction-set level give the plain bytes and
// counts: random blocks around a key colour (every alpha branch), unaligned rows, guard bytes
// around each target row, and the key arguments the filter can produce.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "codec/base/qrt_cpu_levels_test_util.h"
#include "codec/kernels/bg_key/qrt_bg_key_kernels.h"

namespace ns_vpp {
namespace {

constexpr int kKeyGuard = 16;

const uint8_t* SqrtTable() {
  static const std::vector<uint8_t> t = [] {
    std::vector<uint8_t> v(65536);
    qrtBuildSqrtTable(v.data());
    return v;
  }();
  return t.data();
}

TEST(BgKeySqrtTable, NearestRootTiesToTheSmallerCappedAt255) {
  const uint8_t* t = SqrtTable();
  for (int i = 0; i < 65536; ++i) {
    const long double r = std::sqrt(static_cast<long double>(i));
    int k = static_cast<int>(std::floor(r));
    // Nearest by squared distance; equal distances keep the smaller root.
    if ((k + 1) * (k + 1) - i < i - k * k) ++k;
    ASSERT_EQ(t[i], k > 255 ? 255 : k) << i;
  }
  EXPECT_EQ(t[16256], 127);
  EXPECT_EQ(t[65535], 255);
  EXPECT_EQ(t[2], 1);  // 2 - 1 < 4 - 2
  EXPECT_EQ(t[6], 2);  // 6 - 4 < 9 - 6
  EXPECT_EQ(t[12], 3);  // 12 - 9 < 16 - 12
}

// Three planes of 16 rows with room for guard bytes and a misalignment.
struct KeyPlanes {
  std::vector<uint8_t> mem[3];
  ptrdiff_t stride;
  int off;
  KeyPlanes(ptrdiff_t s, int misalign) : stride(s), off(kKeyGuard + misalign) {
    for (auto& m : mem) m.assign(static_cast<size_t>(16 * s + 2 * kKeyGuard + 32), 0x5a);
  }
  uint8_t* at(int c) { return mem[c].data() + off; }
};

qrtKeyParams RandomParams(std::mt19937& rng) {
  qrtKeyParams p{};
  for (auto& c : p.bg) c = static_cast<uint8_t>(rng());
  p.sqrt_table = SqrtTable();
  p.lum_low = static_cast<int16_t>(-static_cast<int>(rng() % 256));
  p.lum_high = static_cast<int16_t>(rng() % 256);
  p.chroma_tol = static_cast<int16_t>(rng() % 256);
  p.chroma_outer = static_cast<int16_t>(p.chroma_tol + 8 + rng() % 5);
  p.outer_low = static_cast<int16_t>(p.lum_low - 24);
  p.outer_high = static_cast<int16_t>(p.lum_high + 24);
  p.key_max = static_cast<uint8_t>(rng() % 3);
  p.hue_tol = static_cast<uint8_t>(rng());
  if (rng() % 2) {  // the narrow bands a learnt key has, so every branch is common
    p.lum_low = static_cast<int16_t>(-static_cast<int>(rng() % 20));
    p.lum_high = static_cast<int16_t>(rng() % 20);
    p.chroma_tol = static_cast<int16_t>(rng() % 24);
    p.chroma_outer = static_cast<int16_t>(p.chroma_tol + 8 + rng() % 5);
    p.outer_low = static_cast<int16_t>(p.lum_low - 24);
    p.outer_high = static_cast<int16_t>(p.lum_high + 24);
    p.hue_tol = static_cast<uint8_t>(rng() % 40);
  }
  return p;
}

class BgKeyKernels : public ::testing::TestWithParam<uint32_t> {};

TEST_P(BgKeyKernels, CompositeGivesThePlainBytesAndCounts) {
  qrtBgKeyKernels k;
  qrtInitBgKeyKernels(&k, GetParam());
  std::mt19937 rng(GetParam() + 7);
  for (int iter = 0; iter < 3000; ++iter) {
    const qrtKeyParams p = RandomParams(rng);
    const int spread = 1 + static_cast<int>(rng() % 90);
    KeyPlanes src(16 + rng() % 9, rng() % 4), repl(16 + rng() % 9, rng() % 4);
    KeyPlanes d0(16 + rng() % 9, rng() % 4), d1 = d0;
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
          const int v = (rng() % 8 == 0) ? static_cast<int>(rng() % 256)
                                         : p.bg[c] + static_cast<int>(rng() % (2 * spread + 1)) - spread;
          src.at(c)[y * src.stride + x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
          repl.at(c)[y * repl.stride + x] = static_cast<uint8_t>(rng());
        }
    for (int hue = 0; hue < 2; ++hue) {
      const qrtKeyCompositeFn plain = hue ? qrtKeyCompositeHue : qrtKeyComposite;
      const qrtKeyCompositeFn vec = hue ? k.composite_hue : k.composite;
      qrtKeyBlock b0{{src.at(0), src.at(1), src.at(2)}, src.stride,
                     {repl.at(0), repl.at(1), repl.at(2)}, repl.stride,
                     {d0.at(0), d0.at(1), d0.at(2)}, d0.stride};
      qrtKeyBlock b1 = b0;
      for (int c = 0; c < 3; ++c) b1.dst[c] = d1.at(c);
      const int n0 = plain(b0, p), n1 = vec(b1, p);
      ASSERT_EQ(n0, n1) << "iteration " << iter << " hue " << hue;
      for (int c = 0; c < 3; ++c) ASSERT_EQ(d0.mem[c], d1.mem[c]) << "iteration " << iter;
    }
  }
}

TEST_P(BgKeyKernels, MeanAndSpreadGiveThePlainValues) {
  qrtBgKeyKernels k;
  qrtInitBgKeyKernels(&k, GetParam());
  std::mt19937 rng(GetParam() + 3);
  for (int iter = 0; iter < 3000; ++iter) {
    KeyPlanes pl(16 + rng() % 9, rng() % 4);
    const int mode = iter % 3;
    for (int c = 0; c < 3; ++c)
      for (auto& v : pl.mem[c])
        v = mode == 0 ? static_cast<uint8_t>(rng()) : mode == 1 ? ((rng() & 1) ? 255 : 0)
                                                                : static_cast<uint8_t>(120 + rng() % 9);
    for (int c = 0; c < 3; ++c) {
      uint8_t a = 0, b = 1;
      qrtBlockMean(&a, pl.at(c), pl.stride);
      k.block_mean(&b, pl.at(c), pl.stride);
      ASSERT_EQ(a, b);
    }
    int l0, c0, l1, c1;
    qrtBlockSpread(&l0, &c0, pl.at(0), pl.at(1), pl.at(2), pl.stride);
    k.block_spread(&l1, &c1, pl.at(0), pl.at(1), pl.at(2), pl.stride);
    ASSERT_EQ(l0, l1);
    ASSERT_EQ(c0, c1);
  }
}

QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(BgKeyKernels);

// Hand-computed pixels through every kernel of every level.
TEST(BgKeyKernelCases, AlphaAndBlendOfSinglePixels) {
  struct Case {
    uint8_t px[3], repl[3];
    int lum_low, lum_high, tol;
    uint8_t expect[3];
    int background;
  } cases[] = {
      // Equal to the key: alpha 0, the replacement (255 x 255 + 128) >> 8 = 254.
      {{100, 150, 100}, {255, 0, 0}, -16, 12, 10, {254, 0, 0}, 1},
      // Far away: alpha 255, the source 200 -> 199, 128 -> 128, 255 -> 254.
      {{200, 128, 255}, {0, 0, 0}, -16, 12, 10, {199, 128, 254}, 0},
  };
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    qrtBgKeyKernels k;
    qrtInitBgKeyKernels(&k, f);
    for (const Case& c : cases) {
      uint8_t s[3][256], r[3][256], d[3][256];
      for (int i = 0; i < 3; ++i)
        for (int n = 0; n < 256; ++n) s[i][n] = c.px[i], r[i][n] = c.repl[i];
      qrtKeyParams p{{100, 150, 100}, SqrtTable(), static_cast<int16_t>(c.lum_low),
                     static_cast<int16_t>(c.lum_high), static_cast<int16_t>(c.tol),
                     static_cast<int16_t>(c.tol + 12), static_cast<int16_t>(c.lum_low - 24),
                     static_cast<int16_t>(c.lum_high + 24), 1, 20};
      qrtKeyBlock b{{s[0], s[1], s[2]}, 16, {r[0], r[1], r[2]}, 16, {d[0], d[1], d[2]}, 16};
      for (qrtKeyCompositeFn fn : {k.composite, k.composite_hue}) {
        EXPECT_EQ(fn(b, p), 256 * c.background) << ns_util::qrtCpuLevelName(f);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(d[i][77], c.expect[i]) << ns_util::qrtCpuLevelName(f);
      }
    }
  }
}

// L = -16, H = 12, t = 10, g = 12: the corner blend of a darker pixel ((16 - 10) x 12 x 255) / 288.
TEST(BgKeyKernelCases, CornerBlendAndHueGate) {
  // A grey key so each component difference moves lum and chroma predictably: pixel = key + d.
  const uint8_t key[3] = {128, 128, 128};
  // Searches a pixel with the wanted l and q.
  const uint8_t* t = SqrtTable();
  int found = 0;
  for (int dr = -60; dr <= 60 && found < 1; ++dr)
    for (int dg = -60; dg <= 60 && found < 1; ++dg)
    for (int db = -60; db <= 60 && found < 1; ++db) {
      const int l = (dr + dg + db + 2) >> 2;
      const int cr = (2 * dr - dg - db + 2) >> 2, cg = (2 * dg - dr - db + 2) >> 2,
                cb = (2 * db - dr - dg + 2) >> 2;
      if (l != -28 || t[cr * cr + cg * cg + cb * cb] != 16) continue;
      ++found;
      for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
        qrtBgKeyKernels k;
        qrtInitBgKeyKernels(&k, f);
        uint8_t s[3][256], r[3][256], d[3][256];
        const int px[3] = {key[0] + dr, key[1] + dg, key[2] + db};
        for (int i = 0; i < 3; ++i)
          for (int n = 0; n < 256; ++n) s[i][n] = static_cast<uint8_t>(px[i]), r[i][n] = 0;
        qrtKeyParams p{{128, 128, 128}, t, -16, 12, 10, 22, -40, 36, 1, 255};
        qrtKeyBlock b{{s[0], s[1], s[2]}, 16, {r[0], r[1], r[2]}, 16, {d[0], d[1], d[2]}, 16};
        k.composite(b, p);
        // alpha 63: target = (source x 63 + 128) >> 8
        EXPECT_EQ(d[0][5], (px[0] * 63 + 128) >> 8) << ns_util::qrtCpuLevelName(f);
      }
    }
  EXPECT_EQ(found, 1);
  // Hue gate, green key: red exceeding green by more than the tolerance keeps the source.
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    qrtBgKeyKernels k;
    qrtInitBgKeyKernels(&k, f);
    uint8_t s[3][256], r[3][256], d[3][256];
    for (int n = 0; n < 256; ++n) s[0][n] = 30, s[1][n] = 0, s[2][n] = 0, r[0][n] = r[1][n] = r[2][n] = 0;
    // Background (20, 0, 0): the pixel is within the chroma tolerance, so only the gate keeps it.
    qrtKeyParams p{{20, 0, 0}, t, -30, 30, 40, 52, -54, 54, 1, 20};
    qrtKeyBlock b{{s[0], s[1], s[2]}, 16, {r[0], r[1], r[2]}, 16, {d[0], d[1], d[2]}, 16};
    EXPECT_EQ(k.composite(b, p), 256);
    EXPECT_EQ(k.composite_hue(b, p), 0) << ns_util::qrtCpuLevelName(f);
    EXPECT_EQ(d[0][0], (30 * 255 + 128) >> 8);
  }
}

}  // namespace
}  // namespace ns_vpp
