// The pkg server session over a fake lower socket, on one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "net/pkg_svr.h"
#include "net/pkg_test_doubles.h"

namespace wdn {
namespace {

std::string unit(uint8_t type, const std::string& body, bool stream = true) {
  std::string u(1, static_cast<char>(type));
  if (stream) {
    u += static_cast<char>(body.size() >> 8);
    u += static_cast<char>(body.size() & 0xFF);
  }
  return u + body;
}

std::string request(uint16_t version, uint32_t mode = 0, uint32_t channel = 0) {
  pdu_request_t req(version);
  req.m_uid = {1, 2};
  req.m_mode = mode;
  req.m_channel_id = channel;
  req.m_rand = 5;
  req.m_digest = pdu_request_t::make_digest(req.m_rand, req.m_uid, req.m_mode);
  msg_db_t* c = msg_db_t::create(512);
  req.encode(c, nullptr);
  std::string body(c->length(), '\0');
  c->read(body.data(), static_cast<uint32_t>(body.size()));
  c->release();
  return unit(pdu_request, body);
}

struct session_fixture {
  fake_lower_t* lower = new fake_lower_t(true);
  upper_sink_t* sink = new upper_sink_t;
  pkg_svr_t* svr;
  explicit session_fixture(uint32_t mode = 0, uint32_t extra_flags = 0, bool plain_only = false)
      : svr(new pkg_svr_t(mode, plain_only)) {
    lower->m_local->m_flags |= extra_flags;
    lower->add_ref();
    sink->add_ref();
    svr->add_ref();
    svr->set_sink(sink);
    svr->on_connect_ex(0, lower, nullptr, nullptr);
  }
  ~session_fixture() {
    svr->close(0);
    svr->release();
    sink->release();
    lower->release();
  }
  void feed(const std::string& bytes) {
    msg_db_t* c = msg_db_t::create(static_cast<uint32_t>(bytes.size() + 1));
    c->write(bytes.data(), static_cast<uint32_t>(bytes.size()));
    svr->on_data_indicate(c, lower, nullptr);
    c->release();
  }
};

TEST(PkgSession, UnitsSplitAcrossReadsAndPackedTogether) {
  session_fixture f;
  std::string bytes = request(2) + unit(pdu_data, "abc") + unit(pdu_data, std::string(300, 'x'));
  // One byte at a time: no unit is taken before its header and body are complete.
  for (char c : bytes) f.feed(std::string(1, c));
  ASSERT_EQ(f.sink->connects, std::vector<int>{0});
  ASSERT_EQ(f.sink->units.size(), 2u);
  EXPECT_EQ(f.sink->units[0], "abc");
  EXPECT_EQ(f.sink->units[1], std::string(300, 'x'));
  f.feed(unit(pdu_data, "1") + unit(pdu_empty, "") + unit(pdu_data, "2"));
  ASSERT_EQ(f.sink->units.size(), 4u);
  EXPECT_EQ(f.sink->units[3], "2");
}

// A sender of one-byte segments: each read arrives in a block of the reader's 64 KiB. The
// session copies such reads instead of keeping their blocks, so what it holds while a unit is
// assembled stays near the unit's own size; the unit comes out whole.
TEST(PkgSession, OneByteReadsDoNotKeepTheirBlocks) {
  session_fixture f;
  f.feed(request(1));
  const std::string body(60000, 'q');
  const std::string bytes = unit(pdu_data, body) + unit(pdu_data, "tail");
  uint32_t most = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    msg_db_t* c = msg_db_t::create(65536);
    c->write(&bytes[i], 1);
    f.svr->on_data_indicate(c, f.lower, nullptr);
    const int32_t refs = c->block()->ref_count();
    c->release();
    most = std::max(most, f.svr->recv_footprint());
    if (refs != 1 || most > 2 * 65536u) {
      ADD_FAILURE() << "read " << i << " kept its block: references " << refs << ", held " << most;
      break;
    }
  }
  ASSERT_EQ(f.sink->units.size(), 2u);
  EXPECT_EQ(f.sink->units[0], body);
  EXPECT_EQ(f.sink->units[1], "tail");
  // Mid-sized reads are kept as they came, but never more than a bounded number of blocks.
  const std::string mid = unit(pdu_data, std::string(65000, 'm'));
  for (size_t i = 0; i < mid.size(); i += pkg_t::recv_copy_below) {
    const uint32_t n =
        static_cast<uint32_t>(std::min<size_t>(pkg_t::recv_copy_below, mid.size() - i));
    msg_db_t* c = msg_db_t::create(65536);
    c->write(mid.data() + i, n);
    f.svr->on_data_indicate(c, f.lower, nullptr);
    c->release();
    EXPECT_LE(f.svr->recv_footprint(), (pkg_t::recv_max_blocks + 1) * 65536u);
  }
  ASSERT_EQ(f.sink->units.size(), 3u);
  EXPECT_EQ(f.sink->units[2], std::string(65000, 'm'));
}

TEST(PkgSession, SendKeepsTheChainWithTheCallerAndRefusesLongUnits) {
  session_fixture f;
  f.feed(request(1));
  f.lower->written.clear();
  msg_db_t* big = msg_db_t::create(70000);
  big->commit(70000);
  async_socket_param_t p;
  p.m_send_len = 70000;
  EXPECT_EQ(f.svr->send(big, &p), 2);
  EXPECT_TRUE(f.lower->written.empty());
  msg_db_t* small = msg_db_t::create(16);
  small->write("hello", 5);
  EXPECT_EQ(f.svr->send(small, nullptr), 0);
  EXPECT_EQ(f.lower->written, unit(pdu_data, "hello"));
  EXPECT_EQ(small->length(), 5u);  // still the caller's, intact
  small->release();
  big->release();
}

TEST(PkgSession, BlockedLowerQueuesUntilWritable) {
  session_fixture f;
  f.feed(request(1));
  f.lower->written.clear();
  f.lower->room = 4;
  msg_db_t* c = msg_db_t::create(16);
  c->write("0123456789", 10);
  async_socket_param_t p;
  p.m_send_len = 10;
  EXPECT_EQ(f.svr->send(c, &p), 0);  // queued in the session
  EXPECT_EQ(f.svr->state(), pkg_blocked);
  // Not established while the lower socket is full: nothing more is taken.
  p.m_send_len = 10;
  EXPECT_EQ(f.svr->send(c, &p), 17);
  EXPECT_EQ(p.m_send_len, 0u);
  f.lower->room = SIZE_MAX;
  f.svr->on_send(0, f.lower);
  EXPECT_EQ(f.lower->written, unit(pdu_data, "0123456789"));
  EXPECT_EQ(f.sink->sends, std::vector<int>{0});
  p.m_send_len = 10;
  EXPECT_EQ(f.svr->send(c, &p), 0);
  c->release();
}

TEST(PkgSession, RefusalsAndPeerClose) {
  // A listener takes only the modes it was made for: a reliable one refuses a plain client,
  // one made for plain sessions a reliable client, with or without the multi framing (it
  // would otherwise get a receive window).
  const struct {
    uint32_t listener, client;
    bool plain_only;
  } mode_cases[] = {{2, 0, false}, {0, 2, true}, {0, 6, true}};
  for (const auto& c : mode_cases) {
    session_fixture f(c.listener, 0, c.plain_only);
    f.feed(request(3, c.client));
    EXPECT_TRUE(f.sink->connects.empty()) << c.listener << " " << c.client;
    EXPECT_TRUE(f.lower->closed);
    ASSERT_GE(f.lower->written.size(), 3u + 34u);
    std::string body = f.lower->written.substr(3);
    // version 2, uid 16, channel 4, ticks 4, then the status
    uint32_t status = static_cast<uint8_t>(body[26]) << 24 | static_cast<uint8_t>(body[27]) << 16 |
                      static_cast<uint8_t>(body[28]) << 8 | static_cast<uint8_t>(body[29]);
    EXPECT_EQ(status, 508u);
  }
  // Made for plain sessions, it still takes the multi framing; a listener of any mode takes
  // the reliable layer too.
  for (const auto& [client, plain_only] : {std::pair{4u, true}, std::pair{2u, false}}) {
    session_fixture f(0, 0, plain_only);
    f.feed(request(3, client));
    EXPECT_EQ(f.sink->connects, std::vector<int>{0}) << client;
  }
  {
    session_fixture f;
    f.feed(request(1, 0, 4242));  // resumption of a channel this server never gave out
    EXPECT_TRUE(f.sink->connects.empty());
    EXPECT_TRUE(f.lower->closed);
  }
  {
    session_fixture f;
    f.feed(request(1));
    f.feed(unit(pdu_close, std::string("\0\0\0\x07", 4)));
    EXPECT_EQ(f.sink->closes, std::vector<int>{505});
    EXPECT_TRUE(f.lower->closed);
  }
}

// An FHTTP server drops the client's 96-byte preamble however it is cut, and opens its answer
// with its own 92 bytes; later units carry none.
TEST(PkgSession, FakeHttpPreamblesAreSkippedAndSentOnce) {
  const std::string cli = pkg_t::fhttp_client_preamble(), svr = pkg_t::fhttp_server_preamble();
  ASSERT_EQ(cli.size(), pkg_t::fhttp_client_len);
  ASSERT_EQ(svr.size(), pkg_t::fhttp_server_len);
  EXPECT_EQ(cli.substr(0, 4), "GET ");
  EXPECT_EQ(svr.substr(0, 15), "HTTP/1.1 200 OK");
  session_fixture f(0, ctx_fhttp);
  // The first read holds 50 bytes of it, the next the other 46 and the request.
  f.feed(std::string(50, '?'));
  f.feed(std::string(46, '?') + request(1) + unit(pdu_data, "after"));
  ASSERT_EQ(f.sink->connects, std::vector<int>{0});
  ASSERT_EQ(f.sink->units, std::vector<std::string>{"after"});
  const std::string& w = f.lower->written;
  ASSERT_GT(w.size(), svr.size());
  EXPECT_EQ(w.substr(0, svr.size()), svr);
  EXPECT_EQ(w[svr.size()], static_cast<char>(pdu_response));
  f.lower->written.clear();
  msg_db_t* c = msg_db_t::create(8);
  c->write("data", 4);
  EXPECT_EQ(f.svr->send(c, nullptr), 0);
  c->release();
  EXPECT_EQ(f.lower->written, unit(pdu_data, "data"));
}

}  // namespace
}  // namespace wdn
