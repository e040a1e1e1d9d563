#include "app/rodozev/peer_credentials.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

// Accepts one connection and asks who owns its other end, once by the addresses alone and once
// with this end's handle too; both must agree.
std::optional<uint32_t> owner_of_next(int listener) {
  sockaddr_in peer{}, local{};
  socklen_t len = sizeof peer;
  const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
  len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const auto* p = reinterpret_cast<sockaddr*>(&peer);
  const auto* l = reinterpret_cast<sockaddr*>(&local);
  auto by_addresses = local_peer_uid(p, l);
  auto with_handle = local_peer_uid(p, l, fd);
  EXPECT_EQ(by_addresses, with_handle);
  ::close(fd);
  return by_addresses;
}

// How a peer's end is left before the connection is accepted.
enum class ending { open, closed, reset, shut_sending };

void end_peer(int fd, ending how) {
  switch (how) {
    case ending::open:
      return;
    case ending::closed:
      ::close(fd);
      return;
    case ending::reset: {
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(fd);
      return;
    }
    case ending::shut_sending:
      ::shutdown(fd, SHUT_WR);
      return;
  }
}

// A child of another user (nobody) that connects to `at` and leaves its end as `how`, then
// waits for the parent (open ends stay open until then).
struct other_users_peer {
  pid_t child = -1;
  int down = -1;
  bool connected = false;

  other_users_peer(const sockaddr_in& at, ending how) {
    int up[2], down_pipe[2];  // child to parent, parent to child
    if (::pipe(up) != 0 || ::pipe(down_pipe) != 0) return;
    child = ::fork();
    if (child == 0) {
      ::close(up[0]);
      ::close(down_pipe[1]);
      char c = 0;
      if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        c = ::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
        end_peer(fd, how);
      }
      (void)!::write(up[1], &c, 1);
      (void)!::read(down_pipe[0], &c, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down_pipe[0]);
    down = down_pipe[1];
    char c = 0;
    connected = ::read(up[0], &c, 1) == 1 && c == 1;
    ::close(up[0]);
  }
  ~other_users_peer() {
    if (down >= 0) ::close(down);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
  }
};

// Only a peer whose end is still open and connected has an owner: one that closed lingers in the
// kernel's table as user 0 without an inode, which must not pass for root (a receiver running as
// root would take another user's connect-and-close churn for its own user's).
TEST(PeerCredentials, OnlyAPeerStillOpenHasAnOwner) {
  sockaddr_in at;
  const int listener = listen_loopback(&at);
  ASSERT_GE(listener, 0);
  const struct {
    ending how;
    bool owned;
  } cases[] = {{ending::open, true},
               {ending::closed, false},
               {ending::reset, false},
               {ending::shut_sending, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.how));
    const int mine = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(mine, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    end_peer(mine, c.how);
    const auto owner = owner_of_next(listener);
    if (c.owned)
      EXPECT_EQ(owner, ::geteuid());
    else
      EXPECT_FALSE(owner) << *owner;
    if (c.how == ending::open || c.how == ending::shut_sending) ::close(mine);
    // A socket of another user, made by a child that gave up root first.
    if (::geteuid() == 0) {
      other_users_peer other(at, c.how);
      ASSERT_TRUE(other.connected);
      const auto others = owner_of_next(listener);
      if (c.owned)
        EXPECT_EQ(others, 65534u);
      else
        EXPECT_FALSE(others) << *others;
    }
  }
  // Nothing at the other end.
  sockaddr_in nobody = at;
  nobody.sin_port = htons(1);
  EXPECT_FALSE(local_peer_uid(reinterpret_cast<sockaddr*>(&nobody),
                              reinterpret_cast<sockaddr*>(&at)));
  ::close(listener);
}

// The table's answer is taken only for the asked socket, open, connected and with an inode.
TEST(PeerCredentials, AnEntryIsTheLivePeerOnlyWhenEverythingMatches) {
  inet_diag_sockid asked{};
  asked.idiag_sport = htons(40000);
  asked.idiag_dport = htons(8888);
  asked.idiag_src[0] = asked.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  inet_diag_msg live{};
  live.idiag_family = AF_INET;
  live.idiag_state = TCP_ESTABLISHED;
  live.idiag_uid = 1000;
  live.idiag_inode = 123456;
  live.id = asked;
  live.id.idiag_cookie[0] = 7;  // the kernel fills the cookie in; it is not compared
  EXPECT_TRUE(peer_entry_is_live(live, asked));
  const struct {
    const char* what;
    void (*spoil)(inet_diag_msg&);
  } cases[] = {
      {"closed: no inode", [](inet_diag_msg& m) { m.idiag_inode = 0; }},
      {"closed: no inode, user 0",
       [](inet_diag_msg& m) {
         m.idiag_inode = 0;
         m.idiag_uid = 0;
       }},
      {"waiting for the end of a close", [](inet_diag_msg& m) { m.idiag_state = TCP_FIN_WAIT2; }},
      {"gone", [](inet_diag_msg& m) { m.idiag_state = TCP_TIME_WAIT; }},
      {"shut its sending side", [](inet_diag_msg& m) { m.idiag_state = TCP_FIN_WAIT1; }},
      {"another source port", [](inet_diag_msg& m) { m.id.idiag_sport = htons(40001); }},
      {"another destination port", [](inet_diag_msg& m) { m.id.idiag_dport = htons(8889); }},
      {"another source address", [](inet_diag_msg& m) { m.id.idiag_src[0] = htonl(0x7f000002); }},
      {"another destination address",
       [](inet_diag_msg& m) { m.id.idiag_dst[0] = htonl(0x7f000002); }},
  };
  for (const auto& c : cases) {
    inet_diag_msg m = live;
    c.spoil(m);
    EXPECT_FALSE(peer_entry_is_live(m, asked)) << c.what;
  }
}

}  // namespace
}  // namespace bd_rodozev
