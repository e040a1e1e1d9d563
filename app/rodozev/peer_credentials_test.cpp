#include "app/rodozev/peer_credentials.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bd_rodozev {
namespace {

// A listener on loopback and the address it got.
int listen_loopback(sockaddr_in* at) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  *at = {};
  at->sin_family = AF_INET;
  at->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(at), sizeof *at) != 0 || ::listen(fd, 4) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(at), &len) != 0)
    return -1;
  return fd;
}

// Accepts one connection and asks who owns its other end.
std::optional<uint32_t> owner_of_next(int listener) {
  sockaddr_in peer{}, local{};
  socklen_t len = sizeof peer;
  const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
  len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  auto uid = local_peer_uid(reinterpret_cast<sockaddr*>(&peer), reinterpret_cast<sockaddr*>(&local));
  ::close(fd);
  return uid;
}

TEST(PeerCredentials, TheKernelTellsWhoOwnsTheOtherEnd) {
  sockaddr_in at;
  const int listener = listen_loopback(&at);
  ASSERT_GE(listener, 0);
  const int mine = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(mine, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  EXPECT_EQ(owner_of_next(listener), ::geteuid());
  ::close(mine);
  // A socket of another user, made by a child that gave up root first.
  if (::geteuid() == 0) {
    int up[2], down[2];  // child to parent, parent to child
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(up[0]);
      ::close(down[1]);
      char c = 0;
      if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        c = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
      }
      (void)!::write(up[1], &c, 1);
      (void)!::read(down[0], &c, 1);  // holds the connection until the parent has asked
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    char c = 0;
    ASSERT_EQ(::read(up[0], &c, 1), 1);
    ASSERT_EQ(c, 1);
    EXPECT_EQ(owner_of_next(listener), 65534u);
    ::close(down[1]);
    ::close(up[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  // Nothing at the other end.
  sockaddr_in nobody = at;
  nobody.sin_port = htons(1);
  EXPECT_FALSE(local_peer_uid(reinterpret_cast<sockaddr*>(&nobody),
                              reinterpret_cast<sockaddr*>(&at)));
  ::close(listener);
}

}  // namespace
}  // namespace bd_rodozev
