// The link over loopback: pkg clients on TCP and UDP against the server on its worker thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "airplay/server/server_messages.h"
#include "app/rodozev/link_admission.h"
#include "app/rodozev/rodozev_graph.h"
#include "app/rodozev/rodozev_server.h"
#include "app/rodozev/rodozev_test_link.h"
#include "net/pkg_svr.h"

using namespace bd_rodozev;
using namespace bd_rodozev::test;
using namespace std::chrono_literals;

namespace {

// A recording receive graph: counts records, shows a picture on the first screen packet and
// answers it from its own thread, as the engine's channel does.
struct graph_log {
  std::mutex lock;
  int screen = 0, cursor = 0, qos = 0;
  bool share_audio = false;
};

class recording_graph : public rodozev_graph {
 public:
  recording_graph(graph_log* log, rodozev_graph_sink* sink) : log_(log), sink_(sink) {}
  ~recording_graph() override {
    if (worker_.joinable()) worker_.join();
  }
  void screen_rtp(uint32_t, const uint8_t*, const uint8_t*, size_t) override {
    {
      std::lock_guard<std::mutex> hold(log_->lock);
      ++log_->screen;
    }
    if (!worker_.joinable())
      worker_ = std::thread([this] {
        const uint8_t request[6] = {1, 0, 2, 0, 3, 1};
        sink_->send_record(4, request, sizeof request);
        sink_->first_picture();
      });
  }
  void screen_rtcp(const uint8_t*, size_t) override {}
  void cursor(uint32_t, const uint8_t*, size_t) override {
    std::lock_guard<std::mutex> hold(log_->lock);
    ++log_->cursor;
  }
  bool audio_rtp(uint32_t, const uint8_t*, const uint8_t*, size_t) override { return false; }
  bool audio_rtcp(const uint8_t*, size_t) override { return false; }
  void qos_pdu(uint32_t, const uint8_t*, size_t) override {
    std::lock_guard<std::mutex> hold(log_->lock);
    ++log_->qos;
  }
  int attach_render(Morvia::IVideoInput*) override { return 0; }
  void detach_render(Morvia::IVideoInput*) override {}

 private:
  graph_log* log_;
  rodozev_graph_sink* sink_;
  std::thread worker_;
};

// A plain TCP connection from the address that says nothing: true when the receiver closes it
// at once, without waiting for its pkg handshake.
bool closed_at_accept(const char* from_address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in from = wdn::loopback(0);
  ::inet_pton(AF_INET, from_address, &from.sin_addr);
  sockaddr_in to = wdn::loopback(port);
  const timeval wait{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte;
  bool closed = false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    // Refused connections are reset.
    const ssize_t n = ::recv(fd, &byte, 1, 0);
    closed = n == 0 || (n < 0 && errno == ECONNRESET);
  }
  ::close(fd);
  return closed;
}

class RodozevLink : public link_fixture {
 protected:
  void SetUp() override {
    set_rodozev_graph_factory([this](bool audio, rodozev_graph_sink* sink) {
      log_.share_audio = audio;
      return std::make_unique<recording_graph>(&log_, sink);
    });
    link_fixture::SetUp();
  }

  graph_log log_;
};

}  // namespace

