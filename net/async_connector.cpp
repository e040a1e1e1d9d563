/*
 * Runs outgoing connects without blocking the calling thread. A connect stores the sink, socket
 * and loop, opens a handle for the current remote context and walks the m_next chain while peers
 * fail. TCP registers the handle with the loop and learns the outcome from its event callbacks;
 * UDP knows it at once and defers the report through a posted message, or the timer if posting
 * fails. On success the handle passes to a new I/O object, which becomes the socket's lower layer
 * before the sink hears of it. Reports go through report(), which empties the sink first, so
 * nothing is reported twice.
 */
#include "net/async_connector.h"

#include <sys/socket.h>

#include <cerrno>

#include "net/net_log.h"
#include "net/net_msg.h"
#include "net/socket_io.h"

namespace wdn {
namespace {

// A non-blocking connect signals its end by writability, so reading is not asked for here.
constexpr uint32_t mask_connecting = io_write | io_close;
constexpr int udp_buffer_size = 65536;

// Accepts null because both connects log their contexts before they check them.
std::string dump_or_null(const socket_ctx_t* c) { return c ? c->dump() : "NULL"; }

// These errors mean the connect is still pending, not that the peer failed; the same test serves
// errno after ::connect and the value of SO_ERROR.
bool in_progress(int err) { return err == EINPROGRESS || err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

async_connector_t::async_connector_t() {
  NET_LOG(log_info) << "async_connector_t::async_connector_t, this = " << log_ptr(this);
}

async_connector_t::~async_connector_t() {
  // The timer was scheduled with this object as its sink, so it is stopped before the object goes.
  m_timer.cancel();
  drop_handle();
}

// Takes the socket before the sink, the reverse of the order in connect, so the callers swap the
// two.
void async_connector_t::open(async_socket_it* socket, async_socket_sink_it* sink, io_repo_t* loop) {
  NET_LOG(log_info) << "async_connector_t::open sink = " << log_ptr(sink) << ", sock = " << log_ptr(socket)
                    << ", io_repo = " << log_ptr(loop) << ", this = " << log_ptr(this);
  m_sink = sink;
  m_socket = socket;
  m_io_repo = loop;
}

// A message that complete() has already posted cannot be recalled. Emptying the handle, sink and
// socket here is what makes on_message return without a report. The contexts and the loop stay
// readable.
int async_connector_t::cancel() {
  drop_handle();
  m_timer.cancel();
  m_sink = nullptr;
  m_socket = nullptr;
  return 0;
}

void async_connector_t::drop_handle() {
  if (!m_socket_handle) return;
  // The handle leaves the loop before it is closed: the system may reuse the number of a closed
  // descriptor, and a later remove would then hit another socket.
  if (m_registered && m_io_repo) m_io_repo->remove(m_socket_handle->handle());
  m_registered = false;
  m_socket_handle->close();
  m_socket_handle = nullptr;
}

// Begins by dropping the previous handle, so the peer loops can call it again for the next
// context. Answers 1 without memory, sock_failure when the system gave no socket, or the bind's
// error; after a failure the callers drop the handle.
int async_connector_t::open_handle() {
  drop_handle();
  socket_ctx_t* local = m_local_ctx.get();
  socket_ctx_t* remote = m_remote_ctx.get();
  // Set anew for each peer, because an IPv4 context in the chain may be followed by an IPv6 one.
  local->m_family = remote->m_family;
  auto* base = new (std::nothrow) socket_base_t(local, remote);
  if (!base) return 1;
  m_socket_handle = base;
  if (!base->is_open()) return sock_failure;
  base->set_nonblocking();
  if (local->m_qos_traffic_type != 0) base->apply_qos();
  if (local->m_sock_opts & sock_opt_reuse) {
    // A loopback-bound context cannot reach other hosts: it connects unbound then.
    bool skip = local->get_display_addr().find("127.0.0.1") != std::string::npos &&
                remote->get_display_addr().find("127.0.0.1") == std::string::npos;
    if (!skip) {
      int rc = base->bind();
      if (rc != 0) return rc;
    }
  }
  return 0;
}

// Must run before m_remote_ctx moves on, since it prints the peer that failed. The error comes as
// a parameter because logging in between may change errno.
void async_connector_t::log_try_next(const char* text, int err) {
  NET_LOG(log_info) << text << ", remote_peer->m_addr_ver = " << m_remote_ctx->m_addr_ver
                    << ", remote_peer->get_display_addr() = " << m_remote_ctx->get_display_addr()
                    << ", get_last_errno() = " << err << ", this = " << log_ptr(this);
}

bool async_connector_t::read_local_address(const char* who) {
  sock_addr_t here{};
  socklen_t len = m_local_ctx->m_addr_ver == 1 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  if (::getsockname(m_socket_handle->handle(), &here.sa, &len) != 0) {
    NET_LOG(log_info) << who << " failed to retrive local address, errno = " << errno
                      << ", this = " << log_ptr(this);
    return false;
  }
  // Reached only when getsockname succeeded; on failure the local context keeps its old address,
  // and both callers carry on.
  m_local_ctx->m_addr = here;
  m_local_ctx->update_port();
  m_local_ctx->m_resolved = true;
  return true;
}

void async_connector_t::report(int result, async_socket_it* io) {
  // The sink may drop the last outside reference to the connector during the callback.
  ref_ptr_t<async_connector_t> hold(this);
  sink_ptr_t sink = m_sink;
  ref_ptr_t<socket_ctx_t> remote = m_remote_ctx;
  // Emptied before the callback, so a nested cancel or a second report finds no sink and stays
  // silent.
  m_sink = nullptr;
  m_socket = nullptr;
  if (sink) sink->on_connect_ex(result, io, thread_wrapper_t::current(), remote.get());
}

// ---- TCP ------------------------------------------------------------------------------

int tcp_connector_t::connect(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* loop,
                             socket_ctx_t* remote, socket_ctx_t* local) {
  open(socket, sink, loop);
  NET_LOG(log_info) << "async_connector_t::connect , sink = " << log_ptr(sink)
                    << ", remote_peer = " << dump_or_null(remote)
                    << ", local_peer = " << dump_or_null(local) << ", this = " << log_ptr(this);
  if (!local || !remote || !loop) return 2;
  // Started once for the whole attempt, so the logged handshake time includes peers that failed
  // first.
  m_tcp_handshake_tick.update();
  m_local_ctx = local;
  m_remote_ctx = remote;
  return start_peer();
}

// Returns nonzero only when open_handle fails, and then nothing has been reported: connect passes
// the code to its caller, while on_write has to report it itself.
int tcp_connector_t::start_peer() {
  for (;;) {
    int rc = open_handle();
    if (rc != 0) {
      drop_handle();
      return rc;
    }
    int fd = m_socket_handle->handle();
    int err = 0;
    // A handle the loop refuses is treated like a peer that failed, with errno kept for the log.
    if (m_io_repo->add(fd, mask_connecting, this) != 0) {
      err = errno;
    } else {
      // Set only after a successful add, so drop_handle never removes a handle the loop does not
      // know.
      m_registered = true;
      const socket_ctx_t* r = m_remote_ctx.get();
      socklen_t len = r->m_addr_ver == 1 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      // An immediate success takes the same way as a pending one: the loop finds the handle
      // writable and on_write finishes the job.
      if (::connect(fd, &r->m_addr.sa, len) == 0) return 0;
      err = errno;
      if (in_progress(err)) return 0;
    }
    if (m_remote_ctx->m_next) {
      log_try_next("async_connector_t::connect failed but has another remote peer, try next", err);
      // The failed socket is still open here; open_handle closes it on the next turn of the loop.
      m_remote_ctx = m_remote_ctx->m_next;
      continue;
    }
    NET_LOG(log_warning) << "async_connector_t::connect failed , remote_peer->m_addr_ver = "
                         << m_remote_ctx->m_addr_ver << ", remote_peer->get_display_addr() = "
                         << m_remote_ctx->get_display_addr() << ", get_last_errno() = " << err
                         << ", this = " << log_ptr(this);
    drop_handle();
    // The last peer failed, perhaps still inside the caller's connect. The timer brings the
    // failure to the sink later, through timer_work, so 0 is returned.
    m_timer.schedule(this, 0, 1, true);
    return 0;
  }
}

int32_t tcp_connector_t::on_write(handle_t handle) {
  // Turns away an event for a descriptor that was already replaced by the next peer's.
  if (!m_socket_handle || handle != m_socket_handle->handle()) return sock_failure;
  ref_ptr_t<async_connector_t> hold(this);
  int err = 0;
  socklen_t len = sizeof err;
  // When the query itself fails, its errno stands in for the result of the connect.
  if (::getsockopt(handle, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    // Not decided yet: the registration stays and a later event asks again.
    if (in_progress(err)) return 0;
    // This peer refused or is unreachable: the next one, or the failure from the timer.
    if (m_remote_ctx->m_next) {
      log_try_next("async_connector_t::connect failed but has another remote peer, try next", err);
      m_remote_ctx = m_remote_ctx->m_next;
      // No caller is left to take the code, so a local failure goes to the sink; 0 means a new
      // wait or a scheduled report.
      if (start_peer() != 0) report(conn_failed, nullptr);
      return 0;
    }
    NET_LOG(log_warning) << "async_connector_t::connect failed , remote_peer->m_addr_ver = "
                         << m_remote_ctx->m_addr_ver << ", remote_peer->get_display_addr() = "
                         << m_remote_ctx->get_display_addr() << ", get_last_errno() = " << err
                         << ", this = " << log_ptr(this);
    drop_handle();
    m_timer.schedule(this, 0, 1, true);
    return 0;
  }
  return on_connected(handle);
}

int32_t tcp_connector_t::on_connected(handle_t handle) {
  // The connector stops listening but must leave the handle open, so it does not use drop_handle.
  m_io_repo->remove(handle);
  m_registered = false;
  int rcv = 0, snd = 0;
  socklen_t il = sizeof rcv;
  m_socket_handle->get_opt(SOL_SOCKET, SO_RCVBUF, &rcv, &il);
  // getsockopt overwrites the length, so it is set again before the second query.
  il = sizeof snd;
  m_socket_handle->get_opt(SOL_SOCKET, SO_SNDBUF, &snd, &il);
  NET_LOG(log_info) << "tcp_connector_t::on_write fd = " << handle
                    << ", TCP handshake used = " << m_tcp_handshake_tick.elapsed()
                    << ", rcv_buf_size = " << rcv << ", snd_buf_size = " << snd
                    << ", this = " << log_ptr(this);
  read_local_address("tcp_connector_t::on_write");
  auto* io = new (std::nothrow) socket_io_tcp_t(m_socket_handle.get(), m_sink.get(), m_io_repo,
                                                m_local_ctx.get(), m_remote_ctx.get(), false);
  m_socket_handle = nullptr;  // the I/O object owns the handle now
  if (!io) {
    report(conn_failed, nullptr);
    return 0;
  }
  // Keeps the I/O object alive through the calls below; if neither the socket nor the sink takes a
  // reference, it goes away on return.
  socket_ptr_t hold_io(io);
  io->set_sink(m_sink.get());
  // The lower layer is in place before the report, so the sink can use the socket from inside
  // on_connect_ex.
  if (m_socket) m_socket->set_option(opt_lower, io);
  report(0, io);
  return 0;
}

int32_t tcp_connector_t::on_close(handle_t handle, uint32_t mask) {
  if (!m_socket_handle || handle != m_socket_handle->handle()) return sock_failure;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(handle, SOL_SOCKET, SO_ERROR, &err, &len);
  // A refused connect shows up here on some paths: handled like any failed peer.
  if (err != 0) return on_write(handle);
  NET_LOG(log_error) << "tcp_connector_t::on_close handle = " << handle << ", mask = " << mask
                     << ", errno = " << errno << ", this = " << log_ptr(this);
  ref_ptr_t<async_connector_t> hold(this);
  drop_handle();
  report(conn_closed, nullptr);
  return 0;
}

// Runs when the last peer has failed and its handle is gone; after a cancel report finds no sink.
void tcp_connector_t::timer_work() {
  NET_LOG(log_info) << "tcp_connector_t::timer_work who_is = 1, m_tcp_handshake_tick.elapsed() = "
                    << m_tcp_handshake_tick.elapsed() << ", this = " << log_ptr(this);
  report(conn_failed, nullptr);
}

// ---- UDP ------------------------------------------------------------------------------

int udp_connector_t::connect(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* loop,
                             socket_ctx_t* remote, socket_ctx_t* local) {
  open(socket, sink, loop);
  NET_LOG(log_info) << "udp_connector_t::connect , sink = " << log_ptr(sink)
                    << ", remote_peer = " << dump_or_null(remote)
                    << ", local_peer = " << dump_or_null(local) << ", this = " << log_ptr(this);
  // Refused before a socket is opened, and the code returned is the only answer.
  if (!local || !remote || !loop) return 2;
  m_tcp_handshake_tick.update();
  m_local_ctx = local;
  m_remote_ctx = remote;
  for (;;) {
    if (local->m_sock_opts & sock_opt_reuse)
      NET_LOG(log_info) << "udp_connector_t::connect bind case, local_ctx is" << local->dump()
                        << ", this = " << log_ptr(this);
    int rc = open_handle();
    if (rc != 0) {
      drop_handle();
      return rc;
    }
    m_socket_handle->set_buffer(SO_SNDBUF, udp_buffer_size);
    m_socket_handle->set_buffer(SO_RCVBUF, udp_buffer_size);
    // An unconnected socket takes datagrams from any peer.
    if ((local->m_flags & ctx_peer_addr) || (local->m_sock_opts & sock_opt_reuse)) break;
    const socket_ctx_t* r = m_remote_ctx.get();
    socklen_t len = r->m_addr_ver == 1 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    // Connecting a datagram socket sends nothing: it fixes the peer and lets the system choose the
    // local address, so the outcome is known here.
    int err = ::connect(m_socket_handle->handle(), &r->m_addr.sa, len) == 0 ? 0 : errno;
    if (err == 0 || in_progress(err)) {
      // Only a connected socket reads its address back; the unconnected case has left the loop
      // above.
      read_local_address("udp_connector_t::connect");
      break;
    }
    if (m_remote_ctx->m_next) {
      log_try_next("async_connector_t::connect failed but has next peer try it, errno = ", err);
      m_remote_ctx = m_remote_ctx->m_next;
      continue;
    }
    log_try_next("async_connector_t::connect failed,  ", err);
    drop_handle();
    // The return value carries this failure, so the sink is let go without a report.
    m_sink = nullptr;
    m_socket = nullptr;
    return conn_all_refused;
  }
  complete();
  return 0;
}

void udp_connector_t::complete() {
  // Reported from the calling thread's loop, never from inside connect.
  thread_wrapper_t* t = thread_wrapper_t::current();
  // The message holds a reference, so the connector outlives its wait in the queue.
  ref_ptr_t<udp_connector_t> self(this);
  msg_it* m = t ? make_msg(msg_connect, [self] { self->on_message(); }) : nullptr;
  if (m && t->post_to_queue(m) == 0) return;
  // The queue did not take the message, so it is released here and the timer leads to the same
  // timer_work.
  if (m) m->release();
  m_timer.schedule(this, 0, 1, true);
}

void udp_connector_t::on_message() {
  NET_LOG(log_info) << "udp_connector_t::on_message , m_socket_handle.get() = "
                    << log_ptr(m_socket_handle.get()) << ", m_sink = " << log_ptr(m_sink.get())
                    << ", this = " << log_ptr(this);
  if (!m_sink || !m_socket_handle) {
    NET_LOG(log_info) << "udp_connector_t::on_message already has been canceled, this = "
                      << log_ptr(this);
    return;
  }
  timer_work();
}

void udp_connector_t::timer_work() {
  NET_LOG(log_info) << "udp_connector_t::timer_work who_is = 1, this = " << log_ptr(this);
  // The timer comes here without passing on_message, so the test for a canceled attempt is
  // repeated.
  if (!m_sink || !m_socket_handle) return;
  auto* io =
      new (std::nothrow) socket_io_udp_t(m_socket_handle.get(), m_sink.get(), m_io_repo,
                                         m_local_ctx.get(), m_remote_ctx.get(), false, nullptr);
  // From here on the I/O object holds the handle; the connector drops its own reference.
  m_socket_handle = nullptr;
  if (!io) {
    report(conn_failed, nullptr);
    return;
  }
  socket_ptr_t hold_io(io);
  io->set_sink(m_sink.get());
  if (m_socket) m_socket->set_option(opt_lower, io);
  report(0, io);
}

}  // namespace wdn
