/*
 * Checks that every defined code has its own case, and that the gap at 4 falls through to
 * "unknown".
 */
#include "common/platform/util/result.h"

#include <gtest/gtest.h>

#include <string>

TEST(Result, NamesEveryCode) {
  for (wdn::result_t r : {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 24, 26, 34, 999})
    EXPECT_NE(std::string(wdn::result_name(r)), "unknown") << r;
  EXPECT_EQ(std::string(wdn::result_name(4)), "unknown");
}