TEST_F(RodozevLink, WelcomeBindAndFirstPicture) {
  start();
  auto c = client();
  const std::string w = welcome(*c);
  EXPECT_EQ(attribute(w, "srn rsln"), "1920,1080,");
  EXPECT_EQ(attribute(w, "asdata ssrc"), "4660");
  EXPECT_EQ(attribute(w, "adata ssrc"), "17185");
  EXPECT_EQ(attribute(w, "as profile"), "2");
  EXPECT_EQ(attribute(w, "data port"), std::to_string(ports_.data));
  const std::string token = attribute(w, "bind token");
  ASSERT_EQ(token.size(), 6u + 32u) << token;
  EXPECT_EQ(token.rfind("token.", 0), 0u);
  // No session before: the application is told to close the AirPlay senders.
  EXPECT_TRUE(sink_.wait_for(bd_air::k_srv_new_connection, 3));

  // A wrong token is refused.
  auto stranger = client();
  EXPECT_EQ(bind(*stranger, "token.00000000000000000000000000000000"), std::string("\0\0", 2));

  auto d = client();
  EXPECT_EQ(bind(*d, token), std::string("\0\1", 2));
  EXPECT_FALSE(log_.share_audio);
  // A second bind on the bound connection is answered with 1 again.
  d->send(env_, std::string(1, '\0') + token + std::string(1, '\0'));
  EXPECT_EQ(d->next(), std::string("\0\1", 2));

  // Short records are dropped; a screen packet reaches the graph, whose answer from its own
  // thread comes back as a channel request, and its first picture as server message 104.
  d->send(env_, std::string(1 + 9 + 11, '\1'));
  std::string rtp(1 + 9 + 12, '\0');
  rtp[0] = 1;
  rtp[10] = char(0x80);
  d->send(env_, rtp);
  EXPECT_EQ(d->next(), std::string("\4\1\0\2\0\3\1", 7));
  EXPECT_TRUE(sink_.wait_for(bd_air::k_srv_rodozev_share, 0));
  d->send(env_, std::string("\3\7", 2));
  d->send(env_, std::string("\7\1\2", 3));
  auto counts = [&] {
    std::lock_guard<std::mutex> hold(log_.lock);
    return std::vector<int>{log_.screen, log_.cursor, log_.qos};
  };
  for (int i = 0; i < 500 && counts() != std::vector<int>{1, 1, 1}; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1}));

  // Bye ends the session: bye back, 107 with kind 0.
  c->send_command(env_, R"(<protocol name="asp" ver="1" cmd="bye"/>)");
  EXPECT_TRUE(c->next_with("cmd=\"bye\""));
  EXPECT_TRUE(sink_.wait_for(bd_air::k_srv_close_teardown, 0));
  for (auto* x : {c.get(), d.get(), stranger.get()}) x->close(env_);
  ASSERT_TRUE(server_->stop());
  EXPECT_TRUE(sink_.wait_for(bd_air::k_srv_rodozev_closed, 0));
}

TEST_F(RodozevLink, AudioCodecCheck) {
  start();
  auto c = client();
  ASSERT_TRUE(c->connect(env_, cmd_url()));
  ASSERT_TRUE(c->next_with("negotiate"));
  c->send_command(env_, negotiate(1, "opus"));
  auto bye = c->next_with("cmd=\"bye\"");
  ASSERT_TRUE(bye);
  EXPECT_NE(bye->find(R"(reason="unsupport audio codec")"), std::string::npos);
  c->close(env_);

  auto ok = client();
  ASSERT_TRUE(ok->connect(env_, cmd_url()));
  ASSERT_TRUE(ok->next_with("negotiate"));
  ok->send_command(env_, negotiate(1, "aac;opus;"));
  EXPECT_TRUE(ok->next_with("cmd=\"welcome\""));
  ok->close(env_);
}

TEST_F(RodozevLink, PasswordIsExact) {
  start("secret-pass");
  auto c = client();
  ASSERT_TRUE(c->connect(env_, cmd_url()));
  ASSERT_TRUE(c->next_with("negotiate"));
  c->send_command(env_, negotiate(0, ""));
  ASSERT_TRUE(c->next_with("cmd=\"authenticate\""));
  auto auth = [&](const char* pwd) {
    c->send_command(env_, std::string(R"(<protocol name="asp" ver="1" cmd="authenticate" pwd=")") +
                              pwd + R"("/>)");
  };
  // A substring of six characters, an empty one and a longer one are refused.
  for (const char* wrong : {"secret", "", "secret-pass-x"}) {
    auth(wrong);
    EXPECT_TRUE(c->next_with("cmd=\"reauthenticate\"")) << wrong;
  }
  auth("secret-pass");
  EXPECT_TRUE(c->next_with("cmd=\"welcome\""));
  c->close(env_);

  // Five refusals end the connection with bye.
  auto g = client();
  ASSERT_TRUE(g->connect(env_, cmd_url()));
  ASSERT_TRUE(g->next_with("negotiate"));
  g->send_command(env_, negotiate(0, ""));
  ASSERT_TRUE(g->next_with("cmd=\"authenticate\""));
  for (int i = 0; i < 4; ++i) {
    g->send_command(env_, R"(<protocol name="asp" ver="1" cmd="authenticate" pwd="guess"/>)");
    EXPECT_TRUE(g->next_with("cmd=\"reauthenticate\""));
  }
  g->send_command(env_, R"(<protocol name="asp" ver="1" cmd="authenticate" pwd="guess"/>)");
  EXPECT_TRUE(g->next_with("cmd=\"bye\""));
  EXPECT_TRUE(g->wait_closed());
  g->close(env_);
}

