// The C++ and Python pkg clients echo through the C++ pkg server over a lossy link in a private
// network namespace: every message comes back once, in order, plain over TCP and reliable over
// TCP and UDP.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

TEST(PkgLossyEcho, TwentyThousandMessagesOnceInOrder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  std::string cmd = std::string("PYTHON=" BD_PYTHON " bash '") + PKG_TESTDATA
                    "/lossy_echo.sh' '" PKG_CLIENT_BIN "' '" PKG_PY_CLIENT "' 20000 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char line[512];
  while (fgets(line, sizeof line, p)) out += line;
  int status = ::pclose(p);
  int rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (rc == 77) GTEST_SKIP() << "no network namespace or packet loss here:\n" << out;
  EXPECT_EQ(rc, 0) << out;
  std::printf("%s", out.c_str());
}
