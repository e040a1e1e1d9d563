// Text-detector measurements, the changed-block count and macroblock equality: the edge blocks'
// exact values, every installed form equal to plain on random input at odd offsets, the count at
// 5K sizes, and equality broken by any one sample of the macroblock but by none beside it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/enc/qrt_scene_kernels.h"
#include "codec/kernels/enc/qrt_text_kernels.h"

namespace ns_avc {
namespace {

bool operator==(const qrtGradientStats& a, const qrtGradientStats& b) {
  return a.sum == b.sum && a.count == b.count && a.max == b.max;
}

// The 17 rows of 40 samples leave room to move a 16x16 block right by up to 7: its last sample is
// then at index 3 + 7 + 15 x 40 + 15 = 625 of 683.
struct Block {
  static constexpr int kStride = 40;
  std::vector<uint8_t> buf = std::vector<uint8_t>(17 * kStride + 3, 0);
  uint8_t* at() { return buf.data() + 3; }  // rows deliberately not 16-byte aligned
};

// Fixed expected values check each form on its own, including the plain one, which the random
// comparison below takes as its reference.
TEST(TextKernels, EdgeBlocks) {
  struct Case {
    const char* what;
    int n;
    int (*sample)(int x, int y);
    qrtGradientStats h, v;
    // 1 or 0 is the expected answer; a negative value skips the check, since the kernel is for
    // 16x16 samples and an 8x8 case fills only a quarter of them.
    int uniform;
  };
  // The split block has one step of 255 in each of 16 rows: sum 4080, count 16; its constant
  // columns make it uniform. The checkerboard has 15 steps in each of 16 rows: 240 x 255 = 61200,
  // close to the 16-bit limit. The 8x8 step crosses one row boundary in 8 columns: 8 x 20 = 160.
  const Case cases[] = {
      {"flat", 16, [](int, int) { return 9; }, {0, 0, 0}, {0, 0, 0}, 1},
      {"left 0 right 255",
       16,
       [](int x, int) { return x < 8 ? 0 : 255; },
       {4080, 16, 255},
       {0, 0, 0},
       1},
      {"checkerboard",
       16,
       [](int x, int y) { return (x + y) % 2 ? 255 : 0; },
       {61200, 240, 255},
       {61200, 240, 255},
       0},
      {"one flat row",
       16,
       [](int x, int y) { return y == 5 ? 7 : (x * 7 + y * 3) % 256; },
       {0, 0, 0},
       {0, 0, 0},
       1},
      {"8x8 step 10 to 30",
       8,
       [](int, int y) { return y < 4 ? 10 : 30; },
       {0, 0, 0},
       {160, 8, 20},
       -1},
  };
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    qrtTextKernels k;
    qrtInitTextKernels(&k, f);
    for (const Case& c : cases) {
      Block b;
      for (int y = 0; y < c.n; ++y)
        for (int x = 0; x < c.n; ++x)
          b.at()[y * Block::kStride + x] = static_cast<uint8_t>(c.sample(x, y));
      qrtGradientStats h, v;
      (c.n == 16 ? k.gradient16x16 : k.gradient8x8)(&h, &v, b.at(), Block::kStride, c.n);
      // The zeros in this case's table entry are not expected gradients: its other rows vary, so
      // only the uniform answer is checked.
      if (std::string(c.what) != "one flat row") {
        EXPECT_TRUE(h == c.h) << c.what << " f=" << f << " h " << h.sum << "/" << +h.count << "/"
                              << +h.max;
        EXPECT_TRUE(v == c.v) << c.what << " f=" << f << " v " << v.sum << "/" << +v.count << "/"
                              << +v.max;
      }
      if (c.uniform >= 0) {
        EXPECT_EQ(k.uniform_line16x16(b.at(), Block::kStride, 16), c.uniform) << c.what;
      }
    }
  }
}

TEST(TextKernels, VectorFormsEqualPlain) {
  std::mt19937 rng(11);
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    qrtTextKernels k;
    qrtInitTextKernels(&k, f);
    for (int t = 0; t < 2000; ++t) {
      Block b;
      // Few levels so that flat lines and zero differences occur often.
      const int levels = 1 + static_cast<int>(rng() % 4);
      // Samples are 0 to 3 or multiples of 85 up to 255, mixing tiny and full-range steps; levels
      // = 1 makes them all 0.
      for (auto& s : b.buf) s = static_cast<uint8_t>((rng() % levels) * (rng() % 2 ? 85 : 1));
      // The column is set before the shift by off, so it lies in the 16-wide window only when t %
      // 16 >= off: t = 3 with off = 5 leaves it two samples outside.
      if (t % 3 == 0)  // a flat column
        for (int y = 0; y < 16; ++y) b.at()[y * Block::kStride + t % 16] = 42;
      const int off = static_cast<int>(rng() % 8);
      qrtGradientStats h0, v0, h1, v1;
      for (int n : {16, 8}) {
        qrtGradientStats_c(&h0, &v0, b.at() + off, Block::kStride, n);
        (n == 16 ? k.gradient16x16 : k.gradient8x8)(&h1, &v1, b.at() + off, Block::kStride, n);
        ASSERT_TRUE(h0 == h1 && v0 == v1) << "n=" << n << " f=" << f << " t=" << t;
      }
      ASSERT_EQ(qrtHasUniformLine_c(b.at() + off, Block::kStride, 16),
                k.uniform_line16x16(b.at() + off, Block::kStride, 16))
          << "f=" << f << " t=" << t;
    }
  }
}