TEST_F(RodozevLink, SecondClientEndsTheFirstWithKindTwo) {
  start();
  auto c1 = client();
  const std::string token = attribute(welcome(*c1), "bind token");
  auto d1 = client();
  ASSERT_EQ(bind(*d1, token), std::string("\0\1", 2));

  auto c2 = client();
  EXPECT_FALSE(welcome(*c2).empty());
  EXPECT_TRUE(c1->next_with("cmd=\"bye\""));
  EXPECT_TRUE(sink_.wait_for(bd_air::k_srv_close_teardown, 2));
  for (auto* x : {c1.get(), d1.get(), c2.get()}) x->close(env_);
}

TEST_F(RodozevLink, ListensOnLoopbackOnly) {
  start();
  auto c = client();
  ASSERT_FALSE(welcome(*c).empty());  // the data listener opens with the first connection
  FILE* p = ::popen("ss -Hlntu 2>/dev/null", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char line[512];
  while (fgets(line, sizeof line, p)) out += line;
  ::pclose(p);
  if (out.empty()) GTEST_SKIP() << "ss is not available";
  for (uint16_t port : {ports_.command, ports_.data}) {
    const std::string suffix = ":" + std::to_string(port) + " ";
    size_t at = 0;
    int found = 0;
    while ((at = out.find(suffix, at)) != std::string::npos) {
      const size_t start = out.rfind(' ', at) + 1;
      EXPECT_EQ(out.substr(start, at - start), "127.0.0.1") << out;
      ++found;
      ++at;
    }
    EXPECT_GE(found, 1) << port << "\n" << out;
  }
  c->close(env_);
}

// Connections that hold a place without becoming a session: a command connection that never
// negotiates, and a data connection that completes the pkg handshake but never binds. Both go
// within seconds, while a client that is welcomed and binds stays.
TEST_F(RodozevLink, ConnectionsThatAreNotWelcomedOrBoundExpire) {
  start();
  auto c = client();
  const std::string token = attribute(welcome(*c), "bind token");
  auto idle_cmd = client();
  ASSERT_TRUE(idle_cmd->connect(env_, cmd_url()));
  auto idle_data = client();
  ASSERT_TRUE(idle_data->connect(env_, data_url()));
  auto d = client();
  ASSERT_EQ(bind(*d, token), std::string("\0\1", 2));
  EXPECT_TRUE(idle_data->wait_closed());
  EXPECT_TRUE(idle_cmd->wait_closed());
  EXPECT_FALSE(sink_.seen(bd_air::k_srv_close_teardown));
  for (auto* x : {c.get(), d.get(), idle_cmd.get(), idle_data.get()}) x->close(env_);
}

// Wrong passwords never keep the right one out on another connection: every local client comes
// from 127.0.0.1, and a process of this user that guesses is not the meeting client. A guess
// sent before the answer to the last one ends its connection. Another user's guesses are slowed
// down and then refused for that user (here 127.0.0.2 stands in for a process of another user).
TEST_F(RodozevLink, WrongGuessesNeverKeepTheRightPasswordOut) {
  // The guard's clock stands still: a closed user stays closed for the whole case.
  rodozev_server::set_guess_clock([]() -> uint32_t { return 5000; });
  rodozev_server::set_peer_uid_lookup([](const std::string& address) -> std::optional<uint32_t> {
    return address == "127.0.0.2" ? 4242u : ::geteuid();
  });
  struct restore {
    ~restore() {
      rodozev_server::set_guess_clock(nullptr);
      rodozev_server::set_peer_uid_lookup(nullptr);
    }
  } restore_hooks;
  start("right-one");
  auto guess = [](const char* pwd) {
    return std::string(R"(<protocol name="asp" ver="1" cmd="authenticate" pwd=")") + pwd +
           R"("/>)" + std::string(1, '\0');
  };
  auto open = [&](const char* from) {
    auto g = client();
    EXPECT_TRUE(g->connect_from(env_, cmd_url(), from));
    EXPECT_TRUE(g->next_with("negotiate"));
    g->send_command(env_, negotiate(0, ""));
    EXPECT_TRUE(g->next_with("cmd=\"authenticate\""));
    return g;
  };
  for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
    SCOPED_TRACE(from);
    auto g = open(from);
    for (int i = 0; i < 4; ++i) {
      g->send(env_, guess("wrong"));
      EXPECT_TRUE(g->next_with("cmd=\"reauthenticate\""));
    }
    g->send(env_, guess("wrong"));
    EXPECT_TRUE(g->next_with("cmd=\"bye\""));
    g->close(env_);
  }
  // The other user is refused even with the right password, this user is welcomed.
  auto other = open("127.0.0.2");
  other->send(env_, guess("right-one"));
  EXPECT_TRUE(other->next_with("cmd=\"reauthenticate\""));
  other->close(env_);
  auto own = open("127.0.0.1");
  own->send(env_, guess("right-one"));
  EXPECT_TRUE(own->next_with("cmd=\"welcome\""));
  own->close(env_);
  // The right password sent on the heels of a wrong one, before its answer, is not heard.
  auto hasty = open("127.0.0.1");
  hasty->send_all(env_, {guess("wrong"), guess("right-one")});
  EXPECT_TRUE(hasty->next_with("cmd=\"bye\""));
  EXPECT_TRUE(hasty->wait_closed());
  hasty->close(env_);
}

