#pragma once
// Processor facts that filters weigh to decide whether their work is affordable: cores, the
// measured clock, the brand string and the feature word. Measured once per process by one
// provider; filters take them as a value so tests can hand in any machine.

#include <cstdint>

namespace ns_util {

struct qrtCpuFacts {
  int cores = 1;           // physical cores, else logical processors, at least 1
  float ghz = 0;           // measured, in steps of 0.1
  bool has_brand = false;  // brand string could be read
  char brand[49] = {};     // the 48-byte brand string, NUL-terminated
  uint32_t features = 0;   // the process-wide feature word
};

// The facts of this machine: the first call measures the clock (blocking for one second), later
// calls return what it found.
const qrtCpuFacts& qrtProcessCpuFacts();

// True when the brand string, lower-cased, contains every word of words (lower-case).
bool qrtBrandContains(const qrtCpuFacts& facts, const char* word);

}  // namespace ns_util