TEST(SceneKernels, Counts) {
  struct Case {
    const char* what;
    int w, h, a, b;  // fills; b < 0: all 5 apart, one sample 6 apart in the first block
    uint32_t count;
  };
  // A block counts only above the threshold of 320: 64 x 5 = 320 does not, 63 x 5 + 6 = 321 does,
  // while the second block of that case stays at 320. 64x48 holds 8 x 6 = 48 blocks. A width of
  // 100 gives 100 >> 3 = 12 blocks, so the last 4 columns are ignored.
  const Case cases[] = {
      {"identical", 64, 48, 50, 50, 0},
      {"255 against 0", 64, 48, 255, 0, 48},
      {"SAD 320 does not count", 16, 8, 100, 105, 0},
      {"SAD 321 counts", 16, 8, 100, -1, 1},
      {"100 wide: 12 per row", 100, 16, 0, 200, 24},
  };
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    const qrtCountChangedBlocksFn fn = qrtCountChangedBlocksFor(f);
    for (const Case& c : cases) {
      std::vector<uint8_t> a(c.w * c.h, static_cast<uint8_t>(c.a));
      std::vector<uint8_t> b(c.w * c.h, static_cast<uint8_t>(c.b < 0 ? c.a + 5 : c.b));
      if (c.b < 0) b[0] = static_cast<uint8_t>(c.a + 6);
      EXPECT_EQ(fn(c.w >> 3, c.h >> 3, a.data(), c.w, b.data(), c.w, 320), c.count)
          << c.what << " f=" << f;
    }
  }
}

TEST(SceneKernels, VectorFormsEqualPlainAndLargePictures) {
  std::mt19937 rng(5);
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    const qrtCountChangedBlocksFn fn = qrtCountChangedBlocksFor(f);
    // Widths start at 0, an empty row, and include odd numbers, which leave a remainder for a form
    // that takes several blocks at once.
    for (int blocks = 0; blocks <= 13; ++blocks) {
      const int stride = blocks * 8 + 5;
      std::vector<uint8_t> a(stride * 24 + 8), b(stride * 24 + 8);
      for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<uint8_t>(rng());
        b[i] = static_cast<uint8_t>(a[i] + static_cast<int>(rng() % 11) - 5);
      }
      for (int thr : {0, 200, 320, 400})
        ASSERT_EQ(
            qrtCountChangedBlocks8x8_c(blocks, 3, a.data() + 1, stride, b.data() + 3, stride, thr),
            fn(blocks, 3, a.data() + 1, stride, b.data() + 3, stride, thr))
            << "blocks=" << blocks << " thr=" << thr << " f=" << f;
    }
    // Every block changed, at and beyond the size where 16-bit counters would wrap.
    for (auto [w, h] : {std::pair{4096, 2304}, std::pair{5120, 2880}}) {
      // Each block's sum is 64 x 255 = 16320, so all count: 512 x 288 = 147456 and 640 x 360 =
      // 230400, both past 65535.
      std::vector<uint8_t> a(static_cast<size_t>(w) * h, 0), b(a.size(), 255);
      EXPECT_EQ(fn(w >> 3, h >> 3, a.data(), w, b.data(), w, 320),
                static_cast<uint32_t>((w >> 3) * (h >> 3)))
          << w << "x" << h << " f=" << f;
    }
  }
}

TEST(SceneKernels, MacroblockEqualityEverySample) {
  // Two macroblocks at odd addresses and strides, each surrounded by samples that differ.
  constexpr int kYs = 37, kUs = 21, kVs = 11;
  // Each plane keeps a spare row above and below the macroblock and at least one spare column on
  // either side, so a kernel that compares one sample too many still reads inside the buffer.
  struct Planes {
    std::vector<uint8_t> y = std::vector<uint8_t>(18 * kYs), u = std::vector<uint8_t>(10 * kUs),
                         v = std::vector<uint8_t>(10 * kVs);
    qrtMbSamples At() const {
      return {y.data() + kYs + 3, u.data() + kUs + 1, v.data() + kVs + 2, kYs, kUs, kVs};
    }
  };
  std::mt19937 rng(9);
  Planes a, b;
  for (auto* p : {&a.y, &a.u, &a.v, &b.y, &b.u, &b.v})
    for (uint8_t& s : *p) s = static_cast<uint8_t>(rng());
  const qrtMbSamples ma = a.At(), mb = b.At();
  auto at = [](const qrtMbSamples& m, int plane, int x, int y) {
    const uint8_t* base = plane == 0 ? m.y : plane == 1 ? m.u : m.v;
    const intptr_t stride = plane == 0 ? m.y_stride : plane == 1 ? m.u_stride : m.v_stride;
    return const_cast<uint8_t*>(base + y * stride + x);
  };
  for (int p = 0; p < 3; ++p) {
    const int n = p ? 8 : 16;
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) *at(mb, p, x, y) = *at(ma, p, x, y);
  }
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    const qrtEqualMbFn fn = qrtEqualMbFor(f);
    // The surroundings differ, the macroblocks do not.
    ASSERT_TRUE(fn(ma, mb)) << "f=" << f;
    ASSERT_TRUE(fn(mb, ma)) << "f=" << f;
    for (int p = 0; p < 3; ++p) {
      const int n = p ? 8 : 16;
      // Flipping the lowest or highest bit makes a single sample differ by 1 or 128. The second
      // XOR must restore it before the next step, or the leftover difference would let later
      // checks pass without the new one being seen.
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
          for (uint8_t flip : {1, 0x80}) {
            *at(mb, p, x, y) ^= flip;
            ASSERT_FALSE(fn(ma, mb)) << "plane " << p << " at " << x << "," << y << " f=" << f;
            *at(mb, p, x, y) ^= flip;
          }
    }
  }
}

}  // namespace
}  // namespace ns_avc
