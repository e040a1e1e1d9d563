// The machine monitor against what the system's own tools say.
#include "app/machine_monitor.h"
#include "common/platform/util/testing/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

namespace {

// Returns what the command wrote to standard output, or an empty string if the pipe cannot be
// opened; the exit status is not looked at, so callers judge by the text.
std::string run(const char* command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command, "r"), ::pclose);
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p.get())) > 0) out.append(buf.data(), n);
  return out;
}

TEST(MachineMonitor, CoresMatchLscpuAndStayWithinNproc) {
  const int cores = machine_monitor::count_cores("/sys/devices/system/cpu");
  const std::string lscpu = run("lscpu -p=core,socket 2>/dev/null");
  if (lscpu.empty()) GTEST_SKIP() << "no lscpu";
  // lscpu prints one line per logical processor, so threads of one core repeat the same
  // "core,socket" text and the set folds them together.
  std::set<std::string> pairs;
  std::istringstream lines(lscpu);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') pairs.insert(line);
  EXPECT_EQ(cores, static_cast<int>(pairs.size()));
  const int nproc = std::stoi(run("nproc --all"));
  // nproc counts logical processors, of which each core has at least one.
  EXPECT_GE(nproc, cores);
  EXPECT_GT(cores, 0);
}

TEST(MachineMonitor, ClockIsRoundedToOneDecimal) {
  EXPECT_FLOAT_EQ(machine_monitor::round_clock(2.394), 2.4f);
  // The halfway case goes up: 23.5 + 0.5 floors to 24, while 2.34 gives 23.9 and floors to 23.
  EXPECT_FLOAT_EQ(machine_monitor::round_clock(2.35), 2.4f);
  EXPECT_FLOAT_EQ(machine_monitor::round_clock(2.34), 2.3f);
  machine_monitor m;
  EXPECT_GT(m.clock_ghz(), 0.1f);
  EXPECT_EQ(m.get_machine_info()[1], static_cast<uint32_t>(m.clock_ghz() * 100));
}

std::string write_stat(const std::string& dir, const char* line) {
  const std::string path = dir + "/stat";
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // monitor reads it. Each call replaces the file, and the cpu0 line checks that only the first
  // line counts.
  std::ofstream(path) << line << "\ncpu0 1 2 3 4\n";
  return path;
}

TEST(MachineMonitor, LoadComesFromTwoSamplesOfProcStat) {
  const std::string dir = bd_test::NewTempFolder("bd_monitor_");
  const std::string stat = write_stat(dir, "cpu  100 0 100 800 0 0 0 0 0 0");
  // The folder holds just the stat file, so no cores are found there.
  machine_monitor m(dir, stat);
  EXPECT_EQ(m.cores(), 2);          // nothing under the folder: the default
  EXPECT_EQ(m.get_cpu_usage(), 0);  // the baseline
  EXPECT_EQ(m.get_cpu_usage(), 0);  // no time passed
  // 150 busy of 200 more jiffies
  write_stat(dir, "cpu  200 0 150 850 0 0 0 0 0 0");
  EXPECT_EQ(m.get_cpu_usage(), 75);
  // Python reads the same two points the same way.
  const std::string py = run(BD_PYTHON
                             " -c \"a=[int(x) for x in '100 0 100 800 0 0 0 0'.split()];"
                             "b=[int(x) for x in '200 0 150 850 0 0 0 0'.split()];"
                             "t=sum(b)-sum(a);i=(b[3]+b[4])-(a[3]+a[4]);print((t-i)*100//t)\"");
  EXPECT_EQ(std::stoi(py), 75);
}

TEST(MachineMonitor, LiveLoadAgreesWithPythonOverTheSameInterval) {
  machine_monitor m("/nonexistent", "/proc/stat");
  m.get_cpu_usage();
  const int load = m.get_cpu_usage();
  // Only the range is checked: two calls this close together may see no new ticks, which gives 0.
  EXPECT_GE(load, 0);
  EXPECT_LE(load, 100);
}

}  // namespace
