/*
 * Carries UDP datagrams between two loopback endpoints through two simulated links, one per
 * direction. A single thread runs the loop in State::Run: it reads both sockets, lets Arrive lose,
 * drop or queue each datagram, then Advance gives queued ones their time on the wire and Deliver
 * sends those whose delay is over. All times are monotonic microseconds, and the link shape in
 * force is looked up by time in the phase schedule. The thread holds the lock except while it
 * polls, which is when CurrentPhase and Stats get their turn.
 */
#include "tools/bottleneck/bottleneck_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

namespace bd_bottleneck {

namespace {

uint64_t NowUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

bool ParseNumber(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // make a good number fail.
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The whole text must be consumed, which refuses "1Mbit"; the isfinite test refuses "nan" and
  // "inf", which strtod accepts.
  if (errno != 0 || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0) return false;
  *out = v;
  return true;
}

}  // namespace

int OpenLoopbackUdp(uint16_t port, bool nonblocking, uint16_t* bound_port, std::string* error) {
  const int fd =
      ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  const int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // getsockname fills in the port the kernel picked when `port` is 0.
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    *error = "bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  if (bound_port) *bound_port = ntohs(a.sin_port);
  return fd;
}

bool ParseLinkShape(const std::string& text, LinkShape* out, std::string* error) {
  // Parsed into a local, so *out stays as it was on failure. Keys not given keep their defaults,
  // and a repeated key takes its last value.
  LinkShape shape;
  size_t at = 0;
  // `<=` lets an empty text or a trailing comma produce one last empty item, which ends the loop
  // below; an empty item before another comma is an error.
  while (at <= text.size()) {
    const size_t comma = std::min(text.find(',', at), text.size());
    const std::string item = text.substr(at, comma - at);
    at = comma + 1;
    if (item.empty()) {
      if (comma == text.size()) break;
      *error = "empty item in \"" + text + "\"";
      return false;
    }
    const size_t eq = item.find('=');
    if (eq == std::string::npos) {
      *error = "\"" + item + "\" is not key=value";
      return false;
    }
    const std::string key = item.substr(0, eq);
    std::string value = item.substr(eq + 1);
    double scale = 1, v = 0;
    // A suffix counts only for its own key: "rate=1.5M" becomes 1.5 * 1e6 = 1500000, "loss=2%"
    // becomes 0.02, while "delay=2k" fails in ParseNumber.
    if (key == "rate" && !value.empty() && (value.back() == 'k' || value.back() == 'M')) {
      scale = value.back() == 'k' ? 1e3 : 1e6;
      value.pop_back();
    } else if (key == "loss" && !value.empty() && value.back() == '%') {
      scale = 0.01;
      value.pop_back();
    }
    if (!ParseNumber(value, &v)) {
      *error = "\"" + item + "\" has no usable number";
      return false;
    }
    v *= scale;
    // Ranges are checked after scaling and before the conversion; 4e9 still fits 32 bits. A known
    // key with a value out of range falls through to the last branch.
    if (key == "rate" && v <= 4e9) {
      shape.rate_bps = uint32_t(std::lround(v));
    } else if (key == "delay" && v <= 60000) {
      shape.delay_ms = uint32_t(std::lround(v));
    } else if (key == "loss" && v <= 1) {
      shape.loss = v;
    } else if (key == "queue" && v >= 1 && v <= 1000000) {
      shape.queue_packets = uint32_t(std::lround(v));
    } else {
      *error = "\"" + item + "\": unknown key or value out of range";
      return false;
    }
  }
  *out = shape;
  return true;
}

std::string DescribeLinkShape(const LinkShape& s) {
  char text[128];
  std::snprintf(text, sizeof text, "rate=%uk,delay=%u,loss=%g%%,queue=%u", s.rate_bps / 1000,
                s.delay_ms, s.loss * 100, s.queue_packets);
  return text;
}

double LinkStats::Use(const LinkShape& shape, uint32_t ms) const {
  if (shape.rate_bps == 0 || ms == 0) return 0;
  // 50,000 bytes are 400,000 bits; at 800,000 bit/s over 1,000 ms that is a use of 0.5.
  return double(sent_bytes) * 8 / (double(shape.rate_bps) * ms / 1000);
}

double LinkStats::QueueMs(double quantile) const {
  if (queue_us.empty()) return 0;
  // nth_element reorders its input, so it works on a copy.
  std::vector<uint32_t> v = queue_us;
  // With 200 waits, 0.95 picks index 190 of the sorted order; 1 would give 200 and is held to the
  // last index, 199.
  const size_t i = std::min(v.size() - 1, size_t(quantile * double(v.size())));
  std::nth_element(v.begin(), v.begin() + ptrdiff_t(i), v.end());
  return v[i] / 1000.0;
}

// All that one run needs. The thread holds a reference to it, so it must be joined before the
// State is replaced or destroyed.
struct BottleneckRelay::State {
  struct Waiting {
    uint64_t arrival;
    std::vector<uint8_t> data;
  };
  struct Carried {
    uint64_t due;
    std::vector<uint8_t> data;
  };
  struct Link {
    int out_fd = -1;
    sockaddr_in to{};
    bool to_known = false;
    uint64_t free_at = 0;  // when the datagram on the wire has left
    // Waiting for the wire only: the datagram being sent has already moved to `carried`, so it
    // does not count against queue_packets.
    std::deque<Waiting> queue;
    std::deque<Carried> carried;  // on their way, in order
    std::vector<LinkStats> stats;
  };

