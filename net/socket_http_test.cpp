// HTTP tunnel sockets: the header decoder, our client against our server (one CONNECT
// connection, a GET/POST pair, the sniffing adaptor) and against a plain-socket server that
// answers in pieces.
#include "net/socket_http.h"
#include "net/tunnel_preamble.h"

#include <gtest/gtest.h>

#include "net/net_test_util.h"
#include "net/uuid.h"

namespace wdn {
namespace {

// The decoding test compares what guid_text returns with this string character by character, so
// both ids must stay in the exact form guid_text prints.
const std::string uid_text = "0123ABCD-0000-4000-8000-00000000BEEF";
const std::string sid_text = "89ABCDEF-1111-4111-8111-00000000CAFE";

// The kind is checked on failing rows too: it comes from the first line and stays set when a later
// check fails. "GET /nowhere" gives 15 with kind_get, while PUT gives 15 with kind_none.
TEST(HttpHeader, DecodesRequestsAndAnswers) {
  struct case_t {
    std::string header;
    int rc;
    uint32_t kind;
    const char* why;
  } cases[] = {
      {"CONNECT 10.0.0.1:443 HTTP/1.1\r\nUser-Agent: a\r\nCookie: uuid=" + uid_text +
           ";HttpOnly\r\n\r\n",
       0, http_request_t::kind_connect, ""},
      {"GET /meeting/__get__ HTTP/1.1\r\nHost: h\r\nUser-Agent: a\r\nCookie: uuid=" + uid_text +
           ";session-id=" + sid_text + ";secure\r\n\r\n",
       0, http_request_t::kind_get, ""},
      {"POST /__post__ HTTP/1.1\r\nhost: h\r\nuser-agent: a\r\ncookie: session-id=" + sid_text +
           "; uuid=" + uid_text + "\r\n\r\n",
       0, http_request_t::kind_post, ""},
      {"HTTP/1.0 200 Connection established\r\nProxy-agent: tinyproxy\r\n\r\n", 0,
       http_request_t::kind_answer, ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", 15, http_request_t::kind_answer,
       "without 200 OK"},
      {"HTTP/1.1 2000 OK\r\n\r\n", 15, http_request_t::kind_answer, "without 200 OK"},
      {"GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: a\r\nCookie: uuid=" + uid_text + "\r\n\r\n", 15,
       http_request_t::kind_get, "not found session-id field"},
      // Names are matched whole: these do not count.
      {"GET / HTTP/1.1\r\nX-Host: h\r\nUser-Agent: a\r\nCookie: uuid=" + uid_text +
           ";session-id=" + sid_text + "\r\n\r\n",
       15, http_request_t::kind_get, "not found HOST field"},
      {"GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: a\r\nCookie: xuuid=" + uid_text +
           ";session-id=" + sid_text + "\r\n\r\n",
       15, http_request_t::kind_get, "not found uuid field"},
      {"GET / HTTP/1.1\r\nHost: h\r\nUser-Agent: a\r\nCookie: uuid=not-a-guid;session-id=" +
           sid_text + "\r\n\r\n",
       15, http_request_t::kind_get, "not found uuid field"},
      {"GET /nowhere\r\n\r\n", 15, http_request_t::kind_get, "not found HTTP/1.1"},
      {"PUT / HTTP/1.1\r\n\r\n", 15, http_request_t::kind_none, "cannot cover this format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    http_request_t r;
    std::string why;
    EXPECT_EQ(decode_http_header(c.header, r, &why), c.rc);
    EXPECT_EQ(r.kind, c.kind);
    // The expected reason is looked up as a substring, and an empty one is found at position 0, so
    // the rows that succeed put no condition on why.
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    // The ids are compared for decoded requests alone: an answer carries none, and the CONNECT row
    // has a uuid but no session id.
    if (c.rc == 0 && c.kind != http_request_t::kind_answer) {
      EXPECT_EQ(guid_text(r.uid), uid_text);
      if (c.kind != http_request_t::kind_connect) {
        EXPECT_EQ(guid_text(r.session_id), sid_text);
      }
    }
  }
  EXPECT_EQ(
      http_header_for_log("GET / HTTP/1.1\r\nCookie: uuid=" + uid_text + "\r\n\r\n").find(uid_text),
      std::string::npos);
}

// Adds the result code of every connect report, in order of arrival, to what the recording sink
// stores. The codes share the sink's mutex m, and the final notify wakes waiters whose condition
// looks at codes.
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

// The context comes back from create_socket_ctx holding one reference, and r adds its own, so the
// first is released here and the caller's pointer becomes the owner. A failed creation gives a
// null pointer.
ref_ptr_t<socket_ctx_t> make_ctx(const std::string& url) {
  socket_ctx_t* c = create_socket_ctx(url.c_str(), 0, 0, nullptr);
  ref_ptr_t<socket_ctx_t> r(c);
  if (c) c->release();
  return r;
}

// Socket work is done in closures handed to m_env, while the test thread waits on the sinks, whose
// records are guarded by their mutex. A test therefore calls listen, then connect, then echo, and
// reads the records under the lock.
class HttpTunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_env.start());
    m_client = new connect_sink_t;
    m_client->add_ref();
    m_server = new connect_sink_t;
    m_server->add_ref();
    // The server sends back what it receives, so one comparison at the client covers both
    // directions of a tunnel.
    m_server->echo = true;
  }
  void TearDown() override {
    // Order matters: sockets are closed and dropped while the environment still runs, then it
    // stops, and the sinks go last because the sockets report to them.
    m_env.run_then_sync_network([this] {
      for (auto& s : m_keep) s->close(0);
      m_keep.clear();
      for (auto* sink : {m_client, m_server}) {
        for (auto& s : sink->sockets) s->close(0);
        sink->sockets.clear();
      }
    });
    m_env.stop();
    m_client->release();
    m_server->release();
  }
  // Listens on port 0, so the system picks a free port, and returns that port. The ASSERT leaves
  // the closure and not this method, so a failed listen shows up as port 0.
  uint16_t listen(const std::string& scheme) {
    uint16_t port = 0;
    m_env.run([&] {
      auto local = make_ctx(scheme + "://127.0.0.1:0");
      socket_ptr_t s(create_async_socket(local.get(), nullptr));
      ASSERT_EQ(s->listen(m_server, 8), 0);
      void* own = nullptr;
      // The chosen port is read from the socket's own context; the one passed in was made with
      // port 0.
      s->get_option(opt_local_ctx, &own);
      port = static_cast<socket_ctx_t*>(own)->m_port;
      m_keep.push_back(s);
    });
    return port;
  }
  // The first result of a connect; the connected socket in out.
  int connect(const std::string& scheme, socket_ctx_t* remote, socket_ptr_t* out) {
    // codes grows over the whole test, so this connect's result is the first entry past the old
    // size. In the second round of a loop with one earlier result, before is 1 and the answer is
    // codes[1].
    size_t before = m_client->codes.size();
    m_env.run([&] {
      auto local = make_ctx(scheme + "://0.0.0.0:0");
      socket_ptr_t s(create_async_socket(local.get(), nullptr));
      int rc = s->connect(remote, m_client, 10000, nullptr);
      // Done at once and pending are both good starts; the outcome itself is taken from codes.
      EXPECT_TRUE(rc == 0 || rc == sock_pending) << rc;
      m_keep.push_back(s);
    });
    // No report came within the wait. The value -3 belongs to this helper and matches none of the
    // codes the tests expect.
    if (!m_client->wait([&] { return m_client->codes.size() > before; })) return -3;
    std::lock_guard<std::mutex> g(m_client->m);
    // The newest recorded socket is taken for this connect, which holds as long as a test runs one
    // connect at a time. On failure out stays as it was.
    if (m_client->codes[before] == 0 && out) *out = m_client->sockets.back();
    return m_client->codes[before];
  }
  // Returns everything the client has received on s so far, not just the reply to this text, so a
  // second call on one socket would return the earlier text as well. A wait that runs out is not
  // reported here; the caller sees it as a string that differs.
  std::string echo(socket_ptr_t& s, const std::string& text) {
    m_env.run([&] {
      msg_db_t* d = msg_db_t::create(static_cast<uint32_t>(text.size()));
      d->write(text.data(), static_cast<uint32_t>(text.size()));
      async_socket_param_t p;
      EXPECT_EQ(s->send(d, &p), 0);
      d->release();
    });
    m_client->wait([&] { return m_client->conns[s.get()].data.size() >= text.size(); });
    std::lock_guard<std::mutex> g(m_client->m);
    return m_client->conns[s.get()].data;
  }

