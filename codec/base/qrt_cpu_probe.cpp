/*
 * Executes the processor instructions behind feature detection and wraps them in the provider that
 * detection uses by default. The brand string is read through the same interface, so it too can be
 * tested with made-up registers.
 */
#include "codec/base/qrt_cpu_probe.h"

#include <cpuid.h>

#include <cstring>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_status_codes.h"

namespace ns_util {

uint32_t qrtHasCpuid() {
  // Every x86-64 processor has CPUID; report the ID flag bit as the probe would.
  return 0x200000;
}

void qrtCpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx) {
  unsigned a, b, c, d;
  // Sub-leaf 0 is passed explicitly because leaves such as 7 select their answer by ECX.
  __cpuid_count(leaf, 0, a, b, c, d);
  *eax = a;
  *ebx = b;
  *ecx = c;
  *edx = d;
}

// Faults unless the system has enabled XSAVE; callers check CPUID leaf 1, ECX bit 27 first.
void qrtXgetbv(uint32_t index, uint32_t* lo, uint32_t* hi) {
  uint32_t a, d;
  __asm__ volatile("xgetbv" : "=a"(a), "=d"(d) : "c"(index));
  *lo = a;
  *hi = d;
}

void qrtEmms() { __asm__ volatile("emms"); }

namespace {

class HardwareCpuid final : public qrtICpuidProvider {
 public:
  uint32_t HasCpuid() const override { return qrtHasCpuid(); }
  void Cpuid(uint32_t leaf, uint32_t* a, uint32_t* b, uint32_t* c, uint32_t* d) const override {
    qrtCpuid(leaf, a, b, c, d);
  }
  void Xgetbv(uint32_t index, uint32_t* lo, uint32_t* hi) const override {
    qrtXgetbv(index, lo, hi);
  }
};

}  // namespace

const qrtICpuidProvider& qrtHardwareCpuid() {
  static const HardwareCpuid cpu;
  return cpu;
}

qrtStatus qrtGetCpuBrandString(char* out48, const qrtICpuidProvider& cpu) {
  if (!out48) return ns_status::kCpuBrandNullOut;
  if (!cpu.HasCpuid()) return ns_status::kCpuBrandNoCpuid;
  uint32_t max_ext, b, c, d;
  cpu.Cpuid(0x80000000u, &max_ext, &b, &c, &d);
  // Cleared only after both error checks, so a failed call leaves the buffer untouched. A
  // processor without the brand leaves still succeeds, with 48 zeros.
  std::memset(out48, 0, 48);
  // The string spans leaves 0x80000002 to 0x80000004, 16 bytes each, so the last one must exist.
  if (max_ext >= 0x80000004u) {
    uint32_t regs[12];
    for (uint32_t i = 0; i < 3; ++i)
      cpu.Cpuid(0x80000002u + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2],
                &regs[4 * i + 3]);
    std::memcpy(out48, regs, 48);
  }
  return 0;
}

qrtStatus qrtGetCpuBrandString(char* out48) {
  return qrtGetCpuBrandString(out48, qrtHardwareCpuid());
}

}  // namespace ns_util
