// Outgoing connections through the front sockets against plain-socket and socat peers on
// loopback (127.0.0.0/8, so a peer chain can hold distinct addresses).
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <sys/wait.h>

#include "common/platform/util/log.h"
#include "net/dns_provider.h"
#include "net/net_test_util.h"

namespace wdn {
namespace {

// The visitor takes a plain callback, so the lambda captures nothing and reaches the string
// through ctx.
std::string mem_log_text() {
  std::string out;
  mem_log_file::instance()->visit(&out, [](void* ctx, const char* b, uint32_t n) {
    static_cast<std::string*>(ctx)->assign(b, n);
    return 0;
  });
  return out;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// three times in "aaaa".
size_t count_of(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A TCP or UDP socket bound to addr:port (port 0: any), listening for TCP.
int bound_socket(const char* addr, uint16_t port, bool udp) {
  int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, addr, &a.sin_addr);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // UDP skips listen. A failed bind or listen closes the descriptor and gives -1.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (!udp && ::listen(fd, 8))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Asks the kernel for the bound port, which is how a test learns the number chosen for port 0. The
// result is in host byte order.
uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port on addr that nobody listens on.
uint16_t closed_port(const char* addr) {
  // Lets the kernel pick a free port and gives it up again. Nothing reserves the number
  // afterwards, so use it soon.
  int fd = bound_socket(addr, 0, false);
  uint16_t p = port_of(fd);
  ::close(fd);
  return p;
}

// Makes a single read of at most 4096 bytes. A timeout, an error and a closed connection all give
// the empty string.
std::string recv_some(int fd, int ms = 2000) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return {};
  char buf[4096];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Polls first so that a connection that never comes ends in -1 after ms instead of blocking the
// test in accept.
int accept_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return -1;
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Records the failure codes too.
class connect_sink_t : public recording_sink_t {
 public:
  void on_connect(int result, async_socket_it* s, thread_wrapper_t* t) override {
    {
      // The lock covers only the push and is gone before the base handler runs, since std::mutex
      // is not recursive and the base class works with the same m.
      std::lock_guard<std::mutex> g(m);
      codes.push_back(result);
    }
    recording_sink_t::on_connect(result, s, t);
    // Wakes waiters whose condition reads codes, which the base class knows nothing about.
    cv.notify_all();
  }
  // Returns a copy made under the lock, so a test can compare it while callbacks may still append.
  std::vector<int> codes_now() {
    std::lock_guard<std::mutex> g(m);
    return codes;
  }
  std::vector<int> codes;
};

ref_ptr_t<socket_ctx_t> make_ctx(const std::string& url) {
  socket_ctx_t* c = create_socket_ctx(url.c_str(), 0, 0, nullptr);
  ref_ptr_t<socket_ctx_t> r(c);
  // The smart pointer holds its own reference, so the one from creation is dropped here and r is
  // left as the owner. A URL that gives no context yields a null pointer.
  if (c) c->release();
  return r;
}

// Runs each test against a started environment with one shared sink. Sockets are kept by thread:
// m_clients belong to the worker, m_st_clients to the network thread, and each list is closed on
// its own thread. Descriptors passed to keep are closed at the end.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_env.start());
    m_sink = new connect_sink_t;
    m_sink->add_ref();
  }
  // The order matters: sockets are closed while the threads still run, then the environment stops,
  // and only then does the test give up its reference to the sink that callbacks use.
  void TearDown() override {
    auto close_all = [this] {
      for (auto& s : m_clients) s->close(0);
      m_clients.clear();
      for (auto& s : m_sink->sockets) s->close(0);
      m_sink->sockets.clear();
    };
    m_env.run(close_all);
    net_env_t::run_on(network_thread(), [this] {
      for (auto& s : m_st_clients) s->close(0);
      m_st_clients.clear();
    });
    m_env.stop();
    m_sink->release();
    for (int fd : m_fds) ::close(fd);
  }
  // From the worker: a message-posting client socket of the given scheme connecting to remote.
  int connect_from_worker(const std::string& scheme, socket_ctx_t* remote, unsigned time_wait,
                          bool close_at_once = false) {
    // Stays -1 when the socket cannot be created, which no test accepts as a result.
    int rc = -1;
    m_env.run([&] {
      auto local = make_ctx(scheme + "://0.0.0.0:0");
      socket_ptr_t s(create_async_socket(local.get(), nullptr));
      if (!s.get()) return;
      rc = s->connect(remote, m_sink, time_wait, nullptr);
      // Closing inside the same task leaves the worker no turn in which to handle a connect result
      // first.
      if (close_at_once) {
        s->close(0);
      } else {
        m_clients.push_back(s);
      }
    });
    return rc;
  }
  // Returns its argument so that it can wrap the call that makes the descriptor.
  int keep(int fd) {
    m_fds.push_back(fd);
    return fd;
  }

  net_env_t m_env;
  connect_sink_t* m_sink = nullptr;
  std::vector<socket_ptr_t> m_clients;
  std::vector<socket_ptr_t> m_st_clients;
  std::vector<int> m_fds;
};

// Two refusing peers ahead of the third: each refusal logs one "try next" line; with the third
// listening the socket connects to it and carries data, else the last failure reports 500.
TEST_F(ConnectTest, PeerChainTriesEachPeerInTurn) {
  // Must match the logged text character for character, because the test counts its occurrences.
  const char* try_next = "async_connector_t::connect failed but has another remote peer, try next";
  for (bool third_listens : {true, false}) {
    SCOPED_TRACE(third_listens ? "third listens" : "all refuse");
    int listener = third_listens ? keep(bound_socket("127.0.0.3", 0, false)) : -1;
    uint16_t port = third_listens ? port_of(listener) : closed_port("127.0.0.3");
    auto head = make_ctx("TCP://127.0.0.1:" + std::to_string(closed_port("127.0.0.1")));
    auto second = make_ctx("TCP://127.0.0.2:" + std::to_string(closed_port("127.0.0.2")));
    auto third = make_ctx("TCP://127.0.0.3:" + std::to_string(port));
    // Each add_peer places the new peer directly behind the head, so the peers are added in
    // reverse of the order they are tried.
    ASSERT_EQ(head->add_peer(third.get()), 0);
    ASSERT_EQ(head->add_peer(second.get()), 0);  // head, second, third
    // The log keeps the lines of earlier rounds and tests, so only the growth since this point is
    // compared.
    size_t before = count_of(mem_log_text(), try_next);
    size_t warnings = count_of(mem_log_text(), "async_connector_t::connect failed , remote_peer");
    m_sink->codes.clear();
    ASSERT_EQ(connect_from_worker("TCP", head.get(), 5000), 0);
    ASSERT_TRUE(m_sink->wait([&] { return !m_sink->codes.empty(); }));
    // Two in both rounds: the first and second peer each have a successor to try. When the third
    // refuses as well it has none, so its failure gives the single "remote_peer" line checked
    // below instead.
    EXPECT_EQ(count_of(mem_log_text(), try_next) - before, 2u);
    if (third_listens) {
      EXPECT_EQ(m_sink->codes_now(), std::vector<int>{0});
      int peer = keep(accept_within(listener, 2000));
      ASSERT_GE(peer, 0);
      // The send runs on the worker, the thread this socket was made on. The release afterwards
      // gives up the test's own reference to the block.
      m_env.run([&] {
        msg_db_t* d = msg_db_t::create(4);
        d->write("ping", 4);
        async_socket_param_t p;
        EXPECT_EQ(m_sink->sockets.back()->send(d, &p), 0);
        d->release();
      });
      EXPECT_EQ(recv_some(peer), "ping");
    } else {
      EXPECT_EQ(m_sink->codes_now(), std::vector<int>{500});
      EXPECT_EQ(
          count_of(mem_log_text(), "async_connector_t::connect failed , remote_peer") - warnings,
          1u);
    }
  }
}

// socat greets before the client says anything: the greeting arrives after on_connect, whole.
TEST_F(ConnectTest, ServerThatSpeaksFirst) {
  if (system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat is not installed";
  uint16_t port = closed_port("127.0.0.1");
  pid_t pid = fork();
  if (pid == 0) {
    std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
    execlp("socat", "socat", "-T", "10", listen.c_str(), "SYSTEM:printf hello-from-server; cat",
           static_cast<char*>(nullptr));
    // Reached only when exec fails. _exit ends the child without running the exit handlers and
    // stream flushes it inherited from the test process.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  // Wait for the listener without connecting to it (socat serves one connection).
  bool up = false;
  // Up to 200 tries with 20 ms between them, so about four seconds plus the time the commands
  // take.
  for (int i = 0; i < 200 && !up; ++i) {
    std::string cmd = "ss -ltnH 'sport = :" + std::to_string(port) + "' | grep -q LISTEN";
    up = system(cmd.c_str()) == 0;
    if (!up) usleep(20 * 1000);
  }
  if (up) {
    m_sink->echo = false;
    auto remote = make_ctx("TCP://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(connect_from_worker("TCP", remote.get(), 5000), 0);
    // 17 is the length of "hello-from-server", so the wait ends only once the whole greeting is
    // in, even if it came in pieces.
    EXPECT_TRUE(m_sink->wait([&] { return m_sink->total >= 17; }));
    std::lock_guard<std::mutex> g(m_sink->m);
    ASSERT_EQ(m_sink->conns.size(), 1u);
    auto& c = m_sink->conns.begin()->second;
    EXPECT_EQ(c.connects, 1);
    EXPECT_FALSE(c.data_before_connect);
    EXPECT_EQ(c.data, "hello-from-server");
    EXPECT_EQ(m_sink->codes, std::vector<int>{0});
  }
  // Stops and reaps the child before the final assertion, so a socat that never listened is
  // cleaned up too.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(up) << "socat did not listen";
}

// PEER_ADDR leaves the UDP socket unconnected: a datagram from a second peer reaches it. A
// plain UDP client is connected to its peer and never sees the stranger's datagram.
TEST_F(ConnectTest, UdpPeerAddrStaysUnconnected) {
  for (bool peer_addr : {true, false}) {
    SCOPED_TRACE(peer_addr ? "PEER_ADDR" : "plain UDP");
    int a = keep(bound_socket("127.0.0.1", 0, true));
    int b = keep(bound_socket("127.0.0.2", 0, true));
    // The sink is shared by both rounds, so the new connection shows as growth of the list and is
    // its last entry.
    size_t conns_before = m_sink->sockets.size();
    auto remote = make_ctx("UDP://127.0.0.1:" + std::to_string(port_of(a)));
    ASSERT_EQ(connect_from_worker(peer_addr ? "UDP|PEER_ADDR" : "UDP", remote.get(), 5000), 0);
    ASSERT_TRUE(m_sink->wait([&] { return m_sink->sockets.size() > conns_before; }));
    socket_ptr_t client = m_sink->sockets.back();
    // The client's port is picked by the kernel, so it has to send first: recvfrom then tells the
    // test the address at which the stranger can reach it.
    m_env.run([&] {
      msg_db_t* d = msg_db_t::create(5);
      d->write("first", 5);
      async_socket_param_t p;
      EXPECT_EQ(client->send(d, &p), 0);
      d->release();
    });
    sockaddr_in from{};
    socklen_t len = sizeof from;
    char buf[64];
    pollfd pa{a, POLLIN, 0};
    ASSERT_EQ(::poll(&pa, 1, 2000), 1);
    ASSERT_EQ(::recvfrom(a, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len), 5);
    // Taken before the stranger sends, so that a quick arrival is not missed.
    size_t total = m_sink->total;
    ASSERT_EQ(::sendto(b, "stranger", 8, 0, reinterpret_cast<sockaddr*>(&from), len), 8);
    bool got = m_sink->wait([&] { return m_sink->total > total; }, 500);
    EXPECT_EQ(got, peer_addr);
    m_env.run([&] {
      client->close(0);
      m_sink->sockets.pop_back();
    });
  }
}

// A connect closed before it completes reports nothing, whatever stage it was in.
TEST_F(ConnectTest, CloseWhileConnectingReportsNothing) {
  // Every name resolves to loopback, but only after 200 ms, so the close in the slow.test case
  // falls into the lookup.
  dns_provider_t::instance()->set_lookup([](const std::string&, std::vector<dns_entry_t>& out) {
    usleep(200 * 1000);
    dns_entry_t e;
    e.addr.v4.sin_family = AF_INET;
    e.addr.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    out.push_back(e);
    return 0;
  });
  int listener = keep(bound_socket("127.0.0.1", 0, false));
  const std::string port = std::to_string(port_of(listener));
  // The three cases cover a TCP connect, a UDP connect and a name that is still being looked up.
  struct case_t {
    const char* scheme;
    std::string url;
  } cases[] = {{"TCP", "TCP://127.0.0.1:" + port},
               {"UDP", "UDP://127.0.0.1:" + port},
               {"TCP", "TCP://slow.test:" + port}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto remote = make_ctx(c.url);
    int rc = connect_from_worker(c.scheme, remote.get(), 5000, true);
    EXPECT_TRUE(rc == 0 || rc == sock_pending) << rc;
    // The thread-bound socket on the network thread, closed in the same turn.
    net_env_t::run_on(network_thread(), [&] {
      auto local = make_ctx(std::string(c.scheme) + "://0.0.0.0:0");
      socket_ptr_t s(create_async_socket(local.get(), nullptr));
      ASSERT_NE(s.get(), nullptr);
      // Here connect runs directly on the network thread, and the close follows before that thread
      // can handle another event.
      int st = s->connect(remote.get(), m_sink, 5000, nullptr);
      EXPECT_TRUE(st == 0 || st == sock_pending) << st;
      s->close(0);
    });
  }
  // Outlasts the 200 ms lookup, so a late answer would have had time to turn into a report. The
  // empty task then gives the worker a turn before the codes are read.
  usleep(400 * 1000);
  m_env.run([] {});
  EXPECT_TRUE(m_sink->codes_now().empty());
}

// Names go through the resolver: a resolved name connects, an unknown one gives 504, and a
// lookup that outlasts the connect time gives 16 and nothing after it.
TEST_F(ConnectTest, NamesResolveBeforeConnecting) {
  // Atomic because the lookup reads it while the test thread changes it.
  std::atomic<bool> hold{false};
  dns_provider_t::instance()->set_lookup(
      [&](const std::string& host, std::vector<dns_entry_t>& out) {
        // While hold is set the lookup stalls in 10 ms steps, for two seconds at most, far beyond
        // the 100 ms connect time of the timeout case.
        for (int i = 0; i < 200 && hold.load(); ++i) usleep(10 * 1000);
        if (host != "peer.test" && host != "slow.test") return EAI_NONAME;
        dns_entry_t e;
        e.addr.v4.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.3", &e.addr.v4.sin_addr);
        out.push_back(e);
        return 0;
      });
  int listener = keep(bound_socket("127.0.0.3", 0, false));
  const std::string port = std::to_string(port_of(listener));
  struct case_t {
    std::string url;
    bool hold;
    unsigned time_wait;
    int code;
  } cases[] = {{"TCP://peer.test:" + port, false, 5000, 0},
               {"TCP://nxdomain.test:" + port, false, 5000, dns_lookup_failed},
               {"TCP://slow.test:" + port, true, 100, ev_timeout}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.url);
    m_sink->codes.clear();
    hold = c.hold;
    auto remote = make_ctx(c.url);
    // Pending in all three cases, even for the unknown name: the lookup's outcome arrives later
    // through the sink.
    EXPECT_EQ(connect_from_worker("TCP", remote.get(), c.time_wait), sock_pending);
    ASSERT_TRUE(m_sink->wait([&] { return !m_sink->codes.empty(); }));
    // Releases the stalled lookup, which then succeeds with 127.0.0.3. The pause below gives that
    // late answer time to show up, and comparing the whole list proves that no second code
    // followed the timeout.
    hold = false;
    if (c.code == 0) {
      EXPECT_GE(keep(accept_within(listener, 2000)), 0);
    }
    usleep(300 * 1000);
    m_env.run([] {});
    EXPECT_EQ(m_sink->codes_now(), std::vector<int>{c.code});
  }
}

// On the network thread itself: the connected socket's local context holds its port.
TEST_F(ConnectTest, ThreadBoundConnectFillsLocalPort) {
  int listener = keep(bound_socket("127.0.0.1", 0, false));
  auto remote = make_ctx("TCP://127.0.0.1:" + std::to_string(port_of(listener)));
  // The test keeps its own reference to the local context so that it can read the port filled in
  // by the connect.
  auto local = make_ctx("TCP://0.0.0.0:0");
  net_env_t::run_on(network_thread(), [&] {
    socket_ptr_t s(create_async_socket(local.get(), nullptr));
    ASSERT_NE(s.get(), nullptr);
    EXPECT_EQ(s->connect(remote.get(), m_sink, 5000, nullptr), 0);
    // Kept in the list that TearDown closes on the network thread.
    m_st_clients.push_back(s);
  });
  ASSERT_TRUE(m_sink->wait([&] { return !m_sink->codes.empty(); }));
  EXPECT_EQ(m_sink->codes_now(), std::vector<int>{0});
  int peer = keep(accept_within(listener, 2000));
  ASSERT_GE(peer, 0);
  // Seen from the accepted end, the peer address is the client's local one, so its port is the
  // value the context should hold.
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getpeername(peer, reinterpret_cast<sockaddr*>(&a), &len);
  // The context is read on the thread that did the connect.
  net_env_t::run_on(network_thread(), [&] {
    EXPECT_TRUE(local->m_resolved);
    EXPECT_EQ(local->m_port, ntohs(a.sin_port));
    // A thread-bound socket closes on its own thread.
    for (auto& s : m_sink->sockets) s->close(0);
    // Emptied here because TearDown closes whatever is left in this list on the worker, the wrong
    // thread for this socket.
    m_sink->sockets.clear();
  });
}

}  // namespace
}  // namespace wdn
