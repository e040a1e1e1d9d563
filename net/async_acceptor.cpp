/*
 * Accepts TCP connections and sorts UDP datagrams by sender, and in both cases hands the sink one
 * I/O object per remote end. Listening binds a non-blocking socket, or uses one bound earlier, and
 * registers it with the I/O loop, whose readiness reports then drive on_read. On the TCP side a
 * burst of accepts passes the optional filter, and refusals or a shortage of descriptors take the
 * handle off the loop until a timer puts it back. On the UDP side all peers share one handle, and
 * a table keyed by address finds the peer for each datagram. The m_registered flag tells whether
 * the loop still watches the handle, so it has to change with every add and remove.
 */
#include "net/async_acceptor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "net/net_log.h"
#include "net/socket_io.h"

namespace wdn {
namespace {
constexpr uint32_t mask_listen = 13;   // read, close, accept
constexpr uint32_t mask_datagram = 5;  // read, close
// Limits the accepts for one readiness report, so a busy listener gives the loop's other handles a
// turn.
constexpr int accept_burst = 64;
constexpr unsigned backoff_ms = 100;
// A filtered listener that refused connections takes the next ones in a batch this much later
// (one tick of the timer wheel): a flood of connects then costs a wake-up per batch, not per
// connection, while the kernel's queue holds far more than this long's worth of connects.
constexpr unsigned batch_wait_ms = 10;
// Linger switched on with a time of zero makes close send a reset and drop unsent data; the second
// value switches linger off, which is the ordinary close.
const linger abort_on_close{1, 0};
const linger close_in_order{0, 0};

uint64_t clock_ns(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}
}  // namespace

async_acceptor_t::async_acceptor_t(socket_ctx_t* local, io_repo_t* loop, async_socket_sink_it* sink,
                                   thread_wrapper_t* thread)
    : m_loop(loop), m_thread(thread ? thread : thread_wrapper_t::current()), m_local(local) {
  m_sink = sink;
}

async_acceptor_t::~async_acceptor_t() {
  // The handle leaves the loop before it is closed, because the system may give the same number to
  // a new descriptor at once.
  if (m_registered && m_socket) m_loop->remove(m_socket->handle());
  if (m_socket) m_socket->close();
}

int open_listen_socket(socket_ctx_t* local, ref_ptr_t<socket_base_t>& out) {
  auto* base = new (std::nothrow) socket_base_t(local, nullptr);
  if (!base) return 1;
  // Stored before the checks, so the caller owns the socket even when opening or binding fails.
  out = base;
  if (!base->is_open()) return 999;
  base->set_nonblocking();
  const int rc = base->bind();
  // Only a context without the TCP bit gets a duplicate handle. The exchange puts the new one in
  // place before the old one is closed, so the context does not name a closed descriptor; a failed
  // duplicate is stored as -1 and is not closed later.
  if (rc == 0 && local->m_copy_handle && !(local->m_flags & ctx_tcp)) {
    const int copy = ::fcntl(base->handle(), F_DUPFD_CLOEXEC, 0);
    const int old = local->m_handle_copy.exchange(copy);
    if (old >= 0) ::close(old);
  }
  return rc;
}

int async_acceptor_t::open_and_bind() {
  // A socket handed over by adopt_bound is used as it is, and its earlier bind result decides
  // whether listening goes on.
  if (m_socket) return m_bind_rc;
  return open_listen_socket(m_local.get(), m_socket);
}

// A timer still pending would otherwise call on_timer on a destroyed object.
tcp_acceptor_t::~tcp_acceptor_t() { m_backoff.cancel(); }

int tcp_acceptor_t::listen(async_socket_sink_it*, int backlog) {
  int rc = open_and_bind();
  if (rc) return rc;
  if (m_loop->add(m_socket->handle(), mask_listen, this) != 0) return 999;
  m_registered = true;
  // Accepted connections inherit the listener's linger: a filtered listener's are reset when
  // closed unless admitted, so a refusal costs no call of its own for it.
  if (m_local->m_accept_filter &&
      m_socket->set_opt(SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close) != 0)
    return 999;
  // Comes after the linger option, because a connection can complete as soon as the socket listens
  // and would miss a later setting.
  if (m_socket->listen(backlog) != 0) return 999;
  m_socket->apply_qos();
  return 0;
}

// Accepts up to 64 connections, then decides whether to rest. Only bursts with a refusal are
// charged to the budget, by the thread's CPU time, so time spent asleep or in other threads does
// not count.
int tcp_acceptor_t::on_read(int) {
  const bool filtered = m_local->m_accept_filter != nullptr;
  const uint64_t cpu0 = filtered ? clock_ns(CLOCK_THREAD_CPUTIME_ID) : 0;
  m_refused_in_burst = 0;
  int rc = 0;
  for (int i = 0; i < accept_burst && rc == 0; ++i) rc = accept_one();
  // When accept_one has already taken the handle off the loop, through a backoff or a fatal error,
  // no second pause is added.
  if (!m_refused_in_burst || !m_registered) return 0;
  // The whole burst counts as refusing: under a flood nearly all of it is.
  const uint32_t wait =
      m_refusals.spend(clock_ns(CLOCK_THREAD_CPUTIME_ID) - cpu0, clock_ns(CLOCK_MONOTONIC));
  if (wait) {
    // Logged at 1, 2, 4, 8... pauses so a flood cannot fill the log.
    ++m_refusal_pauses;
    // A power of two shares no bit with the number below it: 4 & 3 is 0 and is logged, 6 & 5 is 4
    // and is not.
    if ((m_refusal_pauses & (m_refusal_pauses - 1)) == 0)
      NET_LOG(log_warning) << "tcp_acceptor_t::on_read refusals over budget, accepting paused, "
                              "pauses = "
                           << m_refusal_pauses << ", ms = " << wait
                           << ", this = " << static_cast<const void*>(this);
    pause(wait);
  } else if (rc == 1) {
    // The queue was empty, so the next connects are gathered for 10 ms. After a full burst of 64
    // there is no such rest, as more may be waiting.
    pause(batch_wait_ms);
  }
  return 0;
}

int tcp_acceptor_t::accept_one() {
  sock_addr_t peer{};
  socklen_t len = sizeof peer;
  // The flags apply as the descriptor is made, so no other thread can start a program that
  // inherits it in between.
  int fd = ::accept4(m_socket->handle(), &peer.sa, &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) {
    switch (errno) {
      case EAGAIN:
      case ECONNRESET:
      case ECONNABORTED:
      case EINTR:
      case EPROTO:
      case ENETDOWN:
      case ENOPROTOOPT:
      case EHOSTDOWN:
      case ENONET:
      case EHOSTUNREACH:
      case EOPNOTSUPP:
      case ENETUNREACH:
        // These errors belong to a single connection or an interrupted call, not to the listener,
        // so the burst goes on; only EAGAIN, an empty queue, ends it.
        return errno == EAGAIN ? 1 : 0;
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // Out of descriptors or memory: stop watching for a moment instead of spinning.
        NET_LOG(log_warning) << "tcp_acceptor_t::on_read accept backs off, errno = " << errno
                             << ", this = " << static_cast<const void*>(this);
        pause(backoff_ms);
        // Nothing was accepted, but 1 ends the burst; on_read then sees the handle unregistered
        // and leaves this pause as it is.
        return 1;
      default: {
        NET_LOG(log_error) << "tcp_acceptor_t::on_read accept failed, errno = " << errno
                           << ", this = " << static_cast<const void*>(this);
        if (m_registered) m_loop->remove(m_socket->handle());
        m_registered = false;
        // The local copy keeps the sink alive through the call, even if the call replaces or
        // clears m_sink.
        sink_ptr_t sink = m_sink;
        if (sink) sink->on_connect_ex(503, nullptr, m_thread, nullptr);
        return -1;
      }
    }
  }
  socket_ctx_t::accept_verdict verdict;
  if (m_local->m_accept_filter)
    verdict = m_local->m_accept_filter(fd, &peer.sa, &m_local->m_addr.sa);
  if (!verdict.admit) {
    // Reset (the listener's linger), not closed in order: nothing lingers on either side.
    ++m_refused_in_burst;
    ::close(fd);
    return m_registered ? 0 : 1;
  }
  // An admitted connection inherited the reset on close from the listener; without this its last
  // unsent data would be lost when it closes.
  if (m_local->m_accept_filter)
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &close_in_order, sizeof close_in_order);
  socket_ctx_t* local =
      create_socket_ctx(m_local->m_host.c_str(), m_local->m_port, m_local->m_flags,
                        m_local->m_sock_opts, m_local->m_retries);
  socket_ctx_t* remote = create_socket_ctx(&peer.sa, m_local->m_flags, m_local->m_sock_opts);
  if (!local || !remote) {
    if (local) local->release();
    if (remote) remote->release();
    ::close(fd);
    return 0;
  }
  // A listener on a wildcard host does not know which local address the peer reached, so the
  // accepted descriptor is asked and its answer goes into this connection's own context.
  if (m_local->m_host == "0.0.0.0" || m_local->m_host == "::") {
    sock_addr_t here{};
    socklen_t hlen = sizeof here;
    if (::getsockname(fd, &here.sa, &hlen) == 0) {
      local->set_address(&here.sa, hlen);
    }
  }
  local->m_qos_traffic_type = m_local->m_qos_traffic_type;
  auto* base = new (std::nothrow) socket_base_t(local, fd, remote, false);
  // Without a base nothing else owns fd, so it is closed by hand; otherwise it belongs to the
  // base.
  if (!base) ::close(fd);
  if (base) {
    // The filter's ticket moves into the socket and so stays with the connection, not just with
    // this call.
    base->keep_ticket(std::move(verdict.ticket));
    adopt(base, local, remote);
  }
  local->release();
  remote->release();
  // The sink's callback may have led to the listener leaving the loop, so the flag is read again
  // before the burst goes on.
  return m_registered ? 0 : 1;
}

