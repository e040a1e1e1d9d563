/*
 * Turns CPUID answers into one word of feature bits, detects it once per process and masks it on
 * each read. Detection takes its answers from a provider, so the same logic runs on real or
 * simulated processors. The level list is derived from the masked word, so a mask set beforehand
 * also shortens that list.
 */
#include "codec/base/qrt_cpu_features.h"

#include <atomic>

namespace ns_util {

uint32_t qrtDetectCpuFeatures(const qrtICpuidProvider& cpu) {
  if (!cpu.HasCpuid()) return 0;
  uint32_t max_leaf, b, c, d;
  cpu.Cpuid(0, &max_leaf, &b, &c, &d);
  if (max_leaf == 0) return 0;
  uint32_t a1, b1, c1, d1;
  cpu.Cpuid(1, &a1, &b1, &c1, &d1);
  // MMX is the entry condition: without it the word is 0, even if SSE2 is reported.
  if (!(d1 & (1u << 23))) return 0;
  uint32_t word = kQrtCpuX86 | kQrtCpuMmx;
  if (d1 & (1u << 26)) word |= kQrtCpuSse2;
  if (c1 & (1u << 0)) word |= kQrtCpuSse3;
  if (c1 & (1u << 9)) word |= kQrtCpuSsse3;
  if (c1 & (1u << 19)) word |= kQrtCpuSse41;
  if (c1 & (1u << 20)) word |= kQrtCpuSse42;
  if (c1 & (1u << 23)) word |= kQrtCpuPopcnt;
  // XGETBV faults unless the system has enabled it (bit 27), so that bit is tested along with AVX
  // (bit 28) first.
  if ((c1 & (1u << 27)) && (c1 & (1u << 28))) {
    uint32_t lo, hi;
    cpu.Xgetbv(0, &lo, &hi);
    // Bits 1 and 2 say that the system saves XMM and YMM registers on a context switch.
    if ((lo & 6) == 6) word |= kQrtCpuAvx;
  }
  if (max_leaf >= 7) {
    uint32_t a7, b7, c7, d7;
    cpu.Cpuid(7, &a7, &b7, &c7, &d7);
    if ((word & kQrtCpuAvx) && (b7 & (1u << 5))) word |= kQrtCpuAvx2;
  }
  return word;
}

namespace {

std::atomic<uint32_t> g_mask{0xffffffffu};

uint32_t Detected() {
  // Computed on first use, so no static initialiser can see a word that is not set yet.
  static const uint32_t word = qrtDetectCpuFeatures();
  return word;
}

}  // namespace

uint32_t qrtCpuFeatures() { return Detected() & g_mask.load(std::memory_order_relaxed); }

uint32_t qrtSetCpuFeatureMask(uint32_t mask) { return g_mask.exchange(mask); }

std::vector<uint32_t> qrtCpuFeatureLevels() {
  const uint32_t all = qrtCpuFeatures();
  const uint32_t base = kQrtCpuX86 | kQrtCpuMmx;
  const uint32_t steps[] = {
      base | kQrtCpuSse2,
      base | kQrtCpuSse2 | kQrtCpuSse3 | kQrtCpuSsse3,
      base | kQrtCpuSse2 | kQrtCpuSse3 | kQrtCpuSsse3 | kQrtCpuSse41 | kQrtCpuSse42 | kQrtCpuPopcnt,
      base | kQrtCpuSse2 | kQrtCpuSse3 | kQrtCpuSsse3 | kQrtCpuSse41 | kQrtCpuSse42 |
          kQrtCpuPopcnt | kQrtCpuAvx | kQrtCpuAvx2,
  };
  // One bit decides whether a level is listed. A word of 0x1013F gives 0, 0x10003, 0x1000F and
  // 0x1013F, with no AVX2 entry.
  const uint32_t need[] = {kQrtCpuSse2, kQrtCpuSsse3, kQrtCpuSse41, kQrtCpuAvx2};
  std::vector<uint32_t> levels{0};
  for (int i = 0; i < 4; ++i)
    if (all & need[i]) levels.push_back(all & steps[i]);
  return levels;
}

const char* qrtCpuLevelName(uint32_t f) {
  if (f & kQrtCpuAvx2) return "avx2";
  if (f & kQrtCpuSse41) return "sse41";
  if (f & kQrtCpuSsse3) return "ssse3";
  if (f & kQrtCpuSse2) return "sse2";
  return "plain";
}

}  // namespace ns_util
