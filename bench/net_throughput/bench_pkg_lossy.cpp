// Goodput of reliable pkg sessions against plain TCP, in a private network namespace: first on a
// clean link, then with 1 % random loss (and 5 ms delay where the kernel has netem). Plain pkg
// over TCP (the same sockets without the reliable layer) shows what the layer can reach. Every case
// echoes the same count of 1,200-byte messages with the same number in flight; the echo must come
// back whole and in order. Prints MB/s and the ratios to plain TCP, and, as the ceiling of any
// datagram transport here, a plain UDP echo with no reliability at all (one datagram per message:
// TCP on loopback packs dozens of messages into one segment, so it pays per-packet costs, and
// per-packet loss, far less often).
// Every case runs several rounds, interleaved with the others, and the median counts: on a
// shared machine a single run says more about the neighbours than about the code. With
// --against, the pkg cases run a second time in the same rounds through another build of the
// client tool (its own server too), so two versions compare under the same conditions.
// Usage (root): bench_pkg_lossy [messages] [--rounds N] [--against PKG_CLIENT_BINARY]
//               (default 100000 messages, 3 rounds)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr size_t msg_size = 1200;
constexpr size_t in_flight = 2048;

int sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Plain TCP: an echo server thread and a client that keeps at most in_flight messages out.
double raw_tcp(size_t count) {
  int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(0);
  ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ls, 4);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread server([ls] {
    int c = ::accept(ls, nullptr, nullptr);
    int on = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(c, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
    }
    ::close(c);
  });
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const size_t total = count * msg_size;
  std::atomic<size_t> got{0};
  auto t0 = std::chrono::steady_clock::now();
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    while (got < total) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  std::vector<char> msg(msg_size, 'x');
  for (size_t i = 0; i < count; ++i) {
    while ((i - got / msg_size) >= in_flight) std::this_thread::yield();
    for (size_t off = 0; off < msg_size;) {
      ssize_t w = ::send(c, msg.data() + off, msg_size - off, MSG_NOSIGNAL);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }
  reader.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::shutdown(c, SHUT_RDWR);
  ::close(c);
  server.join();
  ::close(ls);
  return got == total ? static_cast<double>(total) / s / 1e6 : 0;
}

