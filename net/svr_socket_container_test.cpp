/*
 * Exercises the per-thread registry: colliding ids, result codes, and making a container again
 * after it was destroyed.
 */
#include "net/svr_socket_container.h"

#include <gtest/gtest.h>

namespace wdn {
namespace {

class dummy_socket_t : public async_socket_base_t {
 public:
  int close(int) override { return 0; }
};

TEST(SvrSocketContainer, BucketsAndRegistry) {
  // Both give 5: the first from its low byte, the second from x >> 24 with a zero low byte.
  EXPECT_EQ(svr_socket_container_t::bucket_of(0x05), svr_socket_container_t::bucket_of(0x05000000));
  for (uint32_t x : {0u, 0xFFFFFFFFu, 0x12345678u, 0x80FF00FFu})
    EXPECT_LT(svr_socket_container_t::bucket_of(x), 256u);
  svr_socket_container_st c;
  auto* a = new dummy_socket_t;
  auto* b = new dummy_socket_t;
  socket_ptr_t ha(a), hb(b);
  EXPECT_EQ(c.add(0x05, a), 0);
  EXPECT_EQ(c.add(0x05000000, b), 0);
  // The refused duplicate must leave a in place, which the find below confirms.
  EXPECT_EQ(c.add(0x05, b), 10);
  socket_ptr_t found;
  ASSERT_TRUE(c.find(0x05, found));
  EXPECT_EQ(found.get(), a);
  EXPECT_EQ(c.remove(77), 5);
  EXPECT_EQ(c.remove(0x05), 0);
  EXPECT_FALSE(c.find(0x05, found));
  // Two adds less one remove leave a count of 1.
  EXPECT_FALSE(c.is_empty());
  c.clear();
}

TEST(SvrSocketContainer, ThreadContainerIsMadeAgainAfterDestruction) {
  auto* first = svr_socket_container_st::for_this_thread();
  EXPECT_EQ(svr_socket_container_st::for_this_thread(), first);
  svr_socket_container_st::destroy_for_this_thread();
  // Not compared with first, since the allocator may reuse the freed address.
  EXPECT_NE(svr_socket_container_st::for_this_thread(), nullptr);
  svr_socket_container_st::destroy_for_this_thread();
}

}  // namespace
}  // namespace wdn
