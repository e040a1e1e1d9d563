// The AirPlay port's sessions on loopback with real sockets: only the current photo session keeps
// its place on a full port and only its own close ends it; wrong passcode answers are paced on
// every port, with a 503 and Retry-After while an address must wait.
#include "tools/air_servers/server_harness.h"
#include "airplay/pairing/air_crypto.h"
#include "airplay/pairing/passcode_guard.h"
#include "airplay/server/sender_memory.h"
#include "tools/air_sender/air_test_sender.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace bd_air;

namespace {

std::atomic<int64_t> g_now{5'000'000};
int64_t test_now() { return g_now.load(); }

// The receiver's clock, moved by hand while the test runs.
struct test_clock {
  test_clock() { bd_air::set_clock(test_now); }
  ~test_clock() { bd_air::set_clock(nullptr); }
};

uint16_t free_port_run(int count) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    const uint16_t base = ntohs(a.sin_port);
    bool all = base + count <= 65535;
    for (int i = 1; i < count && all; ++i) {
      const int t = ::socket(AF_INET, SOCK_STREAM, 0);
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

int connect_from(uint16_t port, const std::string& from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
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

// One request and the head of its reply ("" when the peer closed or stayed silent).
std::string ask(int fd, const std::string& request, int ms = 3000) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size()))
    return "";
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// PUT /slideshows/1 with the given authorization line(s) and body: the head of the reply.
std::string put_slideshow(int fd, const std::string& authorization, const std::string& body) {
  return ask(fd, "PUT /slideshows/1 HTTP/1.1\r\n" + authorization + "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
}

const std::string photo = "PUT /photo HTTP/1.1\r\nContent-Length: 4\r\n\r\nJPEG";
const std::string server_info = "GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n";

class AirPlaySessions : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = free_port_run(3);
    ASSERT_NE(base_, 0);
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    harness_.stop();
  }
  void start(const std::string& password = "") {
    test::server_harness::options o;
    o.raop_port = base_;
    o.airplay_port = static_cast<uint16_t>(base_ + 1);
    o.mirror_port = static_cast<uint16_t>(base_ + 2);
    o.publish = false;
    o.password = password;
    ASSERT_TRUE(harness_.start(o));
  }
  uint16_t airplay() const { return static_cast<uint16_t>(base_ + 1); }
  int open(uint16_t port, const std::string& from) {
    const int fd = connect_from(port, from);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  void close_fd(int fd) {
    std::erase(fds_, fd);
    ::close(fd);
  }
  // Messages of the code so far.
  int count(unsigned code) { return harness_.count(code); }
  // Moves the receiver's clock (test_clock) on by ms, and sweeps its AirPlay port at that time.
  void pass(int64_t ms) {
    g_now += ms;
    harness_.run([&] { harness_.airplay()->sweep_idle(); });
  }

  uint16_t base_ = 0;
  test::server_harness harness_;
  std::vector<int> fds_;
};

}  // namespace

// 32 connections from four addresses each show one photo (each becomes the current session in
// turn): newcomers from elsewhere are still served, one replaced holder giving way each time,
// while the current session keeps its place.
TEST_F(AirPlaySessions, AFullPortKeepsOnlyTheCurrentPhotoSession) {
  start();
  std::vector<int> holders;
  for (int host = 1; host <= 4; ++host)
    for (int i = 0; i < 8; ++i) {
      const int fd = open(airplay(), "127.0.7." + std::to_string(host));
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ask(fd, photo).rfind("HTTP/1.1 200", 0), 0u);
      holders.push_back(fd);
    }
  for (int probe = 0; probe < 6; ++probe) {
    const int fd = open(airplay(), "127.0.8.1");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ask(fd, server_info).rfind("HTTP/1.1 200", 0), 0u) << "probe " << probe;
    close_fd(fd);
  }
  EXPECT_EQ(ask(holders.back(), server_info).rfind("HTTP/1.1 200", 0), 0u)
      << "the current photo session gave way";
  EXPECT_EQ(count(k_srv_airplay_closed), 0) << "replaced holders end no session";
}

