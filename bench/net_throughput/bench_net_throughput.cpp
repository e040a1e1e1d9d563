// TCP echo throughput on loopback: a raw epoll echo server (the limit) against the
// library's echo through the network thread and a worker thread, plain and pkg-framed.
// Prints MB/s and the ratios to raw. Usage: bench_net_throughput [MiB per run] [connections]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// Internal headers: the plain-socket peer helpers of the tests, and pkg_pdu.h to write the pkg
// handshake that the raw client sends.
#include "net/net_test_util.h"
#include "net/pkg_pdu.h"

using namespace wdn;

namespace {

// Size of the receive buffers on both sides and of each plain send. Framed units carry slightly
// less.
constexpr size_t chunk = 65536;

// ---- raw epoll echo ----
class raw_echo_t {
 public:
  uint16_t start() {
    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(0);
    ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listen, 128);
    // The bind leaves the choice of port to the kernel, so the address is read back to learn which
    // one it took.
    socklen_t len = sizeof a;
    ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{EPOLLIN, {.fd = m_listen}};
    ::epoll_ctl(m_ep, EPOLL_CTL_ADD, m_listen, &ev);
    // Starts last, because the loop reads both descriptors without a lock. Clients that connect
    // before it runs wait in the listen queue.
    m_thread = std::thread([this] { loop(); });
    return ntohs(a.sin_port);
  }
  void stop() {
    m_stop = true;
    // The loop sees the flag within about 50 ms, its epoll timeout. The join must come before the
    // closing, since the map and the descriptors belong to the loop until then.
    m_thread.join();
    for (auto& [fd, p] : m_pending) ::close(fd);
    ::close(m_listen);
    ::close(m_ep);
  }

 private:
  void loop() {
    std::vector<char> buf(chunk);
    epoll_event evs[64];
    while (!m_stop) {
      int n = ::epoll_wait(m_ep, evs, 64, 50);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == m_listen) {
          int c = ::accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) continue;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event ev{EPOLLIN, {.fd = c}};
          ::epoll_ctl(m_ep, EPOLL_CTL_ADD, c, &ev);
          // Creates an empty entry at once, so the map's keys double as the list of open
          // connections that stop() closes.
          m_pending[c];
          continue;
        }
        std::string& out = m_pending[fd];
        // Leftover bytes mean that this socket is watched for EPOLLOUT only. Nothing more is read
        // from it until they are gone, which keeps the echo in order and limits the buffer to one
        // chunk per connection.
        if (!out.empty()) {
          ssize_t w = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
          if (w > 0) out.erase(0, static_cast<size_t>(w));
          if (out.empty()) {
            epoll_event ev{EPOLLIN, {.fd = fd}};
            ::epoll_ctl(m_ep, EPOLL_CTL_MOD, fd, &ev);
          }
          continue;
        }
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) {
          if (r < 0 && errno == EAGAIN) continue;
          ::epoll_ctl(m_ep, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          // Ends the reference held in out, so the loop must move on without touching it. The
          // entry has to go because the kernel may give the same descriptor number to a later
          // connection.
          m_pending.erase(fd);
          continue;
        }
        ssize_t w = ::send(fd, buf.data(), static_cast<size_t>(r), MSG_NOSIGNAL);
        // A refused send, such as one on a full socket buffer, counts as zero bytes sent, so the
        // whole chunk is kept below.
        if (w < 0) w = 0;
        // If 40000 of 65536 bytes went out, the other 25536 are stored and the socket switches
        // from reading to writing.
        if (w < r) {
          out.assign(buf.data() + w, static_cast<size_t>(r - w));
          epoll_event ev{EPOLLOUT, {.fd = fd}};
          ::epoll_ctl(m_ep, EPOLL_CTL_MOD, fd, &ev);
        }
      }
    }
  }
  int m_listen = -1, m_ep = -1;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::unordered_map<int, std::string> m_pending;
};

