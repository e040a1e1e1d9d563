// The pkg server against an independent client written from the wire format.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "net/net_test_util.h"

namespace wdn {
namespace {

// Each case starts the library with an echoing sink behind a TCP and a UDP listener, then lets a
// Python script play the client in a process of its own. The script's exit status is the verdict,
// and its output becomes the failure message.
class PkgPeer : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_env.start());
    m_sink = new recording_sink_t;
    m_sink->add_ref();
    m_sink->echo = true;
    m_tcp_port = free_port(false);
    m_udp_port = free_port(true);
    std::string tcp = "TCP|PKG://127.0.0.1:" + std::to_string(m_tcp_port);
    std::string udp = "PKG://127.0.0.1:" + std::to_string(m_udp_port);
    m_env.run_then_sync_network([&] {
      m_tcp = create_listen_socket(tcp.c_str(), m_sink, 64, nullptr);
      m_udp = create_listen_socket(udp.c_str(), m_sink, 64, nullptr);
    });
    ASSERT_TRUE(m_tcp && m_udp);
  }
  void TearDown() override {
    // Sockets and listeners are closed and let go while the library still runs; after the stop,
    // the fixture's own reference must be the only one left on the sink.
    m_env.run([this] {
      for (auto& s : m_sink->sockets) s->close(0);
      m_sink->sockets.clear();
      if (m_tcp) m_tcp->close(0);
      if (m_udp) m_udp->close(0);
      m_tcp = nullptr;
      m_udp = nullptr;
    });
    m_env.stop();
    // Whatever the stacks held of the sink went with them when the library stopped.
    EXPECT_EQ(m_sink->ref_count(), 1);
    m_sink->release();
  }
  int run_peer(const char* which) {
    std::string cmd = std::string(BD_PYTHON " ") + NET_TESTDATA "/pkg_peer.py " PKG_CLIENT_DIR " " +
                      which + " " + std::to_string(m_tcp_port) + " " + std::to_string(m_udp_port) +
                      " 2>&1";
    // The pointer closes the pipe if reading throws. On the normal path release() hands it to the
    // explicit pclose below, so it is closed once and the exit status is kept.
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    char line[512];
    while (fgets(line, sizeof line, p.get())) m_output += line;
    int status = ::pclose(p.release());
    // An end by signal carries no exit status and becomes -1, which fails the case like a nonzero
    // exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  net_env_t m_env;
  recording_sink_t* m_sink = nullptr;
  socket_ptr_t m_tcp, m_udp;
  uint16_t m_tcp_port = 0, m_udp_port = 0;
  std::string m_output;
};

TEST_P(PkgPeer, Case) {
  EXPECT_EQ(run_peer(GetParam()), 0) << m_output;
  // The script may be gone before the server has reported the close, so the reason is waited for.
  if (std::string(GetParam()) == "closing") {
    EXPECT_TRUE(m_sink->wait([&] { return m_sink->last_reason == 505; }));
  }
  if (std::string(GetParam()) == "errors") {
    // Refused handshakes never reach the application.
    std::lock_guard<std::mutex> g(m_sink->m);
    EXPECT_TRUE(m_sink->conns.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Wire, PkgPeer,
                         ::testing::Values("handshake", "errors", "keepalive", "silence", "udp",
                                           "closing"));

}  // namespace
}  // namespace wdn
