// The range kernels at every instruction-set level: the plain mappings' fixed points and ends, all
// 256 inputs through every kernel, and random rectangles of widths 1-70 at unaligned addresses
// with guard bytes around each target row, byte-equal to the plain kernels.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/base/qrt_cpu_levels_test_util.h"
#include "codec/kernels/color_adapt/qrt_color_adapt_kernels.h"

namespace ns_vpp {
namespace {

constexpr qrtColorAdaptFn qrtColorAdaptKernels::*kSlots[] = {
    &qrtColorAdaptKernels::luma_to_studio, &qrtColorAdaptKernels::luma_to_full,
    &qrtColorAdaptKernels::chroma_to_studio, &qrtColorAdaptKernels::chroma_to_full};
constexpr const char* kSlotNames[] = {"luma to studio", "luma to full", "chroma to studio",
                                      "chroma to full"};

TEST(ColorAdaptMapping, EndsAndFixedPoints) {
  struct Case {
    uint8_t (*map)(int);
    int in, out;
  } cases[] = {
      {qrtLumaToStudio, 0, 16},      {qrtLumaToStudio, 255, 235},   {qrtChromaToStudio, 0, 16},
      {qrtChromaToStudio, 128, 128}, {qrtChromaToStudio, 255, 240}, {qrtLumaToFull, 16, 0},
      {qrtLumaToFull, 235, 255},     {qrtLumaToFull, 15, 0},        {qrtLumaToFull, 236, 255},
      {qrtChromaToFull, 16, 0},      {qrtChromaToFull, 128, 128},   {qrtChromaToFull, 239, 255},
      {qrtChromaToFull, 240, 255},   {qrtChromaToFull, 15, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.map(c.in), c.out) << c.in;
  // The two chroma forms to studio range agree, and both directions are monotonic.
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(qrtChromaToStudio(v), ((v * 225) >> 8) + 16) << v;
    if (v > 0) {
      EXPECT_GE(qrtLumaToStudio(v), qrtLumaToStudio(v - 1));
      EXPECT_GE(qrtLumaToFull(v), qrtLumaToFull(v - 1));
      EXPECT_GE(qrtChromaToStudio(v), qrtChromaToStudio(v - 1));
      EXPECT_GE(qrtChromaToFull(v), qrtChromaToFull(v - 1));
    }
  }
}

// Every studio value handed over in full range comes back unchanged through the compression, and
// no smaller full-range value gives it.
TEST(ColorAdaptMapping, StudioValuesSurviveTheCompression) {
  struct Range {
    uint8_t (*full_for)(int);
    uint8_t (*to_studio)(int);
    int top;
  } const ranges[] = {{qrtLumaFullFor, qrtLumaToStudio, 235},
                      {qrtChromaFullFor, qrtChromaToStudio, 240}};
  for (const Range& r : ranges) {
    for (int v = 16; v <= r.top; ++v) {
      EXPECT_EQ(int(r.to_studio(r.full_for(v))), v) << v;
      if (r.full_for(v) > 0) {
        EXPECT_LT(int(r.to_studio(r.full_for(v) - 1)), v) << v;
      }
    }
    EXPECT_EQ(r.full_for(0), r.full_for(16));
    EXPECT_EQ(r.full_for(255), r.full_for(r.top));
  }
}

class ColorAdaptKernels : public testing::TestWithParam<uint32_t> {};

TEST_P(ColorAdaptKernels, AllValuesGiveThePlainResult) {
  qrtColorAdaptKernels plain, k;
  qrtInitColorAdaptKernels(&plain, 0);
  qrtInitColorAdaptKernels(&k, GetParam());
  // 256 values in rows of 70 (every vector path), and in every column of a 32-wide row.
  std::vector<uint8_t> src(256 * 33);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + i / 256);
  for (size_t s = 0; s < 4; ++s)
    for (int w : {70, 32, 4}) {
      const int h = static_cast<int>(src.size()) / w;
      std::vector<uint8_t> a(src.size()), b(src.size());
      (plain.*kSlots[s])(src.data(), w, a.data(), w, w, h);
      (k.*kSlots[s])(src.data(), w, b.data(), w, w, h);
      ASSERT_EQ(a, b) << kSlotNames[s] << " width " << w;
    }
}

TEST_P(ColorAdaptKernels, RandomRectanglesStayInsideTheirRows) {
  qrtColorAdaptKernels plain, k;
  qrtInitColorAdaptKernels(&plain, 0);
  qrtInitColorAdaptKernels(&k, GetParam());
  std::mt19937 rng(47);
  constexpr int kGuard = 16;
  for (size_t s = 0; s < 4; ++s)
    for (int w = 1; w <= 70; ++w) {
      const int h = 1 + static_cast<int>(rng() % 4);
      const int ss = w + static_cast<int>(rng() % 5), ds = w + kGuard + static_cast<int>(rng() % 5);
      const int so = static_cast<int>(rng() % 16), doff = kGuard + static_cast<int>(rng() % 16);
      // The source ends right after its last sample (an ASan build sees any over-read).
      std::vector<uint8_t> src(static_cast<size_t>(so + (h - 1) * ss + w));
      for (auto& v : src) v = static_cast<uint8_t>(rng());
      std::vector<uint8_t> a(static_cast<size_t>(doff + h * ds + kGuard), 0xA5), b = a;
      (plain.*kSlots[s])(src.data() + so, ss, a.data() + doff, ds, w, h);
      (k.*kSlots[s])(src.data() + so, ss, b.data() + doff, ds, w, h);
      ASSERT_EQ(a, b) << kSlotNames[s] << " width " << w;
      // Only the rectangle changed: the guard bytes and row gaps keep their fill.
      for (size_t i = 0; i < b.size(); ++i) {
        const ptrdiff_t off = static_cast<ptrdiff_t>(i) - doff;
        const bool inside = off >= 0 && off / ds < h && off % ds < w;
        if (!inside) {
          ASSERT_EQ(b[i], 0xA5) << kSlotNames[s] << " width " << w << " byte " << i;
        }
      }
    }
}

QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(ColorAdaptKernels);

}  // namespace
}  // namespace ns_vpp
