// Proxy chains against tinyproxy (HTTP CONNECT with Basic authentication) and dante (SOCKS5) in
// a private network namespace. The outer test (root) makes the namespace and starts the
// daemons inside it, then runs this program again inside, where the inner tests connect.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/util/log.h"
#include "net/curl_connector.h"
#include "net/net_test_util.h"
#include "net/proxy_adaptor.h"
#include "net/proxy_ctx.h"
#include "net/ssl_ctx.h"
#include "net/tls_test_certs.h"

namespace wdn {
namespace {

// Decides which half of the program runs: the outer test skips itself when this is set, the inner
// tests when it is not.
const char* const proxy_inner_env = "BD_PROXY_PEER_INNER";
// Fixed numbers cannot clash with other programs, since the daemons listen on the loopback of a
// network namespace of their own.
constexpr uint16_t http_proxy_port = 18888, open_proxy_port = 18889, socks_port = 11080;
const char* const proxy_user = "bduser";
const char* const proxy_password = "s3cret-Pa55word";

// Starts args[0], looked up in PATH, and returns its pid, or -1 when the fork fails. The caller
// has to wait for the child, through stop() or proxy_run_for().
pid_t proxy_spawn(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails; 127 is the shell's code for a command not found. _exit skips
    // the exit handlers and buffered output inherited from the test program, which would otherwise
    // run or appear twice.
    _exit(127);
  }
  return pid;
}

// Gives the program's exit status, or -1 when it could not be forked, was ended by a signal or ran
// past its time.
int proxy_run_for(const std::vector<std::string>& args, int seconds) {
  pid_t pid = proxy_spawn(args);
  if (pid < 0) return -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  // With WNOHANG the result is 0 as long as the child runs, so the loop looks every 20 ms and
  // leaves once the child has been reaped.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(pid, SIGKILL);
      // The killed child is still waited for, or it would stay behind as a zombie.
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(20 * 1000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool proxy_have(const char* program) {
  // command is built into the shell, so it cannot be started directly and needs sh.
  return proxy_run_for({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}, 5) == 0;
}

void stop(pid_t pid) {
  // A pid of 0 or -1 would make kill signal the whole process group or every process it may reach,
  // and this runs as root. A failed spawn therefore ends here.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

TEST(ProxyPeer, ProxiesInNamespace) {
  if (getenv(proxy_inner_env)) GTEST_SKIP() << "runs only outside the namespace";
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  if (!proxy_have("tinyproxy") || !proxy_have("danted"))
    GTEST_SKIP() << "tinyproxy or dante-server is not installed (scripts/deps/net.list)";
  // The process id keeps namespaces of concurrent runs apart.
  const std::string ns = "bdpx" + std::to_string(getpid());
  if (proxy_run_for({"ip", "netns", "add", ns}, 10) != 0)
    GTEST_SKIP() << "ip netns add does not work here";
  // Loopback is down in a new namespace, and until it is up nothing inside can reach 127.0.0.1.
  proxy_run_for({"ip", "-n", ns, "link", "set", "lo", "up"}, 10);
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char dir_template[] = "/tmp/bd_proxy_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  // The stream is a temporary and closes at the end of the statement, so the file is complete
  // before the daemon reads it. BasicAuth appears in this configuration only; the second tinyproxy
  // takes connections without a login.
  std::ofstream(dir + "/tinyproxy.conf")
      << "User nobody\nGroup nogroup\nPort " << http_proxy_port
      << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nBasicAuth " << proxy_user
      << " " << proxy_password << "\nLogLevel Info\n";
  std::ofstream(dir + "/open.conf") << "User nobody\nGroup nogroup\nPort " << open_proxy_port
                                    << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n";
  std::ofstream(dir + "/danted.conf")
      << "logoutput: stderr\ninternal: 127.0.0.1 port = " << socks_port
      << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
         "user.privileged: root\nuser.unprivileged: nobody\n"
         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n";
  // ip replaces itself with the program it runs and -d keeps tinyproxy in the foreground, so this
  // pid is the daemon's own and stop() reaches it.
  pid_t tiny = proxy_spawn({"ip", "netns", "exec", ns, "tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
  pid_t open_proxy =
      proxy_spawn({"ip", "netns", "exec", ns, "tinyproxy", "-d", "-c", dir + "/open.conf"});
  pid_t dante = proxy_spawn({"ip", "netns", "exec", ns, "danted", "-f", dir + "/danted.conf"});
  // Looks up to 100 times with 50 ms between, so a daemon gets about 5 seconds to open its port.
  // The check runs inside the namespace because the sockets cannot be seen from outside.
  auto listening = [&](uint16_t port) {
    for (int i = 0; i < 100; ++i) {
      std::string cmd = "ip netns exec " + ns + " ss -ltnH 'sport = :" + std::to_string(port) +
                        "' | grep -q LISTEN";
      if (system(cmd.c_str()) == 0) return true;
      usleep(50 * 1000);
    }
    return false;
  };
  bool up = listening(http_proxy_port) && listening(open_proxy_port) && listening(socks_port);
  int inner = -1;
  if (up) {
    // The child copies the environment when it is forked, so the variable is set before the spawn
    // and removed after it.
    setenv(proxy_inner_env, "1", 1);
    char self[4096] = {};
    // readlink adds no terminator; the zeroed array and the byte held back provide it. The path is
    // resolved in this process because within the spawned ip the link would lead to ip's own
    // binary.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    inner = proxy_run_for({"ip", "netns", "exec", ns, n > 0 ? self : "/proc/self/exe",
                     "--gtest_filter=ProxyInside.*"},
                    120);
    unsetenv(proxy_inner_env);
  }
  // Everything is taken down before the checks below, because a failing ASSERT leaves the test at
  // once and would leave daemons, namespace and directory behind.
  stop(tiny);
  stop(open_proxy);
  stop(dante);
  proxy_run_for({"ip", "netns", "del", ns}, 10);
  proxy_run_for({"rm", "-rf", dir}, 5);
  ASSERT_TRUE(up) << "tinyproxy or danted did not listen in the namespace";
  EXPECT_EQ(inner, 0);
}

std::string mem_log_text() {
  std::string out;
  // The callback captures nothing, so the string being filled travels through the ctx pointer.
  mem_log_file::instance()->visit(&out, [](void* ctx, const char* b, uint32_t n) {
    static_cast<std::string*>(ctx)->append(b, n);
    return 0;
  });
  return out;
}

// An echo server on 127.0.0.1 for the length of a test.
class echo_server_t {
 public:
  // Binds to port 0 and reads back the port the kernel chose. The socket already listens before
  // the thread starts, so a connect made right after construction waits in the backlog.
  echo_server_t() {
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    a.sin_addr.s_addr = htonl(INADDR_ANY);  // 127.0.0.2 too, as a tunnel's distinct target
    ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { serve(); });
  }
  // The thread is joined before the listening socket is closed, since serve() polls and accepts on
  // it until it sees the flag.
  ~echo_server_t() {
    m_stop = true;
    m_thread.join();
    ::close(m_fd);
  }
  uint16_t port() const { return m_port; }

 private:
  void serve() {
    std::vector<int> peers;
    while (!m_stop) {
      // Rebuilt each round with the listener at index 0 and the peers behind it. A peer accepted
      // in this round is not in the list yet and is served from the next one.
      std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
      for (int p : peers) fds.push_back({p, POLLIN, 0});
      // The 50 ms limit is what lets the loop notice m_stop when no traffic arrives.
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) peers.push_back(::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n > 0) send_all(fds[i].fd, buf, static_cast<size_t>(n));
      }
    }
    for (int p : peers) ::close(p);
  }
  int m_fd;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// Adds the connect results in order of arrival, failures included, so that a test can wait for its
// own result by position.
class connect_sink_t : public recording_sink_t {
 public:
  void on_connect(int result, async_socket_it* s, thread_wrapper_t* t) override {
    {
      // The lock ends with this scope, before the base method runs, so that method is free to take
      // it.
      std::lock_guard<std::mutex> g(m);
      codes.push_back(result);
    }
    recording_sink_t::on_connect(result, s, t);
    cv.notify_all();
  }
  std::vector<int> codes;
};

// The new context comes with a reference of its own. The returned pointer takes another, so the
// first is given back here; a null context passes through as null.
ref_ptr_t<socket_ctx_t> make_ctx(const std::string& url) {
  socket_ctx_t* c = create_socket_ctx(url.c_str(), 0, 0, nullptr);
  ref_ptr_t<socket_ctx_t> r(c);
  if (c) c->release();
  return r;
}

// The first entry becomes the head, and each later one is appended to it by create(). For example,
// {http, 18888} then {direct, 0} gives a chain of two that is tried in that order. Only the head
// needs holding, as it holds the rest.
ref_ptr_t<proxy_ctx_t> chain_of(std::vector<std::pair<int32_t, uint16_t>> entries) {
  ref_ptr_t<proxy_ctx_t> head;
  for (auto& e : entries) {
    proxy_ctx_t* p =
        proxy_ctx_t::create(e.first, e.first == proxy_ctx_t::type_direct ? "" : "127.0.0.1",
                            e.second, nullptr, head.get());
    if (!head) head = p;
  }
  return head;
}

// What the provider was asked, and how it answers.
struct provider_state_t {
  std::atomic<int> asked{0};
  std::string answer_user = proxy_user, answer_password = proxy_password;
};

// Answers within the call itself, before it returns to the connector. The counter lets a test see
// how often it was asked.
int provider(const char*, uint16_t port, proxy_auth_observer_it* o, int, void* arg) {
  auto* st = static_cast<provider_state_t*>(arg);
  ++st->asked;
  // Only the proxy that demands a login gets an answer; a question about another port is turned
  // down with a nonzero code.
  if (port != http_proxy_port) return 2;
  // A null user makes set_proxy_auth store an empty text, which tells the observer to give up.
  if (st->answer_user.empty())
    return proxy_adaptor_t::instance()->set_proxy_auth(o, nullptr, nullptr);
  return proxy_adaptor_t::instance()->set_proxy_auth(o, st->answer_user.c_str(),
                                                     st->answer_password.c_str());
}

class ProxyInside : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv(proxy_inner_env)) GTEST_SKIP() << "runs inside the namespace only";
    ASSERT_TRUE(m_env.start());
    m_sink = new connect_sink_t;
    m_sink->add_ref();
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp; the sink is then still null and there is
    // nothing to close.
    if (!m_sink) return;
    m_env.run_then_sync_network([this] {
      for (auto& s : m_clients) s->close(0);
      m_clients.clear();
      for (auto& s : m_sink->sockets) s->close(0);
      m_sink->sockets.clear();
    });
    // Gives the connector's worker threads up to 10 seconds (200 times 50 ms) to finish before the
    // library is stopped.
    for (int i = 0; i < 200 && curl_connector_t::running_workers() > 0; ++i) usleep(50 * 1000);
    m_env.stop();
    m_sink->release();
  }
  // The first result of a connect through chain to the echo server, and the echo of a line.
  int connect_through(proxy_ctx_t* chain, uint16_t port, std::string* echo,
                      const char* scheme = "TCP", uint16_t tunnel_port = 0) {
    // The number of results so far marks the place of this connect's own: with 2 already recorded,
    // its result is codes[2].
    size_t before = m_sink->codes.size();
    m_env.run([&] {
      auto local = make_ctx(std::string(scheme) + "://0.0.0.0:0");
      socket_ptr_t s(create_async_socket(local.get(), nullptr));
      auto remote = make_ctx(std::string(tunnel_port ? "TCP://127.0.0.2:" : "TCP://127.0.0.1:") +
                             std::to_string(port));
      if (tunnel_port) {
        // The tunnel server first, the destination behind it.
        auto target = remote;
        remote = make_ctx("TCP://127.0.0.1:" + std::to_string(tunnel_port));
        EXPECT_EQ(remote->add_peer(target.get()), 0);
      }
      // Either return value only says that the attempt has begun; the outcome is read from the
      // sink's codes.
      int rc = s->connect(remote.get(), m_sink, 20000, chain);
      EXPECT_TRUE(rc == 0 || rc == sock_pending) << rc;
      // Kept so that TearDown can close the socket, also when the connect fails.
      m_clients.push_back(s);
    });
    // The wait is longer than the 20 seconds given to connect, so a timeout there can still arrive
    // as a result; -3 means that none came at all.
    if (!m_sink->wait([&] { return m_sink->codes.size() > before; }, 30000)) return -3;
    int code;
    socket_ptr_t client;
    {
      std::lock_guard<std::mutex> g(m_sink->m);
      code = m_sink->codes[before];
      // This function makes one connect at a time, so the socket recorded last is the one just
      // connected.
      if (code == 0) client = m_sink->sockets.back();
    }
    if (code == 0 && echo) {
      m_env.run([&] {
        msg_db_t* d = msg_db_t::create(32);
        d->write("through the proxy\n", 18);
        async_socket_param_t p;
        EXPECT_EQ(client->send(d, &p), 0);
        d->release();
      });
      // The echo may come back in pieces, so all 18 bytes are waited for. If they do not arrive,
      // the caller's comparison shows what did.
      m_sink->wait([&] { return m_sink->conns[client.get()].data.size() >= 18; });
      std::lock_guard<std::mutex> g(m_sink->m);
      *echo = m_sink->conns[client.get()].data;
    }
    return code;
  }

  net_env_t m_env;
  connect_sink_t* m_sink = nullptr;
  std::vector<socket_ptr_t> m_clients;
};

