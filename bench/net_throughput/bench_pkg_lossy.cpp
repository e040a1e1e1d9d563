// Goodput of reliable pkg sessions against plain TCP, in a private network namespace: first on a
// clean link, then with 1 % random loss (and 5 ms delay where the kernel has netem). Every case
// echoes the same count of 1,200-byte messages with the same number in flight; the echo must come
// back whole and in order. Prints MB/s and the ratios to plain TCP, and, as the ceiling of any
// datagram transport here, a plain UDP echo with no reliability at all (one datagram per message:
// TCP on loopback packs dozens of messages into one segment, so it pays per-packet costs, and
// per-packet loss, far less often).
// Usage (root): bench_pkg_lossy [messages]   (default 100000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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

// A pkg case through the client tool; its "MB/s" figure, 0 on failure.
double pkg_case(const std::string& url, const std::string& extra, size_t count) {
  std::string cmd = std::string("'") + PKG_CLIENT_BIN + "' '" + url + "' --count " +
                    std::to_string(count) + " --size " + std::to_string(msg_size) + " " + extra +
                    " --timeout 300 2>&1";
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

int inner(size_t count, const std::string& ns_loss) {
  const uint16_t port = 47500;
  pid_t server = ::fork();
  if (server == 0) {
    ::execl(PKG_CLIENT_BIN, PKG_CLIENT_BIN, "--serve", std::to_string(port).c_str(), "--seconds",
            "1200", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::usleep(500000);
  std::string tcp = "TCP|PKG|RLB://127.0.0.1:" + std::to_string(port);
  std::string udp = "PKG|RLB://127.0.0.1:" + std::to_string(port);
  double raw0 = raw_tcp(count);
  double rlb_tcp0 = pkg_case(tcp, "", count);
  double udp0 = raw_udp(count, 512);
  double rlb_udp0 = pkg_case(udp, "--window 512", count);
  std::printf("clean link:\n");
  std::printf("  plain TCP            %8.2f MB/s\n", raw0);
  std::printf("  reliable pkg on TCP  %8.2f MB/s  ratio %.2f (goal >= 0.9)\n", rlb_tcp0,
              raw0 > 0 ? rlb_tcp0 / raw0 : 0);
  std::printf(
      "  plain UDP echo       %8.2f MB/s  ratio %.2f (no reliability: the datagram "
      "ceiling)\n",
      udp0, raw0 > 0 ? udp0 / raw0 : 0);
  std::printf("  reliable pkg on UDP  %8.2f MB/s  ratio %.2f, %.2f of plain UDP\n", rlb_udp0,
              raw0 > 0 ? rlb_udp0 / raw0 : 0, udp0 > 0 ? rlb_udp0 / udp0 : 0);
  std::fflush(stdout);
  int rc = 0;
  if (sh(ns_loss) != 0) {
    std::printf("no packet loss available here\n");
    rc = 1;
  } else {
    double raw1 = raw_tcp(count);
    double rlb_tcp1 = pkg_case(tcp, "", count);
    double udp1 = raw_udp(count, 512);
    double rlb_udp1 = pkg_case(udp, "--window 512", count);
    std::printf("lossy link:\n");
    std::printf("  plain TCP            %8.2f MB/s\n", raw1);
    std::printf("  reliable pkg on TCP  %8.2f MB/s  ratio %.2f\n", rlb_tcp1,
                raw1 > 0 ? rlb_tcp1 / raw1 : 0);
    std::printf("  plain UDP echo       %8.2f MB/s  ratio %.2f (what arrives; no reliability)\n",
                udp1, raw1 > 0 ? udp1 / raw1 : 0);
    std::printf("  reliable pkg on UDP  %8.2f MB/s  ratio %.2f (goal >= 1.0), %.2f of plain UDP\n",
                rlb_udp1, raw1 > 0 ? rlb_udp1 / raw1 : 0, udp1 > 0 ? rlb_udp1 / udp1 : 0);
  }
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--inner") == 0)
    return inner(std::strtoul(argv[2], nullptr, 10), argc > 3 ? argv[3] : "false");
  size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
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
  std::string cmd = "ip netns exec " + ns + " /proc/" + std::to_string(::getpid()) +
                    "/exe --inner " + std::to_string(count) + " '" + loss + "'";
  int rc = sh(cmd);
  sh("ip netns del " + ns);
  return rc;
}