// A stranger's connection, or one whose photo another replaced, closing ends nothing; the
// current session's own close does (110: the application then restarts the player).
TEST_F(AirPlaySessions, OnlyTheCurrentSessionsOwnCloseEndsIt) {
  start();
  const int first = open(airplay(), "127.0.9.1");
  ASSERT_EQ(ask(first, photo).rfind("HTTP/1.1 200", 0), 0u);
  ASSERT_TRUE(harness_.wait_for(k_srv_airplay_started));
  const int stranger = open(airplay(), "127.0.9.2");
  ASSERT_EQ(ask(stranger, server_info).rfind("HTTP/1.1 200", 0), 0u);
  close_fd(stranger);
  const int second = open(airplay(), "127.0.9.3");
  ASSERT_EQ(ask(second, photo).rfind("HTTP/1.1 200", 0), 0u);
  close_fd(first);
  // Both closes are seen once a later request on another connection is answered... and a
  // moment for the network thread to hand them over.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(ask(second, server_info).rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(count(k_srv_airplay_closed), 0);
  close_fd(second);
  EXPECT_TRUE(harness_.wait_for(k_srv_airplay_closed));
}

namespace {

std::string digest_answer(const std::string& reply, const std::string& method,
                          const std::string& uri, const std::string& code) {
  const size_t at = reply.find("nonce=\"");
  if (at == std::string::npos) return "";
  const std::string nonce = reply.substr(at + 7, reply.find('"', at + 7) - at - 7);
  const std::string ha1 = hex_md5("iTunes:AirPlay:" + code, false);
  const std::string response =
      hex_md5(ha1 + ":" + nonce + ":" + hex_md5(method + ":" + uri, false), false);
  return "Authorization: Digest username=\"iTunes\", realm=\"AirPlay\", nonce=\"" + nonce +
         "\", uri=\"" + uri + "\", response=\"" + response + "\"\r\n";
}

struct challenge_route {
  const char* name;
  int port_offset;
  std::string method, uri, head, body;
};

// The request of the route with an Authorization line, or none.
std::string request_of(const challenge_route& r, int cseq, const std::string& authorization) {
  const bool rtsp = r.head.find("RTSP/1.0") != std::string::npos;
  return r.head + (rtsp ? "CSeq: " + std::to_string(cseq) + "\r\n" : "") + authorization +
         "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
}

}  // namespace

