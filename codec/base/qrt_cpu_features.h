#pragma once
// Process-wide CPU feature word and the kernel dispatch convention of the codec.
//
// Kernel dispatch, used by every kernel family (colour conversion, padding, the H.264 kernels):
//  - A family has a table struct of function pointers and plain functions that define the
//    results. Vector versions live in one source file per instruction-set level
//    (<family>_sse2.cpp, _ssse3.cpp, _sse41.cpp, _avx2.cpp), each in its own namespace
//    (ns_sse2, ns_ssse3, ns_sse41, ns_avx2) and added to the build with
//    qrt_kernel_sources(<target> <level> files...) so only that file gets -msse2/-mssse3/
//    -msse4.1/-mavx2. Such files must not define or instantiate inline code that other files
//    share (no STL templates such as std::min, no inline helpers from common headers): the
//    linker could keep the wide copy and run it on a processor without the instructions.
//  - One init function per family, void qrtInit<Family>(Table*, uint32_t features), stores the
//    plain functions and then overwrites entries level by level whose feature bits are set.
//  - The process table is a function-local static filled from qrtCpuFeatures() on first use.
//    Tests call the init function with each word of qrtCpuFeatureLevels() and compare every
//    entry bit-exact with the plain function.

#include <cstdint>
#include <vector>

namespace ns_util {

enum qrtCpuFeature : uint32_t {
  kQrtCpuMmx = 0x1,
  kQrtCpuSse2 = 0x2,
  kQrtCpuSse3 = 0x4,
  kQrtCpuSsse3 = 0x8,
  kQrtCpuSse41 = 0x10,
  kQrtCpuSse42 = 0x20,
  kQrtCpuAvx = 0x40,
  kQrtCpuAvx2 = 0x80,
  kQrtCpuPopcnt = 0x100,
  kQrtCpuX86 = 0x10000,  // detection ran
};

// Source of the processor's answers; tests substitute one.
class qrtICpuidProvider {
 public:
  virtual ~qrtICpuidProvider() = default;
  virtual uint32_t HasCpuid() const = 0;
  virtual void Cpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx,
                     uint32_t* edx) const = 0;
  virtual void Xgetbv(uint32_t index, uint32_t* lo, uint32_t* hi) const = 0;
};

// The provider that executes the instructions.
const qrtICpuidProvider& qrtHardwareCpuid();

uint32_t qrtDetectCpuFeatures(const qrtICpuidProvider& cpu);
inline uint32_t qrtDetectCpuFeatures() { return qrtDetectCpuFeatures(qrtHardwareCpuid()); }

// The feature word: detected on first use, then masked by the test hook below.
uint32_t qrtCpuFeatures();

// Test hook: only the bits in mask stay visible through qrtCpuFeatures(). Returns the old mask.
uint32_t qrtSetCpuFeatureMask(uint32_t mask);

// Words for each instruction-set level this machine has, plain first: the ones kernel tests
// run every family at.
std::vector<uint32_t> qrtCpuFeatureLevels();
// Short name of the highest level in a word ("plain", "sse2", "ssse3", "sse41", "avx2").
const char* qrtCpuLevelName(uint32_t features);

}  // namespace ns_util
