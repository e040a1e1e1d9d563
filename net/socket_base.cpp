/*
 * Opens, tunes, reads and writes one TCP or UDP socket through Linux calls, taking family,
 * protocol, options and addresses from a local and a remote context. open() makes the handle that
 * the later calls work on, and bind() also needs the local address resolved. Setup methods return
 * 0 or a positive code, while the gathering sends and recvfrom() return the system call's byte
 * count or -1. The datagram reader works on an open socket: read() fills a batch of message blocks
 * and take() hands them over one by one.
 */
#include "net/socket_base.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace wdn {

// apply_qos() shifts these values left by two to fill the traffic class byte, so 40 is set as 160.
// Types 2 and 3 share a value here and differ only in queueing priority.
uint8_t dscp_of_traffic_type(uint32_t t) {
  switch (t) {
    case 1:
      return 8;
    case 2:
    case 3:
      return 40;
    case 4:
    case 5:
      return 56;
    default:
      return 0;
  }
}

int priority_of_traffic_type(uint32_t t) {
  // Linux queueing priorities; 7 needs CAP_NET_ADMIN, so control shares 6 with voice.
  switch (t) {
    case 1:
      return 1;
    case 2:
      return 4;
    case 3:
      return 5;
    case 4:
    case 5:
      return 6;
    default:
      return 0;
  }
}

socket_base_t::socket_base_t(socket_ctx_t* local, socket_ctx_t* remote) {
  if (!local) return;
  int rc = open(local, remote);
  if ((rc == 0 || rc == 10) && m_handle >= 0) {
    stream_settings();
    ttl_floor();
  }
}

socket_base_t::socket_base_t(socket_ctx_t* local, int handle, socket_ctx_t* remote, bool borrowed)
    : m_local(local), m_remote(remote), m_handle(handle), m_borrowed(borrowed) {
  if (!local || handle < 0) return;
  // Stream buffers stay with the kernel's autotuning: a fixed 64 KiB would cap a loopback
  // or LAN stream at one window per round trip.
  if (local->m_flags & ctx_tcp) stream_settings();
  ttl_floor();
}

socket_base_t::~socket_base_t() {
  if (m_handle >= 0) close();
}

