// Every resampler stage slot at every instruction-set level gives the plain routine's values:
// random samples and weights, windows padded with zero weights, unaligned pointers, odd strides,
// sample counts 1..40, sums below zero and at the top clamp, and guard values around outputs.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/base/qrt_cpu_features.h"
#include "codec/kernels/scale/qrt_upsample_kernels.h"

namespace ns_vpp {
namespace {

constexpr int kUpsampleGuard = 24;

template <typename Fn>
void ForUpsampleLevels(Fn fn) {
  qrtUpsampleKernels plain;
  qrtInitUpsampleKernels(&plain, 0);
  for (uint32_t f : ns_util::qrtCpuFeatureLevels()) {
    qrtUpsampleKernels k;
    qrtInitUpsampleKernels(&k, f);
    SCOPED_TRACE(ns_util::qrtCpuLevelName(f));
    fn(plain, k);
  }
}

// Weights of a window of n taps summing to 16384, zero-padded to padded. Like the resampler's
// tables they have small negative lobes: the absolute weights add up to less than 30000, so every
// horizontal value fits its 16 bits.
std::vector<int16_t> Weights(int n, int padded, std::mt19937& rng) {
  std::vector<int16_t> w(static_cast<size_t>(padded), 0);
  int sum = 0;
  const uint32_t span = static_cast<uint32_t>(16384 * 14 / (10 * n) + 601);
  for (int t = 0; t + 1 < n; ++t) {
    w[static_cast<size_t>(t)] = static_cast<int16_t>(static_cast<int>(rng() % span) - 600);
    sum += w[static_cast<size_t>(t)];
  }
  w[static_cast<size_t>(n - 1)] = static_cast<int16_t>(16384 - sum);
  return w;
}

TEST(UpsampleKernels, HorizontalSlots) {
  ForUpsampleLevels([](const qrtUpsampleKernels& plain, const qrtUpsampleKernels& k) {
    std::mt19937 rng(1);
    for (int padded : {4, 8, 12})
      for (int bpp : {1, 3, 4})
        for (int n = padded - 3; n <= padded; ++n)
          for (int misalign = 0; misalign < 3; ++misalign) {
            const int rows = 1 + static_cast<int>(rng() % 9);
            const ptrdiff_t ss = padded * bpp + 3 + misalign, pitch = 2 * bpp + 5;
            std::vector<uint8_t> src(static_cast<size_t>(ss * rows) + 8);
            for (auto& b : src) b = static_cast<uint8_t>(rng());
            // The routine reads exactly padded x bpp bytes per row: the window ends at the buffer.
            const uint8_t* s = src.data() + misalign;
            const auto w = Weights(n, padded, rng);
            std::vector<int16_t> a(static_cast<size_t>(pitch * rows + kUpsampleGuard), 7), b = a;
            const int slot = qrtUpsampleHorizontalSlot(padded, bpp);
            plain.horizontal_generic(s, w.data(), a.data() + 1, rows, ss, pitch, bpp, n);
            k.horizontal[slot](s, w.data(), b.data() + 1, rows, ss, pitch, bpp, padded);
            ASSERT_EQ(a, b) << "taps " << n << "/" << padded << " bpp " << bpp;
          }
  });
}

TEST(UpsampleKernels, VerticalSlotsAndClamps) {
  ForUpsampleLevels([](const qrtUpsampleKernels& plain, const qrtUpsampleKernels& k) {
    std::mt19937 rng(2);
    for (int padded : {4, 8, 12})
      for (int count = 1; count <= 40; ++count)
        for (int extreme = 0; extreme < 3; ++extreme) {
          const ptrdiff_t pitch = count + 3 + count % 5;
          std::vector<int16_t> in(static_cast<size_t>(pitch * padded + 1));
          for (auto& v : in) {
            // 0: any intermediate; 1: sums far below zero; 2: sums at and above 2^28.
            v = extreme == 0   ? static_cast<int16_t>(static_cast<int>(rng() % 22000) - 2000)
                : extreme == 1 ? static_cast<int16_t>(-16000 - static_cast<int>(rng() % 100))
                               : static_cast<int16_t>(16383 + static_cast<int>(rng() % 3));
          }
          const auto w = Weights(padded - static_cast<int>(rng() % 3), padded, rng);
          std::vector<uint8_t> a(static_cast<size_t>(count + kUpsampleGuard), 9), b = a;
          plain.vertical_generic(in.data() + 1, w.data(), a.data() + 3, count, pitch, padded);
          k.vertical[padded / 4 - 1](in.data() + 1, w.data(), b.data() + 3, count, pitch, padded);
          ASSERT_EQ(a, b) << "taps " << padded << " count " << count << " extreme " << extreme;
        }
  });
}

TEST(UpsampleKernels, RowSlots) {
  ForUpsampleLevels([](const qrtUpsampleKernels& plain, const qrtUpsampleKernels& k) {
    std::mt19937 rng(3);
    // Window steps of a half (enlarging twice), about 1.5 and 2 source samples, and windows that
    // go back and forth by up to 3 samples.
    struct Step {
      int num, den, jitter;
    } const steps[] = {{1, 2, 2}, {3, 2, 2}, {2, 1, 2}, {1, 1, 4}};
    for (const Step& st : steps)
      for (int padded : {4, 8, 12})
        for (int count = 1; count <= 37; ++count) {
          std::vector<uint8_t> src(static_cast<size_t>(2 * count + padded + 3));
          for (auto& b : src) b = static_cast<uint8_t>(rng());
          std::vector<int32_t> first(static_cast<size_t>(count));
          std::vector<int16_t> w;
          for (int x = 0; x < count; ++x) {
            first[static_cast<size_t>(x)] =
                static_cast<int32_t>((x * st.num + static_cast<int>(rng() % st.jitter)) / st.den);
            const auto wx = Weights(padded - static_cast<int>(rng() % 4), padded, rng);
            w.insert(w.end(), wx.begin(), wx.end());
          }
          std::vector<int16_t> a(static_cast<size_t>(count + kUpsampleGuard), 3), b = a;
          plain.horizontal_row[padded / 4 - 1](src.data(), first.data(), w.data(), a.data() + 2,
                                               count);
          k.horizontal_row[padded / 4 - 1](src.data(), first.data(), w.data(), b.data() + 2, count);
          ASSERT_EQ(a, b) << padded << " " << count;
        }
  });
}

// A sum of exactly 2^28 - 2^19 + ... : the clamp boundary, where a >> 20 reaches 256.
TEST(UpsampleKernels, ClampBoundary) {
  ForUpsampleLevels([](const qrtUpsampleKernels& plain, const qrtUpsampleKernels& k) {
    const int16_t w[4] = {16384, 0, 0, 0};
    for (int v : {16351, 16352, 16383, -1, -32, -33, 0}) {
      std::vector<int16_t> in(4 * 9, static_cast<int16_t>(v));
      uint8_t a[9], b[9];
      plain.vertical_generic(in.data(), w, a, 9, 9, 4);
      k.vertical[0](in.data(), w, b, 9, 9, 4);
      for (int i = 0; i < 9; ++i) ASSERT_EQ(a[i], b[i]) << v;
    }
  });
}

}  // namespace
}  // namespace ns_vpp
