/*
 * Pins down how endpoint text becomes flags, host, port and address, and how setters and peer
 * chains answer good and bad input. Contexts are mostly wrapped in ctx_holder, which releases the
 * reference that create_socket_ctx hands out. The cases use literal addresses and unresolved
 * names, so no name lookup is needed.
 */
#include "net/socket_ctx.h"

#include <gtest/gtest.h>

namespace wdn {
namespace {

// Takes over the caller's reference without adding one, so a holder must not be copied: both
// copies would release it. Null is accepted, which lets a test check for it afterwards.
struct ctx_holder {
  socket_ctx_t* c;
  explicit ctx_holder(socket_ctx_t* c) : c(c) {}
  ~ctx_holder() {
    if (c) c->release();
  }
  socket_ctx_t* operator->() const { return c; }
};

TEST(SocketCtx, SchemeBits) {
  struct {
    const char* url;
    uint32_t bits;
  } cases[] = {
      {"tcp|ssl|pkg://Example.ORG:443", 0xB},
      {"udp|rlb://10.0.0.1:5000", 0x28},
      {"rlb|pkg://10.0.0.1:5000", 0x28},
      {"https://h:1", 7},
      {"fhttp://h:1", 0x49},
      {"httpdt://h:1", 0xD001},
      {"http_adaptor://h:1", 0x2001},
      {"tunnel|dtls://h:1", 2},
      {"tunnel|tcp://h:1", 0x1001},
      {"multi|tcp://h:1", 0x809},
      {"multi://h:1", 0x808},
      {"1.2.3.4:80", 0},
      {"TCP|PKG://127.0.0.1:8888", 9},
      {"PKG://127.0.0.1:8889", 8},
  };
  // The scheme matches in either case, while m_url must keep the text exactly as given.
  for (auto& c : cases) {
    ctx_holder ctx(create_socket_ctx(c.url, 0, 0, nullptr));
    ASSERT_NE(ctx.c, nullptr) << c.url;
    EXPECT_EQ(ctx->m_flags, c.bits) << c.url;
    EXPECT_EQ(ctx->m_url, c.url);
  }
  ctx_holder e(create_socket_ctx("tcp|ssl|pkg://Example.ORG:443", 0, 0, nullptr));
  EXPECT_EQ(e->m_host, "example.org");
  EXPECT_EQ(e->m_port, 443);
  EXPECT_FALSE(e->m_resolved);
  EXPECT_EQ(e->get_display_addr(), "example.org");
  ctx_holder m(create_socket_ctx("multi|tcp://h:1", 0, 0, nullptr));
  EXPECT_EQ(m->m_version, 3);
  ctx_holder noport(create_socket_ctx("tcp://1.2.3.4", 0, 0, nullptr));
  EXPECT_EQ(noport->m_port, 0);
}

TEST(SocketCtx, AddressesAndPorts) {
  ctx_holder v4(create_socket_ctx("udp|rlb://10.0.0.1:5000", 0, 0, nullptr));
  EXPECT_TRUE(v4->m_resolved);
  EXPECT_EQ(v4->get_display_addr(), "10.0.0.1");
  // The last colon starts the port, so the IPv6 host needs no brackets.
  ctx_holder v6(create_socket_ctx("tcp://fe80::1:5000", 0, 0, nullptr));
  EXPECT_EQ(v6->m_host, "fe80::1");
  EXPECT_EQ(v6->m_port, 5000);
  EXPECT_TRUE(v6->is_ipv6());
  EXPECT_EQ(v6->addr_len(), 28);
  ctx_holder bcast(create_socket_ctx("udp://255.255.255.255:1", 0, 0, nullptr));
  EXPECT_FALSE(bcast->m_resolved);
  // 70000 is above 65535, so no context is returned and there is nothing to release.
  EXPECT_EQ(create_socket_ctx("tcp://h:70000", 0, 0, nullptr), nullptr);
  ctx_holder any(create_socket_ctx(nullptr, 0, 0, 0, 0));
  EXPECT_EQ(any->m_host, "0.0.0.0");
  EXPECT_TRUE(any->m_resolved);
  EXPECT_EQ(any->m_url, "UDP://0.0.0.0:0");
  ctx_holder http(create_socket_ctx("h", 1, 5, 0, 0));
  EXPECT_EQ(http->m_url, "TCP|HTTPS://h:1");
  // 0x49 lacks the 0x4 bit of HTTP but has the 0x8 bit, so the generated text says PKG.
  ctx_holder fh(create_socket_ctx("h", 1, 0x49, 0, 0));
  EXPECT_EQ(fh->m_url, "TCP|PKG://h:1");
  sock_addr_t a{};
  a.v4.sin_family = AF_INET;
  a.v4.sin_port = htons(7000);
  a.v4.sin_addr.s_addr = htonl(0x7F000001);
  ctx_holder from(create_socket_ctx(&a.sa, 1, 0));
  EXPECT_EQ(from->m_port, 7000);
  EXPECT_EQ(from->m_host, "127.0.0.1");
  EXPECT_EQ(from->get_net_type(), 4);
  EXPECT_EQ(socket_ctx_t::addr_to_text(v6->m_addr, 2), "FE80:0:0:0:0:0:0:1");
}

TEST(SocketCtx, SettersAndPeerChain) {
  ctx_holder c(create_socket_ctx("tcp://h:1", 0, 0, nullptr));
  c->m_version = 2;
  // The flags hold no RLB or PKG bit, so this fails before the sizes are looked at, yet the
  // version has already gone from 2 to 3.
  EXPECT_EQ(c->set_rlb_size(48, 64), 12);
  EXPECT_EQ(c->m_version, 3);
  ctx_holder r(create_socket_ctx("tcp|rlb://h:1", 0, 0, nullptr));
  EXPECT_EQ(r->set_rlb_size(128, 64), 0);
  EXPECT_EQ(r->set_alive_time(9999), 8);
  EXPECT_EQ(r->set_alive_time(10000), 0);
  EXPECT_EQ(r->set_version(4), 12);
  // The count is valid, but the context lacks the MULTI bits.
  EXPECT_EQ(r->set_multi_count(3), 2);

  ctx_holder head(create_socket_ctx("tcp://10.0.0.1:1", 0, 0, nullptr));
  ctx_holder p1(create_socket_ctx("tcp://10.0.0.2:1", 0, 0, nullptr));
  // Differs from p1 only in its port, which the duplicate check ignores, so add_peer answers 4.
  ctx_holder dup(create_socket_ctx("tcp://10.0.0.2:2", 0, 0, nullptr));
  EXPECT_EQ(head->add_peer(nullptr), 2);
  EXPECT_EQ(head->add_peer(p1.c), 0);
  EXPECT_EQ(head->add_peer(dup.c), 4);
  EXPECT_EQ(head->peer_count(), 2);
  socket_ctx_t* copy = head->clone_chain();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->peer_count(), 2);
  EXPECT_NE(copy->dump().find("10.0.0.2"), std::string::npos);
  // The copied head owns its copied peer, so this one release frees both.
  copy->release();
}

}  // namespace
}  // namespace wdn
