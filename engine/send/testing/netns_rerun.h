#pragma once
// Runs the current GoogleTest case again inside a fresh network namespace (its own loopback,
// up), so that its UDP ports and captures touch nothing else on the machine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace Morvia::test {

// Outside the namespace: runs the case again inside a fresh one and returns true (with
// *skipped set when root or unshare is missing). Inside (the environment variable `marker` is
// set): returns false, and the case goes on.
inline bool RanInFreshNamespace(const char* marker, bool* skipped) {
  *skipped = false;
  if (std::getenv(marker)) return false;
  if (geteuid() != 0 || std::system("unshare -n true >/dev/null 2>&1") != 0) {
    *skipped = true;
    return true;
  }
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string cmd = std::string(marker) + "=1 unshare -n sh -c 'ip link set lo up && " +
                          std::string(self, size_t(n > 0 ? n : 0)) +
                          " --gtest_filter=" + info->test_suite_name() + "." + info->name() +
                          "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t got;
  while (p && (got = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  const int rc = p ? pclose(p) : -1;
  std::printf("%s", out.c_str());
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos);
  return true;
}

}  // namespace Morvia::test