// What other users may hold before they prove anything: a few command connections each, a few
// more all together, one guess's answer pending on each. One connection beyond is closed before
// the negotiate; the receiver's own user (the meeting client) still gets in. A connection waiting
// for the answer to a wrong guess goes at its deadline like any other that is not welcomed, and
// its place is free again. 127.0.0.2-6 stand in for five other users.
TEST_F(RodozevLink, OtherUsersHoldFewConnectionsAndPendingAnswers) {
  rodozev_server::set_peer_uid_lookup([](const std::string& address) -> std::optional<uint32_t> {
    in_addr a{};
    ::inet_pton(AF_INET, address.c_str(), &a);
    const uint32_t host = ntohl(a.s_addr) & 0xFF;
    return host >= 2 && host <= 6 ? 4240u + host : ::geteuid();
  });
  struct restore {
    ~restore() { rodozev_server::set_peer_uid_lookup(nullptr); }
  } restore_hooks;
  start("right-one");
  // Answers to wrong guesses are held longer than a connection may wait for one.
  rodozev_server::set_guess_pacing(20, 60000);
  const std::string wrong =
      std::string(R"(<protocol name="asp" ver="1" cmd="authenticate" pwd="wrong"/>)") + '\0';
  std::vector<wdn::ref_ptr_t<link_client>> held;
  auto open = [&](const std::string& from) {
    auto g = client();
    EXPECT_TRUE(g->connect_from(env_, cmd_url(), from));
    return g;
  };
  auto open_and_guess = [&](const std::string& from) {
    auto g = open(from);
    EXPECT_TRUE(g->next_with("cmd=\"negotiate\""));
    g->send_command(env_, negotiate(0, ""));
    EXPECT_TRUE(g->next_with("cmd=\"authenticate\""));
    g->send(env_, wrong);
    held.push_back(g);
  };
  for (size_t i = 0; i < rodozev_server::max_waiting_per_user; ++i) open_and_guess("127.0.0.2");
  EXPECT_TRUE(closed_at_accept("127.0.0.2", ports_.command)) << "one more of the same user";
  const size_t users_to_fill =
      rodozev_server::max_waiting_other_users / rodozev_server::max_waiting_per_user;
  ASSERT_LE(users_to_fill, 4u);
  for (size_t u = 1; u < users_to_fill; ++u)
    for (size_t i = 0; i < rodozev_server::max_waiting_per_user; ++i)
      open_and_guess("127.0.0." + std::to_string(2 + u));
  EXPECT_TRUE(closed_at_accept("127.0.0.6", ports_.command))
      << "a user with none yet, while other users hold all they may together";
  auto own = client();
  EXPECT_FALSE(welcome(*own, "right-one").empty());
  own->close(env_);
  // Every guesser goes at its deadline with its answer still pending; then the places are free.
  for (auto& g : held) EXPECT_TRUE(g->wait_closed());
  auto again = open("127.0.0.2");
  EXPECT_TRUE(again->next_with("cmd=\"negotiate\""));
  again->close(env_);
  for (auto& g : held) g->close(env_);
}