// With a passcode, on the AirPlay and AirTunes ports: three wrong answers from an address are
// free, the fourth makes it wait 2 s, and an answer within the wait is not tried but answered
// 503 with Retry-After (another address meanwhile answers as before); after the wait the right
// code is taken. Five wrong answers against one code, on any ports, ask for a new one-time code
// (114).
TEST_F(AirPlaySessions, WrongPasscodeAnswersArePacedOnEveryPort) {
  const std::string sdp = "v=0\r\nm=audio 0 RTP/AVP 96\r\na=rtpmap:96 L16/44100/2\r\n";
  const challenge_route routes[] = {
      {"PUT /photo on 7000", 1, "PUT", "/photo", "PUT /photo HTTP/1.1\r\n", "JPEG"},
      {"ANNOUNCE on 50000", 0, "ANNOUNCE", "rtsp://127.0.0.1/1",
       "ANNOUNCE rtsp://127.0.0.1/1 RTSP/1.0\r\nContent-Type: application/sdp\r\n", sdp},
  };
  for (const challenge_route& r : routes) {
    SCOPED_TRACE(r.name);
    start("4821");
    const uint16_t port = static_cast<uint16_t>(base_ + r.port_offset);
    const int fd = open(port, "127.0.10.1");
    std::string reply = ask(fd, request_of(r, 1, ""));
    ASSERT_NE(reply.find(" 401 "), std::string::npos) << reply;
    int cseq = 2;
    for (uint32_t i = 0; i <= passcode_guard::k_free_wrong; ++i) {
      reply = ask(fd, request_of(r, cseq++, digest_answer(reply, r.method, r.uri, "0000")));
      ASSERT_NE(reply.find(" 401 "), std::string::npos) << i << ": " << reply;
    }
    const std::string challenge = reply;
    reply = ask(fd, request_of(r, cseq++, digest_answer(challenge, r.method, r.uri, "4821")));
    EXPECT_NE(reply.find(" 503 Service Unavailable\r\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("Retry-After: 2\r\n"), std::string::npos) << reply;
    if (r.port_offset == 0) {
      EXPECT_NE(reply.find("CSeq: " + std::to_string(cseq - 1)), std::string::npos) << reply;
    }
    // Another address is not held up by this one (on the AirPlay port), and its wrong answer
    // counts with the others.
    const challenge_route& photo_route = routes[0];
    const int other = open(airplay(), "127.0.10.2");
    std::string theirs = ask(other, request_of(photo_route, 1, ""));
    theirs =
        ask(other, request_of(photo_route, 2,
                              digest_answer(theirs, photo_route.method, photo_route.uri, "1111")));
    EXPECT_NE(theirs.find(" 401 "), std::string::npos) << theirs;
    std::this_thread::sleep_for(std::chrono::milliseconds(2'100));
    // Five wrong answers in all, but within the code's first minute: it is not made anew yet.
    EXPECT_EQ(harness_.count(k_srv_wrong_answers), 0);
    reply = ask(fd, request_of(r, cseq++, digest_answer(challenge, r.method, r.uri, "4821")));
    EXPECT_EQ(reply.find(" 401 "), std::string::npos) << reply;
    EXPECT_EQ(reply.find(" 503 "), std::string::npos) << reply;
    for (int f : {fd, other}) close_fd(f);
    harness_.stop();
  }
}

namespace {

// The head of what arrives on fd within ms ("" for nothing).
std::string heard(int fd, int ms) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

std::string session_info(const std::string& id) {
  return "GET /server-info HTTP/1.1\r\nX-Apple-Session-ID: " + id + "\r\nContent-Length: 0\r\n\r\n";
}

std::string reverse_of(const std::string& id) {
  return "POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n"
         "X-Apple-Purpose: event\r\nX-Apple-Session-ID: " +
         id + "\r\nContent-Length: 0\r\n\r\n";
}

// Switches fd with `request` (a POST /reverse) and the head of the last reply: with a passcode
// the challenge is answered, as a sender that knows the code does on its reverse connection.
std::string switch_channel(int fd, const std::string& request, const std::string& code) {
  const std::string reply = ask(fd, request);
  if (code.empty() || reply.find(" 401 ") == std::string::npos) return reply;
  const size_t line = request.find("\r\n") + 2;
  return ask(fd, request.substr(0, line) + digest_answer(reply, "POST", "/reverse", code) +
                     request.substr(line));
}

// What a POST /reverse of a connection that proved nothing is answered: switched without a
// passcode, challenged with one.
std::string unproved_switch(const std::string& code) {
  return code.empty() ? "HTTP/1.1 101" : "HTTP/1.1 401";
}

}  // namespace

// A stranger's POST /reverse, from another address or from the presenter's own, takes nothing
// from a running slideshow: its asset requests go to its presenter's reverse channel only, with
// and without a passcode (which the stranger has not proved).
TEST_F(AirPlaySessions, AStrangersReverseChannelTakesNothingFromASlideshow) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>settings</key>"
      "<dict><key>slideDuration</key><integer>3</integer><key>theme</key><string>Classic</string>"
      "</dict><key>state</key><string>playing</string></dict></plist>";
  const std::string asset = "GET /slideshows/1/assets/1 HTTP/1.1";
  for (const std::string code : {"", "4821"}) {
    for (const std::string stranger_from : {"127.0.12.2", "127.0.12.1"}) {
      SCOPED_TRACE("passcode \"" + code + "\", stranger from " + stranger_from);
      start(code);
      const int presenter = open(airplay(), "127.0.12.1");
      ASSERT_EQ(ask(presenter, session_info("P")).rfind("HTTP/1.1 200", 0), 0u);
      const int channel = open(airplay(), "127.0.12.1");
      ASSERT_EQ(switch_channel(channel, reverse_of("P"), code).rfind("HTTP/1.1 101", 0), 0u);
      auto slideshow = [&](const std::string& authorization) {
        return put_slideshow(presenter, authorization, body);
      };
      std::string reply = slideshow("");
      if (!code.empty()) {
        ASSERT_NE(reply.find(" 401 "), std::string::npos) << reply;
        reply = slideshow(digest_answer(reply, "PUT", "/slideshows/1", code));
      }
      ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
      ASSERT_EQ(heard(channel, 3000).rfind(asset, 0), 0u);
      const int stranger = open(airplay(), stranger_from);
      ASSERT_EQ(ask(stranger, session_info("S")).rfind("HTTP/1.1 200", 0), 0u);
      const int theirs = open(airplay(), stranger_from);
      EXPECT_EQ(ask(theirs, reverse_of("S")).rfind(unproved_switch(code), 0), 0u);
      ASSERT_EQ(slideshow("").rfind("HTTP/1.1 200", 0), 0u);
      EXPECT_EQ(heard(channel, 3000).rfind(asset, 0), 0u) << "the presenter's channel";
      EXPECT_EQ(heard(theirs, 200), "") << "the stranger's channel";
      for (int fd : {presenter, channel, stranger, theirs}) close_fd(fd);
      harness_.stop();
    }
  }
}

// A second connection from another host never shares the engine of a sender that proved the
// passcode: its photo is challenged, not shown.
TEST_F(AirPlaySessions, AnotherHostsConnectionDoesNotShareASendersProof) {
  start("4821");
  const int sender = open(airplay(), "127.0.11.1");
  const std::string challenge = ask(sender, photo);
  ASSERT_NE(challenge.find(" 401 "), std::string::npos) << challenge;
  // Connected while the sender's context waits for its second connection.
  const int stranger = open(airplay(), "127.0.11.2");
  ASSERT_GE(stranger, 0);
  const std::string answer = digest_answer(challenge, "PUT", "/photo", "4821");
  const std::string proved =
      ask(sender, "PUT /photo HTTP/1.1\r\n" + answer + "Content-Length: 4\r\n\r\nJPEG");
  ASSERT_EQ(proved.rfind("HTTP/1.1 200", 0), 0u) << proved;
  const std::string theirs = ask(stranger, photo);
  EXPECT_NE(theirs.find(" 401 "), std::string::npos) << theirs;
  // And the sender keeps what it proved.
  EXPECT_EQ(ask(sender, photo).rfind("HTTP/1.1 200", 0), 0u);
}

// A device on the presenter's address (a NAT, two apps on one laptop), with one connection
// switched with POST /reverse (naming its own session, or none) before or after the presenter
// connects, shares nothing of it: with a passcode its photo and its stop are challenged after the
// presenter proved the code, and with or without one it hears none of the presenter's asset
// requests, which reach the presenter's own reverse channel.
TEST_F(AirPlaySessions, ADeviceOnThePresentersAddressSharesNothingOfIt) {
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>state</key>"
      "<string>playing</string></dict></plist>";
  const std::string asset = "GET /slideshows/1/assets/1 HTTP/1.1";
  struct device_case {
    std::string code;
    bool device_first;
    std::string device_session;  // "" names none
  };
  const device_case cases[] = {{"", true, ""},     {"", true, "D"},     {"", false, ""},
                               {"4821", true, ""}, {"4821", true, "D"}, {"4821", false, "D"}};
  for (const device_case& c : cases) {
    SCOPED_TRACE("passcode \"" + c.code + "\", the device " + (c.device_first ? "first" : "after") +
                 ", naming \"" + c.device_session + "\"");
    start(c.code);
    const std::string home = "127.0.13.1";
    int device = -1;
    auto device_connects = [&] {
      device = open(airplay(), home);
      const std::string named =
          c.device_session.empty() ? "" : "X-Apple-Session-ID: " + c.device_session + "\r\n";
      ASSERT_EQ(ask(device, "POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\n" + named +
                                "Content-Length: 0\r\n\r\n")
                    .rfind(unproved_switch(c.code), 0),
                0u);
    };
    if (c.device_first) device_connects();
    const int presenter = open(airplay(), home);
    const int channel = open(airplay(), home);
    if (!c.device_first) device_connects();
    ASSERT_EQ(ask(presenter, session_info("P")).rfind("HTTP/1.1 200", 0), 0u);
    ASSERT_EQ(switch_channel(channel, reverse_of("P"), c.code).rfind("HTTP/1.1 101", 0), 0u);
    auto slideshow = [&](const std::string& authorization) {
      return put_slideshow(presenter, authorization, body);
    };
    std::string reply = slideshow("");
    if (!c.code.empty()) reply = slideshow(digest_answer(reply, "PUT", "/slideshows/1", c.code));
    ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_EQ(heard(channel, 3000).rfind(asset, 0), 0u) << "the presenter's channel";
    if (!c.code.empty()) {
      EXPECT_NE(ask(device, photo).find(" 401 "), std::string::npos) << "the device's photo";
      EXPECT_NE(ask(device, "POST /stop HTTP/1.1\r\nContent-Length: 0\r\n\r\n").find(" 401 "),
                std::string::npos)
          << "the device's stop";
    }
    ASSERT_EQ(slideshow("").rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(heard(channel, 3000).rfind(asset, 0), 0u) << "the presenter's channel again";
    EXPECT_EQ(heard(device, 300), "") << "the device's channel";
    for (int fd : {presenter, channel, device}) close_fd(fd);
    harness_.stop();
  }
}

namespace {

const std::string playing =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>state</key>"
    "<string>playing</string></dict></plist>";
const std::string asset_request = "GET /slideshows/1/assets/1 HTTP/1.1";

// A sender's answer to an asset request on its reverse channel. With `read`, a request that
// follows it on the channel is answered too: the receiver has read the answer.
bool answer_asset(int channel, bool read = false) {
  const std::string picture = "bplist00";
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(picture.size()) + "\r\n\r\n" + picture;
  if (::send(channel, answer.data(), answer.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(answer.size()))
    return false;
  return !read || ask(channel, server_info).rfind("HTTP/1.1 200", 0) == 0;
}

}  // namespace

// A presenter that loses its reverse channel and opens another naming its session gets on the
// new one the request the old one left unanswered (at once when the old one's close was heard;
// when it went silent, once the old one has left it for the time a channel has to answer) and its
// next asset requests; the sender's answer on it reaches the slideshow, which asks for the next
// asset.
TEST_F(AirPlaySessions, AReopenedReverseChannelTakesThePresentersRequests) {
  test_clock clock;
  for (const std::string code : {"", "4821"}) {
    for (const bool closed : {true, false}) {
      SCOPED_TRACE("passcode \"" + code + "\", the old channel " + (closed ? "closed" : "silent"));
      start(code);
      const int presenter = open(airplay(), "127.0.14.1");
      int channel = open(airplay(), "127.0.14.1");
      ASSERT_EQ(ask(presenter, session_info("P")).rfind("HTTP/1.1 200", 0), 0u);
      ASSERT_EQ(switch_channel(channel, reverse_of("P"), code).rfind("HTTP/1.1 101", 0), 0u);
      auto slideshow = [&](const std::string& authorization) {
        return put_slideshow(presenter, authorization, playing);
      };
      std::string reply = slideshow("");
      if (!code.empty()) reply = slideshow(digest_answer(reply, "PUT", "/slideshows/1", code));
      ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
      ASSERT_EQ(heard(channel, 3000).rfind(asset_request, 0), 0u);
      const int old_channel = channel;
      if (closed) {
        close_fd(channel);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      channel = open(airplay(), "127.0.14.1");
      const std::string switched = switch_channel(channel, reverse_of("P"), code);
      ASSERT_EQ(switched.rfind("HTTP/1.1 101", 0), 0u);
      if (closed) {
        // The request the closed one left goes out on the new one once it is there.
        const std::string left = switched.find(asset_request) != std::string::npos
                                     ? asset_request
                                     : heard(channel, 3000);
        EXPECT_EQ(left.rfind(asset_request, 0), 0u) << "the request left";
      } else {
        // The old one may still answer: the new one waits until its time is up.
        EXPECT_EQ(heard(channel, 300), "") << "the new channel, at once";
        pass(bd_airplay_server::k_reverse_answer_ms);
        EXPECT_EQ(heard(channel, 3000).rfind(asset_request, 0), 0u) << "the request left";
      }
      ASSERT_TRUE(answer_asset(channel));
      ASSERT_EQ(slideshow("").rfind("HTTP/1.1 200", 0), 0u);
      EXPECT_EQ(heard(channel, 3000).rfind(asset_request, 0), 0u) << "the new channel";
      if (!closed) {
        EXPECT_EQ(heard(old_channel, 200), "") << "the old channel";
      }
      // The sender answers the request on the new channel; the slideshow asks again.
      ASSERT_TRUE(answer_asset(channel));
      ASSERT_EQ(slideshow("").rfind("HTTP/1.1 200", 0), 0u);
      EXPECT_EQ(heard(channel, 3000).rfind(asset_request, 0), 0u) << "the new channel, again";
      for (int fd : {presenter, channel}) close_fd(fd);
      if (!closed) close_fd(old_channel);
      harness_.stop();
    }
  }
}

// A device that copies the presenter's session id (it travels in clear), from another address
// or from the presenter's, before the presenter's channel carried anything or after, takes
// nothing of it while the presenter's channel answers, with a passcode and without: it hears none
// of the presenter's asset requests, the presenter's channel keeps them, and it is not closed as
// silent while its sender keeps asking.
TEST_F(AirPlaySessions, ACopiedSessionIdTakesNothingOfThePresentersChannel) {
  test_clock clock;
  for (const std::string code : {"", "4821"}) {
    for (const std::string copier_from : {"127.0.15.2", "127.0.15.1"}) {
      for (const bool early : {true, false}) {
        SCOPED_TRACE("passcode \"" + code + "\", the copier from " + copier_from +
                     (early ? ", before the first request" : ", after it"));
        start(code);
        const int presenter = open(airplay(), "127.0.15.1");
        ASSERT_EQ(ask(presenter, session_info("P")).rfind("HTTP/1.1 200", 0), 0u);
        const int channel = open(airplay(), "127.0.15.1");
        ASSERT_EQ(switch_channel(channel, reverse_of("P"), code).rfind("HTTP/1.1 101", 0), 0u);
        int copier = -1, theirs = -1;
        auto copy = [&] {
          copier = open(airplay(), copier_from);
          ASSERT_EQ(ask(copier, session_info("P")).rfind("HTTP/1.1 200", 0), 0u);
          theirs = open(airplay(), copier_from);
          ASSERT_EQ(ask(theirs, reverse_of("P")).rfind(unproved_switch(code), 0), 0u);
        };
        if (early) copy();
        auto slideshow = [&](const std::string& authorization) {
          return put_slideshow(presenter, authorization, playing);
        };
        std::string reply = slideshow("");
        if (!code.empty()) reply = slideshow(digest_answer(reply, "PUT", "/slideshows/1", code));
        ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
        EXPECT_EQ(heard(channel, 3000).rfind(asset_request, 0), 0u) << "the presenter's channel";
        ASSERT_TRUE(answer_asset(channel, true));
        if (!early) copy();
        // An answering channel keeps its place however long its sender leaves it unasked.
        pass(bd_airplay_server::k_reverse_answer_ms);
        ASSERT_EQ(slideshow("").rfind("HTTP/1.1 200", 0), 0u);
        EXPECT_EQ(heard(channel, 3000).rfind(asset_request, 0), 0u) << "the presenter's channel";
        ASSERT_TRUE(answer_asset(channel, true));
        EXPECT_EQ(heard(theirs, 200), "") << "the copier's channel";
        // The presenter keeps asking; its channel lives past a session's silence.
        for (int step = 0; step < 2; ++step) {
          pass(bd_server::k_session_silence_ms / 2 + 1'000);
          ASSERT_EQ(ask(presenter, session_info("P")).rfind("HTTP/1.1 200", 0), 0u);
        }
        ASSERT_EQ(slideshow("").rfind("HTTP/1.1 200", 0), 0u);
        EXPECT_EQ(heard(channel, 3000).rfind(asset_request, 0), 0u)
            << "the presenter's channel, kept";
        EXPECT_EQ(heard(theirs, 200), "") << "the copier's channel at the end";
        for (int fd : {presenter, channel, copier, theirs}) close_fd(fd);
        harness_.stop();
      }
    }
  }
}

// The receiver cannot tell two devices on one address apart when neither names itself nor proves
// a key; of their reverse channels naming nothing, the one that carried a request of the sender
// keeps it while it answers, one that carried nothing yet gives way to the newer, and a request
// waits for a newer one while the one there came well before the connection asking (as the npm
// client asks while its channel opens): a device there hears none of a nameless presenter's asset
// requests whether it opened its channel first (a while before) or after, with a passcode (which
// the presenter proved) and without.
TEST_F(AirPlaySessions, ANamelessDeviceTakesNothingOfANamelessPresentersChannel) {
  test_clock clock;
  const std::string info = "GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  const std::string reverse =
      "POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nConnection: Upgrade\r\n"
      "X-Apple-Purpose: event\r\nContent-Length: 0\r\n\r\n";
  enum class order { device_first, asked_before_its_channel, device_after };
  for (const std::string code : {"", "4821"}) {
    for (const order o :
         {order::device_first, order::asked_before_its_channel, order::device_after}) {
      SCOPED_TRACE("passcode \"" + code + "\", case " + std::to_string(static_cast<int>(o)));
      start(code);
      const std::string home = "127.0.16.1";
      int device = -1;
      auto device_switches = [&] {
        device = open(airplay(), home);
        ASSERT_EQ(ask(device, reverse).rfind(unproved_switch(code), 0), 0u);
      };
      if (o != order::device_after) {
        device_switches();
        g_now += 2'000;
      }
      const int presenter = open(airplay(), home);
      ASSERT_EQ(ask(presenter, info).rfind("HTTP/1.1 200", 0), 0u);
      const int channel = open(airplay(), home);
      std::string switched;  // the switch's reply, and what came with it
      auto channel_switches = [&] {
        switched = switch_channel(channel, reverse, code);
        ASSERT_EQ(switched.rfind("HTTP/1.1 101", 0), 0u);
      };
      if (o != order::asked_before_its_channel) channel_switches();
      auto slideshow = [&](const std::string& authorization) {
        return put_slideshow(presenter, authorization, playing);
      };
      std::string reply = slideshow("");
      if (!code.empty()) reply = slideshow(digest_answer(reply, "PUT", "/slideshows/1", code));
      ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
      if (o == order::asked_before_its_channel) channel_switches();
      // The request that waited goes out right after the switch's reply.
      const std::string first =
          switched.find(asset_request) != std::string::npos ? asset_request : heard(channel, 3000);
      EXPECT_EQ(first.rfind(asset_request, 0), 0u) << "the presenter's channel";
      ASSERT_TRUE(answer_asset(channel));
      if (o == order::device_after) device_switches();
      ASSERT_EQ(slideshow("").rfind("HTTP/1.1 200", 0), 0u);
      EXPECT_EQ(heard(channel, 3000).rfind(asset_request, 0), 0u) << "the presenter's, again";
      EXPECT_EQ(heard(device, 300), "") << "the device's channel";
      for (int fd : {presenter, channel, device}) close_fd(fd);
      harness_.stop();
    }
  }
}

namespace {

// One request with a binary body, and the status line and body of its reply.
std::pair<std::string, std::string> post_bytes(int fd, const std::string& path,
                                               const bd_sender::bytes& body) {
  const std::string head =
      "POST " + path + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::string reply = ask(fd, head + std::string(body.begin(), body.end()));
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return {};
  const size_t length_at = reply.find("Content-Length: ");
  const size_t length = length_at < end ? std::stoul(reply.substr(length_at + 16)) : 0;
  while (reply.size() < end + 4 + length) {
    const std::string more = heard(fd, 1000);
    if (more.empty()) break;
    reply += more;
  }
  return {reply.substr(0, reply.find("\r\n")), reply.substr(end + 4, length)};
}

// The test sender's pairing on fd (pair-setup and both halves of pair-verify, the receiver's
// signature checked): true when its key is proved.
bool pair(int fd, bd_sender::air_test_sender& device) {
  const auto setup = post_bytes(fd, "/pair-setup", device.pair_setup_body());
  const auto first = post_bytes(fd, "/pair-verify", device.pair_verify_first_body());
  if (setup.second.size() != 32 || first.second.size() != 96 ||
      !device.accept_pair_verify_reply(reinterpret_cast<const uint8_t*>(first.second.data()), 96,
                                       reinterpret_cast<const uint8_t*>(setup.second.data())))
    return false;
  return post_bytes(fd, "/pair-verify", device.pair_verify_second_body()).first ==
         "RTSP/1.0 200 OK";
}

}  // namespace

// A channel serves only a sender it proves, by what the sender's own request connection proved:
// the same pair-verify key, or its own answer to the passcode. A copier on the presenter's
// address that proves a key of its own, on a connection naming the presenter's session and again
// on the channel it switches naming it, hears none of the presenter's asset requests, with and
// without a passcode; and a channel that proves less than a presenter that paired (no key of its
// own, no passcode) carries nothing of it until a channel proving its key comes.
TEST_F(AirPlaySessions, AChannelServesOnlyASenderItProves) {
  struct proof_case {
    const char* name;
    std::string code;
    bool presenter_pairs;
  };
  const proof_case cases[] = {{"no passcode, presenter unpaired", "", false},
                              {"no passcode, presenter paired", "", true},
                              {"passcode, presenter paired", "4821", true}};
  for (const proof_case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.code);
    const std::string home = "127.0.17.1";
    bd_sender::air_test_sender presenter_key, copier_key;
    const int presenter = open(airplay(), home);
    if (c.presenter_pairs) {
      ASSERT_TRUE(pair(presenter, presenter_key));
    }
    ASSERT_EQ(ask(presenter, session_info("P")).rfind("HTTP/1.1 200", 0), 0u);
    auto slideshow = [&] {
      std::string reply = put_slideshow(presenter, "", playing);
      if (reply.find(" 401 ") != std::string::npos)
        reply =
            put_slideshow(presenter, digest_answer(reply, "PUT", "/slideshows/1", c.code), playing);
      return reply;
    };
    int channel = -1;
    if (c.presenter_pairs && c.code.empty()) {
      // Proving less than the presenter, a channel of its session carries nothing of it.
      const int weaker = open(airplay(), home);
      ASSERT_EQ(ask(weaker, reverse_of("P")).rfind("HTTP/1.1 101", 0), 0u);
      ASSERT_EQ(slideshow().rfind("HTTP/1.1 200", 0), 0u);
      EXPECT_EQ(heard(weaker, 300), "") << "a channel that proved no key";
      channel = open(airplay(), home);
      ASSERT_TRUE(pair(channel, presenter_key));
      const std::string switched = ask(channel, reverse_of("P"));
      ASSERT_EQ(switched.rfind("HTTP/1.1 101", 0), 0u);
      const std::string waited =
          switched.find(asset_request) != std::string::npos ? asset_request : heard(channel, 3000);
      EXPECT_EQ(waited.rfind(asset_request, 0), 0u) << "the request that waited for its channel";
    } else {
      channel = open(airplay(), home);
      if (c.presenter_pairs) {
        ASSERT_TRUE(pair(channel, presenter_key));
      }
      ASSERT_EQ(switch_channel(channel, reverse_of("P"), c.code).rfind("HTTP/1.1 101", 0), 0u);
      ASSERT_EQ(slideshow().rfind("HTTP/1.1 200", 0), 0u);
      EXPECT_EQ(heard(channel, 3000).rfind(asset_request, 0), 0u) << "the presenter's channel";
    }
    ASSERT_TRUE(answer_asset(channel, true));
    const int copier = open(airplay(), home);
    ASSERT_TRUE(pair(copier, copier_key));
    ASSERT_EQ(ask(copier, session_info("P")).rfind("HTTP/1.1 200", 0), 0u);
    const int theirs = open(airplay(), home);
    ASSERT_TRUE(pair(theirs, copier_key));
    EXPECT_EQ(ask(theirs, reverse_of("P")).rfind(unproved_switch(c.code), 0), 0u);
    ASSERT_EQ(slideshow().rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(heard(channel, 3000).rfind(asset_request, 0), 0u) << "the presenter's, again";
    EXPECT_EQ(heard(theirs, 300), "") << "the copier's channel";
    harness_.stop();
  }
}

// With a passcode, a connection that proved nothing is challenged at its POST /reverse: a
// neighbour on the presenter's address that names the presenter's session, before the
// presenter's channel or after it, never becomes a channel, so when the presenter's channel
// closes the presenter's requests wait for the one it reopens (answering the challenge on it);
// and a nameless sender's request waits for its own channel beside a device that has just switched
// an empty one.
TEST_F(AirPlaySessions, WithAPasscodeAnUnprovedChannelNeverServes) {
  const std::string code = "4821";
  for (const bool neighbour_first : {true, false}) {
    SCOPED_TRACE(neighbour_first ? "the neighbour first" : "the neighbour after");
    start(code);
    const std::string home = "127.0.18.1";
    const int presenter = open(airplay(), home);
    ASSERT_EQ(ask(presenter, session_info("P")).rfind("HTTP/1.1 200", 0), 0u);
    const int neighbour = open(airplay(), home);
    auto neighbour_switches = [&] {
      EXPECT_EQ(ask(neighbour, reverse_of("P")).rfind("HTTP/1.1 401", 0), 0u);
    };
    if (neighbour_first) neighbour_switches();
    int channel = open(airplay(), home);
    ASSERT_EQ(switch_channel(channel, reverse_of("P"), code).rfind("HTTP/1.1 101", 0), 0u);
    if (!neighbour_first) neighbour_switches();
    std::string reply = put_slideshow(presenter, "", playing);
    reply = put_slideshow(presenter, digest_answer(reply, "PUT", "/slideshows/1", code), playing);
    ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
    EXPECT_EQ(heard(channel, 3000).rfind(asset_request, 0), 0u) << "the presenter's channel";
    ASSERT_TRUE(answer_asset(channel, true));
    close_fd(channel);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(put_slideshow(presenter, "", playing).rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(heard(neighbour, 300), "") << "the neighbour, once the channel closed";
    channel = open(airplay(), home);
    const std::string switched = switch_channel(channel, reverse_of("P"), code);
    ASSERT_EQ(switched.rfind("HTTP/1.1 101", 0), 0u);
    const std::string waited =
        switched.find(asset_request) != std::string::npos ? asset_request : heard(channel, 3000);
    EXPECT_EQ(waited.rfind(asset_request, 0), 0u) << "the reopened channel";
    EXPECT_EQ(heard(neighbour, 300), "") << "the neighbour at the end";
    harness_.stop();
  }
  // A nameless sender that asks before its channel opens, beside a device on its address that
  // has just switched an empty channel.
  start(code);
  const std::string home = "127.0.18.2";
  const std::string info = "GET /server-info HTTP/1.1\r\nContent-Length: 0\r\n\r\n";
  const std::string reverse =
      "POST /reverse HTTP/1.1\r\nUpgrade: PTTH/1.0\r\nContent-Length: 0\r\n\r\n";
  const int presenter = open(airplay(), home);
  ASSERT_EQ(ask(presenter, info).rfind("HTTP/1.1 200", 0), 0u);
  const int device = open(airplay(), home);
  EXPECT_EQ(ask(device, reverse).rfind("HTTP/1.1 401", 0), 0u);
  std::string reply = put_slideshow(presenter, "", playing);
  reply = put_slideshow(presenter, digest_answer(reply, "PUT", "/slideshows/1", code), playing);
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_EQ(heard(device, 300), "") << "the device";
  const int channel = open(airplay(), home);
  const std::string switched = switch_channel(channel, reverse, code);
  ASSERT_EQ(switched.rfind("HTTP/1.1 101", 0), 0u);
  const std::string waited =
      switched.find(asset_request) != std::string::npos ? asset_request : heard(channel, 3000);
  EXPECT_EQ(waited.rfind(asset_request, 0), 0u) << "the sender's own channel";
}
