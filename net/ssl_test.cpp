// TLS connections against the openssl command-line tools on loopback, with a certificate
// authority, leaves and an expired leaf made by the test itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <sstream>

#include "net/async_socket_mt.h"
#include "net/dns_provider.h"
#include "net/net_test_util.h"
#include "net/ssl_ctx.h"
#include "net/tls_test_certs.h"

namespace wdn {
namespace {

std::string g_dir;

std::string path(const std::string& name) { return g_dir + "/" + name; }

bool wait_listening(uint16_t port) {
  for (int i = 0; i < 250; ++i) {
    std::string cmd = "ss -ltnH 'sport = :" + std::to_string(port) + "' | grep -q LISTEN";
    if (system(cmd.c_str()) == 0) return true;
    usleep(20 * 1000);
  }
  return false;
}

// openssl s_server with one leaf, reversing each line it gets (its echo mode).
class s_server_t {
 public:
  s_server_t(const std::string& leaf, const char* version) : m_port(free_port(false)) {
    m_pid = fork();
    if (m_pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::string accept = "127.0.0.1:" + std::to_string(m_port);
      execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert",
             path(leaf + ".pem").c_str(), "-key", path(leaf + ".key").c_str(), version, "-rev",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    m_up = m_pid > 0 && wait_listening(m_port);
  }
  ~s_server_t() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      waitpid(m_pid, nullptr, 0);
    }
  }
  bool up() const { return m_up; }
  uint16_t port() const { return m_port; }

 private:
  uint16_t m_port;
  pid_t m_pid = -1;
  bool m_up = false;
};

class connect_sink_t : public recording_sink_t {
 public:
  void on_connect(int result, async_socket_it* s, thread_wrapper_t* t) override {
    {
      std::lock_guard<std::mutex> g(m);
      codes.push_back(result);
    }
    recording_sink_t::on_connect(result, s, t);
    cv.notify_all();
  }
  std::vector<int> codes;
};

ref_ptr_t<socket_ctx_t> make_ctx(const std::string& url) {
  socket_ctx_t* c = create_socket_ctx(url.c_str(), 0, 0, nullptr);
  ref_ptr_t<socket_ctx_t> r(c);
  if (c) c->release();
  return r;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(make_test_certs(g_dir)); }
  static void TearDownTestSuite() { remove_test_certs(g_dir); }
  void SetUp() override {
    ASSERT_TRUE(m_env.start());
    dns_provider_t::instance()->set_lookup(
        [](const std::string& host, std::vector<dns_entry_t>& out) {
          if (host != "good.test" && host != "other.test") return EAI_NONAME;
          dns_entry_t e;
          e.addr.v4.sin_family = AF_INET;
          e.addr.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          out.push_back(e);
          return 0;
        });
    m_sink = new connect_sink_t;
    m_sink->add_ref();
  }
  void TearDown() override {
    // The network thread lets go of the closed sockets before the worker stops.
    m_env.run_then_sync_network([this] {
      for (auto& s : m_clients) s->close(0);
      m_clients.clear();
      for (auto& s : m_sink->sockets) s->close(0);
      m_sink->sockets.clear();
    });
    m_env.stop();
    m_sink->release();
  }

  // Connects from the worker with a TLS holder of the endpoint's own (ca_file may be null: the
  // system store); the first result code.
  int connect_tls(const std::string& host, uint16_t port, const char* ca_file) {
    ssl_context_t* tls =
        ssl_context_t::create(ssl_verify_peer, ssl_type_client, ca_file, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, 0);
    if (!tls) return -2;
    ref_ptr_t<ssl_context_t> hold(tls);
    size_t before = m_sink->codes.size();
    int rc = -1;
    m_env.run([&] {
      auto local = make_ctx("TCP|SSL://0.0.0.0:0");
      local->set_ssl_ctx(tls);
      socket_ptr_t s(create_async_socket(local.get(), nullptr));
      auto remote = make_ctx("TCP|SSL://" + host + ":" + std::to_string(port));
      rc = s->connect(remote.get(), m_sink, 5000, nullptr);
      m_clients.push_back(s);
    });
    if (rc != 0 && rc != sock_pending) return rc;
    if (!m_sink->wait([&] { return m_sink->codes.size() > before; })) return -3;
    std::lock_guard<std::mutex> g(m_sink->m);
    return m_sink->codes[before];
  }

  net_env_t m_env;
  connect_sink_t* m_sink = nullptr;
  std::vector<socket_ptr_t> m_clients;
};

// Both protocol versions: the echo server answers through the TLS socket.
TEST_F(TlsTest, EchoOverTls12And13) {
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    s_server_t server("good", version);
    ASSERT_TRUE(server.up());
    ASSERT_EQ(connect_tls("good.test", server.port(), path("ca.pem").c_str()), 0);
    socket_ptr_t client;
    {
      std::lock_guard<std::mutex> g(m_sink->m);
      client = m_sink->sockets.back();
    }
    m_env.run([&] {
      msg_db_t* d = msg_db_t::create(16);
      d->write("hello tls\n", 10);
      async_socket_param_t p;
      EXPECT_EQ(client->send(d, &p), 0);
      d->release();
    });
    EXPECT_TRUE(m_sink->wait([&] { return m_sink->conns[client.get()].data.size() >= 10; }));
    std::lock_guard<std::mutex> g(m_sink->m);
    EXPECT_EQ(m_sink->conns[client.get()].data, "slt olleh\n");
  }
}

