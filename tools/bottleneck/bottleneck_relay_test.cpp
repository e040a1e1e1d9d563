// The relay's link model against the clock: a burst into a slow link leaves at the link's rate
// after its delay, what the queue cannot hold is dropped, random loss takes its share, and the
// way back is a link of its own.
#include "tools/bottleneck/bottleneck_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace bd_bottleneck {
namespace {

using Clock = std::chrono::steady_clock;

class Endpoint {
 public:
  Endpoint() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 4 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Endpoint() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  void SendTo(uint16_t port, size_t bytes, uint32_t tag = 0) {
    std::vector<uint8_t> d(bytes, 0);
    std::memcpy(d.data(), &tag, std::min(sizeof tag, bytes));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Datagrams until `quiet` passes without one; the arrival time of each and where the first
  // came from.
  std::vector<Clock::time_point> Receive(std::chrono::milliseconds quiet, uint16_t* from_port) {
    std::vector<Clock::time_point> at;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, int(quiet.count())) <= 0) return at;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len) < 0)
        return at;
      if (at.empty() && from_port) *from_port = ntohs(from.sin_port);
      at.push_back(Clock::now());
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST(LinkShape, ParsesItsItemsAndRefusesTheRest) {
  LinkShape s;
  std::string error;
  ASSERT_TRUE(ParseLinkShape("rate=1.5M,delay=40,loss=2%,queue=1000", &s, &error)) << error;
  EXPECT_EQ(s.rate_bps, 1500000u);
  EXPECT_EQ(s.delay_ms, 40u);
  EXPECT_DOUBLE_EQ(s.loss, 0.02);
  EXPECT_EQ(s.queue_packets, 1000u);
  ASSERT_TRUE(ParseLinkShape("loss=0.5,rate=800k", &s, &error)) << error;
  EXPECT_EQ(s.rate_bps, 800000u);
  EXPECT_DOUBLE_EQ(s.loss, 0.5);
  EXPECT_EQ(s.delay_ms, 0u);
  ASSERT_TRUE(ParseLinkShape("", &s, &error));
  for (const char* bad : {"rate", "rate=", "rate=-1", "speed=1", "loss=150%", "queue=0",
                          "delay=1e9", "rate=1M,,delay=2", "rate=1Mbit", "loss=nan"})
    EXPECT_FALSE(ParseLinkShape(bad, &s, &error)) << bad;
}

// 200 datagrams of 1,000 bytes at once into 800 kbit/s with a queue of 50 and 30 ms of delay:
// the queue's worth arrives, one every 10 ms from 40 ms on, and the rest is dropped.
TEST(BottleneckRelay, ABurstLeavesAtTheLinkRateAfterItsDelay) {
  Endpoint a, b;
  LinkPhase p;
  p.name = "slow";
  p.ms = 10000;
  p.forward = {800000, 30, 0, 50};
  BottleneckRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start(0, b.Port(), {p}, 1, &error)) << error;
  const Clock::time_point sent = Clock::now();
  for (uint32_t i = 0; i < 200; ++i) a.SendTo(relay.APort(), 1000, i);
  const auto at = b.Receive(std::chrono::milliseconds(300), nullptr);
  relay.Stop();
  ASSERT_GE(at.size(), 50u);
  EXPECT_LE(at.size(), 53u);
  // Never before the delay and the first datagram's 10 ms on the wire; later only by as much
  // as a busy machine takes to schedule the relay.
  EXPECT_GE(Ms(at.front() - sent), 39);
  EXPECT_LT(Ms(at.front() - sent), 100);
  EXPECT_NEAR(Ms(at.back() - at.front()) / double(at.size() - 1), 10, 1.5);
  const LinkStats st = relay.Stats(0, true);
  EXPECT_EQ(st.arrived, 200u);
  EXPECT_EQ(st.sent, at.size());
  EXPECT_EQ(st.dropped, 200u - at.size());
  EXPECT_NEAR(st.QueueMs(1), 10.0 * double(at.size() - 1), 15);
}

// The way back has a shape of its own: 20 % loss there, none on the way out.
TEST(BottleneckRelay, TheWayBackLosesItsShare) {
  Endpoint a, b;
  LinkPhase p;
  p.name = "lossy back";
  p.ms = 10000;
  p.forward = {0, 5, 0, 1000};
  p.backward = {0, 5, 0.2, 1000};
  BottleneckRelay relay;
  std::string error;
  ASSERT_TRUE(relay.Start(0, b.Port(), {p}, 7, &error)) << error;
  a.SendTo(relay.APort(), 100);
  uint16_t relay_b = 0;
  ASSERT_EQ(b.Receive(std::chrono::milliseconds(200), &relay_b).size(), 1u);
  for (uint32_t i = 0; i < 1000; ++i) b.SendTo(relay_b, 100, i);
  const auto back = a.Receive(std::chrono::milliseconds(300), nullptr);
  relay.Stop();
  // 800 expected; 4.7 standard deviations either way.
  EXPECT_GE(back.size(), 740u);
  EXPECT_LE(back.size(), 860u);
  const LinkStats st = relay.Stats(0, false);
  EXPECT_EQ(st.arrived, 1000u);
  EXPECT_EQ(st.lost + st.sent, 1000u);
  EXPECT_EQ(st.sent, back.size());
  EXPECT_EQ(relay.Stats(0, true).lost, 0u);
}

}  // namespace
}  // namespace bd_bottleneck
