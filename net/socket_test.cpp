// Sockets across threads: a kind-1024 worker listens through the network thread and
// receives connects, data and closes on its own thread.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "net/async_socket_mt.h"
#include "net/async_socket_st.h"
#include "net/net_msg.h"
#include <fcntl.h>
#include <sys/resource.h>

#include "net/net_test_util.h"
#include "net/socket_fixture.h"
#include "net/socket_factory.h"

namespace wdn {
namespace {

TEST_F(SocketTest, HundredTcpClientsReassembleIntact) {
  uint16_t port = listen("TCP");
  constexpr int clients = 100;
  constexpr size_t bytes = 100000;
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([port, i] {
      int fd = tcp_connect(port);
      ASSERT_GE(fd, 0);
      std::string s = stream_for(i, bytes);
      ASSERT_TRUE(send_all(fd, s.data(), s.size()));
      ::close(fd);
    });
  for (auto& t : ts) t.join();
  ASSERT_TRUE(m_sink->wait(
      [&] {
        if (m_sink->conns.size() != clients) return false;
        for (auto& [s, c] : m_sink->conns)
          if (c.closes != 1) return false;
        return true;
      },
      20000));
  std::lock_guard<std::mutex> g(m_sink->m);
  EXPECT_FALSE(m_sink->wrong_thread);
  std::set<int> seen;
  for (auto& [s, c] : m_sink->conns) {
    EXPECT_EQ(c.connects, 1);
    EXPECT_EQ(c.closes, 1);
    EXPECT_FALSE(c.data_before_connect);
    EXPECT_FALSE(c.data_after_close);
    ASSERT_EQ(c.data.size(), bytes);
    int i;
    std::memcpy(&i, c.data.data(), sizeof i);
    EXPECT_EQ(c.data, stream_for(i, bytes)) << "client " << i;
    seen.insert(i);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(clients));
}

TEST_F(SocketTest, HundredUdpClientsEachOneConnection) {
  m_sink->echo = true;
  uint16_t port = listen("UDP");
  constexpr int clients = 100, datagrams = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  // Every client keeps its socket until all are done: a closed client's port could be handed to
  // a later one, which the server would rightly take for the same peer.
  std::vector<int> fds(clients, -1);
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([port, i, &ok, &fds] {
      int fd = fds[static_cast<size_t>(i)] = udp_connect(port);
      ASSERT_GE(fd, 0);
      std::string s = stream_for(i, 1000 * datagrams);
      for (int k = 0; k < datagrams; ++k) {
        // Each datagram is echoed before the next goes, so nothing overruns a buffer.
        std::string d = s.substr(static_cast<size_t>(k) * 1000, 1000);
        std::string back;
        for (int attempt = 0; attempt < 5 && back != d; ++attempt) {
          ASSERT_EQ(::send(fd, d.data(), d.size(), 0), 1000);
          back = udp_recv(fd, 1000);
        }
        ASSERT_EQ(back, d);
      }
      ++ok;
    });
  for (auto& t : ts) t.join();
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  EXPECT_EQ(ok.load(), clients);
  std::lock_guard<std::mutex> g(m_sink->m);
  EXPECT_EQ(m_sink->conns.size(), static_cast<size_t>(clients));
  for (auto& [s, c] : m_sink->conns) {
    EXPECT_EQ(c.connects, 1);
    EXPECT_FALSE(c.data_before_connect);
    int i;
    std::memcpy(&i, c.data.data(), sizeof i);
    EXPECT_EQ(c.data.substr(0, 1000), stream_for(i, 1000));
  }
}

// Bursts of datagrams are read several per system call: every one arrives once, in order and
// with its own length, across the reads that one burst takes.
TEST_F(SocketTest, DatagramBurstsArriveWholeAndInOrder) {
  uint16_t port = listen("UDP");
  int fd = udp_connect(port);
  ASSERT_GE(fd, 0);
  const std::string all = stream_for(9, 300000);
  std::string sent;
  size_t off = 0;
  for (int burst = 0; burst < 8; ++burst) {
    // Under the socket's receive buffer, so the kernel drops none of a burst.
    for (int i = 0; i < 40; ++i) {
      const size_t n = 1 + (static_cast<size_t>(burst) * 40 + static_cast<size_t>(i)) * 37 % 1400;
      ASSERT_EQ(::send(fd, all.data() + off, n, 0), static_cast<ssize_t>(n));
      sent.append(all, off, n);
      off += n;
    }
    ASSERT_TRUE(m_sink->wait([&] { return m_sink->total == sent.size(); }))
        << "burst " << burst << ": " << m_sink->total << " of " << sent.size() << " bytes";
  }
  std::lock_guard<std::mutex> g(m_sink->m);
  ASSERT_EQ(m_sink->conns.size(), 1u);
  EXPECT_TRUE(m_sink->conns.begin()->second.data == sent);
  ::close(fd);
}

TEST_F(SocketTest, OversizedDatagramIsDroppedNotTruncated) {
  m_sink->echo = true;
  uint16_t port = listen("UDP");
  int fd = udp_connect(port);
  std::string first(100, 'a'), big(3000, 'b'), last(100, 'c');
  ASSERT_EQ(::send(fd, first.data(), first.size(), 0), 100);
  ASSERT_EQ(udp_recv(fd, 100), first);
  ASSERT_EQ(::send(fd, big.data(), big.size(), 0), 3000);
  ASSERT_EQ(::send(fd, last.data(), last.size(), 0), 100);
  EXPECT_EQ(udp_recv(fd, 3000), last);
  ::close(fd);
}

TEST_F(SocketTest, ManyBlockChainLeavesAsOneDatagram) {
  uint16_t port = listen("UDP");
  int fd = udp_connect(port);
  ASSERT_EQ(::send(fd, "hi", 2, 0), 2);
  ASSERT_TRUE(m_sink->wait([&] { return m_sink->sockets.size() == 1; }));
  std::string want;
  int rc = -1;
  m_env.run([&] {
    msg_db_t* chain = nullptr;
    for (int i = 0; i < 20; ++i) {
      std::string part(10, static_cast<char>('a' + i));
      want += part;
      msg_db_t* b = msg_db_t::create(10);
      b->write(part.data(), 10);
      if (chain)
        chain->append(b);
      else
        chain = b;
    }
    async_socket_param_t p;
    rc = m_sink->sockets[0]->send(chain, &p);
    chain->release();
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(udp_recv(fd, 1000), want);
  ::close(fd);
}

// The option is applied later on the network thread; the caller's variable is gone by then.
TEST_F(SocketTest, KeepAliveValueOutlivesTheCallersVariable) {
  uint16_t port = listen("TCP");
  int fd = tcp_connect(port);
  ASSERT_TRUE(m_sink->wait([&] { return m_sink->sockets.size() == 1; }));
  socket_ptr_t s = m_sink->sockets[0];
  int rc = 0;
  m_env.run_then_sync_network([&] {
    uint32_t seconds = 37;
    rc = s->set_option(opt_tcp_keepalive, &seconds);
    seconds = 0;
  });
  EXPECT_EQ(rc, 17);
  // Find the accepted end: the descriptor whose peer is the client's local address.
  sockaddr_in client{};
  socklen_t len = sizeof client;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&client), &len), 0);
  int idle = -1;
  for (int d = 0; d < 4096 && idle < 0; ++d) {
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    if (d == fd || ::getpeername(d, reinterpret_cast<sockaddr*>(&peer), &n) != 0) continue;
    if (peer.sin_family != AF_INET || peer.sin_port != client.sin_port) continue;
    socklen_t il = sizeof idle;
    if (::getsockopt(d, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &il) != 0) idle = -1;
  }
  EXPECT_EQ(idle, 37);
  ::close(fd);
}

TEST_F(SocketTest, SendAfterCloseAndWhileCached) {
  uint16_t port = listen("TCP");
  int fd = tcp_connect(port);
  ASSERT_TRUE(m_sink->wait([&] { return m_sink->sockets.size() == 1; }));
  socket_ptr_t s = m_sink->sockets[0];
  msg_db_t* chunk = msg_db_t::create(1 << 20);
  chunk->commit(1 << 20);
  int rc = 0;
  for (int i = 0; i < 200 && rc != 11; ++i) {
    m_env.run([&] {
      async_socket_param_t p;
      rc = s->send(chunk, &p);
    });
    if (rc != 11) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(rc, 11);
  int before = 0;
  {
    std::lock_guard<std::mutex> g(m_sink->m);  // the network thread counts sends as they drain
    before = m_sink->writable;
  }
  std::thread reader([fd] {
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  ASSERT_TRUE(m_sink->wait([&] { return m_sink->writable > before; }));
  m_env.run([&] {
    async_socket_param_t p;
    rc = s->send(chunk, &p);
  });
  EXPECT_EQ(rc, 0);
  m_env.run([&] {
    s->close(0);
    async_socket_param_t p;
    rc = s->send(chunk, &p);
  });
  EXPECT_EQ(rc, 13);
  chunk->release();
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
}

// What the owner gave to send and the socket below has not taken is counted from the moment it
// was given; once the owner asked, it hears on_send when none is left.
TEST_F(SocketTest, UnsentBytesAreCountedUntilTakenAndTheOwnerHearsWhenNoneAreLeft) {
  uint16_t port = listen("TCP");
  int fd = tcp_connect(port);
  ASSERT_TRUE(m_sink->wait([&] { return m_sink->sockets.size() == 1; }));
  socket_ptr_t s = m_sink->sockets[0];
  auto unsent = [&] {
    uintptr_t n = 0;
    m_env.run([&] {
      void* out = nullptr;
      EXPECT_EQ(s->get_option(opt_send_backlog, &out), 0);
      n = reinterpret_cast<uintptr_t>(out);
    });
    return n;
  };
  EXPECT_EQ(unsent(), 0u);
  // A small send waits for the owner's turn to be handed down together with the next ones: until
  // that turn it is counted whole, whatever the network thread does meanwhile.
  msg_db_t* small = msg_db_t::create(4096);
  small->commit(4096);
  int rc = 0;
  uintptr_t given = 0;
  m_env.run([&] {
    async_socket_param_t p;
    rc = s->send(small, &p);
    void* out = nullptr;
    s->get_option(opt_send_backlog, &out);
    given = reinterpret_cast<uintptr_t>(out);
  });
  small->release();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(given, 4096u);
  // The peer does not read: once the kernel will not take more, what it refused stays counted.
  // Loopback may take a whole send at once, and may take more a moment after it refused some (its
  // buffers grow), so the sends go on until some is left over when asked.
  msg_db_t* chunk = msg_db_t::create(1 << 20);
  chunk->commit(1 << 20);
  uintptr_t left = 0;
  for (int i = 0; i < 400 && left == 0; ++i) {
    m_env.run([&] {
      async_socket_param_t p;
      rc = s->send(chunk, &p);
    });
    ASSERT_TRUE(rc == 0 || rc == 11) << rc;
    if (rc == 11) left = unsent();
    if (left == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(left, 0u) << "the kernel took every send";
  int before = 0;
  {
    std::lock_guard<std::mutex> g(m_sink->m);
    before = m_sink->writable;
  }
  std::thread reader([fd] {
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  ASSERT_TRUE(m_sink->wait([&] { return m_sink->writable > before; }));
  EXPECT_EQ(unsent(), 0u);
  chunk->release();
  m_env.run([&] { s->close(0); });
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
}

// Small sends wait to be written together after the network thread's turn: a large send
// between them keeps its place, and a close right after the last send still lets every byte
// out before the connection ends.
TEST_F(SocketTest, GatheredSendsKeepOrderAndLeaveBeforeClose) {
  uint16_t port = listen("TCP");
  int fd = tcp_connect(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(m_sink->wait([&] { return m_sink->sockets.size() == 1; }));
  socket_ptr_t s = m_sink->sockets[0];
  std::vector<size_t> sizes(10, 700);
  sizes.push_back(20000);
  sizes.insert(sizes.end(), 10, 700);
  const std::string all = stream_for(3, 34000);
  int failed = 0;
  m_env.run([&] {
    size_t off = 0;
    for (size_t n : sizes) {
      msg_db_t* c = msg_db_t::create(static_cast<uint32_t>(n));
      c->write(all.data() + off, static_cast<uint32_t>(n));
      async_socket_param_t p;
      failed += s->send(c, &p) != 0;
      c->release();
      off += n;
    }
    s->close(0);
  });
  EXPECT_EQ(failed, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  ASSERT_EQ(got.size(), all.size());
  EXPECT_TRUE(got == all);
}

// An owner without a loop of its own (here the adopted main thread) has no later turn in which
// to hand its sends over: each leaves at once and arrives although the owner never runs again.
TEST_F(SocketTest, SendsOfAnOwnerWithoutALoopLeaveAtOnce) {
  thread_wrapper_t* self = thread_wrapper_t::current();
  ASSERT_NE(self, nullptr);
  ASSERT_EQ(self->get_loop(), nullptr);
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ls, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "TCP://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  socket_ctx_t* local = create_socket_ctx("TCP://0.0.0.0:0", 0, static_cast<uint32_t>(-1), nullptr);
  socket_ctx_t* remote = create_socket_ctx(url.c_str(), 0, static_cast<uint32_t>(-1), nullptr);
  socket_ptr_t s = create_async_socket(local, nullptr);
  ASSERT_TRUE(dynamic_cast<async_socket_mt*>(s.get()));
  ASSERT_EQ(s->connect(remote, m_sink, 10000, nullptr), 0);
  local->release();
  remote->release();
  int fd = ::accept(ls, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  // The connect report waits in this thread's queue: pump it by hand.
  auto connected = [&] {
    std::lock_guard<std::mutex> g(m_sink->m);
    return !m_sink->sockets.empty();
  };
  for (int i = 0; i < 10000 && !connected(); ++i) {
    self->run();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(connected());
  const std::string all = stream_for(5, 3000);
  int failed = 0;
  for (size_t off = 0; off < all.size(); off += 1000) {
    msg_db_t* c = msg_db_t::create(1000);
    c->write(all.data() + off, 1000);
    async_socket_param_t p;
    failed += s->send(c, &p) != 0;
    c->release();
  }
  EXPECT_EQ(failed, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buf[4096];
  for (ssize_t n; got.size() < all.size() && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  EXPECT_TRUE(got == all);
  s->close(0);
  {
    std::lock_guard<std::mutex> g(m_sink->m);
    m_sink->sockets.clear();
  }
  s = nullptr;
  // The network thread answers the close in this thread's queue: pump it until the socket let
  // go of the sink, and a while after, so nothing it sent waits here when the library stops.
  for (int i = 0; i < 10000 && m_sink->ref_count() > 1; ++i) {
    self->run();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < 20; ++i) {
    self->run();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
  ::close(ls);
}

TEST_F(SocketTest, Ipv6ListenerOnAnyAcceptsAndKnowsItsAddress) {
  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool have_v6 = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  socklen_t len = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t port = ntohs(a.sin6_port);
  ::close(probe);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback";
  std::string url = "TCP://:::" + std::to_string(port);
  int rc = -1;
  m_env.run_then_sync_network([&] {
    socket_ctx_t* ctx = create_socket_ctx(url.c_str(), 0, static_cast<uint32_t>(-1), nullptr);
    m_listener = create_async_socket(ctx, nullptr);
    ctx->release();
    rc = m_listener->listen(m_sink, 16);
  });
  ASSERT_EQ(rc, 0);
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  a.sin6_port = htons(port);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(m_sink->wait([&] { return m_sink->sockets.size() == 1; }));
  std::string local_addr, remote_addr;
  uint16_t local_port = 0;
  m_env.run([&] {
    void* l = nullptr;
    void* r = nullptr;
    m_sink->sockets[0]->get_option(opt_local_ctx, &l);
    m_sink->sockets[0]->get_option(opt_remote_ctx, &r);
    local_addr = static_cast<socket_ctx_t*>(l)->get_display_addr();
    local_port = static_cast<socket_ctx_t*>(l)->m_port;
    remote_addr = static_cast<socket_ctx_t*>(r)->get_display_addr();
  });
  EXPECT_EQ(local_addr, "::1");
  EXPECT_EQ(local_port, port);
  EXPECT_EQ(remote_addr, "::1");
  ::close(fd);
  EXPECT_TRUE(m_sink->wait([&] { return m_sink->conns.begin()->second.closes == 1; }));
}

// Out of descriptors, the listener backs off instead of stopping, and accepts once some
// are free again.
TEST_F(SocketTest, ListenerSurvivesDescriptorExhaustion) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own for their checks.
  GTEST_SKIP() << "not under sanitizers";
#endif
  uint16_t port = listen("TCP");
  int client = tcp_connect(port);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(m_sink->wait([&] { return m_sink->conns.size() == 1; }));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int second = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(second, 0);
  int top = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ::close(top);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(top + 16);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hog;
  for (int fd; (fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0;) hog.push_back(fd);
  sockaddr_in a = loopback(port);
  ASSERT_EQ(::connect(second, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  size_t during = 0;
  {
    std::lock_guard<std::mutex> g(m_sink->m);
    during = m_sink->conns.size();
  }
  for (int fd : hog) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(during, 1u);
  EXPECT_TRUE(m_sink->wait([&] { return m_sink->conns.size() == 2; }, 5000));
  ::close(second);
  ::close(client);
}

// The owner reads the port an ephemeral listen got as soon as listen returns, while the
// network thread takes the socket over.
TEST_F(SocketTest, EphemeralPortIsKnownWhenListenReturns) {
  for (const char* scheme : {"TCP", "UDP"}) {
    SCOPED_TRACE(scheme);
    socket_ptr_t listener;
    uint16_t port = 0;
    int rc = -1;
    m_env.run_then_sync_network([&] {
      std::string url = std::string(scheme) + "://127.0.0.1:0";
      socket_ctx_t* ctx = create_socket_ctx(url.c_str(), 0, static_cast<uint32_t>(-1), nullptr);
      listener = create_async_socket(ctx, nullptr);
      ctx->release();
      rc = listener->listen(m_sink, 8);
      void* local = nullptr;
      listener->get_option(opt_local_ctx, &local);
      port = static_cast<socket_ctx_t*>(local)->m_port;
    });
    ASSERT_EQ(rc, 0);
    ASSERT_NE(port, 0);
    size_t before = m_sink->sockets.size();
    int fd = std::string(scheme) == "TCP" ? tcp_connect(port) : udp_connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "x", 1, 0), 1);
    EXPECT_TRUE(m_sink->wait([&] { return m_sink->sockets.size() == before + 1; }));
    ::close(fd);
    m_env.run([&] { listener->close(0); });
  }
}

// Data from a sender without a session leaves a stack that only the network thread holds
// (it lives until its silence time-out); stopping the library takes it down.
TEST_F(SocketTest, StackOnlyTheNetworkThreadHoldsEndsWithTheLibrary) {
  uint16_t port = listen("PKG");
  int fd = udp_connect(port);
  ASSERT_GE(fd, 0);
  const char data_unit[] = {5, 'x'};
  ASSERT_EQ(::send(fd, data_unit, sizeof data_unit, 0), 2);
  // The close unit that answers it shows the stack is there.
  std::string reply = udp_recv(fd, 64);
  ::close(fd);
  ASSERT_EQ(reply.size(), 5u);
  EXPECT_EQ(reply[0], 7);
  std::lock_guard<std::mutex> g(m_sink->m);
  EXPECT_TRUE(m_sink->conns.empty());
}

TEST_F(SocketTest, FactoryPicksTheSocketByThread) {
  socket_ctx_t* ctx = create_socket_ctx("TCP://127.0.0.1:0", 0, 0, nullptr);
  bool mt = false, event_thread_refused = false, one_network_thread = false;
  m_env.run([&] {
    async_socket_it* s = create_async_socket(ctx, nullptr);
    mt = dynamic_cast<async_socket_mt*>(s) != nullptr;
    s->release_or_destroy();
    // The worker runs an event loop, not an I/O loop: it cannot carry sockets.
    event_thread_refused = create_async_socket(ctx, m_env.worker()) == nullptr;
    one_network_thread = network_thread() == network_thread();
  });
  EXPECT_TRUE(mt);
  EXPECT_TRUE(event_thread_refused);
  EXPECT_TRUE(one_network_thread);
  ctx->release();
}

// On the network thread itself the socket is thread-bound: events arrive there directly.
TEST_F(SocketTest, ThreadBoundSocketOnTheNetworkThread) {
  uint16_t port = free_port(false);
  std::string url = "TCP://127.0.0.1:" + std::to_string(port);
  socket_ptr_t listener;
  bool st = false;
  int rc = -1;
  std::thread::id net_id;
  net_env_t::run_on(network_thread(), [&] {
    net_id = std::this_thread::get_id();
    socket_ctx_t* ctx = create_socket_ctx(url.c_str(), 0, static_cast<uint32_t>(-1), nullptr);
    async_socket_it* s = create_async_socket(ctx, nullptr);
    ctx->release();
    st = dynamic_cast<async_socket_st*>(s) != nullptr;
    listener = s;
    rc = s->listen(m_sink, 8);
  });
  ASSERT_TRUE(st);
  ASSERT_EQ(rc, 0);
  int fd = tcp_connect(port);
  ASSERT_TRUE(send_all(fd, "ping", 4));
  ASSERT_TRUE(m_sink->wait([&] { return m_sink->total == 4; }));
  {
    std::lock_guard<std::mutex> g(m_sink->m);
    auto& c = m_sink->conns.begin()->second;
    EXPECT_EQ(c.connects, 1);
    EXPECT_EQ(c.thread, net_id);
    EXPECT_EQ(c.data, "ping");
  }
  ::close(fd);
  EXPECT_TRUE(m_sink->wait([&] { return m_sink->conns.begin()->second.closes == 1; }));
  net_env_t::run_on(network_thread(), [&] {
    for (auto& s : m_sink->sockets) s->close(0);
    m_sink->sockets.clear();
    listener->close(0);
    listener = nullptr;
  });
}

TEST_F(SocketTest, DestructorRunsOnOwnerThread) {
  struct probe_t : async_socket_mt {
    using async_socket_mt::async_socket_mt;
    ~probe_t() override { where->store(std::this_thread::get_id()); }
    std::atomic<std::thread::id>* where = nullptr;
  };
  std::atomic<std::thread::id> where{};
  std::thread::id worker;
  m_env.run([&] {
    worker = std::this_thread::get_id();
    socket_ctx_t* ctx = create_socket_ctx("TCP://127.0.0.1:0", 0, 0, nullptr);
    auto* p = new probe_t(ctx, network_thread(), thread_wrapper_t::current(), false);
    ctx->release();
    p->where = &where;
    p->add_ref();
    // The network thread holds the last reference when the close reaches it.
    p->close(0);
    p->release();
  });
  for (int i = 0; i < 200 && where.load() == std::thread::id(); ++i) {
    m_env.run([] {});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(where.load(), worker);
}

// A socket whose connect timer ran on an owner thread that has stopped since: its last
// reference, dropped here, must not touch that thread's timer wheel.
TEST_F(SocketTest, LastReferenceDroppedAfterTheOwnerStopped) {
  thread_wrapper_t* owner =
      thread_mgr_t::instance()->create_thread(1024, 0x1000002, 8192, true, "test.owner", -1);
  ASSERT_NE(owner, nullptr);
  socket_ptr_t keep;
  const uint16_t silent = free_port(false);
  net_env_t::run_on(owner, [&] {
    socket_ctx_t* local = create_socket_ctx("TCP://0.0.0.0:0", 0, 0, nullptr);
    socket_ctx_t* remote =
        create_socket_ctx(("TCP://127.0.0.1:" + std::to_string(silent)).c_str(), 0, 0, nullptr);
    keep = create_async_socket(local, nullptr);
    local->release();
    ASSERT_TRUE(keep);
    keep->connect(remote, m_sink, 5000, nullptr);  // arms the connect timer
    remote->release();
    keep->close(0);
  });
  owner->stop();
  for (int i = 0; i < 200 && keep->ref_count() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  keep = nullptr;  // on this thread, which is not the owner
}

}  // namespace
}  // namespace wdn
