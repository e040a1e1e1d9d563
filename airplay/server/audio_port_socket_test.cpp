#include "airplay/server/audio_port_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace {

using bd_air::audio_port_socket;

// A port's socket, bound on the loopback, and a sender aimed at it.
struct port_pair {
  int port_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int sender_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  port_pair() {
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof to;
    if (::bind(port_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::getsockname(port_fd, reinterpret_cast<sockaddr*>(&to), &length) != 0)
      ADD_FAILURE() << "no loopback port";
  }
  ~port_pair() {
    ::close(port_fd);
    ::close(sender_fd);
  }
  void send(int count, size_t bytes) {
    const std::vector<char> datagram(bytes, 'a');
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(::sendto(sender_fd, datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to),
                ssize_t(bytes));
  }
  int read_all() {
    char buffer[4096];
    int n = 0;
    while (::recv(port_fd, buffer, sizeof buffer, 0) >= 0) ++n;
    return n;
  }
};

// The socket queues what it was sized for, as the kernel charges it, and counts what the kernel
// dropped while nobody read: read and dropped together are what was sent, through a descriptor
// of its own, before and after the port's own closes.
TEST(AudioPortSocket, HoldsWhatItIsAskedAndCountsWhatTheKernelDropped) {
  // What an ordinary ask may get: the kernel doubles net.core.rmem_max.
  uint32_t rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  ASSERT_GT(rmem_max, 0u);
  const uint32_t past_cap = uint32_t(std::min<uint64_t>(3ull * rmem_max, 64u << 20));
  for (const uint32_t ask : {0u, 600000u, past_cap}) {
    SCOPED_TRACE(ask);
    port_pair pair;
    audio_port_socket socket;
    EXPECT_EQ(socket.hold(1000), 0u) << "no socket yet";
    socket.adopt(::fcntl(pair.port_fd, F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(socket.open());
    const uint32_t held = ask ? socket.hold(ask) : socket.hold(1);
    if (ask) {
      // The privileged ask goes past net.core.rmem_max where the process may make it.
      if (::geteuid() != 0 && uint64_t(ask) > 2ull * rmem_max) {
        EXPECT_EQ(held, 2 * rmem_max) << "the kernel's cap";
      } else {
        EXPECT_GE(held, ask);
      }
      EXPECT_EQ(socket.hold(ask / 2), held) << "a smaller ask changes nothing";
    }
    // 1,420-byte datagrams, more than the queue holds.
    const int sent = int(held / 1000) + 200;
    pair.send(sent, 1420);
    const uint64_t dropped = socket.dropped();
    const int read = pair.read_all();
    EXPECT_GT(dropped, 0u);
    EXPECT_GT(read, 0);
    EXPECT_EQ(uint64_t(read) + dropped, uint64_t(sent));
    EXPECT_EQ(socket.dropped(), dropped);
    ::close(pair.port_fd);
    pair.port_fd = -1;
    EXPECT_EQ(socket.dropped(), dropped) << "the counts outlive the port's own descriptor";
    socket.close();
    EXPECT_EQ(socket.dropped(), 0u);
  }
}

}  // namespace