void tcp_acceptor_t::adopt(socket_base_t* base, socket_ctx_t* local, socket_ctx_t* remote) {
  // If the I/O object cannot be made, this reference is what frees the base and its descriptor.
  ref_ptr_t<socket_base_t> hold_base(base);
  auto* io = new (std::nothrow) socket_io_tcp_t(base, m_sink.get(), m_loop, local, remote, false);
  if (!io) return;
  // Covers the report only: a sink that wants the connection has to take a reference before it
  // returns.
  ref_ptr_t<async_socket_it> hold(io);
  sink_ptr_t sink = m_sink;
  if (sink) sink->on_connect_ex(0, io, m_thread, remote);
}

void tcp_acceptor_t::pause(uint32_t ms) {
  if (m_registered) m_loop->remove(m_socket->handle());
  m_registered = false;
  // While a timer is pending no second one is scheduled, so a further pause does not extend the
  // first.
  if (!m_backing_off && m_backoff.schedule(this, ms, 1, true) == 0) m_backing_off = true;
}

int tcp_acceptor_t::on_close(int handle, uint32_t) {
  if (m_registered) m_loop->remove(handle);
  m_registered = false;
  return 999;
}

void tcp_acceptor_t::on_timer(timer_it*) {
  // Cleared first, so a pause that follows the new registration can schedule the timer again.
  m_backing_off = false;
  if (!m_socket || !m_socket->is_open() || m_registered) return;
  m_registered = m_loop->add(m_socket->handle(), mask_listen, this) == 0;
}