  net_env_t m_env;
  connect_sink_t* m_client = nullptr;
  connect_sink_t* m_server = nullptr;
  // Holds listeners and connecting sockets until TearDown; without it they would lose their last
  // local reference when the closure that made them ends.
  std::vector<socket_ptr_t> m_keep;
};

// One CONNECT connection to our tunnel server, and the same through the sniffing adaptor.
TEST_F(HttpTunnelTest, ConnectTunnelToOurServer) {
  // The client is the same in both rounds. Against the adaptor, the 8 bytes of "CONNECT " must be
  // enough for it to pick the tunnel.
  for (const char* server : {"HTTPT", "HTTP_ADAPTOR"}) {
    SCOPED_TRACE(server);
    uint16_t port = listen(server);
    auto remote = make_ctx("TCP://127.0.0.1:" + std::to_string(port));
    auto target = make_ctx("TCP://10.9.9.9:443");
    ASSERT_EQ(remote->add_peer(target.get()), 0);
    socket_ptr_t s;
    ASSERT_EQ(connect("HTTPT", remote.get(), &s), 0);
    EXPECT_EQ(echo(s, "over one tunnel"), "over one tunnel");
  }
}

// pkg sessions that open with fake web traffic, between our client and server.
TEST_F(HttpTunnelTest, FakeHttpPkgSessionEchoes) {
  uint16_t port = listen("FHTTP");
  // No peer is added here, unlike in the tunnel tests: the address dialled is itself the far end
  // of the session.
  auto remote = make_ctx("FHTTP://127.0.0.1:" + std::to_string(port));
  socket_ptr_t s;
  ASSERT_EQ(connect("FHTTP", remote.get(), &s), 0);
  EXPECT_EQ(echo(s, "behind a fake web request"), "behind a fake web request");
}

