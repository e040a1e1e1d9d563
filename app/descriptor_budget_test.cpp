#include "app/descriptor_budget.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace bd_app {
namespace {

// The soft limit goes up to the hard one; the reserve test says whether fewer than the reserve
// are left under it, counting the descriptors really open.
TEST(DescriptorBudget, SoftLimitRaisedAndReserveKept) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own";
#endif
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int top = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(top, 0);
  ::close(top);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(top + 100);
  if (low.rlim_cur >= old.rlim_max) GTEST_SKIP() << "the hard limit is too low to lower from";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  EXPECT_FALSE(descriptors_within_reserve(50));
  std::vector<int> hog;
  for (int i = 0; i < 60; ++i) hog.push_back(::eventfd(0, EFD_CLOEXEC));
  EXPECT_TRUE(descriptors_within_reserve(50));
  EXPECT_FALSE(descriptors_within_reserve(20));
  for (int fd : hog) ::close(fd);
  EXPECT_FALSE(descriptors_within_reserve(50));

  EXPECT_EQ(raise_descriptor_limit(),
            old.rlim_max == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(old.rlim_max));
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, old.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
}  // namespace bd_app
