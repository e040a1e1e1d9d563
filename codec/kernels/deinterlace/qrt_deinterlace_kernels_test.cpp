// The deinterlacing row kernel at every instruction-set level gives the plain result: widths 1..40
// (16-sample steps with up to 15 single samples after them), odd strides, unaligned rows, rows
// allocated at their exact size and the samples next to the written row untouched.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/base/qrt_cpu_levels_test_util.h"
#include "codec/kernels/deinterlace/qrt_deinterlace_kernels.h"

namespace ns_vpp {
namespace {

class DeinterlaceKernels : public testing::TestWithParam<uint32_t> {};

TEST_P(DeinterlaceKernels, RowGivesThePlainResult) {
  qrtDeinterlaceKernels plain, k;
  qrtInitDeinterlaceKernels(&plain, 0);
  qrtInitDeinterlaceKernels(&k, GetParam());
  std::mt19937 rng(5);
  for (int width = 1; width <= 40; ++width)
    for (int extreme = 0; extreme < 2; ++extreme) {
      const int stride = width + static_cast<int>(rng() % 4), offset = static_cast<int>(rng() % 3);
      std::vector<uint8_t> src(static_cast<size_t>(offset + 2 * stride + width));
      // Extreme rows: 0 and 255 only, where a single rounding would differ most.
      for (auto& b : src) b = static_cast<uint8_t>(extreme ? (rng() & 1) * 255 : rng());
      std::vector<uint8_t> a(static_cast<size_t>(width + 2), 0x44), b = a;
      plain.row(src.data() + offset, a.data() + 1, stride, width);
      k.row(src.data() + offset, b.data() + 1, stride, width);
      ASSERT_EQ(a, b) << "width " << width;
    }
}

QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(DeinterlaceKernels);

}  // namespace
}  // namespace ns_vpp