  std::vector<LinkPhase> phases;
  std::vector<uint64_t> phase_end;  // microseconds after the start
  uint64_t start = 0;
  int a_fd = -1, b_fd = -1;
  uint16_t a_port = 0;
  Link links[2];  // 0: A to B, 1: B to A
  std::mt19937_64 random;
  mutable std::mutex lock;
  std::atomic<bool> stop{false};
  std::thread thread;

  // phase_end holds running sums, each an exclusive end: phases of 2 s and 3 s give 2000000 and
  // 5000000, so exactly 2 s is in the second phase. Anything past the last end stays in the last
  // phase. `phases` must not be empty.
  size_t PhaseAt(uint64_t t) const {
    const uint64_t since = t > start ? t - start : 0;
    for (size_t i = 0; i < phase_end.size(); ++i)
      if (since < phase_end[i]) return i;
    return phases.size() - 1;
  }
  const LinkShape& ShapeAt(int dir, uint64_t t) const {
    const LinkPhase& p = phases[PhaseAt(t)];
    return dir == 0 ? p.forward : p.backward;
  }

  // A datagram arrives on a link: lost, dropped at a full queue, or queued.
  void Arrive(int dir, uint64_t now, const uint8_t* data, size_t n) {
    Link& l = links[dir];
    const LinkShape& s = ShapeAt(dir, now);
    LinkStats& st = l.stats[PhaseAt(now)];
    ++st.arrived;
    // Both directions share one generator, and a link without loss draws nothing from it.
    if (s.loss > 0 && std::uniform_real_distribution<double>(0, 1)(random) < s.loss) {
      ++st.lost;
      return;
    }
    if (s.rate_bps != 0 && l.queue.size() >= s.queue_packets) {
      ++st.dropped;
      return;
    }
    l.queue.push_back({now, std::vector<uint8_t>(data, data + n)});
  }

  // Puts on the wire what the link can have started by now; each datagram leaves the far end
  // its delay after it was sent.
  void Advance(int dir, uint64_t now) {
    Link& l = links[dir];
    while (!l.queue.empty()) {
      Waiting& w = l.queue.front();
      // Sending begins once the datagram is there and the wire is free. At 800 kbit/s 1,000 bytes
      // take 10,000 us: with arrivals at 0 and 2,000, the second begins at 10,000 after waiting
      // 8,000, ends at 20,000 and with 30 ms of delay is due at 50,000.
      const uint64_t begin = std::max(l.free_at, w.arrival);
      if (begin > now) break;
      const LinkShape& s = ShapeAt(dir, begin);
      const uint64_t send_us = s.rate_bps ? uint64_t(w.data.size()) * 8 * 1000000 / s.rate_bps : 0;
      const uint64_t end = begin + send_us;
      // Counted on from `begin`, not from `now`, so a thread that wakes late does not lower the
      // link's rate.
      l.free_at = end;
      LinkStats& sent_in = l.stats[PhaseAt(end)];
      ++sent_in.sent;
      sent_in.sent_bytes += w.data.size();
      sent_in.busy_us += send_us;
      // The wait belongs to the phase of arrival, the bytes to the phase in which sending ends, so
      // the two may land in different entries of `stats`.
      l.stats[PhaseAt(w.arrival)].queue_us.push_back(
          uint32_t(std::min<uint64_t>(begin - w.arrival, UINT32_MAX)));
      l.carried.push_back({end + uint64_t(s.delay_ms) * 1000, std::move(w.data)});
      // `w` refers to the front element, so this pop has to stay last.
      l.queue.pop_front();
    }
  }

  void Deliver(int dir, uint64_t now) {
    Link& l = links[dir];
    // Only the front is tested, which keeps the order when a later phase has a shorter delay: one
    // due at 90 ms behind one due at 100 ms waits for it.
    while (!l.carried.empty() && l.carried.front().due <= now) {
      const auto& d = l.carried.front().data;
      // Until side A has sent something its address is unknown, and what falls due for it is
      // discarded.
      if (l.to_known)
        ::sendto(l.out_fd, d.data(), d.size(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&l.to), sizeof l.to);
      l.carried.pop_front();
    }
  }