udp_acceptor_t::~udp_acceptor_t() {
  // Per-peer objects hold this acceptor; by now none is left.
}

// Joins the port and address bytes as they lie in memory: 2 + 4 = 6 bytes for IPv4 and 2 + 16 = 18
// for IPv6, so keys of the two families cannot match.
std::string udp_acceptor_t::key_of(const sock_addr_t& a) {
  if (a.sa.sa_family == AF_INET6)
    return std::string(reinterpret_cast<const char*>(&a.v6.sin6_port), 2) +
           std::string(reinterpret_cast<const char*>(&a.v6.sin6_addr), 16);
  return std::string(reinterpret_cast<const char*>(&a.v4.sin_port), 2) +
         std::string(reinterpret_cast<const char*>(&a.v4.sin_addr), 4);
}

int udp_acceptor_t::listen(async_socket_sink_it*, int) {
  int rc = open_and_bind();
  if (rc) return rc;
  m_closed = false;
  m_socket->apply_qos();
  if (m_loop->add(m_socket->handle(), mask_datagram, this) != 0) return 999;
  m_registered = true;
  return 0;
}

// Only shuts out new senders. The handle stays on the loop, and peers already in the table go on
// receiving.
int udp_acceptor_t::close(int) {
  m_closed = true;
  return 0;
}

int udp_acceptor_t::on_close(int handle, uint32_t mask) {
  ref_ptr_t<async_socket_it> hold(this);  // the last peer may hold the last reference
  m_closed = true;
  if (m_registered) m_loop->remove(handle);
  m_registered = false;
  // Closing a peer changes the table, so the walk works on a copy whose references also keep each
  // peer alive until its turn.
  std::vector<ref_ptr_t<socket_io_udp_t>> peers;
  peers.reserve(m_peers.size());
  m_peers.for_each([&](const std::string&, socket_io_udp_t* io) { peers.emplace_back(io); });
  // Each peer leaves the list in its own close and tells its sink.
  for (auto& p : peers) static_cast<io_t*>(p.get())->on_close(handle, mask);
  return 0;
}

void udp_acceptor_t::remove_peer(socket_ctx_t* remote, socket_io_udp_t* io) {
  m_peers.erase(key_of(remote->m_addr), io);
}

void udp_acceptor_t::keep_peer(socket_ctx_t* remote, socket_io_udp_t* io) {
  const std::string key = key_of(remote->m_addr);
  socket_io_udp_t** found = m_peers.find(key);
  // The same address may by now belong to a newer object; an old one must not mark that entry as
  // kept.
  if (found && *found == io) m_peers.keep(key);
}

