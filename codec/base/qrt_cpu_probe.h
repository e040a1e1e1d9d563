#pragma once
// Thin wrappers around single processor instructions.

#include <cstdint>

#include "codec/base/qrt_status.h"

namespace ns_util {

uint32_t qrtHasCpuid();
void qrtCpuid(uint32_t leaf, uint32_t* eax, uint32_t* ebx, uint32_t* ecx, uint32_t* edx);
void qrtXgetbv(uint32_t index, uint32_t* lo, uint32_t* hi);
void qrtEmms();

class qrtICpuidProvider;
// The processor's 48-byte brand string, NUL-padded; all zero when the processor has none.
qrtStatus qrtGetCpuBrandString(char* out48, const qrtICpuidProvider& cpu);
qrtStatus qrtGetCpuBrandString(char* out48);

}  // namespace ns_util
