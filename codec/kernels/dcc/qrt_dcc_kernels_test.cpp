// Every DCC slot at every instruction-set level gives the plain kernel's bytes: the four maps at
// the entries the upscaling reads, and the doubled luma, for widths 16..256 and heights 4..14.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/dcc/qrt_dcc_kernels.h"

namespace ns_vpp {
namespace {

// The vector kernels test the ratios with smaller constants on unsigned 16-bit lanes.
TEST(DccKernels, ScaledRatioTestsAgreeOverTheirRanges) {
  for (int a = 0; a <= 2295; ++a)  // nine map values
    for (int b = 0; b <= 2295; ++b)
      ASSERT_EQ(20 * a > 23 * b, qrtDccStronger(a, b)) << a << " " << b;
  for (int p = 5; p <= 5 * 255 + 5; ++p)  // five map values + 5, eight + 8
    for (int q = 8; q <= 8 * 255 + 8; ++q) {
      ASSERT_EQ(32 * p > 23 * q, p * 800 > q * 575) << p << " " << q;
      ASSERT_EQ(25 * q > 46 * p, q * 500 > p * 920) << p << " " << q;
    }
}

TEST(DccKernels, MapsAndLuma) {
  qrtDccKernels plain;
  qrtInitDccKernels(&plain, 0);
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    qrtDccKernels k;
    qrtInitDccKernels(&k, f);
    SCOPED_TRACE(ns_util::qrtCpuLevelName(f));
    std::mt19937 rng(f);
    for (int w = 16; w <= 256; w += 16)
      for (int h = 4; h <= 14; h += 2) {
        const ptrdiff_t ss = w + 3 + (w / 16) % 5;
        std::vector<uint8_t> src(static_cast<size_t>(ss * h));
        // Smooth steps and noise, falling and rising stripes, and both mixed: both sides of every
        // decision.
        const int pattern = (w / 16 + h) % 4;
        for (size_t i = 0; i < src.size(); ++i) {
          const int r = static_cast<int>(i / static_cast<size_t>(ss)),
                    c = static_cast<int>(i % static_cast<size_t>(ss));
          const int falling = (c - r + 64) % 8 < 3 ? 230 : 20, rising = (c + r) % 6 < 2 ? 250 : 5;
          src[i] = static_cast<uint8_t>(pattern == 0   ? (rng() % 2 ? rng() : (i * 7) % 256)
                                        : pattern == 1 ? falling
                                        : pattern == 2 ? rising
                                                       : (rng() % 3 ? falling : rising));
        }
        const int64_t m = int64_t{w} * h + 32;
        std::vector<uint8_t> wa(static_cast<size_t>(4 * m)), wb = wa;
        plain.maps(src.data(), ss, wa.data(), wa.data() + m, wa.data() + 2 * m, wa.data() + 3 * m,
                   w, h);
        k.maps(src.data(), ss, wb.data(), wb.data() + m, wb.data() + 2 * m, wb.data() + 3 * m, w,
               h);
        ASSERT_EQ(wa, wb) << w << "x" << h;
        const ptrdiff_t ds = 2 * w + 7;
        std::vector<uint8_t> a(static_cast<size_t>(ds * 2 * h + 16), 0x11), b = a;
        plain.luma(wa.data(), m, src.data(), ss, a.data() + 3, ds, w, h);
        k.luma(wb.data(), m, src.data(), ss, b.data() + 3, ds, w, h);
        ASSERT_EQ(a, b) << w << "x" << h;
      }
  }
}

}  // namespace
}  // namespace ns_vpp
