#include "codec/base/qrt_cpu_info.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace ns_util {
namespace {

// A /proc/cpuinfo text: one block per (processor, physical id, core id); core -1 leaves the core
// fields out, as some virtual machines do.
std::string CpuInfo(const std::vector<std::vector<int>>& cpus) {
  std::string s;
  for (const auto& c : cpus) {
    s += "processor\t: " + std::to_string(c[0]) + "\nvendor_id\t: GenuineIntel\n";
    if (c[2] >= 0)
      s += "physical id\t: " + std::to_string(c[1]) + "\ncore id\t\t: " + std::to_string(c[2]) +
           "\n";
    s += "flags\t\t: fpu sse2\n\n";
  }
  return s;
}

cpu_set_t Mask(const std::vector<int>& cpus) {
  cpu_set_t m;
  CPU_ZERO(&m);
  for (int c : cpus) CPU_SET(c, &m);
  return m;
}

TEST(CpuInfo, CountsTheCoresTheMaskAllows) {
  // Two sockets of two cores with two hyperthreads each: processors 0-3 on socket 0
  // (0/2 and 1/3 share a core), 4-7 on socket 1.
  const std::string smt = CpuInfo({{0, 0, 0}, {1, 0, 1}, {2, 0, 0}, {3, 0, 1},
                                   {4, 1, 0}, {5, 1, 1}, {6, 1, 0}, {7, 1, 1}});
  const std::string plain = CpuInfo({{0, 0, -1}, {1, 0, -1}, {2, 0, -1}, {3, 0, -1}});
  struct Case {
    const std::string* text;
    std::vector<int> allowed;  // empty: no mask
    int want;
  } cases[] = {
      {&smt, {}, 4},
      {&smt, {0, 1, 2, 3, 4, 5, 6, 7}, 4},
      {&smt, {0, 2}, 1},         // two threads of one core
      {&smt, {0, 1}, 2},
      {&smt, {2, 4}, 2},         // core 0 of both sockets
      {&smt, {3, 5, 6, 7}, 3},
      {&smt, {9, 12}, 0},        // processors the text does not list
      {&plain, {}, 4},           // no core fields: the processors count
      {&plain, {1, 3}, 2},
  };
  for (const Case& c : cases) {
    std::istringstream in(*c.text);
    const cpu_set_t mask = Mask(c.allowed);
    EXPECT_EQ(qrtCountCoresIn(in, c.allowed.empty() ? nullptr : &mask), c.want)
        << "mask of " << c.allowed.size();
  }
}

// The live count follows the calling thread's affinity.
TEST(CpuInfo, UsableCoresFollowTheAffinity) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const int all = qrtGetUsableCoreCount();
  EXPECT_GE(all, 1);
  EXPECT_LE(all, CPU_COUNT(&saved));
  int first = 0;
  while (!CPU_ISSET(first, &saved)) ++first;
  const cpu_set_t one = Mask({first});
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(qrtGetUsableCoreCount(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(qrtGetUsableCoreCount(), all);
}

}  // namespace
}  // namespace ns_util
