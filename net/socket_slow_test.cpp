// The owner thread blocked while a peer floods: nothing is lost or reordered.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "net/socket_fixture.h"

namespace wdn {
namespace {

TEST_F(SocketTest, SlowOwnerLosesNothing) {
  uint16_t port = listen("TCP");
  constexpr size_t total = 100u << 20;
  int fd = tcp_connect(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(m_sink->wait([&] { return m_sink->conns.size() == 1; }));
  // Block the worker for 5 s while the peer floods.
  m_env.post([] { std::this_thread::sleep_for(std::chrono::seconds(5)); });
  std::thread writer([fd] {
    std::string chunk;
    for (size_t off = 0; off < total; off += chunk.size()) {
      chunk = pattern_at(off, 1 << 16);
      if (!send_all(fd, chunk.data(), chunk.size())) return;
    }
    ::shutdown(fd, SHUT_WR);
  });
  writer.join();
  ASSERT_TRUE(m_sink->wait(
      [&] { return m_sink->total == total && m_sink->conns.begin()->second.closes == 1; }, 30000));
  std::lock_guard<std::mutex> g(m_sink->m);
  auto& c = m_sink->conns.begin()->second;
  EXPECT_EQ(c.closes, 1);
  EXPECT_FALSE(c.data_after_close);
  EXPECT_TRUE(c.data == pattern_at(0, total));
  ::close(fd);
}

}  // namespace
}  // namespace wdn
