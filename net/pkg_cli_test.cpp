// The pkg client session over a fake lower socket: its request, the repetition schedule over
// datagrams (the test runs the timer itself), and what the answers do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/net_test_util.h"
#include "net/pkg_cli.h"
#include "net/pkg_test_doubles.h"

namespace wdn {
namespace {

struct cli_fixture {
  fake_lower_t* lower;
  upper_sink_t* sink = new upper_sink_t;
  pkg_cli_t* cli;

  cli_fixture(bool stream, uint32_t mode, uint16_t version)
      : lower(new fake_lower_t(stream)), cli(new pkg_cli_t(nullptr, mode)) {
    lower->m_local->m_version = version;
    lower->add_ref();
    sink->add_ref();
    cli->add_ref();
    cli->set_sink(sink);
  }
  ~cli_fixture() {
    cli->close(0);
    cli->release();
    sink->release();
    lower->release();
  }
  void connect() { cli->on_connect_ex(0, lower, nullptr, lower->m_remote); }
  // Units written so far, cut by the datagram (one per send) or stream header.
  std::vector<std::string> units() const {
    std::vector<std::string> out;
    const std::string& w = lower->written;
    if (!lower->m_stream) return sends;
    for (size_t i = 0; i + 3 <= w.size();) {
      size_t n = static_cast<uint8_t>(w[i + 1]) << 8 | static_cast<uint8_t>(w[i + 2]);
      out.push_back(w.substr(i, 3 + n));
      i += 3 + n;
    }
    return out;
  }
  void feed_response(uint32_t channel, uint32_t status, bool v3) {
    pdu_response_t r(v3);
    r.m_version = v3 ? 3 : 1;
    r.m_channel_id = channel;
    msg_db_t* c = msg_db_t::create(256);
    c->write(lower->m_stream ? "\x02\x00\x00" : "\x02", lower->m_stream ? 3 : 1);
    uint32_t head = c->length();
    r.encode(c, status);
    if (lower->m_stream) {
      uint32_t n = c->length() - head;
      uint8_t len[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
      c->poke(1, len, 2);
    }
    cli->on_data_indicate(c, lower, nullptr);
    c->release();
  }
  std::vector<std::string> sends;
};

// The fake lower keeps one string; record datagram boundaries by watching its growth.
struct datagram_recorder {
  cli_fixture& f;
  size_t seen = 0;
  void take() {
    const std::string& w = f.lower->written;
    if (w.size() > seen) f.sends.push_back(w.substr(seen));
    seen = w.size();
  }
};

TEST(PkgClient, RequestFormFollowsTheContextVersion) {
  struct {
    uint16_t version;
    size_t body;
  } cases[] = {{1, 102}, {2, 106}, {0, 184}, {3, 184}};
  for (auto& c : cases) {
    cli_fixture f(true, 0, c.version);
    f.connect();
    auto u = f.units();
    ASSERT_EQ(u.size(), 1u) << c.version;
    EXPECT_EQ(u[0][0], pdu_request);
    EXPECT_EQ(u[0].size(), 3 + c.body) << c.version;
    EXPECT_EQ(f.cli->state(), pkg_handshake);
  }
}

TEST(PkgClient, DatagramRequestRepeatsOnTheDoublingSchedule) {
  // Timers need a library thread: the case runs on the test worker.
  net_env_t env;
  ASSERT_TRUE(env.start());
  env.run([] {
    cli_fixture f(false, 0, 3);
    datagram_recorder rec{f};
    f.connect();
    rec.take();
    EXPECT_TRUE(f.cli->shake_scheduled());
    // The timer's period before each firing gives the sending times 0, 100, 300, 700, 1500,
    // 2500, 3500 ms.
    std::vector<uint32_t> at{0};
    uint32_t t = 0;
    for (int i = 0; i < 6; ++i) {
      t += f.cli->shake_interval();
      at.push_back(t);
      f.cli->shake_timer_work();
      rec.take();
    }
    EXPECT_EQ(at, (std::vector<uint32_t>{0, 100, 300, 700, 1500, 2500, 3500}));
    ASSERT_EQ(f.sends.size(), 7u);
    for (auto& s : f.sends) EXPECT_EQ(s[0], pdu_request);
    // An answer ends the repetition.
    f.feed_response(77, 0, true);
    EXPECT_FALSE(f.cli->shake_scheduled());
    EXPECT_EQ(f.sink->connects, std::vector<int>{0});
    EXPECT_EQ(f.cli->channel_id(), 77u);
  });
  env.stop();
}

TEST(PkgClient, MultiModeNeedsItsIdentity) {
  cli_fixture f(true, 4, 3);
  f.lower->room = SIZE_MAX;
  f.connect();  // no identity record in the context: nothing goes out
  EXPECT_TRUE(f.lower->written.empty());
}

TEST(PkgClient, AnswersEndTheHandshake) {
  {
    cli_fixture f(true, 0, 3);
    f.connect();
    f.feed_response(0, 507, true);
    EXPECT_EQ(f.sink->connects, std::vector<int>{507});
    EXPECT_EQ(f.cli->state(), pkg_closed);
    EXPECT_TRUE(f.lower->closed);
  }
  {
    // A version 3 answer in the old form, or with another version, is refused here (506).
    cli_fixture f(true, 0, 3);
    f.connect();
    pdu_response_t r(true);
    r.m_version = 1;
    msg_db_t* c = msg_db_t::create(256);
    c->write("\x02\x00\x68", 3);
    r.encode(c, 0);
    f.cli->on_data_indicate(c, f.lower, nullptr);
    c->release();
    EXPECT_EQ(f.sink->connects, std::vector<int>{506});
  }
  {
    cli_fixture f(true, 0, 2);
    f.connect();
    f.feed_response(12, 0, false);
    EXPECT_EQ(f.sink->connects, std::vector<int>{0});
    EXPECT_EQ(f.cli->state(), pkg_established);
    // A late copy of the answer changes nothing.
    f.feed_response(13, 0, false);
    EXPECT_EQ(f.cli->channel_id(), 12u);
    EXPECT_EQ(f.sink->connects, std::vector<int>{0});
  }
}

TEST(PkgClient, FakeHttpPreambleOpensTheConnection) {
  cli_fixture f(true, 0, 1);
  f.lower->m_local->m_flags |= ctx_fhttp;
  f.connect();
  const std::string pre = pkg_t::fhttp_client_preamble();
  ASSERT_GT(f.lower->written.size(), pre.size());
  EXPECT_EQ(f.lower->written.substr(0, pre.size()), pre);
  EXPECT_EQ(f.lower->written[pre.size()], static_cast<char>(pdu_request));
  // The server's 92 bytes are dropped unread in front of its answer.
  pdu_response_t r(false);
  r.m_version = 1;
  r.m_channel_id = 9;
  msg_db_t* c = msg_db_t::create(512);
  c->write(std::string(pkg_t::fhttp_server_len, 'x').data(), pkg_t::fhttp_server_len);
  c->write("\x02\x00\x00", 3);
  r.encode(c, 0);
  uint32_t n = c->length() - pkg_t::fhttp_server_len - 3;
  uint8_t len[2] = {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  c->poke(pkg_t::fhttp_server_len + 1, len, 2);
  f.cli->on_data_indicate(c, f.lower, nullptr);
  c->release();
  EXPECT_EQ(f.sink->connects, std::vector<int>{0});
  EXPECT_EQ(f.cli->channel_id(), 9u);
}

TEST(PkgClient, ProcessIdentifierIsMadeOnce) {
  const uid_halves_t& a = pkg_cli_t::process_uid();
  EXPECT_FALSE(a.is_zero());
  EXPECT_EQ(&a, &pkg_cli_t::process_uid());
}

}  // namespace
}  // namespace wdn
