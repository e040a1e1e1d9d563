// The scrolling detector's row kernels at every instruction-set level: the texture rule's
// boundaries, and random strips of lengths 1-70 (and long ones) at unaligned addresses that end
// at the buffer's end, equal to the plain kernels.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/base/qrt_cpu_levels_test_util.h"
#include "codec/kernels/scroll/qrt_scroll_kernels.h"

namespace ns_vpp {
namespace {

class ScrollKernels : public testing::TestWithParam<uint32_t> {};

// A strip whose first changes differing adjacent pairs sit at the given pair positions.
std::vector<uint8_t> WithChanges(int length, std::initializer_list<int> at) {
  std::vector<uint8_t> s(static_cast<size_t>(length), 50);
  for (int j : at)
    for (int i = j + 1; i < length; ++i) s[static_cast<size_t>(i)] ^= 1;
  return s;
}

TEST_P(ScrollKernels, TextureRule) {
  qrtScrollKernels k;
  qrtInitScrollKernels(&k, GetParam());
  struct Case {
    std::vector<uint8_t> strip;
    int textured;
  } cases[] = {
      {WithChanges(40, {0, 1, 2, 3, 4, 5}), 0},         // six changes are not enough
      {WithChanges(40, {0, 1, 2, 3, 4, 5, 6}), 1},      // seven are
      {WithChanges(4, {0, 1, 2}), 0},                   // four pixels never are
      {std::vector<uint8_t>{0, 9, 0, 9, 0}, 0},         // one group: four pairs at most
      {std::vector<uint8_t>{0, 9, 0, 9, 0, 9, 0, 9, 0}, 1},  // two groups, eight pairs
      // The last pair (7, 8) of a 9-pixel strip counts; with 8 pixels only pairs 0-3 count.
      {WithChanges(9, {0, 1, 2, 3, 4, 5, 7}), 1},
      {WithChanges(8, {0, 1, 2, 3, 4, 5, 6}), 0},
      {WithChanges(70, {60, 61, 62, 63, 64, 65, 66}), 1},
      {WithChanges(70, {62, 63, 64, 65, 66, 67, 68}), 0},  // pairs past 67 are not looked at
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(k.textured(c.strip.data(), static_cast<int>(c.strip.size())), c.textured) << i;
  }
}

TEST_P(ScrollKernels, RandomStripsGiveThePlainResult) {
  qrtScrollKernels plain, k;
  qrtInitScrollKernels(&plain, 0);
  qrtInitScrollKernels(&k, GetParam());
  std::mt19937 rng(32);
  std::vector<int> lengths;
  for (int n = 0; n <= 70; ++n) lengths.push_back(n);
  for (int n : {95, 96, 97, 128, 640, 1279}) lengths.push_back(n);
  for (int n : lengths)
    for (int trial = 0; trial < 40; ++trial) {
      const int off = static_cast<int>(rng() % 32);
      // Mostly flat strips with a few changes, so both answers of each kernel occur.
      std::vector<uint8_t> a(static_cast<size_t>(off + n)), b;
      const unsigned changes = rng() % 12;
      for (auto& v : a) v = 7;
      for (unsigned c = 0; c < changes && n > 0; ++c) a[static_cast<size_t>(off) + rng() % n] = 9;
      b = a;
      if (n > 0 && rng() % 2) b[static_cast<size_t>(off) + rng() % n] ^= 1 + rng() % 255;
      const uint8_t* pa = a.data() + off;  // the strips end at their buffers' ends
      const uint8_t* pb = b.data() + off;
      ASSERT_EQ(k.textured(pa, n), plain.textured(pa, n)) << n << " " << trial;
      ASSERT_EQ(k.rows_equal(pa, pb, n), plain.rows_equal(pa, pb, n)) << n << " " << trial;
      ASSERT_EQ(plain.rows_equal(pa, pb, n), a == b) << n << " " << trial;
    }
}

QRT_INSTANTIATE_AT_EVERY_CPU_LEVEL(ScrollKernels);

}  // namespace
}  // namespace ns_vpp