std::string base64(const std::string& s) {
  // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, plus a terminator. A login of 22
  // bytes needs 4 * 8 + 1 = 33; the call returns 32, and the resize below cuts off the terminator.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// tinyproxy answers 407; the provider gives the credentials and the tunnel carries data. Without
// a provider, or with an empty answer, the connect ends. The password never reaches the log.
TEST_F(ProxyInside, HttpProxyAsksTheProvider) {
  echo_server_t echo;
  provider_state_t state;
  struct case_t {
    bool provider;
    bool empty_answer;
    int code;
  } cases[] = {{true, false, 0}, {false, false, curl_failed}, {true, true, curl_cancelled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider ? (c.empty_answer ? "empty answer" : "provider") : "no provider");
    state.asked = 0;
    state.answer_user = c.empty_answer ? "" : proxy_user;
    // The provider has to be set on a library thread, where set_proxy_auth_provider finds a
    // current thread; elsewhere it returns 12.
    m_env.run([&] {
      EXPECT_EQ(proxy_adaptor_t::instance()->set_proxy_auth_provider(
                    c.provider ? &provider : nullptr, &state),
                0);
    });
    auto chain = chain_of({{proxy_ctx_t::type_http, http_proxy_port}});
    std::string got;
    EXPECT_EQ(connect_through(chain.get(), echo.port(), &got), c.code);
    // Exactly one question even when the answer is empty: giving up must not lead to another.
    EXPECT_EQ(state.asked.load(), c.provider ? 1 : 0);
    if (c.code == 0) {
      EXPECT_EQ(got, "through the proxy\n");
    }
  }
  // Read after the loop, so the search covers all three cases. The login is looked for in base64
  // as well, because that is the form in which Basic authentication sends it.
  const std::string log = mem_log_text();
  EXPECT_NE(log.find("need authentication"), std::string::npos);
  EXPECT_NE(log.find("Proxy-Authorization: ****"), std::string::npos);
  EXPECT_EQ(log.find(proxy_password), std::string::npos);
  EXPECT_EQ(log.find(base64(std::string(proxy_user) + ":" + proxy_password)), std::string::npos);
}

// Through dante's SOCKS5 to the echo server.
TEST_F(ProxyInside, Socks5ReachesTheEchoServer) {
  echo_server_t echo;
  auto chain = chain_of({{proxy_ctx_t::type_socks5, socks_port}});
  std::string got;
  EXPECT_EQ(connect_through(chain.get(), echo.port(), &got), 0);
  EXPECT_EQ(got, "through the proxy\n");
}

// A proxy nobody listens at is skipped; the direct entry behind it connects.
TEST_F(ProxyInside, UnreachableProxyFallsBackToDirect) {
  echo_server_t echo;
  // The first port was free a moment ago, so a connect to it is refused and the chain has to move
  // on. The states checked below show both steps: the first entry failed, the second in use.
  auto chain =
      chain_of({{proxy_ctx_t::type_http, free_port(false)}, {proxy_ctx_t::type_direct, 0}});
  std::string got;
  EXPECT_EQ(connect_through(chain.get(), echo.port(), &got), 0);
  EXPECT_EQ(got, "through the proxy\n");
  EXPECT_EQ(chain->get_state(), proxy_ctx_t::state_failed);
  EXPECT_EQ(chain->next()->get_state(), proxy_ctx_t::state_in_use);
  EXPECT_NE(mem_log_text().find("try direct successfully"), std::string::npos);
}

// Our own CONNECT tunnel socket (no libcurl) through tinyproxy.
TEST_F(ProxyInside, HttpTunnelSocketThroughTinyproxy) {
  echo_server_t echo;
  std::string got;
  // No chain is passed: the proxy comes from the HTTPT scheme and the tunnel port instead. The
  // open proxy is used, so this path needs no login.
  EXPECT_EQ(connect_through(nullptr, echo.port(), &got, "HTTPT", open_proxy_port), 0);
  EXPECT_EQ(got, "through the proxy\n");
}

// TLS to an openssl server through tinyproxy's CONNECT: the certificate checks hold through the
// tunnel as they do on a direct connection.
TEST_F(ProxyInside, TlsThroughTinyproxy) {
  std::string dir;
  ASSERT_TRUE(make_test_certs(dir));
  // The client trusts the test CA alone, so the "good" certificate must pass and the "self" one
  // must end the connect with ssl_connect_failed.
  ref_ptr_t<ssl_context_t> tls(
      ssl_context_t::create(ssl_verify_peer, ssl_type_client, (dir + "/ca.pem").c_str(), nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0));
  ASSERT_TRUE(tls);
  struct {
    const char* leaf;
    int code;
  } cases[] = {{"good", 0}, {"self", ssl_connect_failed}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.leaf);
    const uint16_t port = free_port(false);
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    // exec puts openssl in the shell's place, so stop() ends the server itself and not just a
    // shell around it. With -rev the server sends each line back reversed.
    pid_t server =
        proxy_spawn({"sh", "-c",
               "exec openssl s_server -accept " + accept + " -cert " + dir + "/" + c.leaf +
                   ".pem -key " + dir + "/" + c.leaf + ".key -tls1_3 -rev >/dev/null 2>&1"});
    bool up = false;
    // Up to 250 looks with 20 ms between give the server about 5 seconds to listen. Connecting
    // earlier would fail for want of a server and say nothing about the certificate.
    for (int i = 0; i < 250 && !up; ++i) {
      up = system(("ss -ltnH 'sport = :" + std::to_string(port) + "' | grep -q LISTEN").c_str()) ==
           0;
      if (!up) usleep(20 * 1000);
    }
    ASSERT_TRUE(up);
    auto chain = chain_of({{proxy_ctx_t::type_http, open_proxy_port}});
    const size_t before = m_sink->codes.size();
    m_env.run([&] {
      auto local = make_ctx("TCP|SSL://0.0.0.0:0");
      // The trust settings travel with the local context, so they must be in place before the
      // socket is created from it.
      local->set_ssl_ctx(tls.get());
      socket_ptr_t s(create_async_socket(local.get(), nullptr));
      auto remote = make_ctx("TCP|SSL://127.0.0.1:" + std::to_string(port));
      int rc = s->connect(remote.get(), m_sink, 20000, chain.get());
      EXPECT_TRUE(rc == 0 || rc == sock_pending) << rc;
      m_clients.push_back(s);
    });
    ASSERT_TRUE(m_sink->wait([&] { return m_sink->codes.size() > before; }, 30000));
    socket_ptr_t client;
    {
      std::lock_guard<std::mutex> g(m_sink->m);
      EXPECT_EQ(m_sink->codes[before], c.code);
      if (m_sink->codes[before] == 0) client = m_sink->sockets.back();
    }
    // Data is exchanged only in the case that connects; a refused certificate leaves no socket to
    // send on.
    if (client) {
      m_env.run([&] {
        msg_db_t* d = msg_db_t::create(16);
        d->write("hello tls\n", 10);
        async_socket_param_t p;
        EXPECT_EQ(client->send(d, &p), 0);
        d->release();
      });
      EXPECT_TRUE(m_sink->wait([&] { return m_sink->conns[client.get()].data.size() >= 10; }));
      std::lock_guard<std::mutex> g(m_sink->m);
      // Only the text before the newline is reversed, so "hello tls" returns as "slt olleh" with
      // the newline still last.
      EXPECT_EQ(m_sink->conns[client.get()].data, "slt olleh\n");
    }
    stop(server);
  }
  remove_test_certs(dir);
}