// ---- library echo: the worker sends every chunk straight back ----
class echo_sink_t : public ref_count_t<null_lock>, public async_socket_sink_it {
 public:
  // Each interface is a separate base class, so the casts matter: they give the address of the
  // right base. No reference is added here.
  void* query_it(uint32_t id, uint32_t flag) override {
    if (id == iid_primary && flag == 0) return static_cast<async_socket_sink_it*>(this);
    if (id == iid_ref_count && flag == 1) return static_cast<ref_count_it*>(this);
    return nullptr;
  }
  void on_connect(int rc, async_socket_it* s, thread_wrapper_t*) override {
    // Holds the socket until close_all, since on_close removes nothing. Connections of the warm-up
    // and of the measured run therefore gather here.
    if (rc == 0) m_sockets.push_back(socket_ptr_t(s));
  }
  int on_data_indicate(msg_db_t* data, async_socket_it* s, socket_ctx_t*) override {
    // Echo what arrives, holding back in order while the socket reports 11.
    auto& q = m_backlog[s];
    // Sends directly only when nothing is waiting; otherwise this chunk would overtake older ones.
    // A refused send falls through to the queue.
    if (q.empty()) {
      async_socket_param_t p;
      int rc = s->send(data, &p);
      if (rc == 0) return 0;
    }
    // The queue owns this duplicate. It is released in on_send once the socket accepts it, or in
    // close_all if that never happens.
    q.push_back(data->duplicate());
    return 0;
  }
  // Drains the queue from the front and stops at the first refusal, leaving that chunk in place
  // for the next call.
  void on_send(int, async_socket_it* s) override {
    auto& q = m_backlog[s];
    while (!q.empty()) {
      async_socket_param_t p;
      if (s->send(q.front(), &p) != 0) return;
      q.front()->release();
      q.erase(q.begin());
    }
  }
  void on_close(int, async_socket_it*) override {}
  void close_all() {
    // The sockets and the backlog have no lock, so this must not run alongside the callbacks. That
    // is why main passes it to env.run.
    for (auto& s : m_sockets) s->close(0);
    m_sockets.clear();
    for (auto& [s, q] : m_backlog)
      for (auto* c : q) c->release();
    m_backlog.clear();
  }
  bool m_pkg = false;

 private:
  std::vector<socket_ptr_t> m_sockets;
  std::unordered_map<async_socket_it*, std::vector<msg_db_t*>> m_backlog;
};

std::string pkg_handshake_bytes() {
  pdu_request_V3_t req;
  req.m_uid = {0x1234, 0x5678};
  req.m_rand = 77;
  // The digest covers the random value, the uid and the mode, so those fields must have their
  // final values first.
  req.m_digest = pdu_request_t::make_digest(req.m_rand, req.m_uid, req.m_mode);
  msg_db_t* c = msg_db_t::create(512);
  req.encode(c, nullptr);
  std::string body(c->length(), '\0');
  c->read(body.data(), static_cast<uint32_t>(body.size()));
  c->release();
  // The length follows the first byte, high byte first: a body of 300 bytes gives 1, 1, 44.
  std::string unit = {char(1), char(body.size() >> 8), char(body.size() & 0xFF)};
  return unit + body;
}

