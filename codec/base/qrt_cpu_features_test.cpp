/*
 * Checks feature detection, the mask hook, the level list and the brand string. Most cases start
 * from a simulated processor with everything enabled and change one register, so a failure points
 * to one rule. The remaining ones run on the real processor and compare with the compiler's own
 * probe or check properties that hold on any machine.
 */
#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>

#include "codec/base/qrt_cpu_probe.h"

namespace ns_util {
namespace {

// A processor described by register values per leaf.
struct FakeCpu final : qrtICpuidProvider {
  uint32_t has = 0x200000;
  std::map<uint32_t, std::array<uint32_t, 4>> leaves;
  uint32_t xcr0 = 0;
  // Mutable because the provider's methods are const; it lets a test prove that XGETBV was not
  // executed.
  mutable int xgetbv_calls = 0;
  uint32_t HasCpuid() const override { return has; }
  void Cpuid(uint32_t leaf, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) const override {
    auto it = leaves.find(leaf);
    // A leaf that was not described reads as four zeros, so a test lists only the leaves it cares
    // about.
    std::array<uint32_t, 4> r = it == leaves.end() ? std::array<uint32_t, 4>{} : it->second;
    *a = r[0], *b = r[1], *c = r[2], *d = r[3];
  }
  void Xgetbv(uint32_t, uint32_t* lo, uint32_t* hi) const override {
    ++xgetbv_calls;
    *lo = xcr0;
    *hi = 0;
  }
};

constexpr uint32_t kEcxAll =
    (1u << 0) | (1u << 9) | (1u << 19) | (1u << 20) | (1u << 23) | (1u << 27) | (1u << 28);
constexpr uint32_t kEdxMmxSse2 = (1u << 23) | (1u << 26);

// Leaf 0 reports 13 as the highest leaf, which makes leaf 7 and its AVX2 bit reachable; xcr0 of 7
// includes the XMM and YMM bits.
FakeCpu ModernCpu() {
  FakeCpu c;
  c.leaves[0] = {13, 0, 0, 0};
  c.leaves[1] = {0, 0, kEcxAll, kEdxMmxSse2};
  c.leaves[7] = {0, 1u << 5, 0, 0};
  c.xcr0 = 7;
  return c;
}

TEST(CpuFeatures, DetectionCases) {
  FakeCpu all = ModernCpu();
  // 0x10000 for completed detection, 0x100 for POPCNT and 0xFF for the eight bits from MMX to
  // AVX2.
  EXPECT_EQ(qrtDetectCpuFeatures(all), 0x101FFu);

  FakeCpu no_ymm = ModernCpu();
  no_ymm.xcr0 = 3;  // YMM state not enabled
  EXPECT_EQ(qrtDetectCpuFeatures(no_ymm) & (kQrtCpuAvx | kQrtCpuAvx2), 0u);

  FakeCpu low_leaf = ModernCpu();
  // Leaf 7 still carries the AVX2 bit, but a highest leaf of 6 must keep it from being read; AVX
  // comes from leaf 1 and stays.
  low_leaf.leaves[0][0] = 6;
  EXPECT_EQ(qrtDetectCpuFeatures(low_leaf) & kQrtCpuAvx2, 0u);
  EXPECT_NE(qrtDetectCpuFeatures(low_leaf) & kQrtCpuAvx, 0u);

  FakeCpu no_mmx = ModernCpu();
  // Leaves the SSE2 bit set, to show that a missing MMX bit alone clears the word.
  no_mmx.leaves[1][3] = 1u << 26;
  EXPECT_EQ(qrtDetectCpuFeatures(no_mmx), 0u);

  FakeCpu no_cpuid = ModernCpu();
  no_cpuid.has = 0;
  EXPECT_EQ(qrtDetectCpuFeatures(no_cpuid), 0u);

  FakeCpu no_osxsave = ModernCpu();
  no_osxsave.leaves[1][2] &= ~(1u << 27);
  // The full 0x101FF less AVX (0x40) and AVX2 (0x80), which depends on AVX.
  EXPECT_EQ(qrtDetectCpuFeatures(no_osxsave), 0x1013Fu);
  EXPECT_EQ(no_osxsave.xgetbv_calls, 0);

  FakeCpu zero_leaf = ModernCpu();
  zero_leaf.leaves[0][0] = 0;
  EXPECT_EQ(qrtDetectCpuFeatures(zero_leaf), 0u);
}

TEST(CpuFeatures, MatchesCompilerProbe) {
  const uint32_t w = qrtDetectCpuFeatures();
  __builtin_cpu_init();
  EXPECT_EQ((w & kQrtCpuSse2) != 0, __builtin_cpu_supports("sse2") != 0);
  EXPECT_EQ((w & kQrtCpuSse3) != 0, __builtin_cpu_supports("sse3") != 0);
  EXPECT_EQ((w & kQrtCpuSsse3) != 0, __builtin_cpu_supports("ssse3") != 0);
  EXPECT_EQ((w & kQrtCpuSse41) != 0, __builtin_cpu_supports("sse4.1") != 0);
  EXPECT_EQ((w & kQrtCpuSse42) != 0, __builtin_cpu_supports("sse4.2") != 0);
  EXPECT_EQ((w & kQrtCpuPopcnt) != 0, __builtin_cpu_supports("popcnt") != 0);
  EXPECT_EQ((w & kQrtCpuAvx) != 0, __builtin_cpu_supports("avx") != 0);
  EXPECT_EQ((w & kQrtCpuAvx2) != 0, __builtin_cpu_supports("avx2") != 0);
  EXPECT_NE(w & kQrtCpuX86, 0u);
}

TEST(CpuFeatures, MaskHookAndLevels) {
  const uint32_t full = qrtCpuFeatures();
  const uint32_t old = qrtSetCpuFeatureMask(kQrtCpuX86 | kQrtCpuMmx | kQrtCpuSse2);
  EXPECT_EQ(qrtCpuFeatures(), full & (kQrtCpuX86 | kQrtCpuMmx | kQrtCpuSse2));
  // The mask is process-wide, so it is put back before the levels are read and before other tests
  // run.
  qrtSetCpuFeatureMask(old);
  EXPECT_EQ(qrtCpuFeatures(), full);
  const auto levels = qrtCpuFeatureLevels();
  ASSERT_FALSE(levels.empty());
  EXPECT_EQ(levels[0], 0u);
  EXPECT_STREQ(qrtCpuLevelName(levels[0]), "plain");
  for (size_t i = 1; i < levels.size(); ++i) {
    EXPECT_EQ(levels[i] & ~full, 0u);           // never more than the machine has
    EXPECT_EQ(levels[i - 1] & ~levels[i], 0u);  // each level includes the one below
  }
}

TEST(CpuBrand, ZeroWithoutExtendedLeaves) {
  FakeCpu c = ModernCpu();
  c.leaves[0x80000000u] = {0x80000003u, 0, 0, 0};
  char buf[48];
  // Filling with a non-zero byte shows that the call itself clears the buffer.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(qrtGetCpuBrandString(buf, c), 0);
  for (char ch : buf) EXPECT_EQ(ch, 0);
  c.leaves[0x80000000u] = {0x80000004u, 0, 0, 0};
  // Registers are stored low byte first, so 0x64636261 becomes the letters a, b, c, d. Leaves
  // 0x80000003 and 0x80000004 read as zeros and end the string.
  c.leaves[0x80000002u] = {0x64636261u, 0, 0, 0};
  EXPECT_EQ(qrtGetCpuBrandString(buf, c), 0);
  EXPECT_STREQ(buf, "abcd");
  EXPECT_EQ(qrtGetCpuBrandString(nullptr, c), ns_status::kCpuBrandNullOut);
  c.has = 0;
  EXPECT_EQ(qrtGetCpuBrandString(buf, c), ns_status::kCpuBrandNoCpuid);
  EXPECT_EQ(qrtGetCpuBrandString(buf), 0);
}

}  // namespace
}  // namespace ns_util
