#include "net/uuid.h"

#include <gtest/gtest.h>

#include <cstring>

namespace wdn {
namespace {

guid_t from_bytes(std::initializer_list<std::pair<int, uint8_t>> set) {
  uint8_t b[16] = {};
  for (auto [i, v] : set) b[i] = v;
  guid_t g;
  std::memcpy(&g, b, 16);
  return g;
}

TEST(Uuid, CompareOrdersTheLowHalfFirst) {
  EXPECT_EQ(uuid_compare(from_bytes({{0, 1}}), from_bytes({})), 1);
  EXPECT_EQ(uuid_compare(from_bytes({{15, 1}}), from_bytes({{15, 2}})), -1);
  EXPECT_EQ(uuid_compare(from_bytes({{7, 1}}), from_bytes({{15, 0xFF}})), 1);
  EXPECT_TRUE(uuid_equal(from_bytes({{3, 9}}), from_bytes({{3, 9}})));
}

TEST(Uuid, TextFormRoundTrip) {
  guid_t g;
  EXPECT_EQ(uuid_from_string("00000001-0000-0000-0000-00000000000", g), -1);
  ASSERT_EQ(uuid_from_string("00000001-0000-0000-0000-000000000002", g), 0);
  EXPECT_EQ(g.w0, 0u);
  EXPECT_EQ(g.w1, 1u);
  EXPECT_EQ(g.w2, 2u);
  EXPECT_EQ(g.w3, 0u);
  char buf[64];
  text_stream_t s(buf, sizeof buf);
  s << g;
  EXPECT_EQ(std::string(s.view()), "00000001-0000-0000-0000-000000000002");
}

TEST(Uuid, CreateGivesDistinctVersion4Ids) {
  guid_t a, b;
  ASSERT_EQ(uuid_create(a), 0);
  ASSERT_EQ(uuid_create(b), 0);
  EXPECT_FALSE(uuid_equal(a, b));
  uint8_t bytes[16];
  std::memcpy(bytes, &a, 16);
  EXPECT_EQ(bytes[6] >> 4, 4);
}

}  // namespace
}  // namespace wdn