// Sends mib MiB over conns connections and waits for the echo; MB/s.
double run_client(uint16_t port, size_t mib, int conns, bool pkg) {
  size_t per = (mib << 20) / static_cast<size_t>(conns);
  std::vector<std::thread> ts;
  // The clock starts before the connections are made, so connecting and the pkg handshake count
  // towards the time.
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < conns; ++i)
    ts.emplace_back([=] {
      int fd = tcp_connect(port);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Plain echo returns exactly what was sent. For pkg, 512 MiB over 4 connections is 134217728
      // bytes each, which makes 2049 units and 6147 header bytes, so 134223875 bytes are expected.
      size_t expect = per;
      if (pkg) {
        std::string hs = pkg_handshake_bytes();
        send_all(fd, hs.data(), hs.size());
        // Response: 3-byte header and its body.
        char h[3];
        ::recv(fd, h, 3, MSG_WAITALL);
        // The casts to uint8_t stop a length byte of 0x80 or more from turning negative where char
        // is signed. The response is consumed here so that the reader counts echo bytes only.
        std::vector<char> b(static_cast<uint8_t>(h[1]) << 8 | static_cast<uint8_t>(h[2]));
        ::recv(fd, b.data(), b.size(), MSG_WAITALL);
        // Echoed units come back framed: 3 header bytes per unit of up to 65532 bytes.
        expect = per + (per + 65531) / 65532 * 3;
      }
      // Reading needs its own thread. If the sender had to finish first, the echo would fill the
      // socket buffers, the server would stop reading and both sides would block.
      std::thread reader([fd, expect] {
        std::vector<char> buf(chunk);
        size_t got = 0;
        while (got < expect) {
          ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
          if (r <= 0) break;
          got += static_cast<size_t>(r);
        }
      });
      std::string data(chunk, 'x');
      for (size_t off = 0; off < per;) {
        // A unit of 65532 bytes plus its 3-byte header makes 65535 bytes. Its length bytes are
        // 0xFF and 0xFC.
        size_t n = std::min(per - off, pkg ? size_t(65532) : chunk);
        if (pkg) {
          std::string unit = {char(5), char(n >> 8), char(n & 0xFF)};
          unit.append(data.data(), n);
          send_all(fd, unit.data(), unit.size());
        } else {
          send_all(fd, data.data(), n);
        }
        off += n;
      }
      // Waits for the whole echo, so the time covers the round trip, and keeps the descriptor open
      // while the reader uses it.
      reader.join();
      ::close(fd);
    });
  for (auto& t : ts) t.join();
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Counts the payload once, not once per direction, and leaves out the pkg headers.
  return static_cast<double>(mib) / s;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  int conns = argc > 2 ? std::atoi(argv[2]) : 4;

  raw_echo_t raw;
  uint16_t raw_port = raw.start();
  // The default of 512 gives a warm-up of 65 MiB; the + 1 keeps it above zero for small runs.
  run_client(raw_port, mib / 8 + 1, conns, false);  // warm up
  double raw_mbs = run_client(raw_port, mib, conns, false);
  raw.stop();

  net_env_t env;
  if (!env.start()) {
    std::fprintf(stderr, "library start failed\n");
    return 1;
  }
  double lib_mbs[2] = {0, 0};
  for (int pkg = 0; pkg < 2; ++pkg) {
    auto* sink = new echo_sink_t;
    // This reference belongs to main and keeps the sink alive until the release at the end of the
    // round.
    sink->add_ref();
    sink->m_pkg = pkg;
    uint16_t port = free_port(false);
    std::string url = std::string(pkg ? "TCP|PKG" : "TCP") + "://127.0.0.1:" + std::to_string(port);
    socket_ptr_t listener;
    // The listener is tested right after this call, so the lambda must have finished by the time
    // it returns.
    env.run_then_sync_network(
        [&] { listener = create_listen_socket(url.c_str(), sink, 128, nullptr); });
    if (!listener) {
      std::fprintf(stderr, "listen failed\n");
      return 1;
    }
    run_client(port, mib / 8 + 1, conns, pkg);
    lib_mbs[pkg] = run_client(port, mib, conns, pkg);
    // The lambda refers to locals of this round, so it too must be done before the sink is
    // released and the round ends.
    env.run([&] {
      sink->close_all();
      listener->close(0);
      listener = nullptr;
    });
    sink->release();
  }
  env.stop();

  std::printf("raw epoll echo      %8.1f MB/s\n", raw_mbs);
  std::printf("library echo        %8.1f MB/s  ratio %.2f\n", lib_mbs[0], lib_mbs[0] / raw_mbs);
  std::printf("library pkg echo    %8.1f MB/s  ratio %.2f\n", lib_mbs[1], lib_mbs[1] / raw_mbs);
  return 0;
}