// pkg sessions, plain and reliable, through both tunnels to our own tunnel server.
TEST_F(HttpTunnelTest, PkgSessionsThroughTunnels) {
  for (const char* scheme : {"HTTPT|PKG", "HTTPDT|PKG", "HTTPT|RLB", "HTTPDT|RLB"}) {
    SCOPED_TRACE(scheme);
    uint16_t port = listen(scheme);
    auto remote = make_ctx("TCP://127.0.0.1:" + std::to_string(port));
    auto target = make_ctx("TCP://10.9.9.9:443");
    ASSERT_EQ(remote->add_peer(target.get()), 0);
    socket_ptr_t s;
    ASSERT_EQ(connect(scheme, remote.get(), &s), 0);
    // The server hears the tunnel preamble naming the peer behind it (the echo brings it
    // back), then the data.
    const std::string text = "units through the tunnel";
    // The result is ignored because echo stops at 24 bytes, the length of the text, and the
    // preamble that comes back first can fill those. The wait below looks for the text at the end
    // of the data instead.
    echo(s, text);
    m_client->wait([&] {
      const std::string& d = m_client->conns[s.get()].data;
      return d.size() >= text.size() && d.compare(d.size() - text.size(), text.size(), text) == 0;
    });
    std::string got;
    {
      std::lock_guard<std::mutex> g(m_client->m);
      got = m_client->conns[s.get()].data;
    }
    // The extra byte keeps the requested size above zero when nothing came back.
    msg_db_t* c = msg_db_t::create(static_cast<uint32_t>(got.size() + 1));
    c->write(got.data(), static_cast<uint32_t>(got.size()));
    tunnel_preamble_t pre;
    uint32_t used = 0;
    // used receives the length of the preamble; what follows it must be exactly the text, with
    // nothing lost or doubled between the two.
    EXPECT_EQ(read_tunnel_preamble(c, pre, &used), 0);
    c->release();
    EXPECT_EQ(pre.url, target->m_url);
    EXPECT_EQ(got.substr(used), text);
  }
}

// A GET leg and a POST leg find each other at the server and carry data both ways.
TEST_F(HttpTunnelTest, DualTunnelPair) {
  uint16_t port = listen("HTTPDT");
  auto remote = make_ctx("TCP://127.0.0.1:" + std::to_string(port));
  // A tunnel names the peer behind its server; without one the connect is refused at once.
  m_env.run([&] {
    auto local = make_ctx("HTTPDT://0.0.0.0:0");
    socket_ptr_t s(create_async_socket(local.get(), nullptr));
    EXPECT_EQ(s->connect(remote.get(), m_client, 10000, nullptr), 2);
  });
  auto target = make_ctx("TCP://10.9.9.9:443");
  // The same remote context is used again, so the added peer is the one difference between the
  // refused connect and this one.
  ASSERT_EQ(remote->add_peer(target.get()), 0);
  socket_ptr_t s;
  ASSERT_EQ(connect("HTTPDT", remote.get(), &s), 0);
  EXPECT_EQ(echo(s, "down the POST leg, back up the GET leg"),
            "down the POST leg, back up the GET leg");
  std::lock_guard<std::mutex> g(m_server->m);
  EXPECT_EQ(m_server->sockets.size(), 1u);  // the second leg joined the first one's pair
}

