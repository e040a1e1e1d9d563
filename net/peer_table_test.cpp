#include "net/peer_table.h"

#include <gtest/gtest.h>

#include <string>

namespace wdn {
namespace {

TEST(PeerTable, NewSendersTakeOnlyTheirPartAndMakeRoomFromTheOldest) {
  peer_table_t<int> t(8, 2);
  EXPECT_EQ(t.unkept_max(), 6u);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(t.add("s" + std::to_string(i), i));
  EXPECT_TRUE(t.full_for_new());
  EXPECT_FALSE(t.add("late", 99));
  ASSERT_NE(t.oldest_unkept(), nullptr);
  EXPECT_EQ(*t.oldest_unkept(), "s0");
  // Kept peers leave the unkept part: their places are never taken by a new sender.
  EXPECT_TRUE(t.keep("s0"));
  EXPECT_TRUE(t.keep("s3"));
  EXPECT_FALSE(t.keep("nobody"));
  EXPECT_EQ(t.kept(), 2u);
  EXPECT_EQ(*t.oldest_unkept(), "s1");
  EXPECT_TRUE(t.add("n1", 10));
  EXPECT_TRUE(t.add("n2", 11));
  EXPECT_TRUE(t.full_for_new());
  // A close of an older peer of the same address leaves the newer one.
  EXPECT_FALSE(t.erase("n1", 3));
  EXPECT_TRUE(t.erase("s1", 1));
  EXPECT_EQ(*t.oldest_unkept(), "s2");
  // Only kept peers: a new sender finds no room and nothing to evict.
  peer_table_t<int> k(2, 1);
  ASSERT_TRUE(k.add("a", 1));
  k.keep("a");
  ASSERT_TRUE(k.add("b", 2));
  k.keep("b");
  EXPECT_TRUE(k.full_for_new());
  EXPECT_EQ(k.oldest_unkept(), nullptr);
  EXPECT_TRUE(k.erase("a", 1));
  EXPECT_FALSE(k.full_for_new());
}

}  // namespace
}  // namespace wdn