// Every certificate the client must not accept ends the connect with 606.
TEST_F(TlsTest, RejectedCertificatesGive606) {
  struct case_t {
    const char* leaf;
    const char* host;
  } cases[] = {{"self", "good.test"},
               {"expired", "good.test"},
               {"good", "other.test"},  // wrong host
               {"stranger", "good.test"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.leaf) + " as " + c.host);
    s_server_t server(c.leaf, "-tls1_2");
    ASSERT_TRUE(server.up());
    EXPECT_EQ(connect_tls(c.host, server.port(), path("ca.pem").c_str()), 606);
  }
}

// A CA that is not in the system store is trusted once SSL_CERT_FILE names it.
TEST_F(TlsTest, UnknownCaPassesThroughSslCertFile) {
  s_server_t server("stranger", "-tls1_3");
  ASSERT_TRUE(server.up());
  EXPECT_EQ(connect_tls("good.test", server.port(), nullptr), 606);
  const char* old = getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", path("other.pem").c_str(), 1);
  EXPECT_EQ(connect_tls("good.test", server.port(), nullptr), 0);
  if (old)
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
}

// A peer that takes the client's hello and hangs up, by an orderly close or by a reset, ends
// the connect with 502 (closed while connecting), not with the handshake failure 606.
TEST_F(TlsTest, PeerHangingUpDuringTheHandshakeGives502) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread peer([s, reset] {
      const int c = ::accept(s, nullptr, nullptr);
      if (c < 0) return;
      char hello[4096];
      (void)::recv(c, hello, sizeof hello, 0);
      if (reset) {
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      ::close(c);
    });
    EXPECT_EQ(connect_tls("good.test", ntohs(a.sin_port), path("ca.pem").c_str()), 502);
    peer.join();
    ::close(s);
  }
}

class TlsAcceptTest : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    ssl_svr_ctx_t* svr = ssl_svr_ctx_t::instance();
    ASSERT_NE(svr, nullptr);
    ASSERT_EQ(svr->init(ssl_type_server, 0, nullptr, path("good.key").c_str(),
                        path("good.pem").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, 0),
              0);
    m_sink->echo = true;
    m_env.run([&] {
      auto local = make_ctx("TCP|SSL://127.0.0.1:0");
      m_listener = socket_ptr_t(create_async_socket(local.get(), nullptr));
      ASSERT_EQ(m_listener->listen(m_sink, 8), 0);
      void* own = nullptr;
      m_listener->get_option(opt_local_ctx, &own);
      m_port = static_cast<socket_ctx_t*>(own)->m_port;
    });
    ASSERT_NE(m_port, 0);
  }
  void TearDown() override {
    m_env.run_then_sync_network([this] { m_listener->close(0); });
    m_listener = nullptr;
    TlsTest::TearDown();
  }
  socket_ptr_t m_listener;
  uint16_t m_port = 0;
};

// s_client verifies our chain and host name and gets its line echoed.
TEST_F(TlsAcceptTest, OpensslClientVerifiesAndEchoes) {
  std::string cmd =
      "(printf 'ping-over-tls\\n'; sleep 1) | timeout 10 openssl s_client -connect "
      "127.0.0.1:" +
      std::to_string(m_port) + " -verify_return_error -CAfile " + path("ca.pem") +
      " -servername good.test -verify_hostname good.test 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_NE(out.find("ping-over-tls"), std::string::npos) << out;
  std::lock_guard<std::mutex> g(m_sink->m);
  EXPECT_EQ(m_sink->codes, std::vector<int>{0});
}

// A client that says nothing is closed when the handshake time runs out; one that speaks
// something else than TLS is closed at once. Neither reaches the listening socket's sink.
TEST_F(TlsAcceptTest, SilentOrBrokenClientIsClosed) {
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "silent" : "garbage");
    // The garbage case would wait a minute for the timer: it is closed long before.
    ssl_svr_ctx_t::instance()->set_handshake_timeout(silent ? 300 : 60000);
    int fd = tcp_connect(m_port);
    ASSERT_GE(fd, 0);
    if (!silent) {
      ASSERT_TRUE(send_all(fd, "GET / HTTP/1.0\r\n\r\n", 18));
    }
    pollfd pf{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&pf, 1, 10000), 1);
    char buf[512];
    // The failed handshake may answer with an alert before the end of the stream.
    ssize_t n;
    do {
      n = ::recv(fd, buf, sizeof buf, 0);
    } while (n > 0);
    EXPECT_LE(n, 0);
    ::close(fd);
  }
  std::lock_guard<std::mutex> g(m_sink->m);
  EXPECT_TRUE(m_sink->codes.empty());
}

}  // namespace
}  // namespace wdn