int socket_base_t::open(socket_ctx_t* local, socket_ctx_t* remote) {
  if (!local) return 2;
  // The remote side decides the family. The change is written into the local context, where bind()
  // later reads it to choose the address length.
  if (remote && remote->m_addr_ver != local->m_addr_ver) local->m_addr_ver = remote->m_addr_ver;
  if (m_handle >= 0) return 10;
  m_local = local;
  m_remote = remote;
  int family = local->m_addr_ver == 1 ? AF_INET : AF_INET6;
  bool stream = local->m_flags & ctx_tcp;
  // Close-on-exec keeps the handle out of programs this process starts.
  m_handle = ::socket(family, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC,
                      stream ? IPPROTO_TCP : IPPROTO_UDP);
  if (m_handle < 0) return 999;
  if (local->m_sock_opts & sock_opt_reuse) {
    int one = 1;
    // On this return the handle stays in m_handle, so a further open() gives 10 until close() has
    // run.
    if (::setsockopt(m_handle, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return 999;
  }
  if (family == AF_INET6 && local->m_host == "::") {
    // "::" serves IPv6 only; an IPv4 listener on the same port stays possible.
    int one = 1;
    ::setsockopt(m_handle, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  return 0;
}

void socket_base_t::stream_settings() {
  if (!m_local || !(m_local->m_flags & ctx_tcp)) return;
  if (m_local->m_sock_opts & sock_opt_nagle) return;
  // Small writes leave at once instead of waiting for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(m_handle, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Raises the hop limit to 64 but never lowers it: 32 becomes 64, 128 stays. Without a local
// context the socket is treated as IPv4.
int socket_base_t::ttl_floor() {
  bool v6 = m_local && m_local->m_addr_ver != 1;
  int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  int name = v6 ? IPV6_UNICAST_HOPS : IP_TTL;
  int ttl = 0;
  socklen_t len = sizeof ttl;
  if (::getsockopt(m_handle, level, name, &ttl, &len) != 0) return 15;
  if (ttl >= 64) return 0;
  ttl = 64;
  return ::setsockopt(m_handle, level, name, &ttl, sizeof ttl) == 0 ? 0 : 15;
}

int socket_base_t::bind() {
  if (m_handle < 0 || !m_local || !m_local->m_resolved) return 9;
  socklen_t len = m_local->m_addr_ver == 1 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::bind(m_handle, &m_local->m_addr.sa, len) != 0) return 999;
  // Port 0 lets the kernel choose, so the real address is read back into the local context. The
  // bind still counts as done if that lookup fails.
  if (m_local->m_port == 0) {
    sock_addr_t a{};
    socklen_t alen = sizeof a;
    if (::getsockname(m_handle, &a.sa, &alen) == 0) {
      m_local->m_addr = a;
      m_local->update_port();
    }
  }
  return 0;
}

int socket_base_t::listen(int backlog) {
  if (m_handle < 0) return 9;
  return ::listen(m_handle, backlog) == 0 ? 0 : 999;
}

int socket_base_t::set_opt(int level, int name, const void* value, socklen_t len) {
  if (m_handle < 0) return 9;
  return ::setsockopt(m_handle, level, name, value, len) == 0 ? 0 : 999;
}

int socket_base_t::get_opt(int level, int name, void* value, socklen_t* len) {
  if (m_handle < 0) return 9;
  return ::getsockopt(m_handle, level, name, value, len) == 0 ? 0 : 999;
}

int socket_base_t::set_nonblocking() {
  if (m_handle < 0) return 9;
  // The current flags are read first so that setting O_NONBLOCK does not clear the others.
  int fl = ::fcntl(m_handle, F_GETFL);
  if (fl < 0 || ::fcntl(m_handle, F_SETFL, fl | O_NONBLOCK) != 0) return 999;
  return 0;
}

int socket_base_t::apply_qos() {
  if (!m_local || m_local->m_qos_traffic_type == 0) return 0;
  if (m_handle < 0) return 2;
  // The low two bits of the byte belong to congestion notification, hence the shift: 56 becomes
  // 224.
  int tos = dscp_of_traffic_type(m_local->m_qos_traffic_type) << 2;
  int prio = priority_of_traffic_type(m_local->m_qos_traffic_type);
  int rc = 0;
  if (m_local->m_addr_ver == 1) {
    if (::setsockopt(m_handle, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) rc = 15;
  } else if (::setsockopt(m_handle, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos) != 0) {
    rc = 15;
  }
  // This has to follow IP_TOS, because on Linux setting that option also changes the socket's
  // priority. A refusal above does not stop this attempt, and either one gives 15.
  if (::setsockopt(m_handle, SOL_SOCKET, SO_PRIORITY, &prio, sizeof prio) != 0) rc = 15;
  return rc;
}

int socket_base_t::set_keepalive(uint32_t seconds) {
  if (m_handle < 0) return 15;
  int one = 1;
  int idle = static_cast<int>(seconds);
  // Probes repeat at a quarter of the idle time, rounded down: 60 gives 15, 10 gives 2. Under 4
  // seconds that would be 0, which the kernel refuses, so 1 is the least.
  int intvl = static_cast<int>(seconds * 1000 / 4 / 1000);
  if (intvl < 1) intvl = 1;
  if (::setsockopt(m_handle, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one) != 0 ||
      ::setsockopt(m_handle, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
      ::setsockopt(m_handle, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) != 0)
    return 15;
  return 0;
}

int socket_base_t::set_buffer(int name, int size) {
  return set_opt(SOL_SOCKET, name, &size, sizeof size);
}

ssize_t socket_base_t::recv(void* buf, size_t size) {
  if (!buf) return 999;
  return ::recv(m_handle, buf, size, 0);
}

// from_len carries the room for the address in and its real length out. Neither it nor truncated
// is written when the call fails.
ssize_t socket_base_t::recvfrom(void* buf, size_t size, sock_addr_t* from, socklen_t* from_len,
                                bool* truncated) {
  if (m_handle < 0) return -1;
  iovec iov{buf, size};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  if (from) {
    mh.msg_name = from;
    mh.msg_namelen = from_len ? *from_len : sizeof *from;
  }
  ssize_t n = ::recvmsg(m_handle, &mh, 0);
  if (n >= 0) {
    if (from_len) *from_len = mh.msg_namelen;
    // The byte count cannot show a cut: a 1500-byte datagram read into 1000 bytes returns 1000,
    // and only the flag tells.
    if (truncated) *truncated = (mh.msg_flags & MSG_TRUNC) != 0;
  }
  return n;
}

ssize_t socket_base_t::send_gather(const iovec* iov, int count) {
  if (m_handle < 0) return -1;
  msghdr mh{};
  mh.msg_iov = const_cast<iovec*>(iov);
  mh.msg_iovlen = static_cast<size_t>(count);
  // Without MSG_NOSIGNAL, writing to a stream the peer has closed would raise SIGPIPE and by
  // default end the process. A stream may take only part of the data; the caller sends the rest.
  return ::sendmsg(m_handle, &mh, MSG_NOSIGNAL);
}

ssize_t socket_base_t::sendto_gather(const iovec* iov, int count) {
  if (m_handle < 0) return -1;
  msghdr mh{};
  mh.msg_iov = const_cast<iovec*>(iov);
  mh.msg_iovlen = static_cast<size_t>(count);
  // Without a resolved remote no address is given, which works only on a connected socket.
  if (m_remote && m_remote->m_resolved) {
    mh.msg_name = &m_remote->m_addr;
    mh.msg_namelen = m_remote->m_addr_ver == 1 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  }
  return ::sendmsg(m_handle, &mh, MSG_NOSIGNAL);
}

// Sends each iovec as its own datagram, in batches of up to 64, and returns how many the kernel
// took. If 10 of 64 go out, the next batch starts at the eleventh; an error on its first datagram
// skips just that one.
int socket_base_t::sendto_each(iovec* each, int count) {
  if (m_handle < 0 || count <= 0) return 0;
  constexpr int chunk = 64;
  mmsghdr mm[chunk];
  int sent = 0, taken = 0;
  while (sent < count) {
    const int n = std::min(chunk, count - sent);
    for (int i = 0; i < n; ++i) {
      mm[i] = mmsghdr{};
      mm[i].msg_hdr.msg_iov = &each[sent + i];
      mm[i].msg_hdr.msg_iovlen = 1;
      if (m_remote && m_remote->m_resolved) {
        mm[i].msg_hdr.msg_name = &m_remote->m_addr;
        mm[i].msg_hdr.msg_namelen =
            m_remote->m_addr_ver == 1 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      }
    }
    int k = ::sendmmsg(m_handle, mm, static_cast<unsigned>(n), MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    // A datagram the kernel refuses (buffer full, no route) is lost like any other: skip it.
    sent += k > 0 ? k : 1;
    taken += k > 0 ? k : 0;
  }
  return taken;
}

dgram_reader_t::~dgram_reader_t() {
  for (msg_db_t*& c : m_chains) msg_db_t::release_ptr(c);
}

int dgram_reader_t::read(socket_base_t* s, uint32_t size, bool want_from) {
  if (!s || !s->is_open()) return -1;
  int n = 0;
  for (; n < m_offer; ++n) {
    if (!m_chains[n]) m_chains[n] = msg_db_t::create(size);
    msg_db_t* c = m_chains[n];
    // Blocks not taken since the last read are offered again at their write pointer, so callers
    // take every filled slot first. One without enough room ends the batch here.
    if (!c || c->block_space() < size) break;
    m_iov[n] = iovec{c->wr_ptr(), size};
    m_msgs[n] = mmsghdr{};
    m_msgs[n].msg_hdr.msg_iov = &m_iov[n];
    m_msgs[n].msg_hdr.msg_iovlen = 1;
    if (want_from) {
      m_msgs[n].msg_hdr.msg_name = &m_from[n];
      m_msgs[n].msg_hdr.msg_namelen = sizeof m_from[n];
    }
  }
  if (n == 0) {
    // No system call has set errno at this point, and callers need a reason with the -1.
    errno = ENOMEM;
    return -1;
  }
  int k;
  do {
    k = ::recvmmsg(s->handle(), m_msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (k < 0 && errno == EINTR);
  // Fewer datagrams than slots means the queue ran dry, so another read straight away would likely
  // find nothing.
  m_emptied = k < n;
  if (k < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  // Offer more while reads come back full, fewer once they come back mostly empty.
  if (k == n && m_offer < max_slots)
    m_offer *= 2;
  else if (k * 4 < n && m_offer > 4)
    m_offer /= 2;
  for (int i = 0; i < k; ++i) {
    const uint32_t got = static_cast<uint32_t>(std::min<size_t>(m_msgs[i].msg_len, size));
    // An empty datagram still counts in k; its block simply stays without data.
    if (got) m_chains[i]->commit(got);
  }
  return k;
}

// The caller owns the block from here on, and the emptied slot makes read() create a new one.
msg_db_t* dgram_reader_t::take(int i) {
  msg_db_t* c = m_chains[i];
  m_chains[i] = nullptr;
  return c;
}

int socket_base_t::set_remote(socket_ctx_t* remote) {
  if (!remote) return 999;
  m_remote = remote;
  return 0;
}

int socket_base_t::close() {
  if (m_handle < 0) return 9;
  int rc = 0;
  if (!m_borrowed && ::close(m_handle) != 0) rc = 999;
  // Forgotten even when closing failed: Linux has usually released the number by then, and a
  // second close could hit a handle opened since. A borrowed handle is left open for its owner.
  m_handle = -1;
  m_ticket = nullptr;
  return rc;
}

}  // namespace wdn
