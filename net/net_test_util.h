#pragma once
// Test helpers: the base library with a kind-1024 worker thread, and plain sockets for peers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>
#include <functional>
#include <future>
#include <string>

#include "common/platform/util/init.h"
#include "net/net_msg.h"
#include "net/socket_factory.h"

namespace wdn {

class net_env_t {
 public:
  bool start() {
    if (wdn::init() != 0) return false;
    m_worker =
        thread_mgr_t::instance()->create_thread(1024, 0x1000002, 8192, true, "test.worker", -1);
    return m_worker != nullptr;
  }
  void stop() {
    if (m_worker) m_worker->stop();
    m_worker = nullptr;
    wdn::uninit();
  }
  // Runs f on the worker and waits for it.
  void run(std::function<void()> f) { run_on(m_worker, std::move(f)); }
  void post(std::function<void()> f) {
    auto* m = make_msg(0, std::move(f));
    if (m_worker->post_to_queue(m) != 0) m->release();
  }
  // Runs f on the worker, then waits until everything the worker posted to the network
  // thread before has run there (sends made in f included: they leave at the end of the
  // worker's turn, so the mark follows from a later message of the worker's own).
  void run_then_sync_network(std::function<void()> f) {
    std::promise<void> done;
    run([&] {
      f();
      auto* later = make_msg(0, [&done] {
        auto* m = make_msg(0, [&done] { done.set_value(); });
        if (network_thread()->post(m, nullptr) != 0) {
          m->release();
          done.set_value();
        }
      });
      if (m_worker->post_to_queue(later) != 0) {
        later->release();
        done.set_value();
      }
    });
    done.get_future().wait();
  }
  static void run_on(thread_wrapper_t* t, std::function<void()> f) {
    std::promise<void> done;
    auto* m = make_msg(0, [&] {
      f();
      done.set_value();
    });
    if (t->post_to_queue(m) != 0) {
      m->release();
      return;
    }
    done.get_future().wait();
  }
  thread_wrapper_t* worker() const { return m_worker; }

 private:
  thread_wrapper_t* m_worker = nullptr;
};

inline uint16_t free_port(bool udp) {
  int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline int tcp_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  for (int i = 0; i < 100; ++i) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::usleep(10000);
  }
  ::close(fd);
  return -1;
}

inline int udp_connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool send_all(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One datagram, or empty after a second of silence.
inline std::string udp_recv(int fd, size_t max) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 1000) <= 0) return {};
  std::string s(max + 1, '\0');
  ssize_t n = ::recv(fd, s.data(), s.size(), 0);
  s.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return s;
}

// Bytes that depend on their offset only, so a stream can be checked anywhere.
inline std::string pattern_at(size_t off, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = (off + i) * 0x9E3779B97F4A7C15ull;
    s[i] = static_cast<char>(x >> 56);
  }
  return s;
}

// Records every event per socket on the worker thread; optionally echoes data back.
class recording_sink_t : public ref_count_t<null_lock>, public async_socket_sink_it {
 public:
  struct conn_t {
    int connects = 0, closes = 0;
    bool data_before_connect = false, data_after_close = false;
    std::string data;
    std::thread::id thread;
  };

  void* query_it(uint32_t id, uint32_t flag) override {
    if (id == iid_primary && flag == 0) return static_cast<async_socket_sink_it*>(this);
    if (id == iid_ref_count && flag == 1) return static_cast<ref_count_it*>(this);
    return nullptr;
  }
  void on_connect(int result, async_socket_it* s, thread_wrapper_t*) override {
    std::lock_guard<std::mutex> g(m);
    if (result != 0) {
      ++failures;
      return;
    }
    auto& c = conns[s];
    ++c.connects;
    c.thread = std::this_thread::get_id();
    sockets.push_back(socket_ptr_t(s));
    cv.notify_all();
  }
  int on_data_indicate(msg_db_t* data, async_socket_it* s, socket_ctx_t*) override {
    std::string bytes(data->length(), '\0');
    data->peek(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    {
      std::lock_guard<std::mutex> g(m);
      auto& c = conns[s];
      if (!c.connects) c.data_before_connect = true;
      if (c.closes) c.data_after_close = true;
      c.data += bytes;
      if (std::this_thread::get_id() != c.thread) wrong_thread = true;
      total += bytes.size();
    }
    if (echo) {
      async_socket_param_t p;
      s->send(data, &p);
    }
    cv.notify_all();
    return 0;
  }
  void on_send(int code, async_socket_it*) override {
    std::lock_guard<std::mutex> g(m);
    if (code == 0) ++writable;
    cv.notify_all();
  }
  void on_close(int reason, async_socket_it* s) override {
    std::lock_guard<std::mutex> g(m);
    auto& c = conns[s];
    ++c.closes;
    last_reason = reason;
    cv.notify_all();
  }

  template <class P>
  bool wait(P pred, int ms = 10000) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(); });
  }

  std::mutex m;
  std::condition_variable cv;
  std::map<async_socket_it*, conn_t> conns;
  std::vector<socket_ptr_t> sockets;
  size_t total = 0;
  int failures = 0, writable = 0, last_reason = -1;
  bool wrong_thread = false;
  std::atomic<bool> echo{false};
};

}  // namespace wdn
