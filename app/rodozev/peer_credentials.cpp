#include "app/rodozev/peer_credentials.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace bd_rodozev {

namespace {

// Copies a socket address into the query's own fields (network byte order).
bool fill_end(const sockaddr* a, int family, __be16* port, __be32 address[4]) {
  if (!a || a->sa_family != family) return false;
  if (family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
    *port = v4->sin_port;
    std::memcpy(address, &v4->sin_addr, sizeof v4->sin_addr);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
    *port = v6->sin6_port;
    std::memcpy(address, &v6->sin6_addr, sizeof v6->sin6_addr);
  }
  return true;
}

// Whether this end of the connection still has an open peer: a FIN or a reset that arrived
// before the accept shows here without asking the socket table (and without the socket's lock).
bool peer_still_open(int handle) {
  pollfd p{handle, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) < 0) return true;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0;
}

}  // namespace

bool peer_entry_is_live(const inet_diag_msg& entry, const inet_diag_sockid& asked) {
  const inet_diag_sockid& id = entry.id;
  const size_t address_bytes = entry.idiag_family == AF_INET ? 4 : 16;
  return entry.idiag_state == TCP_ESTABLISHED && entry.idiag_inode != 0 &&
         id.idiag_sport == asked.idiag_sport && id.idiag_dport == asked.idiag_dport &&
         std::memcmp(id.idiag_src, asked.idiag_src, address_bytes) == 0 &&
         std::memcmp(id.idiag_dst, asked.idiag_dst, address_bytes) == 0;
}

std::optional<uint32_t> local_peer_uid(const sockaddr* peer, const sockaddr* local, int handle) {
  if (!peer || (peer->sa_family != AF_INET && peer->sa_family != AF_INET6)) return std::nullopt;
  if (handle >= 0 && !peer_still_open(handle)) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;  // one socket, found by its four values
  query.request.sdiag_family = static_cast<uint8_t>(peer->sa_family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0u;
  // Seen from the peer's socket: its own end is the source.
  inet_diag_sockid& id = query.request.id;
  if (!fill_end(peer, peer->sa_family, &id.idiag_sport, id.idiag_src) ||
      !fill_end(local, peer->sa_family, &id.idiag_dport, id.idiag_dst))
    return std::nullopt;
  id.idiag_cookie[0] = id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // One diag socket per thread, kept: the link's accept filter asks for every connection, and a
  // flood of refused ones must not cost a socket each.
  struct diag_socket {
    int fd = -1;
    uint32_t seq = 0;
    ~diag_socket() { reset(); }
    void reset() {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };
  thread_local diag_socket diag;
  if (diag.fd < 0) {
    diag.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag.fd < 0) return std::nullopt;
    const timeval wait{1, 0};
    ::setsockopt(diag.fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  query.header.nlmsg_seq = ++diag.seq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.fd, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof query)) {
    diag.reset();
    return std::nullopt;
  }
  // A reply to an earlier query that timed out may still wait; skip to this one's.
  std::optional<uint32_t> uid;
  for (;;) {
    alignas(nlmsghdr) char reply[8192];
    const ssize_t n = ::recv(diag.fd, reply, sizeof reply, 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(reply);
    if (n <= 0 || !NLMSG_OK(h, static_cast<uint32_t>(n))) {
      diag.reset();
      return std::nullopt;
    }
    if (h->nlmsg_seq != diag.seq) continue;
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* entry = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (peer_entry_is_live(*entry, id)) uid = entry->idiag_uid;
    }
    break;
  }
  return uid;
}

}  // namespace bd_rodozev
