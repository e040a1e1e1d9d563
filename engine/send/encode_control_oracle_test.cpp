// Encode control against tools nobody here wrote: scipy's binomial distribution.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/send/temporal_loss_model.h"

namespace Morvia {
namespace {

TEST(EncodeControlOracle, LossModelSuccessMatchesScipy) {
  if (std::system("/usr/bin/python3 -c 'import scipy' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-scipy is not installed";
  }
  FILE* pipe = popen("/usr/bin/python3 " CONTROL_TESTDATA "/binom_cdf.py", "r");
  ASSERT_NE(pipe, nullptr);
  unsigned n, m, q;
  double want;
  int rows = 0;
  double worst = 0;
  while (std::fscanf(pipe, "%u %u %u %lf", &n, &m, &q, &want) == 4) {
    const double got = double(LossModelSuccess(n, m, q));
    worst = std::max(worst, std::fabs(got - want));
    EXPECT_NEAR(got, want, 1e-12) << n << " " << m << " " << q;
    ++rows;
  }
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(rows, 6 * (65 * 65 - 1));
  RecordProperty("worst", std::to_string(worst));
}

}  // namespace
}  // namespace Morvia
