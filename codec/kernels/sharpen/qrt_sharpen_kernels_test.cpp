// The sharpening and contrast kernels at every instruction-set level give the plain results: blur
// and combine on random rows of every width up to 70 with padded strides, the stretch for every
// pair of levels over every sample value and odd and even widths, the histogram merge on random
// counts. Buffers end exactly at the last sample read or written, so an ASan run catches overruns.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_cpu_levels_test_util.h"
#include "codec/kernels/sharpen/qrt_sharpen_kernels.h"

namespace ns_vpp {
namespace {

class SharpenKernelsTest : public ::testing::TestWithParam<uint32_t> {
 protected:
  SharpenKernelsTest() {
    qrtInitSharpenKernels(&sharpen_, GetParam());
    qrtInitContrastKernels(&contrast_, GetParam());
  }
  qrtSharpenKernels sharpen_{};
  qrtContrastKernels contrast_{};
};

std::vector<uint8_t> SharpenRandom(size_t n, std::mt19937& rng) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Bytes of a plane of rows rows of w samples at stride s, ending at the last sample.
size_t PlaneBytes(int w, int rows, int s) { return static_cast<size_t>((rows - 1) * s + w); }

TEST_P(SharpenKernelsTest, BlurAndCombineMatchPlain) {
  std::mt19937 rng(11);
  for (int w = 1; w <= 70; ++w)
    for (int rows : {1, 3}) {
      const int ss = w + static_cast<int>(rng() % 5), ds = w + static_cast<int>(rng() % 5);
      // Smooth areas with edges, so both sides of the dead zone occur.
      std::vector<uint8_t> src = SharpenRandom(PlaneBytes(w, rows + 2, ss), rng);
      for (size_t i = 1; i < src.size(); ++i)
        if (rng() % 4) src[i] = static_cast<uint8_t>(src[i - 1] + rng() % 5);
      std::vector<uint8_t> want = SharpenRandom(PlaneBytes(w, rows, ds), rng), got = want;
      qrtSharpenBlur_c(want.data(), ds, src.data() + ss, ss, w, rows);
      sharpen_.blur(got.data(), ds, src.data() + ss, ss, w, rows);
      ASSERT_EQ(got, want) << "blur w " << w << " rows " << rows;
      qrtSharpenCombine_c(want.data(), ds, src.data() + ss, ss, w, rows);
      sharpen_.combine(got.data(), ds, src.data() + ss, ss, w, rows);
      ASSERT_EQ(got, want) << "combine w " << w << " rows " << rows;
    }
}

TEST_P(SharpenKernelsTest, CombineEveryPairOfSourceAndBlur) {
  std::vector<uint8_t> src(256 * 256), want(src.size()), got;
  for (size_t i = 0; i < src.size(); ++i)
    src[i] = static_cast<uint8_t>(i >> 8), want[i] = static_cast<uint8_t>(i);
  got = want;
  qrtSharpenCombine_c(want.data(), 256, src.data(), 256, 256, 256);
  sharpen_.combine(got.data(), 256, src.data(), 256, 256, 256);
  EXPECT_EQ(got, want);
  EXPECT_EQ(want[200 * 256 + 125], 255);  // 2 x 200 - 125 clamped
  EXPECT_EQ(want[100 * 256 + 103], 100);  // inside the dead zone
  EXPECT_EQ(want[100 * 256 + 104], 96);
}

// Every level maps every sample exactly as the plain table does, including where the quotient is
// an integer: (x - lo) * 255 / (hi - lo) for lo 0, hi 237 gives 85 at 79 and 170 at 158.
TEST_P(SharpenKernelsTest, StretchEveryPairOfLevels) {
  std::vector<uint8_t> src(256), want(256), got(256);
  for (int i = 0; i < 256; ++i) src[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  for (int lo = 0; lo < 256; ++lo)
    for (int hi = lo + 1; hi < 256; ++hi) {
      qrtContrastStretch_c(want.data(), 0, src.data(), 0, 256, 1, lo, hi);
      contrast_.stretch(got.data(), 0, src.data(), 0, 256, 1, lo, hi);
      ASSERT_EQ(got, want) << lo << ".." << hi;
    }
  contrast_.stretch(got.data(), 0, src.data(), 0, 256, 1, 0, 237);
  EXPECT_EQ(got[79], 85);
  EXPECT_EQ(got[158], 170);
}

TEST_P(SharpenKernelsTest, StretchRowEnds) {
  std::mt19937 rng(5);
  for (int w = 1; w <= 80; ++w) {
    const int h = 3, ss = w + static_cast<int>(rng() % 4), ds = w + static_cast<int>(rng() % 4);
    const std::vector<uint8_t> src = SharpenRandom(PlaneBytes(w, h, ss), rng);
    std::vector<uint8_t> want = SharpenRandom(PlaneBytes(w, h, ds), rng), got = want;
    const int lo = static_cast<int>(rng() % 26), hi = 235 + static_cast<int>(rng() % 21);
    qrtContrastStretch_c(want.data(), ds, src.data(), ss, w, h, lo, hi);
    contrast_.stretch(got.data(), ds, src.data(), ss, w, h, lo, hi);
    ASSERT_EQ(got, want) << "w " << w;
  }
}

TEST_P(SharpenKernelsTest, MergeAddsTheFourTables) {
  std::mt19937 rng(7);
  alignas(32) uint32_t in[1024], want[256], got[256];
  for (auto& v : in) v = rng() % 100000;
  qrtContrastMergeHist_c(want, in);
  contrast_.merge(got, in);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(got[i], want[i]) << i;
    ASSERT_EQ(want[i], in[i] + in[256 + i] + in[512 + i] + in[768 + i]);
  }
}

QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(SharpenKernelsTest);

}  // namespace
}  // namespace ns_vpp
