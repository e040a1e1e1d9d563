// The tunnel preamble's layout, its reader, and the connect-time swap of the local context.
#include "net/tunnel_preamble.h"

#include <gtest/gtest.h>

#include <string>

namespace wdn {
namespace {

// The returned pointer holds its own reference, so the one from creation is dropped here; a failed
// creation gives an empty pointer.
ref_ptr_t<socket_ctx_t> ctx(const std::string& url) {
  socket_ctx_t* c = create_socket_ctx(url.c_str(), 0, 0, nullptr);
  ref_ptr_t<socket_ctx_t> r(c);
  if (c) c->release();
  return r;
}

// Peeks instead of reading, so the chain is still whole for the reader afterwards.
std::string bytes_of(const msg_db_t* c) {
  std::string s(c->length(), '\0');
  c->peek(0, s.data(), static_cast<uint32_t>(s.size()));
  return s;
}

TEST(TunnelPreamble, LayoutAndRoundTrip) {
  auto local = ctx("TCP|TUNNEL://0.0.0.0:0");
  local->m_retries = 7;
  auto next = ctx("TCP://10.0.0.10:4433");
  // Set by hand so that the offsets below can count on a URL of exactly 20 bytes.
  next->m_url = "tcp://10.0.0.10:4433";
  ASSERT_EQ(next->m_url.size(), 20u);
  msg_db_t* c = make_tunnel_preamble(local.get(), next.get());
  ASSERT_NE(c, nullptr);
  const std::string b = bytes_of(c);
  ASSERT_EQ(b.size(), 97u);  // 1 + 4 + 4 + 20 + 4 + 64
  EXPECT_EQ(b[0], 'C');
  // The lengths are passed explicitly because the expected text holds zero bytes, which would end
  // a plain literal early.
  EXPECT_EQ(b.substr(5, 4), std::string("\0\0\0\x14", 4));
  EXPECT_EQ(b.substr(9, 20), next->m_url);
  // The URL ends at 9 + 20 = 29; there the count 16 is followed by the first value, the 7 retries
  // set above.
  EXPECT_EQ(b.substr(29, 8), std::string("\0\0\0\x10\0\0\0\x07", 8));
  tunnel_preamble_t p;
  uint32_t used = 0;
  ASSERT_EQ(read_tunnel_preamble(c, p, &used), 0);
  EXPECT_EQ(used, 97u);
  EXPECT_EQ(p.command, tunnel_preamble_t::command_connect);
  EXPECT_EQ(p.url, next->m_url);
  EXPECT_EQ(p.values[0], 7u);
  EXPECT_EQ(c->length(), 97u);  // the reader left the chain alone
  c->release();
  // Without a local context the first value is -1; a long URL is written whole.
  next->m_url = "tcp://" + std::string(2000, 'h') + ":1";
  c = make_tunnel_preamble(nullptr, next.get());
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(read_tunnel_preamble(c, p), 0);
  EXPECT_EQ(p.url, next->m_url);
  EXPECT_EQ(p.values[0], 0xFFFFFFFFu);
  c->release();
}

TEST(TunnelPreamble, ReaderRefusesWhatIsNotWhole) {
  auto next = ctx("TCP://10.0.0.1:443");
  msg_db_t* good = make_tunnel_preamble(nullptr, next.get());
  const std::string whole = bytes_of(good);
  good->release();
  std::string bad_count = whole;
  // Byte 3 of the big-endian count is its lowest, so this turns 16 into 15 while every field stays
  // present.
  bad_count[9 + next->m_url.size() + 3] = 15;
  struct {
    std::string bytes;
    int rc;
  } cases[] = {
      {"", 2},
      {"C", 507},
      {whole.substr(0, 12), 507},                // URL cut
      {whole.substr(0, whole.size() - 1), 507},  // last value cut
      {bad_count, 507},
      {std::string("C\0\0\0\0\xff\xff\xff\xff", 9), 507},  // URL length beyond the data
      {whole + "tail", 0},
  };
  // The whole preamble with a tail succeeds, since bytes after the last value are left for whoever
  // reads on; cutting one byte off that value fails.
  for (auto& t : cases) {
    msg_db_t* c = msg_db_t::create(static_cast<uint32_t>(t.bytes.size() + 1));
    c->write(t.bytes.data(), static_cast<uint32_t>(t.bytes.size()));
    tunnel_preamble_t p;
    EXPECT_EQ(read_tunnel_preamble(c, p), t.rc) << t.bytes.size();
    c->release();
  }
}

// Runs the set-up before and after the remote gets a next peer, so the same two contexts show both
// the refusal and the swap.
TEST(TunnelPreamble, ConnectSwapsInACopyWithThePreambleFirst) {
  auto local = ctx("TCP|PKG|TUNNEL://0.0.0.0:0");
  msg_db_t* old = msg_db_t::create(8);
  old->write("old", 3);
  local->set_connect_data(old);
  old->release();
  auto remote = ctx("TCP://127.0.0.1:9");
  ref_ptr_t<socket_ctx_t> out;
  EXPECT_EQ(make_tunnel_local_ctx(local.get(), remote.get(), out), 2);  // no next peer
  auto next = ctx("TCP://10.0.0.2:80");
  ASSERT_EQ(remote->add_peer(next.get()), 0);
  ASSERT_EQ(make_tunnel_local_ctx(local.get(), remote.get(), out), 0);
  ASSERT_TRUE(out);
  // A different object proves that the local context was cloned and not altered in place.
  EXPECT_NE(out.get(), local.get());
  const std::string data = bytes_of(out->m_connect_data);
  EXPECT_EQ(data.substr(data.size() - 3), "old");
  tunnel_preamble_t p;
  uint32_t used = 0;
  ASSERT_EQ(read_tunnel_preamble(out->m_connect_data, p, &used), 0);
  // The preamble's length plus the three bytes of "old" make up the whole chain, so nothing lies
  // between the two.
  EXPECT_EQ(used + 3, data.size());
  EXPECT_EQ(p.url, next->m_url);
  EXPECT_EQ(bytes_of(local->m_connect_data), "old");  // the caller's context is unchanged
}

}  // namespace
}  // namespace wdn