int udp_acceptor_t::on_read(int) {
  // Several datagrams per readiness report: one trip through the loop each would cost a wait.
  ref_ptr_t<async_socket_it> hold(this);
  // Registration is checked before each read, because a datagram's handler may have closed this
  // acceptor in the meantime.
  for (int total = 0; total < socket_io_udp_t::read_batch && m_registered;) {
    const int k = m_reader.read(m_socket.get(), udp_read_size, true);
    if (k == 0) return 0;
    // The error codes that only mean no data yet count as success; others are answered with 999.
    if (k < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : 999;
    int rc = 0;
    for (int i = 0; i < k; ++i) {
      msg_db_t* chain = m_reader.take(i);
      if (m_reader.truncated(i)) {
        NET_LOG(log_warning) << "udp_acceptor_t::on_read datagram longer than " << udp_read_size
                             << " bytes dropped, this = " << static_cast<const void*>(this);
        chain->release();
        continue;
      }
      if (rc == 0)
        rc = dispatch(chain, m_reader.from(i));
      else
        chain->release();
    }
    if (rc != 0) return rc;
    total += k;
    if (m_reader.emptied()) break;
  }
  return 0;
}

// Owns chain on every path: it goes to a peer's on_data_indicate or is released here. A known
// sender needs one lookup; a new one may first push out an older peer, then gets its own object
// and is reported.
int udp_acceptor_t::dispatch(msg_db_t* chain, const sock_addr_t& from) {
  ref_ptr_t<async_socket_it> hold(this);
  const std::string key = key_of(from);
  if (socket_io_udp_t** found = m_peers.find(key)) {
    socket_io_udp_t* io = *found;
    // The handler may close this peer and remove it from the table, so it is held until the call
    // returns.
    ref_ptr_t<async_socket_it> peer(io);
    io->on_data_indicate(chain, io, nullptr);
    return 0;
  }
  if (!m_closed && m_peers.full_for_new()) {
    // The oldest sender not kept makes room; its close takes it off the table.
    if (const std::string* oldest = m_peers.oldest_unkept()) {
      ref_ptr_t<socket_io_udp_t> victim(*m_peers.find(*oldest));
      // Copied because oldest points into the table, and the close below may erase that entry
      // before the key is used again.
      const std::string gone = *oldest;
      static_cast<io_t*>(victim.get())->on_close(m_socket->handle(), 0);
      m_peers.erase(gone, victim.get());
      // Logged at 1, 2, 4, 8... evictions so a flood cannot fill the log.
      ++m_evicted;
      if ((m_evicted & (m_evicted - 1)) == 0)
        NET_LOG(log_warning) << "udp_acceptor_t::on_read oldest peer not kept closed for a new "
                                "sender, evicted = "
                             << m_evicted << ", this = " << static_cast<const void*>(this);
    }
  }
  // Tested again, since there may have been no unkept peer to evict, and the victim's close may
  // have closed this acceptor too.
  if (m_closed || m_peers.full_for_new()) {
    // Logged at 1, 2, 4, 8... drops so a flood cannot fill the log.
    ++m_dropped;
    if ((m_dropped & (m_dropped - 1)) == 0)
      NET_LOG(log_warning) << "udp_acceptor_t::on_read datagram of a new sender dropped, peers = "
                           << m_peers.size() << ", closed = " << m_closed
                           << ", this = " << static_cast<const void*>(this);
    chain->release();
    return 0;
  }
  socket_ctx_t* sender = create_socket_ctx(&from.sa, m_local->m_flags, m_local->m_sock_opts);
  // The peer's socket is built on the listener's own handle, so no descriptor is opened per
  // sender.
  auto* base = sender ? new (std::nothrow)
                            socket_base_t(m_local.get(), m_socket->handle(), sender, true)
                      : nullptr;
  auto* io = base ? new (std::nothrow) socket_io_udp_t(base, m_sink.get(), m_loop, m_local.get(),
                                                       sender, true, this)
                  : nullptr;
  if (!io) {
    // No reference has been taken on base when the I/O object is missing, so it is deleted
    // directly; a null base does no harm.
    delete base;
    if (sender) sender->release();
    chain->release();
    return 1;
  }
  ref_ptr_t<async_socket_it> peer(io);
  sink_ptr_t sink = m_sink;
  if (sink) sink->on_connect_ex(0, io, m_thread, sender);
  // Follows the connect report, so a keep_peer made during that report finds no entry and has no
  // effect.
  m_peers.add(key, io);
  // The first datagram comes with the sender's context; later ones from the same address pass null
  // there.
  io->on_data_indicate(chain, io, sender);
  sender->release();
  return 0;
}

}  // namespace wdn
