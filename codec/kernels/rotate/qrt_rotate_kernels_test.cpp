// Every rotation kernel at every instruction-set level gives the plain result: random planes of
// several block counts, odd strides and unaligned plane addresses, planes allocated at their
// exact size (an ASan build catches any access outside them) and untouched stride padding.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/base/qrt_cpu_levels_test_util.h"
#include "codec/kernels/rotate/qrt_rotate_kernels.h"

namespace ns_vpp {
namespace {

class RotateKernels : public testing::TestWithParam<uint32_t> {};

TEST_P(RotateKernels, EverySlotGivesThePlainResult) {
  qrtRotateKernels plain, k;
  qrtInitRotateKernels(&plain, 0);
  qrtInitRotateKernels(&k, GetParam());
  std::mt19937 rng(11);
  for (int chroma = 0; chroma < 2; ++chroma)
    for (int mode = 0; mode < 3; ++mode)
      for (int bw = 1; bw <= 3; ++bw)
        for (int bh = 1; bh <= 3; ++bh) {
          const int unit = chroma ? 8 : 16, w = bw * unit, h = bh * unit;
          const bool turn = mode != 1;
          const int tw = turn ? h : w, th = turn ? w : h;
          const int ss = w + static_cast<int>(rng() % 5), ds = tw + static_cast<int>(rng() % 5);
          const int offset = static_cast<int>(rng() % 3);  // unaligned when not 0
          // Each plane ends exactly after its last sample.
          std::vector<uint8_t> src(static_cast<size_t>(offset + (h - 1) * ss + w));
          for (auto& b : src) b = static_cast<uint8_t>(rng());
          std::vector<uint8_t> a(static_cast<size_t>(offset + (th - 1) * ds + tw), 0x33), b = a;
          const qrtRotateFn want = chroma ? plain.chroma[mode] : plain.plane[mode];
          const qrtRotateFn got = chroma ? k.chroma[mode] : k.plane[mode];
          want(src.data() + offset, a.data() + offset, w, h, ss, ds);
          got(src.data() + offset, b.data() + offset, w, h, ss, ds);
          ASSERT_EQ(a, b) << (chroma ? "chroma" : "plane") << " mode " << mode + 1 << " " << w
                          << "x" << h;
        }
}

QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(RotateKernels);

}  // namespace
}  // namespace ns_vpp