  uint64_t NextWake(uint64_t now) const {
    // Stop does not interrupt the poll, so this cap of 100 ms bounds how long the thread takes to
    // notice it.
    uint64_t next = now + 100000;
    for (const Link& l : links) {
      if (!l.carried.empty()) next = std::min(next, l.carried.front().due);
      // The same start time as in Advance, so the thread wakes when the front datagram can go.
      if (!l.queue.empty()) next = std::min(next, std::max(l.free_at, l.queue.front().arrival));
    }
    return next;
  }

  void Run() {
    std::vector<uint8_t> buffer(65536);
    std::unique_lock<std::mutex> hold(lock);
    while (!stop.load()) {
      uint64_t now = NowUs();
      for (int dir = 0; dir < 2; ++dir) {
        Advance(dir, now);
        Deliver(dir, now);
      }
      now = NowUs();
      const uint64_t wake = NextWake(now);
      const uint64_t wait = wake > now ? wake - now : 0;
      // ppoll takes nanoseconds, so waits shorter than poll's 1 ms step are kept: 2,500 us becomes
      // {0, 2500000}.
      timespec ts{time_t(wait / 1000000), long(wait % 1000000) * 1000};
      pollfd fds[2] = {{a_fd, POLLIN, 0}, {b_fd, POLLIN, 0}};
      hold.unlock();
      ::ppoll(fds, 2, &ts, nullptr);
      hold.lock();
      for (int dir = 0; dir < 2; ++dir) {
        const int fd = dir == 0 ? a_fd : b_fd;
        // The sockets do not block, so recvfrom fails once the socket is drained and ends the
        // loop.
        for (;;) {
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &len);
          if (n < 0) break;
          if (dir == 0) {  // side A's address is where its datagrams come from
            links[1].to = from;
            links[1].to_known = true;
          }
          Arrive(dir, NowUs(), buffer.data(), size_t(n));
        }
      }
    }
  }
};

BottleneckRelay::BottleneckRelay() : state_(std::make_unique<State>()) {}

BottleneckRelay::~BottleneckRelay() { Stop(); }

bool BottleneckRelay::Start(uint16_t a_port, uint16_t b_port, std::vector<LinkPhase> phases,
                            uint32_t seed, std::string* error) {
  Stop();
  // A fresh State clears the counters, the schedule and the stop flag; the Stop above has joined
  // the old thread, which still referred to the previous one.
  state_ = std::make_unique<State>();
  State& s = *state_;
  if (phases.empty()) {
    *error = "no phases";
    return false;
  }
  s.phases = std::move(phases);
  uint64_t end = 0;
  for (const LinkPhase& p : s.phases) s.phase_end.push_back(end += uint64_t(p.ms) * 1000);
  // One entry per phase, so any index from PhaseAt is valid here.
  for (State::Link& l : s.links) l.stats.resize(s.phases.size());
  s.random.seed(seed);
  s.a_fd = OpenLoopbackUdp(a_port, true, &s.a_port, error);
  s.b_fd = s.a_fd >= 0 ? OpenLoopbackUdp(0, true, nullptr, error) : -1;
  if (s.b_fd < 0) {
    if (s.a_fd >= 0) ::close(s.a_fd);
    s.a_fd = -1;
    return false;
  }
  s.links[0].out_fd = s.b_fd;
  s.links[0].to.sin_family = AF_INET;
  s.links[0].to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  s.links[0].to.sin_port = htons(b_port);
  s.links[0].to_known = true;
  s.links[1].out_fd = s.a_fd;
  s.start = NowUs();
  // Started last: the thread reads the sockets, the links and `start` from its first pass on.
  s.thread = std::thread([&s] { s.Run(); });
  return true;
}

// Joins before closing, so the thread never polls a closed descriptor. The State itself stays, so
// Stats still answers afterwards, and a second call finds nothing left to do.
void BottleneckRelay::Stop() {
  State& s = *state_;
  if (s.thread.joinable()) {
    s.stop = true;
    s.thread.join();
  }
  if (s.a_fd >= 0) ::close(s.a_fd);
  if (s.b_fd >= 0) ::close(s.b_fd);
  s.a_fd = s.b_fd = -1;
}

uint16_t BottleneckRelay::APort() const { return state_->a_port; }

size_t BottleneckRelay::CurrentPhase() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  // Before Start there are no phases, and PhaseAt needs at least one.
  return state_->phases.empty() ? 0 : state_->PhaseAt(NowUs());
}

LinkStats BottleneckRelay::Stats(size_t phase, bool forward) const {
  std::lock_guard<std::mutex> hold(state_->lock);
  const auto& stats = state_->links[forward ? 0 : 1].stats;
  return phase < stats.size() ? stats[phase] : LinkStats{};
}

}  // namespace bd_bottleneck
