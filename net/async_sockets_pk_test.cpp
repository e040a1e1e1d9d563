// The racing package against plain listeners on loopback: who wins, and what the sink hears
// when nobody does.
#include "net/async_sockets_pk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/net_test_util.h"

namespace wdn {
namespace {

// Records each result code and the socket that came with it, under the lock that race reads them
// with; the package passes a null socket when nobody wins.
class race_sink_t : public recording_sink_t {
 public:
  void on_connect(int result, async_socket_it* s, thread_wrapper_t* t) override {
    {
      std::lock_guard<std::mutex> g(m);
      results.push_back(result);
      winner = s;
    }
    recording_sink_t::on_connect(result, s, t);
    cv.notify_all();
  }
  std::vector<int> results;
  async_socket_it* winner = nullptr;
};

// A listener that accepts and, when asked, greets every client at once.
class plain_listener_t {
 public:
  // Binds to port 0 and reads the chosen port back with getsockname, so listeners alive together
  // get distinct ports. The accept thread starts last, after the call to listen.
  explicit plain_listener_t(const std::string& greeting = "") : m_greeting(greeting) {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    ::listen(m_fd, 8);
    m_thread = std::thread([this] {
      for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        // The 50 ms limit lets the loop notice m_stop, which it looks at only when no client is
        // waiting.
        if (::poll(&p, 1, 50) <= 0) {
          if (m_stop) return;
          continue;
        }
        int c = ::accept(m_fd, nullptr, nullptr);
        if (c < 0) continue;
        if (!m_greeting.empty()) send_all(c, m_greeting.data(), m_greeting.size());
        m_clients.push_back(c);
      }
    });
  }
  ~plain_listener_t() {
    m_stop = true;
    // Joined before the descriptors are closed, since the thread uses m_fd and appends to
    // m_clients.
    m_thread.join();
    for (int c : m_clients) ::close(c);
    ::close(m_fd);
  }
  uint16_t port() const { return m_port; }

 private:
  std::string m_greeting;
  int m_fd;
  uint16_t m_port;
  std::atomic<bool> m_stop{false};
  std::vector<int> m_clients;
  std::thread m_thread;
};

ref_ptr_t<socket_ctx_t> ctx(const std::string& url) {
  socket_ctx_t* c = create_socket_ctx(url.c_str(), 0, 0, nullptr);
  ref_ptr_t<socket_ctx_t> r(c);
  // r holds a reference of its own, so the one from creation is given back here.
  if (c) c->release();
  return r;
}

struct candidate_spec_t {
  uint16_t port;
  uint32_t delay_ms;
  const char* scheme = "TCP";
};

class RacingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_env.start());
    m_sink = new race_sink_t;
    m_sink->add_ref();
  }
  void TearDown() override {
    m_env.run_then_sync_network([this] {
      if (m_pk) m_pk->release_or_destroy();
      m_pk = nullptr;
      for (auto& s : m_sink->sockets) s->close(0);
      m_sink->sockets.clear();
    });
    m_env.stop();
    m_sink->release();
  }
  // Starts a package over the candidates; the index of the winner (-1 for none) and the code.
  std::pair<int, int> race(uint32_t user_value, const std::vector<candidate_spec_t>& specs,
                           uint32_t timeout_ms) {
    std::vector<async_socket_it*> sockets;
    m_env.run([&] {
      m_pk = create_async_sockets_pk(user_value);
      for (auto& s : specs) {
        auto local = ctx(std::string(s.scheme) + "://0.0.0.0:0");
        auto remote = ctx(std::string(s.scheme) + "://127.0.0.1:" + std::to_string(s.port));
        // This reference ends with each pass, leaving the package to keep the socket; sockets
        // holds bare pointers that serve to identify the winner.
        socket_ptr_t sock(create_async_socket(local.get(), nullptr));
        sockets.push_back(sock.get());
        EXPECT_EQ(m_pk->add(sock.get(), remote.get(), 5000, nullptr, s.delay_ms), 0);
      }
      EXPECT_EQ(m_pk->add(nullptr, nullptr, 0, nullptr, 0), 2);
      EXPECT_EQ(m_pk->start(m_sink, timeout_ms), 0);
      // Once started, the package answers 12 before it looks at its arguments, so the null remote
      // in the next call does not give 2.
      EXPECT_EQ(m_pk->start(m_sink, timeout_ms), 12);
      EXPECT_EQ(m_pk->add(sockets[0], nullptr, 0, nullptr, 0), 12);
    });
    EXPECT_TRUE(m_sink->wait([&] { return !m_sink->results.empty(); }));
    std::lock_guard<std::mutex> g(m_sink->m);
    // A failed race reports a null socket, which matches no entry and leaves -1.
    int index = -1;
    for (size_t i = 0; i < sockets.size(); ++i)
      if (sockets[i] == m_sink->winner) index = static_cast<int>(i);
    return {index, m_sink->results.front()};
  }

  net_env_t m_env;
  race_sink_t* m_sink = nullptr;
  async_sockets_pk_it* m_pk = nullptr;
};

TEST_F(RacingTest, FirstToConnectWinsWithAUserValue) {
  plain_listener_t a, b;
  const uint16_t refused = free_port(false);
  // The refused one fails, b connects first (a starts late) and wins at once.
  auto r = race(1, {{refused, 0}, {a.port(), 300}, {b.port(), 0}}, 3000);
  EXPECT_EQ(r, std::make_pair(2, 0));
}

TEST_F(RacingTest, WithoutAUserValueTheFirstInListOrderWinsOnceAllSettled) {
  plain_listener_t a, b;
  // b connects at about 0 ms and is only marked; a follows at about 200 ms and wins as index 0,
  // being ahead in the list.
  auto r = race(0, {{a.port(), 200}, {b.port(), 0}}, 3000);
  EXPECT_EQ(r, std::make_pair(0, 0));
}

TEST_F(RacingTest, BytesAWaitingCandidateReceivedReachTheSink) {
  plain_listener_t greeter("hello");
  const uint16_t refused = free_port(false);
  // The refused candidate starts 200 ms later, which gives the greeting time to arrive while its
  // receiver is only marked, and so to pass through the held bytes.
  auto r = race(0, {{greeter.port(), 0}, {refused, 200}}, 3000);
  ASSERT_EQ(r, std::make_pair(0, 0));
  EXPECT_TRUE(m_sink->wait([&] { return m_sink->conns[m_sink->winner].data == "hello"; }));
}

TEST_F(RacingTest, NobodyWins) {
  plain_listener_t silent;  // takes the TCP connection, never answers the pkg handshake
  struct {
    std::vector<candidate_spec_t> specs;
    int code;
  } cases[] = {
      {{{free_port(false), 0}, {free_port(false), 50}}, 500},
      {{{silent.port(), 0, "PKG|TCP"}}, ev_timeout},
  };
  for (auto& c : cases) {
    // The first case ends when the second refusal, at about 50 ms, empties the list; the second
    // runs into the 400 ms limit.
    auto r = race(1, c.specs, 400);
    EXPECT_EQ(r, std::make_pair(-1, c.code));
    m_env.run([this] {
      m_pk->release_or_destroy();
      m_pk = nullptr;
    });
    std::lock_guard<std::mutex> g(m_sink->m);
    // Cleared so that the next round waits for its own result instead of finding this one.
    m_sink->results.clear();
  }
}

}  // namespace
}  // namespace wdn