// Plain UDP: an echo thread and a client that keeps at most window datagrams out; what the link
// loses is written off after a short silence. Goodput of what came back.
double raw_udp(size_t count, size_t window) {
  int srv = ::socket(AF_INET, SOCK_DGRAM, 0);
  int buf = 1 << 20;
  ::setsockopt(srv, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(srv, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_in a = loopback(0);
  ::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tick{0, 50000};
  ::setsockopt(srv, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    std::vector<char> d(2048);
    while (!stop) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(srv, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n > 0)
        ::sendto(srv, d.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
    }
  });
  int c = ::socket(AF_INET, SOCK_DGRAM, 0);
  ::setsockopt(c, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  ::setsockopt(c, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::atomic<size_t> got{0}, written_off{0};
  std::atomic<bool> sending{true};
  auto t0 = std::chrono::steady_clock::now();
  auto last = t0;  // the reader's: the moment the last echo came
  std::thread reader([&] {
    std::vector<char> d(2048);
    int quiet = 0;
    while (quiet < 4) {
      ssize_t n = ::recv(c, d.data(), d.size(), 0);
      if (n > 0) {
        ++got;
        last = std::chrono::steady_clock::now();
        quiet = 0;
      } else if (!sending) {
        ++quiet;
      }
    }
  });
  std::vector<char> msg(msg_size, 'x');
  for (size_t i = 0; i < count; ++i) {
    auto wait0 = std::chrono::steady_clock::now();
    while (i - got - written_off >= window) {
      if (std::chrono::steady_clock::now() - wait0 > std::chrono::milliseconds(50)) {
        written_off = i - got;  // lost on the way: stop waiting for them
        break;
      }
      std::this_thread::yield();
    }
    ::send(c, msg.data(), msg_size, 0);
  }
  sending = false;
  reader.join();
  double s = std::chrono::duration<double>(last - t0).count();
  stop = true;
  server.join();
  ::close(c);
  ::close(srv);
  return s > 0 ? static_cast<double>(got) * msg_size / s / 1e6 : 0;
}

// A pkg case through a client tool binary; its "MB/s" figure, 0 on failure.
double pkg_case(const std::string& bin, const std::string& url, const std::string& extra,
                size_t count) {
  std::string cmd = "'" + bin + "' '" + url + "' --count " + std::to_string(count) + " --size " +
                    std::to_string(msg_size) + " " + extra + " --timeout 300 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return 0;
  char line[512];
  double mbs = 0;
  while (std::fgets(line, sizeof line, p)) {
    const char* m = std::strstr(line, "MB/s");
    if (std::strncmp(line, "ok ", 3) == 0 && m) {
      const char* start = m;
      while (start > line && start[-1] != ',') --start;
      mbs = std::atof(start);
    }
  }
  return ::pclose(p) == 0 ? mbs : 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct options_t {
  size_t count = 100000;
  int rounds = 3;
  std::string against;  // another build of the client tool, or empty
};

// The pkg cases of one build: each a URL and the client's extra arguments.
struct pkg_cases_t {
  pkg_cases_t(std::string b, uint16_t p) : bin(std::move(b)), port(p) {}
  std::string bin;
  uint16_t port;
  pid_t server = -1;
  std::vector<double> pkg_tcp, rlb_tcp, rlb_tcp_w, rlb_udp;
  bool start() {
    server = ::fork();
    if (server == 0) {
      ::execl(bin.c_str(), bin.c_str(), "--serve", std::to_string(port).c_str(), "--seconds",
              "3600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return server > 0;
  }
  void stop() {
    if (server <= 0) return;
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    server = -1;
  }
  void run(size_t count) {
    const std::string at = "://127.0.0.1:" + std::to_string(port);
    pkg_tcp.push_back(pkg_case(bin, "TCP|PKG" + at, "", count));
    rlb_tcp.push_back(pkg_case(bin, "TCP|PKG|RLB" + at, "", count));
    rlb_tcp_w.push_back(pkg_case(bin, "TCP|PKG|RLB" + at, "--window 512", count));
    rlb_udp.push_back(pkg_case(bin, "PKG|RLB" + at, "--window 512", count));
  }
  void clear() {
    pkg_tcp.clear();
    rlb_tcp.clear();
    rlb_tcp_w.clear();
    rlb_udp.clear();
  }
};

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

// One link condition: every case, rounds times, interleaved; prints the medians.
void run_link(bool lossy, const options_t& o, std::vector<pkg_cases_t>& builds) {
  std::vector<double> tcp, udp;
  for (auto& b : builds) b.clear();
  for (int r = 0; r < o.rounds; ++r) {
    tcp.push_back(raw_tcp(o.count));
    for (auto& b : builds) b.run(o.count);
    udp.push_back(raw_udp(o.count, 512));
  }
  const double raw = median(tcp), dgram = median(udp);
  std::printf("%s link (median of %d rounds, %zu messages of %zu bytes):\n",
              lossy ? "lossy" : "clean", o.rounds, o.count, msg_size);
  std::printf("  plain TCP                        %8.2f MB/s\n", raw);
  std::printf("  plain UDP echo                   %8.2f MB/s  ratio %.2f (no reliability)\n", dgram,
              ratio(dgram, raw));
  for (auto& b : builds) {
    const char* who = &b == &builds[0] ? "" : "  [--against]";
    const double p = median(b.pkg_tcp), t = median(b.rlb_tcp), tw = median(b.rlb_tcp_w),
                 u = median(b.rlb_udp);
    // The same sockets and pkg sessions without the reliable layer: its ceiling.
    std::printf("  plain pkg on TCP                 %8.2f MB/s  ratio %.2f%s\n", p, ratio(p, raw),
                who);
    std::printf("  reliable pkg on TCP, window 64   %8.2f MB/s  ratio %.2f%s%s\n", t, ratio(t, raw),
                lossy ? "" : " (goal >= 0.9)", who);
    std::printf("  reliable pkg on TCP, window 512  %8.2f MB/s  ratio %.2f%s\n", tw, ratio(tw, raw),
                who);
    std::printf(
        "  reliable pkg on UDP, window 512  %8.2f MB/s  ratio %.2f%s, %.2f of plain UDP%s\n", u,
        ratio(u, raw), lossy ? " (goal >= 1.0)" : "", ratio(u, dgram), who);
  }
  std::fflush(stdout);
}

int inner(const options_t& o, const std::string& ns_loss) {
  std::vector<pkg_cases_t> builds;
  builds.emplace_back(PKG_CLIENT_BIN, 47500);
  if (!o.against.empty()) builds.emplace_back(o.against, 47501);
  for (auto& b : builds)
    if (!b.start()) return 1;
  ::usleep(500000);
  run_link(false, o, builds);
  int rc = 0;
  if (sh(ns_loss) != 0) {
    std::printf("no packet loss available here\n");
    rc = 1;
  } else {
    run_link(true, o, builds);
  }
  for (auto& b : builds) b.stop();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  options_t o;
  std::string loss_arg = "false";
  bool is_inner = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--inner" && i + 1 < argc) {
      is_inner = true;
      loss_arg = argv[++i];
    } else if (a == "--rounds" && i + 1 < argc) {
      o.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--against" && i + 1 < argc) {
      o.against = argv[++i];
    } else if (!a.empty() && a[0] != '-') {
      o.count = std::strtoul(a.c_str(), nullptr, 10);
    } else {
      std::fprintf(stderr,
                   "usage: bench_pkg_lossy [messages] [--rounds N] [--against PKG_CLIENT]\n");
      return 2;
    }
  }
  if (is_inner) return inner(o, loss_arg);
  if (::geteuid() != 0) {
    std::printf("bench_pkg_lossy needs root for a private network namespace; skipped\n");
    return 0;
  }
  std::string ns = "bdbench" + std::to_string(::getpid());
  if (sh("ip netns add " + ns) != 0) {
    std::printf("ip netns add does not work here; skipped\n");
    return 0;
  }
  sh("ip -n " + ns + " link set lo up");
  // The loss, applied inside the namespace after the clean runs.
  std::string loss;
  if (sh("ip netns exec " + ns + " tc qdisc add dev lo root netem delay 0ms 2>/dev/null") == 0) {
    sh("ip netns exec " + ns + " tc qdisc del dev lo root");
    loss = "tc qdisc add dev lo root netem delay 5ms loss 1%";
    std::printf("loss: netem 1%% with 5 ms delay\n");
  } else {
    loss = "iptables-legacy -A INPUT -m statistic --mode random --probability 0.01 -j DROP";
    std::printf("loss: iptables-legacy random drop 1%% (no netem in this kernel)\n");
  }
  std::fflush(stdout);
  std::string cmd = "ip netns exec " + ns + " /proc/" + std::to_string(::getpid()) + "/exe " +
                    std::to_string(o.count) + " --rounds " + std::to_string(o.rounds) +
                    (o.against.empty() ? "" : " --against '" + o.against + "'") + " --inner '" +
                    loss + "'";
  int rc = sh(cmd);
  sh("ip netns del " + ns);
  return rc;
}
