/*
 * Reads core topology from sysfs, times the processor's counter against the steady clock, and
 * derives load from /proc/stat. The constructors fix cores and clock once; each load call compares
 * the counters with those saved by the call before, so the interval measured is whatever the
 * caller leaves between calls.
 */
#include "app/machine_monitor.h"

#include "app/app_log.h"

#include <dirent.h>
#include <unistd.h>
#include <x86intrin.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace {

bool read_int(const std::string& path, long* out) {
  std::ifstream in(path);
  return static_cast<bool>(in >> *out);
}

double measure_clock_ghz() {
  using clock = std::chrono::steady_clock;
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / 32);
  const auto t0 = clock::now();
  const uint64_t c0 = __rdtsc();
  clock::time_point t1;
  do {
    // The loop leaves the last time read in t1, so the division uses the real elapsed time:
    // 75,000,000 ticks over 31,250,000 ns give 2.4 GHz.
    t1 = clock::now();
  } while (t1 - t0 < interval);
  const uint64_t c1 = __rdtsc();
  const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
  return ns > 0 ? static_cast<double>(c1 - c0) / ns : 0.0;
}

}  // namespace

int machine_monitor::count_cores(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  std::set<std::pair<long, long>> cores;
  while (dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    // Keeps cpu0 or cpu12 and passes over entries such as cpufreq, whose tail is not all digits.
    if (std::strncmp(n, "cpu", 3) != 0 || !n[3]) continue;
    bool digits = true;
    for (const char* p = n + 3; *p; ++p) digits = digits && *p >= '0' && *p <= '9';
    if (!digits) continue;
    const std::string topo = folder + "/" + n + "/topology/";
    long package = 0, core = 0;
    // Hardware threads of one core report the same pair, which the set holds once.
    if (read_int(topo + "physical_package_id", &package) && read_int(topo + "core_id", &core))
      cores.insert({package, core});
  }
  ::closedir(d);
  return static_cast<int>(cores.size());
}

float machine_monitor::round_clock(double ghz) {
  return static_cast<float>(std::floor(ghz * 10 + 0.5) / 10);
}

machine_monitor::machine_monitor() : stat_file_("/proc/stat") {
  cores_ = count_cores("/sys/devices/system/cpu");
  if (cores_ <= 0) {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    cores_ = n > 0 ? static_cast<int>(n) : 2;
  }
  const double ghz = measure_clock_ghz();
  if (ghz > 0) clock_ = round_clock(ghz);
  bd_log("machine monitor, [cpu] %d %.1f", cores_, static_cast<double>(clock_));
}

machine_monitor::machine_monitor(const std::string& cpu_folder, const std::string& stat_file)
    : stat_file_(stat_file) {
  const int n = count_cores(cpu_folder);
  if (n > 0) cores_ = n;
}

const uint32_t* machine_monitor::get_machine_info() {
  info_[0] = static_cast<uint32_t>(cores_);
  info_[1] = static_cast<uint32_t>(clock_ * 100);
  return info_;
}

int machine_monitor::get_cpu_usage() {
  std::ifstream in(stat_file_);
  std::string line;
  // The trailing space picks the system-wide line, not cpu0. A failed read answers 0 and leaves
  // the baseline alone.
  if (!std::getline(in, line) || line.compare(0, 4, "cpu ") != 0) return 0;
  std::istringstream fields(line.substr(4));
  // user nice system idle iowait irq softirq steal (guest time is inside user and nice)
  uint64_t v[8] = {};
  for (auto& x : v)
    if (!(fields >> x)) x = 0;
  uint64_t total = 0;
  for (auto x : v) total += x;
  const uint64_t idle = v[3] + v[4];
  if (!have_baseline_) {
    have_baseline_ = true;
    idle_ = idle;
    total_ = total;
    load_ = 0;
    return 0;
  }
  const uint64_t dt = total - total_;
  const uint64_t di = idle - idle_;
  // Totals going from 1000 to 1200 with idle from 800 to 850 give (200 - 50) * 100 / 200 = 75. The
  // tests avoid a division by zero and an unsigned wrap when idle falls.
  load_ = dt > 0 && di <= dt ? static_cast<int>((dt - di) * 100 / dt) : 0;
  idle_ = idle;
  total_ = total;
  return load_;
}
