/*
 * Creates the acceptor for a listening socket and assembles the socket layers for each connection
 * it accepts. An optional bind_ahead opens the port early, then listen runs on the I/O thread and
 * starts an acceptor that reports back through on_connect_ex. There the layers are linked from the
 * front socket down to the accepted connection, and the connect report then climbs the same chain
 * from the bottom. Closing clears the listening socket pointer, which makes later reports return
 * at once.
 */
#include "net/acceptor_adaptor.h"

#include "net/async_acceptor.h"
#include "net/async_socket_mt.h"
#include "net/async_socket_st.h"
#include "net/net_log.h"
#include "net/pkg_svr.h"
#include "net/socket_http.h"

namespace wdn {

acceptor_adaptor_t::acceptor_adaptor_t(async_socket_it* socket, thread_wrapper_t* io_thread,
                                       thread_wrapper_t* owner_thread,
                                       async_socket_sink_it* user_sink)
    : m_socket(socket),
      m_io_thread(io_thread),
      m_owner_thread(owner_thread),
      m_user_sink(user_sink) {}

acceptor_adaptor_t::~acceptor_adaptor_t() = default;

void acceptor_adaptor_t::bind_ahead() {
  void* own = nullptr;
  if (!m_socket || m_socket->get_option(opt_local_ctx, &own) != 0 || !own) return;
  // The result is only stored: a refused port is reported by the later listen, which gets it
  // through adopt_bound.
  m_bind_rc = open_listen_socket(static_cast<socket_ctx_t*>(own), m_bound);
}

// Returns 2 without a socket or local context, 12 when called off the I/O thread and 1 when memory
// runs out; otherwise it gives the acceptor's own result.
int acceptor_adaptor_t::listen(int backlog) {
  void* own = nullptr;
  if (!m_socket || m_socket->get_option(opt_local_ctx, &own) != 0 || !own) return 2;
  if (thread_wrapper_t::current() != m_io_thread) return 12;
  auto* local = static_cast<socket_ctx_t*>(own);
  io_repo_t* loop = m_io_thread->get_loop();
  async_acceptor_t* acc;
  // The TLS test comes before the plain TCP one, because a TLS context that also has the TCP bit
  // would otherwise get an acceptor without a handshake.
  if (has_all(local->m_flags, ctx_ssl))
    acc = new (std::nothrow) ssl_acceptor_t(local, loop, this, m_io_thread);
  else if (local->m_flags & ctx_tcp)
    acc = new (std::nothrow) tcp_acceptor_t(local, loop, this, m_io_thread);
  else
    acc = new (std::nothrow) udp_acceptor_t(local, loop, this, m_io_thread);
  if (!acc) return 1;
  m_acceptor = acc;
  // The acceptor then finds its socket already set and returns the stored bind result instead of
  // binding a second time.
  if (m_bound) acc->adopt_bound(m_bound.get(), m_bind_rc);
  m_bound = nullptr;
  return acc->listen(this, backlog);
}

int acceptor_adaptor_t::close(int reason) {
  // Dropping the members below may release the last outside reference to this object, so it holds
  // itself until the end.
  ref_ptr_t<ref_count_it> hold(this);
  m_socket = nullptr;
  m_user_sink = nullptr;
  m_bound = nullptr;
  if (m_acceptor) {
    m_acceptor->close(reason);
    m_acceptor->set_sink(nullptr);
  }
  m_acceptor = nullptr;
  return 0;
}

void acceptor_adaptor_t::on_connect_ex(int result, async_socket_it* io, thread_wrapper_t* thread,
                                       socket_ctx_t* peer) {
  if (!m_socket) return;
  if (!io) {
    // Reported through the listening socket, which carries it to its owner.
    auto* own = dynamic_cast<async_socket_sink_it*>(m_socket.get());
    // Result 608 stops here; the other failures go on with a null socket.
    if (result != 608 && own) own->on_connect_ex(result, nullptr, thread, peer);
    return;
  }
  void* own = nullptr;
  m_socket->get_option(opt_local_ctx, &own);
  auto* local = static_cast<socket_ctx_t*>(own);
  if (!local) return;
  async_socket_sink_it* listen_sink = m_user_sink.get();

  async_socket_it* front;
  // When owner and I/O thread are the same, the single-thread front is enough; otherwise the front
  // is given both threads.
  if (m_owner_thread == m_io_thread)
    front = new (std::nothrow) async_socket_st(local, m_io_thread, true);
  else
    front = new (std::nothrow) async_socket_mt(local, m_io_thread, m_owner_thread, true);
  if (!front) {
    io->close(999);
    return;
  }
  // Keeps the front alive while the layers are linked; from here on an early return frees it.
  socket_ptr_t hold(front);
  front->set_sink(listen_sink);
  async_socket_sink_it* top = dynamic_cast<async_socket_sink_it*>(front);

  // A pkg session sits right under the front; a tunnel (when the context asks for one) under
  // the session, on the accepted connection.
  async_socket_it* holder = front;
  socket_ptr_t hold_session;
  // From here holder is the layer that still needs a lower one, and top is the sink for whatever
  // is put below it. With both a session and a tunnel the order is front, session, tunnel, io.
  if (local->m_flags & ctx_pkg) {
    auto* session = new (std::nothrow) pkg_svr_t(has_all(local->m_flags, ctx_rlb) ? 2 : 0,
                                                 (local->m_sock_opts & sock_opt_pkg_plain) != 0);
    if (!session) {
      io->close(999);
      return;
    }
    hold_session = session;
    session->set_sink(top);
    front->set_option(opt_lower, static_cast<async_socket_it*>(session));
    holder = session;
    top = session;
  }
  if (has_all(local->m_flags, ctx_http_adaptor)) {
    // Looks at the first bytes: a tunnel request gets a tunnel socket, anything else goes on.
    holder->set_option(opt_lower, io);
    ref_ptr_t<socket_http_adaptor_t> sniff(new (std::nothrow) socket_http_adaptor_t(top, local));
    if (!sniff) {
      io->close(999);
      return;
    }
    io->set_sink(sniff.get());
    // The report starts at the sniffing layer, which has top as the sink above it.
    sniff->on_connect_ex(0, io, m_io_thread, peer);
    return;
  } else if (has_all(local->m_flags, ctx_httpt)) {
    const guid_t none{};
    ref_ptr_t<socket_http_t> tunnel(
        new (std::nothrow) socket_http_t(top, local, peer, http_mode_server, none, none));
    if (!tunnel) {
      io->close(999);
      return;
    }
    holder->set_option(opt_lower, static_cast<async_socket_it*>(tunnel.get()));
    top = tunnel.get();
  } else {
    holder->set_option(opt_lower, io);
  }
  // The sink is set before the report, so data that follows the connect already finds its way up.
  io->set_sink(top);
  top->on_connect_ex(0, io, m_io_thread, peer);
}

}  // namespace wdn
