/*
 * Collects the clock rate, core count, brand string and feature word once, then hands out the same
 * record to later callers.
 */
#include "codec/base/qrt_cpu_facts.h"

#include <cctype>
#include <cstring>

#include "codec/base/qrt_cpu_features.h"
#include "codec/base/qrt_cpu_info.h"
#include "codec/base/qrt_cpu_probe.h"

namespace ns_util {

const qrtCpuFacts& qrtProcessCpuFacts() {
  static const qrtCpuFacts facts = [] {
    qrtCpuFacts f;
    qrtMeasureCpuGHz(&f.ghz);
    f.cores = qrtGetWorkerCount();
    f.has_brand = qrtSucceeded(qrtGetCpuBrandString(f.brand));
    // All 48 brand bytes may be in use, so the terminator goes in the extra 49th.
    f.brand[48] = 0;
    f.features = qrtCpuFeatures();
    return f;
  }();
  return facts;
}

bool qrtBrandContains(const qrtCpuFacts& facts, const char* word) {
  if (!facts.has_brand) return false;
  char lower[49];
  for (int i = 0; i < 48; ++i)
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(facts.brand[i])));
  // strstr needs the terminator; only the brand is lower-cased, not word.
  lower[48] = 0;
  return std::strstr(lower, word) != nullptr;
}

}  // namespace ns_util
