// The servers on loopback with real sockets: framing and replies per result code, the one
// AirTunes session, media ports, mirroring attachment, listen failures and server messages.
#include "tools/air_servers/server_harness.h"
#include "airplay/log/air_log.h"
#include "airplay/pairing/passcode_guard.h"
#include "airplay/pairing/session_key_module.h"
#include "airplay/server/sender_memory.h"

#include "common/platform/util/thread_mgr.h"
#include "common/platform/util/init.h"

#include "tools/air_sender/air_test_sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <plist/plist.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace bd_air;

using bd_air::test::server_harness;

namespace {

uint16_t free_tcp_ports(int count) {
  // A run of free ports: bound and released, then used at once.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    const uint16_t base = ntohs(a.sin_port);
    if (base + count > 65535) continue;
    bool all = true;
    for (int i = 1; i < count && all; ++i) {
      int t = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in b{};
      b.sin_family = AF_INET;
      b.sin_port = htons(static_cast<uint16_t>(base + i));
      all = ::bind(t, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
      ::close(t);
    }
    if (all) return base;
  }
  return 0;
}

int connect_to(uint16_t port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_text(int fd, const std::string& text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Reads until `until` appears, the peer closes or `ms` pass; *closed tells whether it closed.
std::string read_until(int fd, const std::string& until, int ms = 3000, bool* closed = nullptr) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (closed) *closed = false;
  while (std::chrono::steady_clock::now() < end) {
    if (!until.empty() && got.find(until) != std::string::npos) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string teardown_body(uint64_t type) {
  plist_t root = plist_new_dict();
  plist_t streams = plist_new_array();
  plist_t stream = plist_new_dict();
  plist_dict_set_item(stream, "type", plist_new_uint(type));
  plist_array_append_item(streams, stream);
  plist_dict_set_item(root, "streams", streams);
  char* bin = nullptr;
  uint32_t length = 0;
  plist_to_bin(root, &bin, &length);
  std::string out(bin, length);
  plist_to_bin_free(bin);
  plist_free(root);
  return out;
}

// Waits (bounded) until the AirTunes port (or the AirPlay port) has `n` connections.
bool wait_connections(server_harness& harness, size_t n, bool airplay = false) {
  for (int i = 0; i < 250; ++i) {
    size_t open = 0;
    harness.run([&] {
      open = airplay ? harness.airplay()->transport_count() : harness.airtunes()->transport_count();
    });
    if (open == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class Servers : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("bd-servers-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    if (getenv("BD_DEBUG"))
      bd_air::set_air_log_sink(
          [](bd_air::log_level, const char* l, void*) { fprintf(stderr, "LOG %s\n", l); }, nullptr);
    base_ = free_tcp_ports(3);
    ASSERT_NE(base_, 0);
  }
  void TearDown() override {
    harness_.stop();
    if (keyed_) bd_air::session_key_module::instance().load("");
    std::filesystem::remove_all(dir_);
  }
  void start(const std::string& password = "", int password_mode = 0) {
    server_harness::options o;
    o.raop_port = base_;
    o.airplay_port = static_cast<uint16_t>(base_ + 1);
    o.mirror_port = static_cast<uint16_t>(base_ + 2);
    o.publish = false;
    o.password = password;
    o.password_mode = password_mode;
    o.real_player = real_player_;
    ASSERT_TRUE(harness_.start(o));
  }
  // With the test session-key module loaded (until TearDown), whose wrap key is the default.
  void start_keyed(const std::string& password = "", int password_mode = 0) {
    ASSERT_TRUE(bd_air::session_key_module::instance().load(BD_KEY_MODULE));
    keyed_ = true;
    unsetenv("BEAMDOCK_TEST_WRAP_KEY");
    start(password, password_mode);
  }

  std::filesystem::path dir_;
  uint16_t base_ = 0;
  bool real_player_ = false;
  bool keyed_ = false;
  server_harness harness_;
};

TEST_F(Servers, PipelinedRequestsAreAnsweredInOrderAndUnknownMethodsGetNotImplemented) {
  start();
  int states[3];
  harness_.listen_states(states);
  EXPECT_EQ(states[0], k_listen_ok);
  EXPECT_EQ(states[1], k_listen_ok);
  EXPECT_EQ(states[2], k_listen_ok);
  const int fd = connect_to(base_);
  ASSERT_GE(fd, 0);
  send_text(fd,
            "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"
            "BOGUS * RTSP/1.0\r\nCSeq: 2\r\n\r\n"
            "GET_PARAMETER rtsp://x RTSP/1.0\r\nCSeq: 3\r\nContent-Length: 0\r\n\r\n");
  const std::string got = read_until(fd, "CSeq: 3\r\n");
  const size_t first = got.find("CSeq: 1\r\n"),
               second = got.find("RTSP/1.0 501 Not Implemented\r\nCSeq: 2\r\n"),
               third = got.find("CSeq: 3\r\n");
  ASSERT_NE(first, std::string::npos) << got;
  ASSERT_NE(second, std::string::npos) << got;
  ASSERT_NE(third, std::string::npos) << got;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_EQ(got.rfind("RTSP/1.0 200 OK", 0), 0u);
  ::close(fd);
  // A connection that started no session reports nothing, not even its close.
  EXPECT_TRUE(wait_connections(harness_, 0));
  EXPECT_TRUE(harness_.messages().empty());
}

// An ANNOUNCE of clear L16 audio, which starts an AirTunes session.
// `headers`: more header lines, each ending in CRLF.
void announce(int fd, int cseq, const std::string& headers = "") {
  const std::string sdp = "v=0\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/44100/2\r\n";
  send_text(fd, "ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" +
                    headers + "Content-Type: application/sdp\r\nContent-Length: " +
                    std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
}

// SETUP of the announced stream and its RECORD, each answered: the session runs from then on.
void setup_and_record(int fd, int cseq) {
  send_text(fd, "SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: " + std::to_string(cseq) +
                    "\r\nTransport: RTP/AVP/UDP;unicast;mode=record;control_port=6001;"
                    "timing_port=6002\r\n\r\n");
  EXPECT_EQ(read_until(fd, "CSeq: " + std::to_string(cseq)).rfind("RTSP/1.0 200", 0), 0u);
  send_text(fd,
            "RECORD rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: " + std::to_string(cseq + 1) + "\r\n\r\n");
  EXPECT_EQ(read_until(fd, "CSeq: " + std::to_string(cseq + 1)).rfind("RTSP/1.0 200", 0), 0u);
}

// An audio session without a passcode: ANNOUNCE, SETUP and RECORD.
void play_audio(int fd) {
  announce(fd, 1);
  EXPECT_EQ(read_until(fd, "\r\n\r\n").rfind("RTSP/1.0 200", 0), 0u);
  setup_and_record(fd, 2);
}

// While a session runs, other connections (silent, asking for options, announcing a stream of
// their own) are answered beside it and take nothing: no refusal, no message, the player
// untouched; the session runs on.
TEST_F(Servers, ConnectionsShortOfASessionAreAnsweredBesideARunningOne) {
  start();
  const int first = connect_to(base_, "127.0.0.2");
  play_audio(first);
  ASSERT_TRUE(harness_.wait_for(k_srv_new_connection));
  const size_t opens = harness_.opens().size();
  const int silent = connect_to(base_, "127.0.0.3");
  const int prober = connect_to(base_, "127.0.0.4");
  const int announcer = connect_to(base_, "127.0.0.5");
  for (int cseq = 1; cseq <= 2; ++cseq) {
    send_text(prober, "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n");
    EXPECT_EQ(read_until(prober, "CSeq: " + std::to_string(cseq)).rfind("RTSP/1.0 200", 0), 0u);
  }
  announce(announcer, 1);
  EXPECT_EQ(read_until(announcer, "\r\n\r\n").rfind("RTSP/1.0 200", 0), 0u);
  EXPECT_EQ(harness_.opens().size(), opens);
  EXPECT_EQ(harness_.count(k_srv_new_connection), 1);
  EXPECT_EQ(harness_.count(k_srv_airtune_closed), 0);
  // Their going ends nothing either.
  for (int fd : {silent, prober, announcer}) ::close(fd);
  EXPECT_TRUE(wait_connections(harness_, 1));
  EXPECT_EQ(harness_.count(k_srv_airtune_closed), 0);
  send_text(first, "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n");
  EXPECT_EQ(read_until(first, "CSeq: 9").rfind("RTSP/1.0 200", 0), 0u);
  ::close(first);
  EXPECT_TRUE(harness_.wait_for(k_srv_airtune_closed));
}

TEST_F(Servers, EveryHttpRequestIsAnsweredInOrder) {
  start();
  const int fd = connect_to(base_ + 1);
  // Pipelined, an unknown path, a play without a body, and lines ending in bare LF.
  send_text(fd,
            "GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
            "GET /nothing HTTP/1.1\r\n\r\n"
            "POST /play HTTP/1.1\r\n\r\n"
            "GET /server-info HTTP/1.1\ncontent-length: 0\n\n");
  const std::string got = read_until(fd, "", 1500);
  std::vector<std::string> lines;
  for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos;
       at = got.find("HTTP/1.1 ", at + 1))
    lines.push_back(got.substr(at, got.find("\r\n", at) - at));
  EXPECT_EQ(lines, (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found",
                                             "HTTP/1.1 400 Bad Request", "HTTP/1.1 200 OK"}))
      << got;
  ::close(fd);
}

TEST_F(Servers, ConnectionsPerAddressAreCapped) {
  start();
  std::vector<int> fds;
  for (size_t i = 0; i < bd_server::k_max_per_address + 2; ++i)
    fds.push_back(connect_to(base_ + 1));
  int closed_count = 0;
  for (int fd : fds) {
    bool closed = false;
    read_until(fd, "", 300, &closed);
    closed_count += closed;
  }
  EXPECT_EQ(closed_count, 2);
  // Another address still gets in.
  const int other = connect_to(base_ + 1, "127.0.0.9");
  send_text(other, "GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(read_until(other, "\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  ::close(other);
  for (int fd : fds) ::close(fd);
}

// A request's body is bounded by its route: only pictures (photos, artwork) may carry
// megabytes, and only once the connection holds a session or proved what the route needs; the
// rest are refused at their header block, with nothing of the body kept.
TEST_F(Servers, BodiesAreBoundByTheirRoute) {
  struct body_case {
    std::string password;
    uint16_t port_offset;
    std::string head;
    bool refused;
  };
  const std::string big = std::to_string(bd_server::k_max_unproven_body + 1);
  const std::string largest = std::to_string(wdn::k_max_body);
  const body_case cases[] = {
      {"", 1, "POST /nothing HTTP/1.1\r\nContent-Length: " + big, true},
      {"", 1, "POST /pair-setup HTTP/1.1\r\nContent-Length: " + big, true},
      {"", 1, "PUT /slideshows/1 HTTP/1.1\r\nContent-Length: " + big, true},
      {"", 1, "PUT /photo HTTP/1.1\r\nContent-Length: " + largest, false},
      {"", 0, "ANNOUNCE rtsp://x/1 RTSP/1.0\r\nCSeq: 4\r\nContent-Length: " + big, true},
      {"", 0, "SETUP rtsp://x/1 RTSP/1.0\r\nCSeq: 4\r\nContent-Length: " + largest, true},
      {"", 0, "SET_PARAMETER rtsp://x/1 RTSP/1.0\r\nCSeq: 4\r\nContent-Type: image/jpeg\r\n"
              "Content-Length: " + largest, false},
      {"4821", 1, "PUT /photo HTTP/1.1\r\nContent-Length: " + big, true},
      {"4821", 0, "ANNOUNCE rtsp://x/1 RTSP/1.0\r\nCSeq: 4\r\nContent-Length: " + big, true},
      {"4821", 0, "SET_PARAMETER rtsp://x/1 RTSP/1.0\r\nCSeq: 4\r\nContent-Type: image/jpeg\r\n"
                  "Content-Length: " + big, true},
  };
  for (const body_case& c : cases) {
    start(c.password);
    const int fd = connect_to(static_cast<uint16_t>(base_ + c.port_offset));
    ASSERT_GE(fd, 0);
    send_text(fd, c.head + "\r\n\r\n");
    bool closed = false;
    const std::string got = read_until(fd, "\r\n\r\n", c.refused ? 3000 : 500, &closed);
    const bool refused = got.find(" 413 Payload Too Large") != std::string::npos;
    EXPECT_EQ(refused, c.refused) << c.password << " " << c.head << ": " << got;
    if (c.refused) {
      read_until(fd, "", 1000, &closed);
      EXPECT_TRUE(closed) << c.head;
      if (c.head.find("RTSP") != std::string::npos) {
        EXPECT_NE(got.find("CSeq: 4"), std::string::npos) << got;
      }
    }
    ::close(fd);
    harness_.stop();
  }
}

namespace {

// Sends what it can of `bytes`; false once the peer ended the connection.
bool send_some(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Waits until `fd` is closed by the peer (true) or `ms` pass.
bool closed_within(int fd, int ms) {
  bool closed = false;
  read_until(fd, "\x01never", ms, &closed);
  return closed;
}

// Waits until `check` holds or 5 s pass.
template <class F>
bool eventually(F check) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!check() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return check();
}

// Waits until `check` holds while `progress` keeps changing: false once it has stood still for
// 10 s. The servers take tens of MiB here at whatever pace the machine gives them (a sanitizer
// build beside other work reads them many times slower), so the bound is on a reader that
// stopped, not on the time it takes.
template <class F, class P>
bool eventually_while_moving(F check, P progress) {
  auto last = progress();
  auto moved = std::chrono::steady_clock::now();
  while (!check()) {
    const auto now = progress();
    if (now != last) {
      last = now;
      moved = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - moved > std::chrono::seconds(10)) {
      return check();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether the servers close `fd`, waiting as eventually_while_moving does.
bool closed_while_moving(int fd) {
  bool closed = false;
  eventually_while_moving([&] { return closed || (closed = closed_within(fd, 100)); },
                          [] { return wdn::buffered_total(); });
  return closed;
}

}  // namespace

// Photos that stop short of their end: one address holds no more than its share of the shared
// room, big bodies of all addresses leave a reserve, and a small request from another address
// is still answered.
TEST_F(Servers, StalledBodiesHoldAShareOfTheSharedRoom) {
  // The held connections never finish their first request: the servers' clock stands still
  // here, so that a slow run meets the room's bounds and not the idle limit that closes them.
  struct stopped_clock {
    stopped_clock() {
      bd_air::set_clock([]() -> int64_t { return 1'000'000; });
    }
    ~stopped_clock() { bd_air::set_clock(nullptr); }
  } clock;
  start();
  const size_t before = wdn::buffered_total();
  const uint16_t airplay = static_cast<uint16_t>(base_ + 1);
  const std::string head =
      "PUT /photo HTTP/1.1\r\nContent-Length: " + std::to_string(wdn::k_max_body) + "\r\n\r\n";
  const size_t mib = 1 << 20;
  // One address, three photos of 6 MiB each so far: the third passes its share and ends.
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(connect_to(airplay, "127.0.0.40"));
    ASSERT_TRUE(send_some(held.back(), head + std::string(6 * mib, 'p')));
  }
  ASSERT_TRUE(eventually_while_moving([] { return wdn::buffered_by("127.0.0.40") >= 12 * mib; },
                                      [] { return wdn::buffered_total(); }));
  const int third = connect_to(airplay, "127.0.0.40");
  send_some(third, head + std::string(6 * mib, 'p'));
  EXPECT_TRUE(closed_while_moving(third));
  EXPECT_LE(wdn::buffered_by("127.0.0.40"), wdn::k_max_buffered_per_address);
  for (int fd : held) EXPECT_FALSE(closed_within(fd, 50));
  // Two more addresses with a photo each, all but its last 64 KiB: the room left for big bodies
  // is then nearly full, and the next address's photo does not fit.
  for (const char* from : {"127.0.0.41", "127.0.0.42"}) {
    held.push_back(connect_to(airplay, from));
    ASSERT_TRUE(send_some(held.back(), head + std::string(wdn::k_max_body - 64 * 1024, 'p')));
  }
  ASSERT_TRUE(eventually_while_moving([&] { return wdn::buffered_total() >= before + 43 * mib; },
                                      [] { return wdn::buffered_total(); }))
      << (wdn::buffered_total() - before) / 1024 << " KiB held";
  const int late = connect_to(airplay, "127.0.0.43");
  send_some(late, head + std::string(8 * mib, 'p'));
  EXPECT_TRUE(closed_while_moving(late));
  EXPECT_LE(wdn::buffered_total(), before + wdn::k_max_buffered_total - wdn::k_reserved_for_small);
  // Pairing from another address still finds room.
  const int sender = connect_to(airplay, "127.0.0.44");
  send_text(sender, "GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(read_until(sender, "\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  send_text(sender,
            "POST /pair-setup HTTP/1.1\r\nContent-Length: 32\r\n\r\n" + std::string(32, 'k'));
  EXPECT_EQ(read_until(sender, "\r\n\r\n").find(" 503 "), std::string::npos);
  for (int fd : held) ::close(fd);
  for (int fd : {third, late, sender}) ::close(fd);
  EXPECT_TRUE(eventually_while_moving([&] { return wdn::buffered_total() == before; },
                                      [] { return wdn::buffered_total(); }));
}

// Both ports filled by five addresses of one host (eight connections each, past the port's
// cap): on AirPlay each sends POST /reverse, on AirTunes they only wait. A sender
// from another address still gets through, and a running session keeps its place.
TEST_F(Servers, FullPortGivesWayToANewSender) {
  start();
  const std::string reverse =
      "POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n"
      "X-Apple-Purpose: event\r\nContent-Length: 0\r\n\r\n";
  const int session = connect_to(base_, "127.0.0.60");
  play_audio(session);
  struct port_case {
    uint16_t port;
    std::string attack, request, answer;
  };
  const port_case cases[] = {
      {static_cast<uint16_t>(base_ + 1), reverse, reverse, "HTTP/1.1 "},
      {base_, "", "OPTIONS * RTSP/1.0\r\nCSeq: 5\r\n\r\n", "RTSP/1.0 200"},
  };
  for (const port_case& c : cases) {
    std::vector<int> attack;
    for (int host = 1; host <= 5; ++host) {
      const std::string from = "127.0.5." + std::to_string(host);
      for (size_t i = 0; i < bd_server::k_max_per_address; ++i) {
        const int fd = connect_to(c.port, from.c_str());
        if (fd < 0) continue;
        ::send(fd, c.attack.data(), c.attack.size(), MSG_NOSIGNAL);
        attack.push_back(fd);
      }
    }
    if (!c.attack.empty())
      for (int fd : attack) read_until(fd, "\r\n\r\n", 50);
    for (int attempt = 0; attempt < 3; ++attempt) {
      const int sender = connect_to(c.port, "127.0.0.70");
      ASSERT_GE(sender, 0);
      send_text(sender, c.request);
      const std::string got = read_until(sender, "\r\n\r\n");
      EXPECT_EQ(got.rfind(c.answer, 0), 0u) << c.port << " attempt " << attempt << ": " << got;
      ::close(sender);
    }
    for (int fd : attack) ::close(fd);
  }
  send_text(session, "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  EXPECT_NE(read_until(session, "CSeq: 2").find("CSeq: 2"), std::string::npos)
      << "the session gave way";
  ::close(session);
}

TEST_F(Servers, AnnouncedSessionIsAnsweredWhenTheAudioDeviceCannotOpen) {
  setenv("BEAMDOCK_AUDIO_DEVICE", "no-such-device", 1);
  real_player_ = true;
  start();
  const int fd = connect_to(base_);
  ASSERT_GE(fd, 0);
  announce(fd, 1);
  EXPECT_EQ(read_until(fd, "\r\n\r\n").rfind("RTSP/1.0 200 OK", 0), 0u);
  // The announced stream reaches the player when the session starts: the user hears of the
  // missing device then.
  EXPECT_EQ(harness_.count(k_srv_show_text), 0);
  setup_and_record(fd, 2);
  EXPECT_TRUE(harness_.wait_for(k_srv_show_text));
  ::close(fd);
  unsetenv("BEAMDOCK_AUDIO_DEVICE");
}

TEST_F(Servers, MirroringConnectionWithoutAirTunesSessionIsClosed) {
  start();
  const int fd = connect_to(static_cast<uint16_t>(base_ + 2));
  ASSERT_GE(fd, 0);
  bool closed = false;
  read_until(fd, "", 3000, &closed);
  EXPECT_TRUE(closed);
  ::close(fd);
}

TEST_F(Servers, MediaPortsTakeOnlyTheControlPeerAndTeardownReraisesAudioMessage) {
  start();
  const int fd = connect_to(base_);
  const std::string sdp = "v=0\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/44100/2\r\n";
  send_text(fd,
            "ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 1\r\nContent-Type: application/sdp\r\n"
            "Content-Length: " +
                std::to_string(sdp.size()) + "\r\n\r\n" + sdp +
                "SETUP rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/UDP;unicast;"
                "mode=record;control_port=6001;timing_port=6002\r\n\r\n"
                "RECORD rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  const std::string reply = read_until(fd, "CSeq: 3");
  const size_t at = reply.find("server_port=");
  ASSERT_NE(at, std::string::npos) << reply;
  const int data_port = std::atoi(reply.c_str() + at + 12);
  ASSERT_GE(data_port, 7200);
  ASSERT_LT(data_port, 7200 + 40000 + 10000);

  auto datagram_from = [&](const char* from) {
    int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(u, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(data_port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t rtp[16] = {0x80, 0x60, 0, 1};
    ::sendto(u, rtp, sizeof rtp, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(u);
  };
  // The media thread may still be opening the ports: retry the stranger's datagram too.
  for (int i = 0; i < 5; ++i) {
    datagram_from("127.0.0.2");
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  EXPECT_EQ(harness_.count(k_srv_audio_data), 0);
  datagram_from("127.0.0.1");
  ASSERT_TRUE(harness_.wait_for(k_srv_audio_data));

  const std::string body = teardown_body(96);
  send_text(fd,
            "TEARDOWN rtsp://127.0.0.1/1 RTSP/1.0\r\nCSeq: 4\r\nContent-Type: "
            "application/x-apple-binary-plist\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(harness_.wait_for(k_srv_teardown_audio));
  for (int i = 0; i < 20 && harness_.count(k_srv_audio_data) < 2; ++i) {
    datagram_from("127.0.0.1");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(harness_.count(k_srv_audio_data), 2);
  ::close(fd);
}

TEST_F(Servers, PortInUseIsReportedAndOthersStillServe) {
  // Occupy the mirroring port first.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(base_ + 2));
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(busy, 1), 0);
  start();
  int states[3];
  harness_.listen_states(states);
  EXPECT_EQ(states[0], k_listen_ok);
  EXPECT_EQ(states[2], k_listen_failed);
  ASSERT_TRUE(harness_.wait_for(k_srv_show_text));
  const auto m = harness_.messages();
  EXPECT_EQ(m.back().value, 1);
  EXPECT_NE(m.back().text.find("TCP port 7100 is in use"), std::string::npos);
  ::close(busy);
}

std::string md5_hex(const std::string& text) {
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  std::string out;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", digest[i]);
    out += b;
  }
  return out;
}

// The Authorization header answering the challenge in `reply` (empty without one).
std::string digest_answer(const std::string& reply, const std::string& method,
                          const std::string& uri, const std::string& password) {
  const size_t at = reply.find("nonce=\"");
  if (at == std::string::npos) return "";
  const std::string nonce = reply.substr(at + 7, reply.find('"', at + 7) - at - 7);
  const std::string realm = method == "OPTIONS" ? "itunes" : "AirPlay";
  const std::string response = md5_hex(md5_hex("iTunes:" + realm + ":" + password) + ":" + nonce +
                                       ":" + md5_hex(method + ":" + uri));
  return "Authorization: Digest username=\"iTunes\", realm=\"" + realm + "\", nonce=\"" + nonce +
         "\", uri=\"" + uri + "\", response=\"" + response + "\"\r\n";
}

// OPTIONS on a new connection: the status line of its reply.
std::string options_status(uint16_t port, const std::string& password = "") {
  const int fd = connect_to(port);
  send_text(fd, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  std::string reply = read_until(fd, "\r\n\r\n");
  const std::string answer = digest_answer(reply, "OPTIONS", "*", password);
  if (!password.empty() && !answer.empty()) {
    send_text(fd, "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n" + answer + "\r\n");
    reply = read_until(fd, "CSeq: 2");
  }
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

std::atomic<int64_t> g_fake_now{1'000'000};
int64_t fake_now() { return g_fake_now.load(); }

TEST(SenderMemory, LapsesAndForgets) {
  bd_air::set_clock(fake_now);
  auto& memory = bd_air::sender_memory::instance();
  memory.forget_all();
  memory.remember("10.0.0.2", "device:AA");
  memory.remember("", "device:AA");
  memory.remember("10.0.0.2", "");
  EXPECT_EQ(memory.size(), 1u);
  EXPECT_TRUE(memory.knows("10.0.0.2", "device:AA"));
  EXPECT_FALSE(memory.knows("10.0.0.3", "device:AA"));
  EXPECT_FALSE(memory.knows("10.0.0.2", "device:AB"));
  g_fake_now += bd_air::sender_memory::k_lapse_ms - 1;
  EXPECT_TRUE(memory.knows("10.0.0.2", "device:AA"));
  g_fake_now += 1;
  EXPECT_FALSE(memory.knows("10.0.0.2", "device:AA"));
  memory.remember("10.0.0.2", "device:AA");
  memory.forget_all();
  EXPECT_FALSE(memory.knows("10.0.0.2", "device:AA"));
  bd_air::set_clock(nullptr);
}

TEST_F(Servers, PasscodeOverFifteenCharactersIsRefusedNeverCut) {
  const std::string longest(15, '7');
  {
    wdn::ref_ptr_t<bd_start_server_info> info(new bd_start_server_info);
    static_assert(sizeof info->password == 16, "the record keeps its size");
    EXPECT_FALSE(info->set_password((longest + "8").c_str()));
    EXPECT_STREQ(info->password, "");
    EXPECT_TRUE(info->set_password(longest.c_str()));
    EXPECT_EQ(info->password, longest);
  }
  start(longest, 1);
  EXPECT_FALSE(harness_.change_password(longest + "8"));
  // The refused passcode changed nothing: the full 15 characters still open the receiver.
  EXPECT_EQ(options_status(base_, longest), "RTSP/1.0 200 OK");

  // The servers program refuses the flag with a clear error.
  const std::string command =
      std::string(BD_SERVERS_PROGRAM) + " --no-publish --password " + longest + "89 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char text[256] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, p);
  const int status = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(std::string(text, n).find("--password takes at most 15 characters"), std::string::npos)
      << text;
}

// One request with a body and its reply's status line and body.
std::pair<std::string, std::vector<uint8_t>> exchange(int fd, const std::string& line,
                                                      const std::vector<uint8_t>& body) {
  static int cseq = 0;
  send_text(fd, line + "\r\nCSeq: " + std::to_string(++cseq) +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    std::string(body.begin(), body.end()));
  std::string got = read_until(fd, "\r\n\r\n");
  const size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  const size_t at = got.find("Content-Length: ");
  const size_t length = at < end ? std::strtoul(got.c_str() + at + 16, nullptr, 10) : 0;
  while (got.size() < end + 4 + length) {
    const std::string more = read_until(fd, "", 200);
    if (more.empty()) break;
    got += more;
  }
  const std::string status = got.substr(0, got.find("\r\n"));
  return {status, std::vector<uint8_t>(
                      got.begin() + static_cast<long>(end + 4),
                      got.begin() + static_cast<long>(std::min(got.size(), end + 4 + length)))};
}

// A mirroring stream of the test sender's kind; the test key module must be loaded.
const uint8_t k_wrap_key[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t k_session_key[16] = {7, 6, 5, 4, 3, 2, 1, 0, 7, 6, 5, 4, 3, 2, 1, 0};
const uint8_t k_stream_iv[16] = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 1, 2, 3};

// The stream request alone, with `headers` (an Authorization, say) before its length.
std::string stream_request(const std::string& headers = "") {
  uint8_t key_data[72];
  EXPECT_TRUE(bd_sender::air_test_sender::key_data(k_wrap_key, k_session_key, key_data));
  const auto body = bd_sender::air_test_sender::stream_body(key_data, k_stream_iv);
  return "POST /stream HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body.begin(), body.end());
}

// The records that follow it: its codec record and one picture record (SPS, PPS, IDR).
std::string stream_records() {
  const std::vector<uint8_t> sps = {0x67, 0x42, 0xc0, 0x1e, 0xda}, pps = {0x68, 0xce, 0x3c, 0x80};
  const std::vector<uint8_t> idr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0x10};
  bd_sender::record_writer writer(k_session_key, k_stream_iv);
  const auto codec = bd_sender::record_writer::codec_data(sps, pps, 0);
  const auto video = writer.video({idr}, 1);
  return std::string(codec.begin(), codec.end()) + std::string(video.begin(), video.end());
}

// Both in one piece.
std::string stream_request_and_records() { return stream_request() + stream_records(); }

// The binary SETUP of a screen stream on a control connection (the test key module loaded), as
// the test sender sends it before its mirroring connection; the status line of its reply, after
// one answer to a challenge when a passcode is given.
std::string setup_screen(int fd, const std::string& password = "") {
  uint8_t key_data[72];
  EXPECT_TRUE(bd_sender::air_test_sender::key_data(k_wrap_key, k_session_key, key_data));
  const auto body =
      bd_sender::air_test_sender::setup_body(0, key_data, k_stream_iv, "AppleTV3,2", "");
  const std::string line = "SETUP rtsp://127.0.0.1/1 RTSP/1.0";
  auto r = exchange(fd, line, body);
  if (!password.empty() && r.first.rfind("RTSP/1.0 401", 0) == 0) {
    // exchange() keeps no header block: ask again with a header of our own.
    static int cseq = 1000;
    const std::string head = line + "\r\nCSeq: " + std::to_string(++cseq) + "\r\n";
    send_text(fd, head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      std::string(body.begin(), body.end()));
    const std::string challenge = read_until(fd, "\r\n\r\n");
    send_text(fd, line + "\r\nCSeq: " + std::to_string(++cseq) + "\r\n" +
                      digest_answer(challenge, "SETUP", "rtsp://127.0.0.1/1", password) +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      std::string(body.begin(), body.end()));
    const std::string got = read_until(fd, "CSeq: " + std::to_string(cseq));
    return got.substr(0, got.find("\r\n"));
  }
  return r.first;
}

// The player's pushes once there is at least one (or after two seconds).
std::vector<bd_air::test::recording_player::pushed> wait_pushes(server_harness& harness) {
  std::vector<bd_air::test::recording_player::pushed> pushes;
  for (int i = 0; i < 100 && pushes.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pushes = harness.pushes();
  }
  return pushes;
}

TEST_F(Servers, MirroringStreamBytesInTheStreamRequestsReadReachThePlayer) {
  start_keyed();
  const int control = connect_to(base_);
  bd_sender::air_test_sender sender;
  ASSERT_TRUE(sender.ok());
  auto r = exchange(control, "POST /pair-setup RTSP/1.0", sender.pair_setup_body());
  ASSERT_EQ(r.second.size(), 32u) << r.first;
  const std::vector<uint8_t> receiver_key = r.second;
  r = exchange(control, "POST /pair-verify RTSP/1.0", sender.pair_verify_first_body());
  ASSERT_TRUE(
      sender.accept_pair_verify_reply(r.second.data(), r.second.size(), receiver_key.data()));
  r = exchange(control, "POST /pair-verify RTSP/1.0", sender.pair_verify_second_body());
  ASSERT_NE(r.first.find(" 200 "), std::string::npos) << r.first;
  ASSERT_EQ(setup_screen(control).rfind("RTSP/1.0 200", 0), 0u);

  const int mirror = connect_to(static_cast<uint16_t>(base_ + 2));
  send_text(mirror, stream_request_and_records());  // one write: request, then records
  ASSERT_TRUE(harness_.wait_for(k_srv_video_data));
  const auto pushes = wait_pushes(harness_);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].packet.payload_type, ns_liveplay::k_payload_h264);
  const std::vector<uint8_t> annex_b = {0, 0,    0,    1,    0x67, 0x42, 0xc0, 0x1e, 0xda, 0,
                                        0, 0,    1,    0x68, 0xce, 0x3c, 0x80, 0,    0,    0,
                                        1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0x10};
  EXPECT_EQ(pushes[0].data, annex_b);
  ::close(mirror);
  ASSERT_TRUE(harness_.wait_for(k_srv_mirror_closed));
  ::close(control);
}

// The session's mirroring connection is the one whose stream request the engine took, from the
// address of the session's control connection. Another host's connections on the mirroring
// port (silent, asking for options, sending junk or even a whole stream request) are closed
// and never reach the session's engine; the sender's own connections that have not streamed
// are answered but hold nothing; and another host that asks for options takes nothing from the
// streaming session.
TEST_F(Servers, OnlyTheSessionSendersStreamRequestMakesTheMirroringConnection) {
  start_keyed();
  const uint16_t mirror_port = static_cast<uint16_t>(base_ + 2);
  const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  const int control = connect_to(base_, "127.0.0.5");
  send_text(control, options);
  ASSERT_EQ(read_until(control, "\r\n\r\n").rfind("RTSP/1.0 200", 0), 0u);
  ASSERT_EQ(setup_screen(control).rfind("RTSP/1.0 200", 0), 0u);

  const std::string stream = stream_request_and_records();
  for (const std::string& payload :
       {std::string(), options, std::string("\x00\x01junk\r\n\r\n", 10), stream}) {
    SCOPED_TRACE("another host sends " + std::to_string(payload.size()) + " bytes");
    const int fd = connect_to(mirror_port, "127.0.0.3");
    ASSERT_GE(fd, 0);
    if (!payload.empty()) ::send(fd, payload.data(), payload.size(), MSG_NOSIGNAL);
    bool closed = false;
    EXPECT_EQ(read_until(fd, "", 2000, &closed), "");
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  const int silent = connect_to(mirror_port, "127.0.0.5");
  const int prober = connect_to(mirror_port, "127.0.0.5");
  send_text(prober, options);
  EXPECT_EQ(read_until(prober, "\r\n\r\n").rfind("RTSP/1.0 200", 0), 0u);
  EXPECT_EQ(harness_.count(k_srv_video_data), 0);
  EXPECT_TRUE(harness_.pushes().empty());

  const int mirror = connect_to(mirror_port, "127.0.0.5");
  send_text(mirror, stream);
  ASSERT_TRUE(harness_.wait_for(k_srv_video_data));
  EXPECT_EQ(wait_pushes(harness_).size(), 1u);
  // The session has its mirroring connection: the others are closed at their next request, and
  // their going ends no pictures.
  send_text(prober, options);
  bool closed = false;
  EXPECT_EQ(read_until(prober, "", 2000, &closed), "");
  EXPECT_TRUE(closed);
  ::close(silent);
  ::close(prober);
  // Another host asking for options is answered and takes nothing from the streaming session.
  const int other = connect_to(base_, "127.0.0.7");
  send_text(other, options);
  EXPECT_EQ(read_until(other, "\r\n\r\n").rfind("RTSP/1.0 200", 0), 0u);
  ::close(other);
  send_text(control, "OPTIONS * RTSP/1.0\r\nCSeq: 9\r\n\r\n");
  EXPECT_EQ(read_until(control, "CSeq: 9").rfind("RTSP/1.0 200", 0), 0u);
  EXPECT_EQ(harness_.count(k_srv_mirror_closed), 0);
  ::close(mirror);
  EXPECT_TRUE(harness_.wait_for(k_srv_mirror_closed));
  ::close(control);
}

// A mirroring connection that came while the control connection was there keeps the session
// for its stream request after the control connection's close (a sender may close it at once);
// but what is left of a session gives way to the next session that starts, so a host cannot keep
// a sender out with a mirroring connection after closing its control connection.
TEST_F(Servers, AMirroringConnectionYetToStreamKeepsItsSessionOnlyUntilANewSenderComes) {
  start_keyed();
  const uint16_t mirror_port = static_cast<uint16_t>(base_ + 2);
  const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  const std::string stream = stream_request_and_records();
  for (const bool newcomer : {false, true}) {
    SCOPED_TRACE(newcomer ? "a new sender comes first" : "the stream request comes first");
    const int closed_before = harness_.count(k_srv_airtune_closed);
    const int control = connect_to(base_, "127.0.0.5");
    send_text(control, options);
    ASSERT_EQ(read_until(control, "\r\n\r\n").rfind("RTSP/1.0 200", 0), 0u);
    ASSERT_EQ(setup_screen(control).rfind("RTSP/1.0 200", 0), 0u);
    const int mirror = connect_to(mirror_port, "127.0.0.5");
    send_text(mirror, options);  // answered: the session counts it in
    ASSERT_EQ(read_until(mirror, "\r\n\r\n").rfind("RTSP/1.0 200", 0), 0u);
    ::close(control);
    ASSERT_TRUE(harness_.wait_for(k_srv_airtune_closed, closed_before + 1));
    if (newcomer) {
      const int other = connect_to(base_, "127.0.0.7");
      play_audio(other);
      send_text(mirror, stream);
      bool closed = false;
      EXPECT_EQ(read_until(mirror, "", 2000, &closed), "");
      EXPECT_TRUE(closed);
      EXPECT_EQ(harness_.count(k_srv_video_data), 1);
      ::close(other);
      ::close(mirror);
    } else {
      send_text(mirror, stream);
      ASSERT_TRUE(harness_.wait_for(k_srv_video_data));
      EXPECT_EQ(wait_pushes(harness_).size(), 1u);
      ::close(mirror);
      EXPECT_TRUE(harness_.wait_for(k_srv_mirror_closed));
    }
  }
}

// A stream that joined its session after the control connection's close (the sender closed it
// at once, or its close was seen first) runs on beside connections that only ask for options,
// and gives way to the next session that starts: the same device's next session may come before
// its last stream's close is seen. That stream's pictures end then, once, and the stream is
// closed at its next record.
TEST_F(Servers, AStreamWithoutItsControlConnectionGivesWayToTheNextSession) {
  start_keyed();
  const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  const int control = connect_to(base_, "127.0.0.5");
  send_text(control, options);
  ASSERT_EQ(read_until(control, "\r\n\r\n").rfind("RTSP/1.0 200", 0), 0u);
  ASSERT_EQ(setup_screen(control).rfind("RTSP/1.0 200", 0), 0u);
  const int mirror = connect_to(static_cast<uint16_t>(base_ + 2), "127.0.0.5");
  send_text(mirror, options);
  ASSERT_EQ(read_until(mirror, "\r\n\r\n").rfind("RTSP/1.0 200", 0), 0u);
  ::close(control);
  ASSERT_TRUE(harness_.wait_for(k_srv_airtune_closed));
  send_text(mirror, stream_request_and_records());
  ASSERT_TRUE(harness_.wait_for(k_srv_video_data));
  const int prober = connect_to(base_, "127.0.0.7");
  send_text(prober, options);
  EXPECT_EQ(read_until(prober, "\r\n\r\n").rfind("RTSP/1.0 200", 0), 0u);
  ::close(prober);
  const int announcer = connect_to(base_, "127.0.0.5");
  announce(announcer, 1);
  EXPECT_EQ(read_until(announcer, "\r\n\r\n").rfind("RTSP/1.0 200", 0), 0u);
  ::close(announcer);
  EXPECT_TRUE(wait_connections(harness_, 0));
  EXPECT_EQ(harness_.count(k_srv_mirror_closed), 0);

  const int next = connect_to(base_, "127.0.0.5");
  play_audio(next);
  EXPECT_TRUE(harness_.wait_for(k_srv_mirror_closed));
  send_text(mirror, "more");
  bool closed = false;
  EXPECT_EQ(read_until(mirror, "", 2000, &closed), "");
  EXPECT_TRUE(closed);
  ::close(mirror);
  send_text(next, "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  EXPECT_EQ(read_until(next, "CSeq: 2").rfind("RTSP/1.0 200", 0), 0u);
  EXPECT_EQ(harness_.count(k_srv_mirror_closed), 1);
  ::close(next);
}

// One request on an RTSP connection, answered once when challenged and a passcode is given
// (a wrong one too): the status line of the last reply.
std::string ask(int fd, const std::string& line, int* cseq, const std::string& body = "",
                const std::string& password = "", const std::string& headers = "") {
  const std::string length =
      body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n";
  const std::string method = line.substr(0, line.find(' '));
  const std::string uri = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
  std::string auth;
  std::string got;
  for (int round = 0; round < 2; ++round) {
    const std::string tag = "CSeq: " + std::to_string(++*cseq);
    send_text(fd, line + "\r\n" + tag + "\r\n" + headers + auth + length + "\r\n" + body);
    got = read_until(fd, tag, 3000);
    if (password.empty() || got.rfind("RTSP/1.0 401", 0) != 0) break;
    auth = digest_answer(got, method, uri, password);
  }
  return got.substr(0, got.find("\r\n"));
}

// The test sender's pairing: pair-setup and both halves of pair-verify, each answered 200.
void pair(int fd, bd_sender::air_test_sender& sender) {
  auto r = exchange(fd, "POST /pair-setup RTSP/1.0", sender.pair_setup_body());
  ASSERT_EQ(r.second.size(), 32u) << r.first;
  const std::vector<uint8_t> receiver_key = r.second;
  r = exchange(fd, "POST /pair-verify RTSP/1.0", sender.pair_verify_first_body());
  ASSERT_TRUE(
      sender.accept_pair_verify_reply(r.second.data(), r.second.size(), receiver_key.data()))
      << r.first;
  r = exchange(fd, "POST /pair-verify RTSP/1.0", sender.pair_verify_second_body());
  ASSERT_EQ(r.first.rfind("RTSP/1.0 200", 0), 0u) << r.first;
}

const std::string k_sdp = "v=0\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/44100/2\r\n";
const std::string k_uri_line = " rtsp://127.0.0.1/1 RTSP/1.0";

// ANNOUNCE, SETUP and RECORD, each answering its challenge with `password` and carrying
// `headers`: true when all three were answered 200.
bool play_audio_with(int fd, const std::string& password, int* cseq,
                     const std::string& headers = "") {
  const std::string sdp_type = "Content-Type: application/sdp\r\n";
  return ask(fd, "ANNOUNCE" + k_uri_line, cseq, k_sdp, password, sdp_type + headers) ==
             "RTSP/1.0 200 OK" &&
         ask(fd, "SETUP" + k_uri_line, cseq, "", password,
             "Transport: RTP/AVP/UDP;unicast;mode=record;control_port=6001;timing_port=6002\r\n" +
                 headers) == "RTSP/1.0 200 OK" &&
         ask(fd, "RECORD" + k_uri_line, cseq, "", password, headers) == "RTSP/1.0 200 OK";
}

int count_value(server_harness& harness, unsigned code, int value) {
  int n = 0;
  for (const auto& m : harness.messages()) n += m.code == code && m.value == value;
  return n;
}

// OPTIONS from `from` on a new connection, after pairing as `device` (when given) and showing
// the DACP-ID header `dacp` (when given), answering a challenge with `password` (when given): the
// status line of the last reply. Waits until the receiver has let the connection go.
std::string remembered_status(server_harness& harness, uint16_t port, const char* from,
                              bd_sender::air_test_sender* device, const std::string& dacp,
                              const std::string& password = "") {
  const int fd = connect_to(port, from);
  if (device) pair(fd, *device);
  int cseq = 10;
  const std::string status = ask(fd, "OPTIONS * RTSP/1.0", &cseq, "", password,
                                 dacp.empty() ? "" : "DACP-ID: " + dacp + "\r\n");
  ::close(fd);
  EXPECT_TRUE(wait_connections(harness, 0));
  return status;
}

// In "remember" mode a sender that proved the passcode is known again by the key its pairing
// proved, from its address, until the memory lapses or the passcode changes. Headers prove
// nothing: another device, or one that does not pair, showing the same DACP-ID is asked, and a
// sender that proved the passcode without pairing is asked again.
TEST_F(Servers, RememberedSenderIsKnownByItsPairingKeyAtItsAddressOnly) {
  bd_air::set_clock(fake_now);
  start("1234", 1);
  const std::string ok = "RTSP/1.0 200 OK", challenged = "RTSP/1.0 401 Unauthorized";
  bd_sender::air_test_sender presenter, other;
  const char* home = "127.0.0.1";
  EXPECT_EQ(remembered_status(harness_, base_, home, &presenter, "A1B2"), challenged);
  // It answers the challenge; closing remembers it.
  EXPECT_EQ(remembered_status(harness_, base_, home, &presenter, "A1B2", "1234"), ok);
  EXPECT_EQ(remembered_status(harness_, base_, home, &presenter, "A1B2"), ok);
  EXPECT_EQ(remembered_status(harness_, base_, home, &presenter, ""), ok);
  // Its DACP-ID on another device of the same address, or on a connection that does not pair.
  EXPECT_EQ(remembered_status(harness_, base_, home, &other, "A1B2"), challenged);
  EXPECT_EQ(remembered_status(harness_, base_, home, nullptr, "A1B2"), challenged);
  // Its key from another address.
  EXPECT_EQ(remembered_status(harness_, base_, "127.0.0.2", &presenter, "A1B2"), challenged);
  // A sender that proves the passcode without pairing proves no identity: it is not remembered,
  // and its DACP-ID lets nobody in.
  EXPECT_EQ(remembered_status(harness_, base_, home, nullptr, "C3D4", "1234"), ok);
  EXPECT_EQ(remembered_status(harness_, base_, home, nullptr, "C3D4"), challenged);
  // Twelve hours later it is asked again.
  g_fake_now += bd_air::sender_memory::k_lapse_ms;
  EXPECT_EQ(remembered_status(harness_, base_, home, &presenter, "A1B2"), challenged);
  // A new password forgets every sender.
  EXPECT_EQ(remembered_status(harness_, base_, home, &presenter, "", "1234"), ok);
  ASSERT_TRUE(harness_.change_password("5678"));
  EXPECT_EQ(remembered_status(harness_, base_, home, &presenter, ""), challenged);
  bd_air::set_clock(nullptr);
}

// Proof belongs to the connection that made it, and to connections that prove the same key in
// their pair-verify (the same device); never to another connection of the same address, whether
// it pairs with a key of its own or not at all.
TEST_F(Servers, ProofGoesWithTheKeyThatMadeItNotWithTheAddress) {
  start("1234");
  bd_sender::air_test_sender device, other;
  const char* home = "127.0.0.1";
  const std::string ok = "RTSP/1.0 200 OK", challenged = "RTSP/1.0 401 Unauthorized";
  const int proved = connect_to(base_, home);
  pair(proved, device);
  int cseq = 10;
  ASSERT_EQ(ask(proved, "OPTIONS * RTSP/1.0", &cseq, "", "1234"), ok);
  struct second_connection {
    const char* name;
    bd_sender::air_test_sender* key;
    std::string expected;
  };
  const second_connection seconds[] = {{"the device's key", &device, ok},
                                       {"another key", &other, challenged},
                                       {"no pairing", nullptr, challenged}};
  for (const second_connection& c : seconds) {
    const int fd = connect_to(base_, home);
    if (c.key) pair(fd, *c.key);
    EXPECT_EQ(ask(fd, "OPTIONS * RTSP/1.0", &cseq), c.expected) << c.name;
    ::close(fd);
  }
  EXPECT_EQ(ask(proved, "OPTIONS * RTSP/1.0", &cseq), ok) << "the prover keeps its proof";
  ::close(proved);
}

// With a passcode, the mirroring connection proves it itself: the session's proof is not its own,
// so another device on the presenter's address (one NAT address) neither streams into the
// session nor takes its mirroring place, whether it pairs with a key of its own or not at all.
// The presenter's own mirroring connection gets in by proving its key in a pair-verify of its
// own, or by answering the challenge on it.
TEST_F(Servers, AMirroringConnectionProvesThePasscodeItself) {
  bd_air::passcode_guard::instance().reset();
  start_keyed("4821");
  const uint16_t mirror_port = static_cast<uint16_t>(base_ + 2);
  const char* home = "127.0.0.60";
  bd_sender::air_test_sender presenter, device;
  const int control = connect_to(base_, home);
  pair(control, presenter);
  ASSERT_EQ(setup_screen(control, "4821").rfind("RTSP/1.0 200", 0), 0u);
  struct attach {
    const char* who;
    bd_sender::air_test_sender* key;  // its own pair-verify's, or none
    std::string answer;               // its answer to the challenge, "" for none
    bool joins;
  };
  const attach attaches[] = {
      {"a device that proves nothing", nullptr, "", false},
      {"a device with a key of its own", &device, "", false},
      {"a device with a key of its own and a wrong code", &device, "1111", false},
      {"the presenter, by its key", &presenter, "", true},
      {"the presenter, by answering the challenge", nullptr, "4821", true},
  };
  for (const attach& a : attaches) {
    SCOPED_TRACE(a.who);
    const int video0 = harness_.count(k_srv_video_data);
    const int mirror = connect_to(mirror_port, home);
    if (a.key) pair(mirror, *a.key);
    send_text(mirror, stream_request());
    std::string reply = read_until(mirror, "\r\n\r\n", a.key == &presenter ? 500 : 3000);
    if (!a.answer.empty()) {
      ASSERT_EQ(reply.rfind("HTTP/1.1 401", 0), 0u) << reply;
      send_text(mirror, stream_request(digest_answer(reply, "POST", "/stream", a.answer)));
      reply = read_until(mirror, "\r\n\r\n", a.joins ? 500 : 3000);
    }
    if (a.joins) {
      EXPECT_EQ(reply, "") << "a stream request taken is not answered";
      send_text(mirror, stream_records());
      EXPECT_TRUE(harness_.wait_for(k_srv_video_data, video0 + 1));
      const int closed0 = harness_.count(k_srv_mirror_closed);
      ::close(mirror);
      EXPECT_TRUE(harness_.wait_for(k_srv_mirror_closed, closed0 + 1));
    } else {
      EXPECT_EQ(reply.rfind("HTTP/1.1 401", 0), 0u) << reply;
      EXPECT_EQ(harness_.count(k_srv_video_data), video0);
      ::close(mirror);
    }
  }
  ::close(control);
  bd_air::passcode_guard::instance().reset();
}

// A connection told to answer again later (503 with Retry-After) waits as told: it is not closed
// for having no session while it does, and has the time of a first request after.
TEST_F(Servers, AConnectionToldToWaitIsNotClosedWhileItWaits) {
  bd_air::passcode_guard::instance().reset();
  bd_air::set_clock(fake_now);
  start("4821");
  int cseq = 0;
  // Others spend both bursts of answers, a wrong answer each from an address of its own.
  for (uint32_t i = 0; i < bd_air::passcode_guard::k_burst + bd_air::passcode_guard::k_fresh_burst;
       ++i) {
    const std::string from = "127.0.9." + std::to_string(i + 1);
    const int fd = connect_to(base_, from.c_str());
    EXPECT_EQ(ask(fd, "OPTIONS * RTSP/1.0", &cseq, "", "0000"), "RTSP/1.0 401 Unauthorized");
    ::close(fd);
  }
  const int person = connect_to(base_, "127.0.0.5");
  send_text(person, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  const std::string challenge = read_until(person, "\r\n\r\n");
  ASSERT_EQ(challenge.rfind("RTSP/1.0 401", 0), 0u) << challenge;
  g_fake_now += bd_server::k_session_start_ms - 5'000;
  send_text(person, "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\n" +
                        digest_answer(challenge, "OPTIONS", "*", "4821") + "\r\n");
  const std::string later = read_until(person, "\r\n\r\n");
  ASSERT_EQ(later.rfind("RTSP/1.0 503", 0), 0u) << later;
  const size_t at = later.find("Retry-After: ");
  ASSERT_NE(at, std::string::npos);
  const int64_t told_ms = std::strtoll(later.c_str() + at + 13, nullptr, 10) * 1000;
  ASSERT_GT(told_ms, 10'000) << "the next step is a pace's step away";
  // Past its first minute, within its wait: kept (the sweep runs every second).
  g_fake_now += 10'000;
  EXPECT_FALSE(closed_within(person, 1'500));
  // Past its wait and a first request's time: closed.
  g_fake_now += told_ms + bd_server::k_first_request_ms;
  EXPECT_TRUE(closed_within(person, 2'500));
  ::close(person);
  bd_air::set_clock(nullptr);
  bd_air::passcode_guard::instance().reset();
}

// A connection challenged for the passcode waits for its user to read and type the code: it is not
// closed for having no session for the three minutes after its challenge, past the minute a
// connection has to start one; asking again keeps it no longer than five minutes from its opening.
TEST_F(Servers, AChallengedConnectionIsKeptWhileItsUserTypes) {
  bd_air::set_clock(fake_now);
  start("4821");
  const std::string challenged = "RTSP/1.0 401 Unauthorized";
  const int typist = connect_to(base_, "127.0.0.80");
  const int asker = connect_to(base_, "127.0.0.81");
  const int64_t opened = g_fake_now;
  int cseq = 0;
  for (int fd : {typist, asker}) EXPECT_EQ(ask(fd, "OPTIONS * RTSP/1.0", &cseq), challenged);
  // Past the minute: both kept (the sweep runs every second).
  g_fake_now = opened + bd_server::k_session_start_ms + 10'000;
  EXPECT_FALSE(closed_within(typist, 1'500));
  EXPECT_FALSE(closed_within(asker, 50));
  g_fake_now = opened + 150'000;
  EXPECT_EQ(ask(asker, "OPTIONS * RTSP/1.0", &cseq), challenged);
  g_fake_now = opened + bd_server::k_typing_ms - 5'000;
  EXPECT_FALSE(closed_within(typist, 1'500));
  // Three minutes after its challenge the typist is closed; the asker, challenged since, is not.
  g_fake_now = opened + bd_server::k_typing_ms + 5'000;
  EXPECT_TRUE(closed_within(typist, 2'500));
  EXPECT_FALSE(closed_within(asker, 50));
  g_fake_now = opened + bd_server::k_typing_life_ms - 10'000;
  EXPECT_EQ(ask(asker, "OPTIONS * RTSP/1.0", &cseq), challenged);
  g_fake_now = opened + bd_server::k_typing_life_ms + 5'000;
  EXPECT_TRUE(closed_within(asker, 2'500));
  ::close(typist);
  ::close(asker);
  bd_air::set_clock(nullptr);
}

// A user who took two minutes to type the code has, from its right answer, the minute any
// connection has to start a session: its SETUP and RECORD are not cut by the minute since it opened.
TEST_F(Servers, AConnectionThatProvedTheCodeLateHasItsMinuteFromTheProof) {
  bd_air::set_clock(fake_now);
  start("4821");
  const int typist = connect_to(base_, "127.0.0.82");
  const int64_t opened = g_fake_now;
  int cseq = 0;
  EXPECT_EQ(ask(typist, "OPTIONS * RTSP/1.0", &cseq), "RTSP/1.0 401 Unauthorized");
  g_fake_now = opened + 120'000;
  EXPECT_EQ(ask(typist, "OPTIONS * RTSP/1.0", &cseq, "", "4821"), "RTSP/1.0 200 OK");
  const int64_t proved = g_fake_now;
  g_fake_now = proved + bd_server::k_session_start_ms - 5'000;
  EXPECT_FALSE(closed_within(typist, 1'500));
  g_fake_now = proved + bd_server::k_session_start_ms + 5'000;
  EXPECT_TRUE(closed_within(typist, 2'500));
  ::close(typist);
  bd_air::set_clock(nullptr);
  bd_air::passcode_guard::instance().reset();
}

// Connecting, asking and pairing report nothing and take nothing, with or without a passcode:
// the application hears of a device (message 113, on which the meeting client's link gives
// way) only once it starts a session, and a bare connection ends nothing.
TEST_F(Servers, ConnectingOrPairingReportsNothingAndTakesNothing) {
  for (const std::string password : {"", "4821"}) {
    SCOPED_TRACE("password '" + password + "'");
    start_keyed(password, password.empty() ? 0 : 1);
    const size_t messages0 = harness_.messages().size(), opens0 = harness_.opens().size();
    const int new0 = harness_.count(k_srv_new_connection);
    const int closed0 = harness_.count(k_srv_airtune_closed);
    const int bare = connect_to(base_, "127.0.0.10");
    const int prober = connect_to(base_, "127.0.0.11");
    int cseq = 0;
    ask(prober, "OPTIONS * RTSP/1.0", &cseq);
    const int pairer = connect_to(base_, "127.0.0.12");
    bd_sender::air_test_sender host;
    pair(pairer, host);
    const int asker = connect_to(base_, "127.0.0.13");
    ask(asker, "ANNOUNCE" + k_uri_line, &cseq, k_sdp, "", "Content-Type: application/sdp\r\n");
    EXPECT_TRUE(wait_connections(harness_, 4));
    // Only the passcode shown for the challenged ANNOUNCE.
    const auto messages = harness_.messages();
    for (size_t i = messages0; i < messages.size(); ++i)
      EXPECT_EQ(messages[i].code, k_srv_challenge) << i;
    EXPECT_EQ(harness_.opens().size(), opens0);
    // A device that starts a session is told to the application once, as the only one.
    const int sender = connect_to(base_, "127.0.0.14");
    int sender_cseq = 0;
    EXPECT_TRUE(play_audio_with(sender, password, &sender_cseq));
    EXPECT_EQ(harness_.count(k_srv_new_connection), new0 + 1);
    EXPECT_EQ(harness_.messages().back().value, 1);
    // Nor does any of them end it when it goes, or connects again.
    for (int fd : {bare, prober, pairer, asker}) ::close(fd);
    const int again = connect_to(base_, "127.0.0.10");
    bd_sender::air_test_sender second;
    pair(again, second);
    EXPECT_TRUE(wait_connections(harness_, 2));
    EXPECT_EQ(harness_.count(k_srv_new_connection), new0 + 1);
    EXPECT_EQ(harness_.count(k_srv_airtune_closed), closed0);
    EXPECT_EQ(ask(sender, "OPTIONS * RTSP/1.0", &sender_cseq, "", password), "RTSP/1.0 200 OK");
    ::close(again);
    ::close(sender);
    harness_.stop();
  }
}

// A second presenter pairs first (it is answered, never refused), then sets its screen stream up
// or plays audio: it takes the running mirroring or audio session over on that first try, keeping
// its own connection, when there is no passcode or once it has proved it (fixed or one-time);
// the first device's connections end. With a passcode, a device that has not proved it, or
// answers wrongly, is challenged and the session runs on.
TEST_F(Servers, ASecondPresenterPairsThenTakesTheSessionOver) {
  struct takeover_case {
    std::string password;
    int mode;
    bool mirroring;  // the running session, and the second presenter's
  };
  const takeover_case cases[] = {
      {"", 0, true}, {"", 0, false}, {"4821", 1, true}, {"4821", 1, false}, {"4821", 2, true},
  };
  const uint16_t mirror_port = static_cast<uint16_t>(base_ + 2);
  for (const takeover_case& c : cases) {
    SCOPED_TRACE("password '" + c.password + "' mode " + std::to_string(c.mode) +
                 (c.mirroring ? ", mirroring" : ", audio"));
    start_keyed(c.password, c.mode);
    const int new0 = harness_.count(k_srv_new_connection);
    const int takeovers0 = count_value(harness_, k_srv_new_connection, 2);
    const int closed0 = harness_.count(k_srv_airtune_closed);
    const int video0 = harness_.count(k_srv_video_data);
    const int mirror0 = harness_.count(k_srv_mirror_closed);
    // Device A's session runs.
    const int first = connect_to(base_, "127.0.0.40");
    int first_cseq = 0;
    int first_mirror = -1;
    if (c.mirroring) {
      bd_sender::air_test_sender a;
      pair(first, a);
      ASSERT_EQ(setup_screen(first, c.password).rfind("RTSP/1.0 200", 0), 0u);
      first_mirror = connect_to(mirror_port, "127.0.0.40");
      pair(first_mirror, a);
      send_text(first_mirror, stream_request_and_records());
      ASSERT_TRUE(harness_.wait_for(k_srv_video_data, video0 + 1));
    } else {
      ASSERT_TRUE(play_audio_with(first, c.password, &first_cseq));
    }
    ASSERT_EQ(harness_.count(k_srv_new_connection), new0 + 1);
    if (!c.password.empty()) {
      // Unproved devices: one that asks without an answer, one that answers wrongly.
      const int guesser = connect_to(base_, "127.0.0.41");
      bd_sender::air_test_sender g;
      pair(guesser, g);
      EXPECT_EQ(setup_screen(guesser, "1111").rfind("RTSP/1.0 401", 0), 0u);
      int cseq = 0;
      EXPECT_EQ(ask(guesser, "RECORD" + k_uri_line, &cseq), "RTSP/1.0 401 Unauthorized");
      ::close(guesser);
      EXPECT_TRUE(wait_connections(harness_, 1));
      EXPECT_EQ(harness_.count(k_srv_new_connection), new0 + 1);
      EXPECT_EQ(harness_.count(k_srv_airtune_closed), closed0);
      EXPECT_EQ(ask(first, "OPTIONS * RTSP/1.0", &first_cseq, "", c.password), "RTSP/1.0 200 OK");
    }
    // Device B: pairs, then starts its session.
    const int second = connect_to(base_, "127.0.0.42");
    bd_sender::air_test_sender b;
    pair(second, b);
    int second_cseq = 100;
    if (c.mirroring) {
      EXPECT_EQ(setup_screen(second, c.password).rfind("RTSP/1.0 200", 0), 0u);
    } else {
      EXPECT_TRUE(play_audio_with(second, c.password, &second_cseq));
    }
    EXPECT_EQ(count_value(harness_, k_srv_new_connection, 2), takeovers0 + 1);
    EXPECT_TRUE(harness_.wait_for(k_srv_airtune_closed, closed0 + 1));
    bool closed = false;
    read_until(first, "", 2000, &closed);
    EXPECT_TRUE(closed) << "the first device's session runs on";
    if (first_mirror >= 0) {
      EXPECT_TRUE(harness_.wait_for(k_srv_mirror_closed, mirror0 + 1));
      send_text(first_mirror, "more");
      read_until(first_mirror, "", 2000, &closed);
      EXPECT_TRUE(closed);
      ::close(first_mirror);
      // B's own mirroring connection joins its session.
      const int second_mirror = connect_to(mirror_port, "127.0.0.42");
      pair(second_mirror, b);
      send_text(second_mirror, stream_request_and_records());
      EXPECT_TRUE(harness_.wait_for(k_srv_video_data, video0 + 2));
      ::close(second_mirror);
    }
    EXPECT_EQ(ask(second, "OPTIONS * RTSP/1.0", &second_cseq, "", c.password), "RTSP/1.0 200 OK");
    ::close(first);
    ::close(second);
    harness_.stop();
  }
}

// A sender whose network dropped (its connection never closed) comes back: its new session
// replaces the dead one at once, on the first try, with or without a passcode, and the dead
// connection is closed.
TEST_F(Servers, ASenderBackReplacesItsDeadSession) {
  for (const std::string password : {"", "4821"}) {
    SCOPED_TRACE("password '" + password + "'");
    start(password, password.empty() ? 0 : 1);
    const std::string named = "DACP-ID: 14A2C3D4E5F60718\r\n";
    const int starts0 = count_value(harness_, k_srv_new_connection, 1);
    const int takeovers0 = count_value(harness_, k_srv_new_connection, 2);
    const int dead = connect_to(base_, "127.0.0.50");
    int cseq = 0;
    ASSERT_TRUE(play_audio_with(dead, password, &cseq, named));
    const int back = connect_to(base_, "127.0.0.50");
    int back_cseq = 0;
    EXPECT_TRUE(play_audio_with(back, password, &back_cseq, named));
    EXPECT_EQ(count_value(harness_, k_srv_new_connection, 1), starts0 + 2);
    EXPECT_EQ(count_value(harness_, k_srv_new_connection, 2), takeovers0);
    bool closed = false;
    read_until(dead, "", 2000, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(ask(back, "OPTIONS * RTSP/1.0", &back_cseq, "", password), "RTSP/1.0 200 OK");
    ::close(dead);
    ::close(back);
    harness_.stop();
  }
}

// A new session replaces the running one; the application hears a restart (113, value 1) when it
// comes from the running session's device, known by the key its pair-verify proved or the
// DACP-ID it named, and a takeover (2) otherwise, whatever addresses they come from: devices
// share one behind a NAT, and a device moves to another.
TEST_F(Servers, ARestartIsKnownByTheDevicesKeyOrNameNotItsAddress) {
  bd_sender::air_test_sender presenter, other;
  struct start_case {
    const char* what;
    const char* from;
    bd_sender::air_test_sender* key;
    const char* dacp;
    int value;
  };
  const char* home = "127.0.0.70";
  const start_case cases[] = {
      {"the presenter from another address, by its key", "127.0.0.71", &presenter, "", 1},
      {"the presenter from another address, by its name", "127.0.0.71", nullptr, "P1", 1},
      {"another device on its address with a key of its own", home, &other, "", 2},
      {"another device on its address naming itself", home, nullptr, "D2", 2},
      {"another device on its address naming nothing", home, nullptr, "", 2},
  };
  for (const std::string password : {"", "4821"}) {
    start(password, password.empty() ? 0 : 1);
    for (const start_case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", password '" + password + "'");
      const int first = connect_to(base_, home);
      pair(first, presenter);
      int cseq = 0;
      ASSERT_TRUE(play_audio_with(first, password, &cseq, "DACP-ID: P1\r\n"));
      const int new0 = harness_.count(k_srv_new_connection);
      const int valued0 = count_value(harness_, k_srv_new_connection, c.value);
      const int second = connect_to(base_, c.from);
      if (c.key) pair(second, *c.key);
      int second_cseq = 0;
      const std::string named = *c.dacp ? std::string("DACP-ID: ") + c.dacp + "\r\n" : "";
      EXPECT_TRUE(play_audio_with(second, password, &second_cseq, named));
      ASSERT_TRUE(harness_.wait_for(k_srv_new_connection, new0 + 1));
      EXPECT_EQ(count_value(harness_, k_srv_new_connection, c.value), valued0 + 1);
      ::close(first);
      ::close(second);
      EXPECT_TRUE(wait_connections(harness_, 0));
    }
    harness_.stop();
  }
}

// With a passcode, a sender challenged at its ANNOUNCE keeps its turn however long its user takes
// to type the code: other devices that pair and announce meanwhile take nothing from it, and its
// answer then starts its session.
TEST_F(Servers, AChallengedSenderKeepsItsTurnWhileAnotherDevicePairs) {
  bd_air::set_clock(fake_now);
  start_keyed("4821", 1);
  const int sender = connect_to(base_, "127.0.0.5");
  announce(sender, 1);
  const std::string challenge = read_until(sender, "\r\n\r\n");
  ASSERT_EQ(challenge.rfind("RTSP/1.0 401", 0), 0u) << challenge;
  g_fake_now += 5'000;
  const int other = connect_to(base_, "127.0.0.7");
  bd_sender::air_test_sender host;
  pair(other, host);
  int cseq = 0;
  EXPECT_EQ(
      ask(other, "ANNOUNCE" + k_uri_line, &cseq, k_sdp, "", "Content-Type: application/sdp\r\n"),
      "RTSP/1.0 401 Unauthorized");
  // The user has typed for 12 s.
  g_fake_now += 7'000;
  announce(sender, 2, digest_answer(challenge, "ANNOUNCE", "rtsp://127.0.0.1/1", "4821"));
  EXPECT_EQ(read_until(sender, "CSeq: 2").rfind("RTSP/1.0 200", 0), 0u);
  int sender_cseq = 2;
  EXPECT_EQ(
      ask(sender, "SETUP" + k_uri_line, &sender_cseq, "", "",
          "Transport: RTP/AVP/UDP;unicast;mode=record;control_port=6001;timing_port=6002\r\n"),
      "RTSP/1.0 200 OK");
  EXPECT_EQ(ask(sender, "RECORD" + k_uri_line, &sender_cseq), "RTSP/1.0 200 OK");
  EXPECT_EQ(count_value(harness_, k_srv_new_connection, 1), 1);
  ::close(other);
  ::close(sender);
  bd_air::set_clock(nullptr);
}

// A host that stops short of a session (after pair-setup, the first pair-verify, an ANNOUNCE,
// or a challenged ANNOUNCE or SETUP) holds nothing: a sender pairs and starts its session
// beside it at once, and the stalled connection is left alone.
TEST_F(Servers, StalledStepsOfEveryKindHoldNothing) {
  struct stall_case {
    const char* name;
    std::string password;
    bool pairs, verifies_first, announces, sets_up;
  };
  const stall_case cases[] = {
      {"pair-setup", "", true, false, false, false},
      {"first pair-verify", "4821", true, true, false, false},
      {"ANNOUNCE", "", false, false, true, false},
      {"challenged ANNOUNCE", "4821", false, false, true, false},
      {"challenged SETUP", "4821", true, false, false, true},
  };
  for (const stall_case& c : cases) {
    SCOPED_TRACE(c.name);
    start_keyed(c.password, c.password.empty() ? 0 : 1);
    const int starts0 = count_value(harness_, k_srv_new_connection, 1);
    const int video0 = harness_.count(k_srv_video_data);
    const int stalled = connect_to(base_, "127.0.0.20");
    bd_sender::air_test_sender host;
    if (c.pairs) {
      auto r = exchange(stalled, "POST /pair-setup RTSP/1.0", host.pair_setup_body());
      ASSERT_EQ(r.second.size(), 32u) << r.first;
    }
    if (c.verifies_first) {
      auto r = exchange(stalled, "POST /pair-verify RTSP/1.0", host.pair_verify_first_body());
      ASSERT_EQ(r.first.rfind("RTSP/1.0 200", 0), 0u) << r.first;
    }
    int cseq = 0;
    if (c.announces) {
      EXPECT_EQ(ask(stalled, "ANNOUNCE" + k_uri_line, &cseq, k_sdp, "",
                    "Content-Type: application/sdp\r\n"),
                c.password.empty() ? "RTSP/1.0 200 OK" : "RTSP/1.0 401 Unauthorized");
    }
    if (c.sets_up) {
      EXPECT_EQ(setup_screen(stalled).rfind("RTSP/1.0 401", 0), 0u);
    }
    const int sender = connect_to(base_, "127.0.0.21");
    bd_sender::air_test_sender device;
    pair(sender, device);
    EXPECT_EQ(setup_screen(sender, c.password).rfind("RTSP/1.0 200", 0), 0u);
    const int mirror = connect_to(static_cast<uint16_t>(base_ + 2), "127.0.0.21");
    pair(mirror, device);
    send_text(mirror, stream_request_and_records());
    EXPECT_TRUE(harness_.wait_for(k_srv_video_data, video0 + 1));
    EXPECT_EQ(count_value(harness_, k_srv_new_connection, 1), starts0 + 1);
    bool closed = false;
    read_until(stalled, "", 200, &closed);
    EXPECT_FALSE(closed);
    for (int fd : {mirror, sender, stalled}) ::close(fd);
    harness_.stop();
  }
}

// A full port closes, for a newcomer, a connection that asked nothing in its first second, never
// a sender that is pairing, however long it has been open.
TEST_F(Servers, AFullPortNeverPushesOutASenderThatIsPairing) {
  bd_air::set_clock(fake_now);
  start();
  const int control = connect_to(base_, "127.0.0.70");
  bd_sender::air_test_sender sender;
  auto r = exchange(control, "POST /pair-setup RTSP/1.0", sender.pair_setup_body());
  ASSERT_EQ(r.second.size(), 32u) << r.first;
  const std::vector<uint8_t> receiver_key = r.second;
  // One connection from each of many addresses: more than the port takes.
  std::vector<int> flood;
  for (size_t host = 1; host <= bd_server::k_max_connections + 8; ++host) {
    const std::string from = "127.0.6." + std::to_string(host);
    flood.push_back(connect_to(base_, from.c_str()));
    read_until(flood.back(), "", 5);
    // Each has had its first second.
    if (host == bd_server::k_max_connections - 2) g_fake_now += bd_server::k_first_ask_ms;
  }
  r = exchange(control, "POST /pair-verify RTSP/1.0", sender.pair_verify_first_body());
  ASSERT_TRUE(
      sender.accept_pair_verify_reply(r.second.data(), r.second.size(), receiver_key.data()))
      << r.first;
  r = exchange(control, "POST /pair-verify RTSP/1.0", sender.pair_verify_second_body());
  EXPECT_EQ(r.first.rfind("RTSP/1.0 200", 0), 0u) << r.first;
  // Silent connections of the flood gave way.
  int closed = 0;
  for (size_t i = 0; i + 2 < bd_server::k_max_connections; ++i)
    closed += closed_within(flood[i], 20);
  EXPECT_GT(closed, 0);
  for (int fd : flood) ::close(fd);
  ::close(control);
  bd_air::set_clock(nullptr);
}

// A host that keeps coming back, once closed, closes no connection of an address that spent less
// than it: a sender whose pairing step is slow (a loaded machine, a slow network), and so the
// oldest sign of life on a full port, keeps its connection when such a host comes again; the
// host's newcomer is refused instead.
// One OPTIONS on a connection of its own from the address: the reply's head ("" when none came).
std::string options_once(uint16_t port, const char* from) {
  const int fd = connect_to(port, from);
  send_text(fd, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  const std::string reply = read_until(fd, "\r\n\r\n", 1000);
  ::close(fd);
  return reply;
}

TEST_F(Servers, AHostThatKeepsComingBackClosesNoSenderThatSpentLess) {
  bd_air::set_clock(fake_now);
  start();
  const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  auto comes_back = [&] { return options_once(base_, "127.0.9.9"); };
  // It has been closed and come back many times: far past its free units.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(comes_back().rfind("RTSP/1.0 200", 0), 0u);
  ASSERT_TRUE(wait_connections(harness_, 0));
  const int sender = connect_to(base_, "127.0.0.5");
  bd_sender::air_test_sender device;
  const auto r = exchange(sender, "POST /pair-setup RTSP/1.0", device.pair_setup_body());
  ASSERT_EQ(r.second.size(), 32u) << r.first;
  g_fake_now += 100;
  std::vector<int> hosts;
  for (size_t host = 1; host < bd_server::k_max_connections; ++host) {
    hosts.push_back(connect_to(base_, ("127.0.6." + std::to_string(host)).c_str()));
    send_text(hosts.back(), options);
    read_until(hosts.back(), "\r\n\r\n");
  }
  ASSERT_TRUE(wait_connections(harness_, bd_server::k_max_connections));
  // The sender computes its next step for 2 s: its pairing step is the oldest sign of life.
  g_fake_now += 2'000;
  EXPECT_EQ(comes_back(), "") << "the host that keeps coming back was let in";
  EXPECT_FALSE(closed_within(sender, 50)) << "the sender gave way to it";
  for (int fd : hosts) ::close(fd);
  ::close(sender);
  bd_air::set_clock(nullptr);
}

// Of hosts that keep coming back, the one that spent less is no sender to shield: its new
// connection that has asked nothing yet gives way to a newcomer that spent more (a sender that
// reconnects for each request beside hosts that hold connections they never use).
TEST_F(Servers, AConnectionYetToAskFromAHostThatKeepsComingBackGivesWay) {
  bd_air::set_clock(fake_now);
  start();
  const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  auto comes_back = [&](const char* from) { return options_once(base_, from); };
  for (int i = 0; i < 30; ++i) ASSERT_EQ(comes_back("127.0.9.9").rfind("RTSP/1.0 200", 0), 0u);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(comes_back("127.0.8.8").rfind("RTSP/1.0 200", 0), 0u);
  ASSERT_TRUE(wait_connections(harness_, 0));
  std::vector<int> hosts;
  for (size_t host = 1; host < bd_server::k_max_connections; ++host) {
    hosts.push_back(connect_to(base_, ("127.0.6." + std::to_string(host)).c_str()));
    send_text(hosts.back(), options);
    read_until(hosts.back(), "\r\n\r\n");
  }
  const int idle = connect_to(base_, "127.0.8.8");
  ASSERT_TRUE(wait_connections(harness_, bd_server::k_max_connections));
  EXPECT_EQ(comes_back("127.0.9.9").rfind("RTSP/1.0 200", 0), 0u) << "the newcomer was refused";
  EXPECT_TRUE(closed_within(idle, 1000)) << "the unused connection kept its place";
  for (int fd : hosts) EXPECT_FALSE(closed_within(fd, 50));
  for (int fd : hosts) ::close(fd);
  ::close(idle);
  bd_air::set_clock(nullptr);
}

// A host on an address of its own that asked for the server's info once, and stays: its socket.
int asking_host(uint16_t port, const std::string& from) {
  const int fd = connect_to(port, from.c_str());
  send_some(fd, "GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  read_until(fd, "\r\n\r\n", 500);
  return fd;
}

// A sender that played one session after another spent no more than hosts that came once each:
// on a full port where every connection is new (the clock stands still), newcomers of the hosts
// close the hosts' oldest connections, never the sender's next one before it has asked.
TEST_F(Servers, ASenderBackForAnotherSessionKeepsItsPlaceOnAFullPort) {
  bd_air::set_clock(fake_now);
  start();
  for (int session = 0; session < 4; ++session) {
    const int fd = connect_to(base_, "127.0.0.5");
    int cseq = 0;
    ASSERT_TRUE(play_audio_with(fd, "", &cseq));
    ::close(fd);
    ASSERT_TRUE(wait_connections(harness_, 0));
  }
  // Each host asks once, its body yet to come.
  std::vector<int> flood;
  auto add_host = [&](size_t host) {
    const std::string from = "127.0.6." + std::to_string(host);
    flood.push_back(connect_to(base_, from.c_str()));
    send_some(flood.back(), "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 10\r\n\r\n");
  };
  for (size_t host = 1; host < bd_server::k_max_connections; ++host) add_host(host);
  ASSERT_TRUE(wait_connections(harness_, bd_server::k_max_connections - 1));
  const int sender = connect_to(base_, "127.0.0.5");
  ASSERT_TRUE(wait_connections(harness_, bd_server::k_max_connections));
  const size_t hosts = flood.size();
  for (size_t host = hosts + 1; host <= hosts + 4; ++host) add_host(host);
  // Four connections give way; the hosts' oldest do.
  std::vector<bool> gone(hosts, false);
  int closed = 0;
  bool sender_closed = false;
  for (int pass = 0; pass < 100 && closed < 4 && !sender_closed; ++pass) {
    for (size_t i = 0; i < hosts; ++i)
      if (!gone[i] && closed_within(flood[i], 1)) gone[i] = true, ++closed;
    sender_closed = closed_within(sender, 20);
  }
  EXPECT_FALSE(sender_closed);
  EXPECT_EQ(closed, 4);
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(gone[i]) << "host " << i + 1;
  bd_sender::air_test_sender device;
  const auto r = exchange(sender, "POST /pair-setup RTSP/1.0", device.pair_setup_body());
  EXPECT_EQ(r.second.size(), 32u) << r.first;
  for (int fd : flood) ::close(fd);
  ::close(sender);
  bd_air::set_clock(nullptr);
}

// Hosts that keep a connection each from 40 addresses (more than a port takes), each asking
// every 0.3 s of the receiver's clock and coming back at once when closed, for `rounds` rounds;
// `between` runs before each round. The number of their connections the receiver closed.
template <class F>
int keep_asking(uint16_t port, const std::string& request, int rounds, F between) {
  std::vector<int> flood(40, -1);
  int closed = 0;
  for (int round = 0; round < rounds; ++round) {
    between(round);
    for (size_t i = 0; i < flood.size(); ++i) {
      const std::string from = "127.0.6." + std::to_string(i + 1);
      if (flood[i] < 0) flood[i] = connect_to(port, from.c_str());
      bool gone = flood[i] < 0 || !send_some(flood[i], request);
      if (!gone) read_until(flood[i], "\r\n\r\n", 100, &gone);
      if (gone) {
        if (flood[i] >= 0) ::close(flood[i]);
        flood[i] = -1;
        ++closed;
      }
    }
    g_fake_now += 300;
  }
  for (int fd : flood)
    if (fd >= 0) ::close(fd);
  return closed;
}

// A full port closes connections by what their addresses spent, not by who is idle: a sender
// that comes while hosts keep asking from an address each, and whose user then takes 12 s to type
// the code, keeps its place beside them, and its answer starts its session.
TEST_F(Servers, AFullPortKeepsASenderWhoseUserTypesTheCode) {
  bd_air::set_clock(fake_now);
  start_keyed("4821", 1);
  int sender = -1;
  std::string challenge;
  const int closed =
      keep_asking(base_, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n", 60, [&](int round) {
        if (round != 20) return;
        sender = connect_to(base_, "127.0.0.5");
        announce(sender, 1);
        challenge = read_until(sender, "\r\n\r\n");
      });
  ASSERT_EQ(challenge.rfind("RTSP/1.0 401", 0), 0u) << challenge;
  EXPECT_GT(closed, 0) << "the port was never full";
  announce(sender, 2, digest_answer(challenge, "ANNOUNCE", "rtsp://127.0.0.1/1", "4821"));
  EXPECT_EQ(read_until(sender, "CSeq: 2").rfind("RTSP/1.0 200", 0), 0u);
  setup_and_record(sender, 3);
  EXPECT_EQ(count_value(harness_, k_srv_new_connection, 1), 1);
  ::close(sender);
  bd_air::set_clock(nullptr);
}

// A photo whose body comes at a network's pace (32 KB every 50 ms) keeps its place on a full
// AirPlay port while hosts that keep asking come and go, and is taken whole.
TEST_F(Servers, AFullPortKeepsAPhotoComingAtANetworksPace) {
  bd_air::set_clock(fake_now);
  start();
  const uint16_t airplay = static_cast<uint16_t>(base_ + 1);
  const std::string piece(32 * 1024, 'J');
  const int pieces = 40;
  const int sender = connect_to(airplay, "127.0.0.9");
  ASSERT_TRUE(send_some(sender, "PUT /photo HTTP/1.1\r\nContent-Length: " +
                                    std::to_string(piece.size() * pieces) + "\r\n\r\n"));
  bool sent = true;
  // Six pieces a round of the hosts (0.3 s).
  const int closed = keep_asking(airplay, "GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                                 pieces / 6 + 1, [&](int round) {
                                   for (int i = round * 6; i < std::min(pieces, round * 6 + 6); ++i)
                                     sent = sent && send_some(sender, piece);
                                 });
  EXPECT_GT(closed, 0) << "the port was never full";
  EXPECT_TRUE(sent);
  EXPECT_EQ(read_until(sender, "\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  ::close(sender);
  bd_air::set_clock(nullptr);
}

// A sender's reverse channel is no connection of its own on a full port: a sender uploading its
// first photo beside 30 hosts that asked once, and a newcomer from a new address every second,
// keeps its upload and its reverse channel (the port closes the hosts' connections instead). A
// device on another address that copies the sender's session id and opens a reverse channel
// naming it changes none of that: its connections are holders of their own address, never part
// of the sender.
TEST_F(Servers, AFullPortKeepsASendersUploadAndItsReverseChannel) {
  bd_air::set_clock(fake_now);
  for (const std::string copier_from : {"", "127.0.0.10"}) {
    SCOPED_TRACE("a copier from \"" + copier_from + "\"");
    start();
    const uint16_t airplay = static_cast<uint16_t>(base_ + 1);
    auto switched = [&](const std::string& from) {
      const int fd = connect_to(airplay, from.c_str());
      send_text(fd,
                "POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nX-Apple-Session-ID: S\r\n"
                "Content-Length: 0\r\n\r\n");
      EXPECT_EQ(read_until(fd, "\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
      return fd;
    };
    const int sender = connect_to(airplay, "127.0.0.9");
    send_text(sender,
              "GET /server-info HTTP/1.1\r\nX-Apple-Session-ID: S\r\n"
              "Content-Length: 0\r\n\r\n");
    ASSERT_EQ(read_until(sender, "\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
    const int channel = switched("127.0.0.9");
    std::vector<int> hosts;
    auto host_asks = [&](const std::string& from) { hosts.push_back(asking_host(airplay, from)); };
    for (int host = 1; host <= 30; ++host) host_asks("127.0.6." + std::to_string(host));
    g_fake_now += 2'000;
    std::vector<int> copier;
    const std::string piece(32 * 1024, 'J');
    const int pieces = 40;
    ASSERT_TRUE(send_some(sender, "PUT /photo HTTP/1.1\r\nContent-Length: " +
                                      std::to_string(piece.size() * pieces) + "\r\n\r\n"));
    bool channel_closed = false;
    // Two pieces a second of the receiver's clock, and a newcomer.
    for (int second = 0; second < pieces / 2; ++second) {
      g_fake_now += 1'000;
      ASSERT_TRUE(send_some(sender, piece + piece)) << "the upload was cut";
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the receiver reads them
      host_asks("127.0.7." + std::to_string(1 + second));
      if (second == 2 && !copier_from.empty()) {
        copier.push_back(asking_host(airplay, copier_from));
        copier.push_back(switched(copier_from));
      }
      channel_closed = channel_closed || closed_within(channel, 1);
    }
    EXPECT_EQ(read_until(sender, "\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_FALSE(channel_closed || closed_within(channel, 50));
    int hosts_closed = 0;
    for (int fd : hosts) hosts_closed += closed_within(fd, 1);
    EXPECT_GT(hosts_closed, 0) << "the port was never full";
    for (int fd : hosts) ::close(fd);
    for (int fd : copier) ::close(fd);
    ::close(sender);
    ::close(channel);
    harness_.stop();
  }
  bd_air::set_clock(nullptr);
}

// A sender's reverse channel that has not named its sender yet is no second holder: a newcomer
// on a full port closes one of the hosts' connections, not the sender's.
TEST_F(Servers, AFullPortKeepsASenderWhoseReverseChannelHasNotAskedYet) {
  bd_air::set_clock(fake_now);
  start();
  const uint16_t airplay = static_cast<uint16_t>(base_ + 1);
  std::vector<int> hosts;
  auto host_asks = [&](const std::string& from) { hosts.push_back(asking_host(airplay, from)); };
  for (int host = 1; host <= 30; ++host) host_asks("127.0.6." + std::to_string(host));
  g_fake_now += 2'000;
  const int sender = connect_to(airplay, "127.0.0.9");
  send_text(sender,
            "GET /server-info HTTP/1.1\r\nX-Apple-Session-ID: S\r\n"
            "Content-Length: 0\r\n\r\n");
  ASSERT_EQ(read_until(sender, "\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  const int channel = connect_to(airplay, "127.0.0.9");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the receiver admits it
  host_asks("127.0.7.1");
  EXPECT_FALSE(closed_within(sender, 50)) << "the sender's connection gave way";
  EXPECT_FALSE(closed_within(channel, 1)) << "the sender's reverse channel gave way";
  send_text(channel,
            "POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nX-Apple-Session-ID: S\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(read_until(channel, "\r\n\r\n").rfind("HTTP/1.1 101", 0), 0u);
  int hosts_closed = 0;
  for (int fd : hosts) hosts_closed += closed_within(fd, 1);
  EXPECT_EQ(hosts_closed, 1);
  for (int fd : hosts) ::close(fd);
  ::close(sender);
  ::close(channel);
  bd_air::set_clock(nullptr);
}

// On a full port every idle holder (a connection that has asked nothing for seconds) goes before
// a connection that has just asked, and one whose sender's session holds other connections: the
// second connection of a sender whose address holds its running session (its stop on 7000, just
// challenged for the passcode; its next pairing on 50000) keeps its place while newcomers from
// addresses of their own close the idle hosts, and its request goes on.
TEST_F(Servers, AFullPortClosesEveryIdleHolderBeforeASendersBusyConnection) {
  const std::string code = "4821";
  // An HTTP request, its challenge answered with the code: the head of the last reply.
  auto answered = [&](int fd, const std::string& head, const std::string& body) {
    const std::string rest = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    send_text(fd, head + rest);
    const std::string reply = read_until(fd, "\r\n\r\n");
    if (reply.find(" 401 ") == std::string::npos) return reply;
    const size_t method_end = head.find(' '), uri_end = head.find(' ', method_end + 1);
    const std::string authorization =
        digest_answer(reply, head.substr(0, method_end),
                      head.substr(method_end + 1, uri_end - method_end - 1), code);
    const size_t line_end = head.find("\r\n") + 2;
    send_text(fd, head.substr(0, line_end) + authorization + head.substr(line_end) + rest);
    return read_until(fd, "\r\n\r\n");
  };
  const std::string named = "X-Apple-Session-ID: S\r\n";
  const std::string stop = "POST /stop HTTP/1.1\r\n" + named;
  for (const bool airplay : {true, false}) {
    SCOPED_TRACE(airplay ? "7000" : "50000");
    bd_air::set_clock(fake_now);
    start(code);
    const uint16_t port = static_cast<uint16_t>(base_ + (airplay ? 1 : 0));
    const int session = connect_to(port, "127.0.0.5");
    int cseq = 0;
    if (airplay) {
      ASSERT_EQ(
          answered(session, "POST /play HTTP/1.1\r\nContent-Type: text/parameters\r\n" + named,
                   "Content-Location: http://127.0.0.1:9/movie.mp4\nStart-Position: 0\n")
              .rfind("HTTP/1.1 200", 0),
          0u);
    } else {
      ASSERT_TRUE(play_audio_with(session, code, &cseq));
    }
    std::vector<int> hosts;
    for (int host = 1; host <= 30; ++host)
      hosts.push_back(asking_host(port, "127.0.6." + std::to_string(host)));
    g_fake_now += 6'000;  // they asked long enough ago to be idle
    const int second = connect_to(port, "127.0.0.5");
    bd_sender::air_test_sender device;
    std::vector<uint8_t> receiver_key;
    if (airplay) {
      send_text(second, stop + "Content-Length: 0\r\n\r\n");
      ASSERT_NE(read_until(second, "\r\n\r\n").find(" 401 "), std::string::npos);
    } else {
      receiver_key = exchange(second, "POST /pair-setup RTSP/1.0", device.pair_setup_body()).second;
      ASSERT_EQ(receiver_key.size(), 32u);
    }
    ASSERT_TRUE(wait_connections(harness_, bd_server::k_max_connections, airplay));
    std::vector<int> newcomers;
    for (int n = 1; n <= 10; ++n)
      newcomers.push_back(asking_host(port, "127.0.7." + std::to_string(n)));
    EXPECT_FALSE(closed_within(second, 50)) << "the sender's connection gave way";
    int hosts_closed = 0;
    for (int fd : hosts) hosts_closed += closed_within(fd, 1);
    EXPECT_EQ(hosts_closed, 10);
    if (airplay) {
      EXPECT_EQ(answered(second, stop, "").rfind("HTTP/1.1 200", 0), 0u);
    } else {
      const auto r =
          exchange(second, "POST /pair-verify RTSP/1.0", device.pair_verify_first_body());
      EXPECT_EQ(r.second.size(), 96u) << r.first;
    }
    for (int fd : hosts) ::close(fd);
    for (int fd : newcomers) ::close(fd);
    for (int fd : {session, second}) ::close(fd);
    harness_.stop();
    bd_air::set_clock(nullptr);
  }
}

TEST_F(Servers, AirPlayStartedAfterStopIsReportedAgain) {
  start();
  const int fd = connect_to(static_cast<uint16_t>(base_ + 1));
  const std::string photo = "PUT /photo HTTP/1.1\r\nContent-Length: 4\r\n\r\nJPEG";
  send_text(fd, photo);
  EXPECT_NE(read_until(fd, "\r\n\r\n").find("200"), std::string::npos);
  ASSERT_TRUE(harness_.wait_for(k_srv_airplay_started));
  send_text(fd, "POST /stop HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  read_until(fd, "\r\n\r\n");
  ASSERT_TRUE(harness_.wait_for(k_srv_airplay_stopped));
  send_text(fd, photo);
  read_until(fd, "\r\n\r\n");
  ASSERT_TRUE(harness_.wait_for(k_srv_airplay_started, 2));
  ::close(fd);
  EXPECT_TRUE(harness_.wait_for(k_srv_airplay_closed));
}

TEST(ServerMessages, StartWhosePostFailsReportsFailureAndReleasesItsOrder) {
  ASSERT_EQ(wdn::init(), 0);
  wdn::thread_wrapper_t* worker = wdn::thread_mgr_t::instance()->create_thread(
      1024, 0x1000002, 8192, true, nullptr, wdn::all_channels);
  ASSERT_NE(worker, nullptr);
  wdn::ref_ptr_t<wdn::thread_wrapper_t> hold(worker);
  worker->stop();
  for (int i = 0; i < 100 && !worker->is_stopped(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    wdn::ref_ptr_t<bd_airplay_server> server(new bd_airplay_server(worker, 1));
    bd_server_init init;
    EXPECT_FALSE(server->start(nullptr, "x", init));
    EXPECT_FALSE(server->stop());
  }
  hold = nullptr;
  wdn::uninit();
}

}  // namespace