// Plain bytes at the sniffing adaptor pass on unchanged, with everything read so far.
TEST_F(HttpTunnelTest, AdaptorPassesPlainClients) {
  uint16_t port = listen("HTTP_ADAPTOR");
  int fd = tcp_connect(port);
  ASSERT_GE(fd, 0);
  // These are 7 bytes, one short of the 8 the adaptor looks at, so the server's sink must not have
  // heard of a connection yet.
  ASSERT_TRUE(send_all(fd, "GET /ab", 7));  // not enough to decide
  // The check below is for something that does not happen, so there is no event to wait for and a
  // fixed pause has to do.
  usleep(100 * 1000);
  {
    std::lock_guard<std::mutex> g(m_server->m);
    EXPECT_TRUE(m_server->sockets.empty());
  }
  ::close(fd);
  fd = tcp_connect(port);
  // Ten bytes pass the limit of 8 and match no request. Getting all ten back shows that the bytes
  // used for the decision are handed on too.
  ASSERT_TRUE(send_all(fd, "0123456789", 10));
  char buf[16] = {};
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 10);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  ::close(fd);
}

// A plain-socket tunnel server: the answer in pieces with data behind it, a refusal, and a
// header that never ends.
TEST_F(HttpTunnelTest, ClientReadsAnswersInPieces) {
  // The first case splits the header inside both line ends and completes the blank line in the
  // piece that also brings "hello". The last sends 4096 bytes without a blank line, one more than
  // max_header (4095) allows.
  struct case_t {
    std::vector<std::string> pieces;
    int code;
    std::string data;
  } cases[] = {
      {{"HTTP/1.1 200 OK\r", "\nConnection: Keep-Alive\r\n", "\r", "\nhello"}, 0, "hello"},
      {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, http_bad_header, ""},
      {{std::string(4096, 'x')}, http_bad_header, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pieces[0].substr(0, 20));
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(listener, 1);
    // The bind used port 0; getsockname writes the chosen port back into a, from where the remote
    // context takes it.
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    auto remote = make_ctx("TCP://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    auto target = make_ctx("TCP://10.9.9.9:443");
    remote->add_peer(target.get());
    std::thread server([&] {
      pollfd lp{listener, POLLIN, 0};
      // The limit lets this thread end when the client does not connect, so the join below cannot
      // hang on it.
      if (::poll(&lp, 1, 5000) != 1) return;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      std::string request;
      char buf[2048];
      // A request may arrive in several reads, so they are collected until the blank line.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      // rfind with position 0 can match at the start alone, which makes this a "begins with"
      // check.
      EXPECT_EQ(request.rfind("CONNECT 10.9.9.9:443 HTTP/1.1\r\n", 0), 0u) << request;
      for (const auto& piece : c.pieces) {
        send_all(fd, piece.data(), piece.size());
        // The pause makes it likely that the client reads the pieces separately instead of merged
        // into one.
        usleep(30 * 1000);
      }
      // Keeps the connection open for a while, so that the client can handle the answer before it
      // meets the close.
      usleep(200 * 1000);
      ::close(fd);
    });
    socket_ptr_t s;
    EXPECT_EQ(connect("HTTPT", remote.get(), &s), c.code);
    if (c.code == 0) {
      m_client->wait([&] { return m_client->conns[s.get()].data.size() >= c.data.size(); });
      std::lock_guard<std::mutex> g(m_client->m);
      EXPECT_EQ(m_client->conns[s.get()].data, c.data);
      // The bytes behind the blank line came in the same piece as the end of the header, yet the
      // sink must hear of the connection before it gets them.
      EXPECT_FALSE(m_client->conns[s.get()].data_before_connect);
    }
    // The thread uses listener and c by reference, so it has to end before the listener is closed
    // and this round's variables go away.
    server.join();
    ::close(listener);
  }
}

}  // namespace
}  // namespace wdn