// A plain TCP connection to the command port from the address, or -1.
int raw_connect(const char* from_address, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from = wdn::loopback(0);
  ::inet_pton(AF_INET, from_address, &from.sin_addr);
  sockaddr_in to = wdn::loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the receiver ended the connection (within the receive time-out set on it).
bool ended(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Connections that never finish their pkg handshake: another user's count from their accept, so
// it holds at most its share of them, and the receiver's own user still gets in. Each goes
// within the handshake deadline of its accept however it trickles bytes, and one whose first
// unit announces more than a handshake needs goes at once. 127.0.0.2 and .3 stand in for other
// users.
TEST_F(RodozevLink, ConnectionsBeforeTheirHandshakeAreBoundedAtAccept) {
  rodozev_server::set_peer_uid_lookup([](const std::string& address) -> std::optional<uint32_t> {
    return address == "127.0.0.2" ? 4242u : address == "127.0.0.3" ? 4243u : ::geteuid();
  });
  struct restore {
    ~restore() { rodozev_server::set_peer_uid_lookup(nullptr); }
  } restore_hooks;
  start("right-one");
  const auto began = std::chrono::steady_clock::now();
  // A trickler: a request header, then one byte of its body a second.
  const int trickler = raw_connect("127.0.0.3", ports_.command);
  ASSERT_GE(trickler, 0);
  const unsigned char header[3] = {1, 0, 200};
  ASSERT_EQ(::send(trickler, header, 3, MSG_NOSIGNAL), 3);
  // One announcing more than a handshake: gone at once.
  const int big = raw_connect("127.0.0.3", ports_.command);
  ASSERT_GE(big, 0);
  const uint32_t too_long = wdn::pkg_svr_t::handshake_max_body + 1;
  const unsigned char big_header[3] = {1, static_cast<unsigned char>(too_long >> 8),
                                       static_cast<unsigned char>(too_long & 0xFF)};
  ASSERT_EQ(::send(big, big_header, 3, MSG_NOSIGNAL), 3);
  const timeval brief{2, 0};
  ::setsockopt(big, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
  EXPECT_TRUE(ended(big));
  ::close(big);
  // Silent holders up to the user's share; one more is refused at accept.
  std::vector<int> silent;
  for (size_t i = 0; i < link_admission::defaults.held_per_user; ++i) {
    const int fd = raw_connect("127.0.0.2", ports_.command);
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  EXPECT_TRUE(closed_at_accept("127.0.0.2", ports_.command)) << "one past the user's share";
  auto own = client();
  EXPECT_FALSE(welcome(*own, "right-one").empty());
  own->close(env_);
  std::thread trickle([&] {
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(1s);
      if (::send(trickler, "x", 1, MSG_NOSIGNAL) != 1) return;
    }
  });
  const timeval wait{20, 0};
  ::setsockopt(trickler, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  EXPECT_TRUE(ended(trickler));
  const double lived =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  trickle.join();
  ::close(trickler);
  // The deadline plus the check's period; a clock restarted by the bytes would run to 20 s.
  EXPECT_LT(
      lived,
      (wdn::pkg_svr_t::handshake_deadline_ms + 2 * wdn::pkg_svr_t::handshake_check_ms) / 1000.0 +
          2);
  for (const int fd : silent) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
    EXPECT_TRUE(ended(fd));
    ::close(fd);
  }
  // Their places are free again.
  const int next = raw_connect("127.0.0.2", ports_.command);
  EXPECT_GE(next, 0);
  if (next >= 0) {
    ::setsockopt(next, SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
    char byte;
    EXPECT_LT(::recv(next, &byte, 1, 0), 0) << "a new connection of the user is taken";
    EXPECT_EQ(errno, EAGAIN);
    ::close(next);
  }
}

// With few descriptors left under the limit, another user's command connection is closed as soon
// as it is accepted, before its handshake could hold a descriptor; the meeting client's user
// still gets in. 127.0.0.2 stands in for another user.
TEST_F(RodozevLink, DescriptorReserveIsKeptFromOtherUsers) {
  rodozev_server::set_peer_uid_lookup([](const std::string& address) -> std::optional<uint32_t> {
    return address == "127.0.0.2" ? 4242u : ::geteuid();
  });
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct restore {
    rlimit limit;
    ~restore() {
      ::setrlimit(RLIMIT_NOFILE, &limit);
      rodozev_server::set_peer_uid_lookup(nullptr);
    }
  } restore_hooks{old};
  start("right-one");
  const int lowest = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit low = old;
  // The reserve is all but eaten into already: a few descriptors for the clients are left.
  low.rlim_cur = static_cast<rlim_t>(lowest) + rodozev_server::descriptor_reserve - 32;
  if (low.rlim_cur > old.rlim_max) GTEST_SKIP() << "the hard limit is too low";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_TRUE(closed_at_accept("127.0.0.2", ports_.command));
  auto own = client();
  EXPECT_FALSE(welcome(*own, "right-one").empty());
  own->close(env_);
}

// More new senders on the data port than its table has places, each from an address of its
// own: the oldest of them make room for the newer, so the client that was welcomed still binds
// after the flood, and its place is kept against a second flood.
TEST_F(RodozevLink, DataSenderFloodCannotLockTheDataPort) {
  start();
  auto c = client();
  const std::string token = attribute(welcome(*c), "bind token");
  ASSERT_FALSE(token.empty());
  auto flood = [&](int round) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(ports_.data);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 4200; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl((127u << 24) | ((10u + round) << 16) | (uint32_t(i) + 1));
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
      const char junk[4] = {1, 0, 0, 0};
      ::sendto(fd, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      ::close(fd);
      // Paced, so that the socket's buffer holds the flood until the acceptor has read it.
      if (i % 100 == 99) std::this_thread::sleep_for(5ms);
    }
    // Everything sent is read before the next step.
    std::this_thread::sleep_for(300ms);
    env_.run_then_sync_network([] {});
  };
  flood(0);
  auto d = client();
  ASSERT_EQ(bind(*d, token), std::string("\0\1", 2));
  flood(1);
  // The bound peer kept its place: its records still arrive and are answered.
  d->send(env_, std::string(1, '\0') + token + std::string(1, '\0'));
  EXPECT_EQ(d->next(), std::string("\0\1", 2));
  for (auto* x : {c.get(), d.get()}) x->close(env_);
}

// A flood of handshakes from other addresses between the welcomed client's data handshake and
// its bind, more than the unbound places: the flood's connections make room for each other, and
// the client's own still binds.
TEST_F(RodozevLink, FloodBeforeTheBindSparesTheWelcomedClientsDataConnection) {
  start();
  auto c = client();
  const std::string token = attribute(welcome(*c), "bind token");
  ASSERT_FALSE(token.empty());
  auto d = client();
  ASSERT_TRUE(d->connect(env_, data_url()));
  std::vector<wdn::ref_ptr_t<link_client>> flood;
  for (int i = 0; i < 80; ++i) {
    flood.push_back(client());
    ASSERT_TRUE(flood.back()->connect_from(env_, data_url(), "127.0.9." + std::to_string(i + 1)));
  }
  env_.run_then_sync_network([] {});
  // The flood's oldest went for the newest.
  EXPECT_TRUE(flood.front()->wait_closed());
  d->send(env_, std::string(1, '\0') + token + std::string(1, '\0'));
  EXPECT_EQ(d->next(), std::string("\0\1", 2));
  for (auto& f : flood) f->close(env_);
  for (auto* x : {c.get(), d.get()}) x->close(env_);
}

// At exit the worker stops while the network thread still holds the listener's sink, whose
// reference is the server's last: the server ends there without asking its stopped and freed
// worker (it crashed at exit on a loaded machine).
TEST(RodozevLinkExit, ServerLetGoOnTheNetworkThreadAfterItsWorkerStopped) {
  wdn::net_env_t env;
  ASSERT_TRUE(env.start());
  wdn::thread_wrapper_t* worker = wdn::thread_mgr_t::instance()->create_thread(
      1024, 0x1000002, 8192, true, "exit.worker", -1);
  ASSERT_NE(worker, nullptr);
  rodozev_ports ports;
  ports.command = free_port_pair();
  ports.data = static_cast<uint16_t>(ports.command + 1);
  recording_sink sink;
  bd_air::bd_server_init init;
  init.sink = &sink;
  std::unique_ptr<rodozev_server> server;
  wdn::net_env_t::run_on(worker, [&] { server = std::make_unique<rodozev_server>(worker, ports); });
  server->set_password("");
  ASSERT_TRUE(server->start("test", init));
  wdn::net_env_t::run_on(worker, [] {});
  // The network thread waits while the server goes and its worker stops and is let go.
  std::promise<void> held, go;
  std::shared_future<void> going = go.get_future().share();
  auto* block = wdn::make_msg(0, [&held, going] {
    held.set_value();
    going.wait();
  });
  ASSERT_EQ(wdn::network_thread()->post(block, nullptr), 0);
  held.get_future().wait();
  wdn::net_env_t::run_on(worker, [&] { server.reset(); });
  worker->stop();
  std::this_thread::sleep_for(300ms);
  go.set_value();
  std::promise<void> done;
  auto* mark = wdn::make_msg(0, [&done] { done.set_value(); });
  ASSERT_EQ(wdn::network_thread()->post(mark, nullptr), 0);
  done.get_future().wait();
  env.stop();
}
