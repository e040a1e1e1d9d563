/*
 * Counts processors and cores from /proc/cpuinfo and the system's own queries, and measures the
 * time-stamp counter. Each count falls back to a coarser one when its source yields nothing:
 * physical cores to logical processors, usable cores to the size of the affinity mask. The
 * physical count is read once and kept, while the usable count is taken anew on each call because
 * affinity can change.
 */
#include "codec/base/qrt_cpu_info.h"

#include <unistd.h>
#include <x86intrin.h>

#include <ctime>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "codec/base/qrt_cpu_probe.h"

namespace ns_util {

namespace {

// Distinct (physical id, core id) pairs of /proc/cpuinfo.
int CountPhysicalCores() {
  std::ifstream f("/proc/cpuinfo");
  if (!f) return 0;
  std::set<std::pair<int, int>> cores;
  std::string line;
  int phys = 0;
  while (std::getline(f, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Drops the tabs that pad the name before the colon, so that "core id" followed by two tabs
    // still matches.
    const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    const int value = std::atoi(line.c_str() + colon + 1);
    if (key == "physical id") phys = value;
    // Core ids repeat across sockets, so the pair is what identifies a core. The physical id line
    // has to come before the core id line of the same processor.
    if (key == "core id") cores.insert({phys, value});
  }
  return static_cast<int>(cores.size());
}

}  // namespace

int qrtGetPhysicalCoreCount() {
  // Read once: every decoder and thread pool asks when it is made.
  static const int count = CountPhysicalCores();
  return count;
}

int qrtGetLogicalProcessorCount() {
  // sysconf returns -1 on failure, which becomes 1 here.
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<int>(n);
}

int qrtGetWorkerCount() {
  const int cores = qrtGetPhysicalCoreCount();
  if (cores >= 1) return cores;
  const int logical = qrtGetLogicalProcessorCount();
  return logical >= 1 ? logical : 1;
}

int qrtCountCoresIn(std::istream& cpuinfo, const cpu_set_t* allowed) {
  std::set<std::pair<int, int>> cores;
  int processors = 0;
  // One block per processor; its fields count once the block ends.
  int processor = -1, phys = 0, core = -1;
  auto close_block = [&] {
    // A block without a processor number counts for nothing. The CPU_SETSIZE test keeps the lookup
    // inside the mask.
    if (processor >= 0 && (!allowed || (processor < CPU_SETSIZE && CPU_ISSET(processor, allowed)))) {
      ++processors;
      if (core >= 0) cores.insert({phys, core});
    }
    processor = -1, phys = 0, core = -1;
  };
  std::string line;
  while (std::getline(cpuinfo, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos || colon == 0) {
      if (line.find_first_not_of(" \t") == std::string::npos) close_block();
      continue;
    }
    const std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    const int value = std::atoi(line.c_str() + colon + 1);
    if (key == "processor") {
      // A new processor line ends the previous block even when no blank line separates them.
      close_block();
      processor = value;
    } else if (key == "physical id") {
      phys = value;
    } else if (key == "core id") {
      core = value;
    }
  }
  // The text may end without a blank line, which would leave the last block uncounted.
  close_block();
  // Processors 0 and 2 sharing core 0 insert the same pair twice and give 1; without core fields
  // the same two give 2.
  return cores.empty() ? processors : static_cast<int>(cores.size());
}

int qrtGetUsableCoreCount() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return qrtGetWorkerCount();
  std::ifstream f("/proc/cpuinfo");
  const int cores = f ? qrtCountCoresIn(f, &allowed) : 0;
  if (cores >= 1) return cores;
  const int n = CPU_COUNT(&allowed);
  return n >= 1 ? n : 1;
}

void qrtMeasureCpuGHz(float* ghz) {
  *ghz = 0.5f;
  timespec t;
  if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) return;
  const int64_t start_ns = int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
  const uint64_t t0 = __rdtsc();
  int64_t now_ns = start_ns;
  // Spins instead of sleeping until a full second has passed, so the tick difference divided by
  // 1e9 is already in GHz. For example 2893000000 ticks give 28.93, plus 0.5 truncates to 29, and
  // the result is 2.9.
  while (now_ns < start_ns + 1000000000) {
    clock_gettime(CLOCK_MONOTONIC, &t);
    now_ns = int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
  }
  const uint64_t t1 = __rdtsc();
  *ghz =
      static_cast<float>(static_cast<int>(static_cast<double>(t1 - t0) / 1e9 * 10 + 0.5)) / 10.0f;
}

void qrtEmptyMmxState() { qrtEmms(); }

}  // namespace ns_util
