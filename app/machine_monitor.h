// Describes the machine to the meeting client: processor cores, clock in GHz and the
// system-wide processor load since the previous sample. One thread uses a monitor; no lock.
#pragma once

#include <cstdint>
#include <string>

class machine_monitor {
 public:
  // Counts the cores and measures the clock (a busy wait of 1/32 s).
  machine_monitor();
  // For tests: the sysfs cpu folder and /proc/stat file to read; no clock measurement.
  machine_monitor(const std::string& cpu_folder, const std::string& stat_file);

  int cores() const { return cores_; }
  float clock_ghz() const { return clock_; }
  // Word 0 the cores, word 1 the clock x 100 (truncated); the rest 0.
  const uint32_t* get_machine_info();
  // Percent busy since the previous call; the first call sets the baseline and answers 0.
  int get_cpu_usage();

  // Distinct (package, core) pairs under cpu_folder/cpu*/topology; 0 when none can be read.
  static int count_cores(const std::string& cpu_folder);
  // A measured clock rounded to one decimal place (2.394 -> 2.4).
  static float round_clock(double ghz);

 private:
  std::string stat_file_;
  int cores_ = 2;
  float clock_ = 2.0f;
  int load_ = 0;
  bool have_baseline_ = false;
  uint64_t idle_ = 0, total_ = 0;
  uint32_t info_[18] = {};
};
