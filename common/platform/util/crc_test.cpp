/*
 * Checks both CRCs against their published check values for "123456789", and that empty input
 * changes nothing.
 */
#include "common/platform/util/crc.h"

#include <gtest/gtest.h>

TEST(Crc, StandardCheckValues) {
  uint32_t c = 0xFFFFFFFFu;
  wdn::crc32_update(c, "123456789", 9);
  EXPECT_EQ(~c, 0xCBF43926u);
  uint32_t same = 0x1234;
  EXPECT_EQ(wdn::crc32_update(same, "x", 0), 0x1234u);
  uint16_t a = 0;
  wdn::crc16_update(a, "123456789", 9);
  EXPECT_EQ(a, 0xBB3D);  // CRC-16/ARC
}