// A reliable pkg session over a GET/POST tunnel pair outlives its connections: both legs are
// cut (the kernel aborts them), the session resumes on a new pair, and every message comes
// back once, in order.
TEST_F(ProxyInside, ReliableSessionOverTunnelPairResumes) {
  // The accepting side has a sink of its own, so m_sink records the client's side alone and its
  // codes and sockets can be read by position.
  auto* server = new connect_sink_t;
  server->add_ref();
  server->echo = true;
  socket_ptr_t listener;
  uint16_t port = 0;
  m_env.run([&] {
    auto local = make_ctx("HTTPDT|RLB://127.0.0.1:0");
    listener = create_async_socket(local.get(), nullptr);
    // An ASSERT in a lambda leaves only the lambda. The port then stays 0, and the check after
    // this block ends the test.
    ASSERT_EQ(listener->listen(server, 8), 0);
    void* own = nullptr;
    // The listener was opened on port 0, so the port to connect to is read back from its local
    // context.
    listener->get_option(opt_local_ctx, &own);
    port = static_cast<socket_ctx_t*>(own)->m_port;
  });
  ASSERT_NE(port, 0);
  const size_t before = m_sink->codes.size();
  m_env.run([&] {
    auto local = make_ctx("HTTPDT|RLB://0.0.0.0:0");
    socket_ptr_t s(create_async_socket(local.get(), nullptr));
    auto remote = make_ctx("TCP://127.0.0.1:" + std::to_string(port));
    // The namespace has nothing but loopback, so no connection to this address can be made from
    // it. The listener at the other end takes the session itself.
    auto target = make_ctx("TCP://10.9.9.9:443");
    EXPECT_EQ(remote->add_peer(target.get()), 0);
    int rc = s->connect(remote.get(), m_sink, 10000, nullptr);
    EXPECT_TRUE(rc == 0 || rc == sock_pending) << rc;
    m_clients.push_back(s);
  });
  ASSERT_TRUE(m_sink->wait([&] { return m_sink->codes.size() > before; }));
  socket_ptr_t client;
  {
    std::lock_guard<std::mutex> g(m_sink->m);
    ASSERT_EQ(m_sink->codes[before], 0);
    client = m_sink->sockets.back();
  }
  auto send_text = [&](const std::string& text) {
    m_env.run([&] {
      msg_db_t* d = msg_db_t::create(static_cast<uint32_t>(text.size()));
      d->write(text.data(), static_cast<uint32_t>(text.size()));
      async_socket_param_t p;
      EXPECT_EQ(client->send(d, &p), 0);
      d->release();
    });
  };
  // Compares only the end of what has arrived, since the echo of all messages collects in one
  // string and may come in pieces.
  auto echoed_ends_with = [&](const std::string& tail) {
    return m_sink->wait(
        [&] {
          const std::string& d = m_sink->conns[client.get()].data;
          return d.size() >= tail.size() &&
                 d.compare(d.size() - tail.size(), tail.size(), tail) == 0;
        },
        30000);
  };
  // One full round trip before the cut shows that both legs carry data, so what follows tests a
  // resumed session and not a first connect.
  send_text("[before]");
  ASSERT_TRUE(echoed_ends_with("[before]"));
  // Both legs of the client's pair go at once.
  ASSERT_EQ(
      system(("ss -K dst 127.0.0.1 dport = :" + std::to_string(port) + " >/dev/null").c_str()), 0);
  // Sent right after the cut, so the session has to hold these messages until the new pair is up
  // and then deliver them.
  for (int i = 0; i < 5; ++i) send_text("[after " + std::to_string(i) + "]");
  EXPECT_TRUE(echoed_ends_with("[after 4]"));
  {
    std::lock_guard<std::mutex> g(m_sink->m);
    const std::string& d = m_sink->conns[client.get()].data;
    // Comparing everything from "[before]" on, and not just the end, catches a message that was
    // lost, repeated or out of order.
    const std::string tail = d.substr(d.find("[before]"));
    EXPECT_EQ(tail, "[before][after 0][after 1][after 2][after 3][after 4]");
    // The break must stay hidden from the layer above: no close may have been reported for the
    // socket.
    EXPECT_EQ(m_sink->conns[client.get()].closes, 0);
  }
  // Shows that the session really went through a reconnect; without this, a cut that had no effect
  // would pass as well.
  EXPECT_NE(mem_log_text().find("pkg_cli_t::reconnect()"), std::string::npos);
  // TearDown knows only m_sink, so the server's sockets and listener are closed here while the
  // library runs, and the sink is released after them.
  m_env.run_then_sync_network([&] {
    for (auto& sk : server->sockets) sk->close(0);
    server->sockets.clear();
    listener->close(0);
    listener = nullptr;
  });
  server->release();
}

}  // namespace
}  // namespace wdn
