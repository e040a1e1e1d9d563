/*
 * Turns the scheme bits of a socket's own context into a stack of connectors and layers, then
 * starts the outermost connector. connect reads the bits, makes the first connector with a local
 * factory and takes the direct route, the tunnel route or the route with a pkg session over a
 * tunnel. The factory is passed on to the tunnel helpers because a pair of legs needs a second
 * connector of the same kind. A route that puts a layer above the socket registers it through
 * opt_lower before the connector starts.
 */
#include "net/connector_adaptor.h"

#include "net/net_log.h"
#include "net/curl_connector.h"
#include "net/pkg_cli.h"
#include "net/socket_http.h"

namespace wdn {

int connector_adaptor_t::connect(async_socket_sink_it* sink, ref_ptr_t<async_connector_t>& first,
                                 socket_ctx_t* remote, proxy_ctx_t* proxy,
                                 ref_ptr_t<async_connector_t>& second) {
  void* out = nullptr;
  if (!m_socket || m_socket->get_option(opt_local_ctx, &out) != 0 || !out || !remote) return 2;
  auto* local = static_cast<socket_ctx_t*>(out);
  NET_LOG(log_info) << "connector_adaptor_t::connect , local_ctx = " << local->dump()
                    << ", remote_ctx = " << remote->dump()
                    << ", this = " << static_cast<const void*>(this);
  first = nullptr;
  second = nullptr;
  // A proxy moves TCP schemes onto the curl connector. The bit is written into the socket's own
  // context, so it outlasts this call, and it must be set before f is copied below.
  if (proxy && (local->m_flags & ctx_tcp)) local->m_flags |= ctx_curl;
  const uint32_t f = local->m_flags;
  const bool dual = has_all(f, ctx_httpdt), tunnel = dual || has_all(f, ctx_httpt);
  // Plain HTTP has no connector.
  if (!tunnel && has_all(f, ctx_http)) return sock_not_ready;
  // The order of the tests decides: curl wins over SSL and gets SSL as a constructor flag, SSL
  // wins over plain TCP, and whatever is left becomes UDP.
  auto make_connector = [&]() -> async_connector_t* {
    if (has_all(f, ctx_curl))
      return new (std::nothrow) curl_connector_t(proxy, has_all(f, ctx_ssl));
    if (has_all(f, ctx_ssl)) return new (std::nothrow) ssl_connector_t;
    if (f & ctx_tcp) return new (std::nothrow) tcp_connector_t;
    return new (std::nothrow) udp_connector_t;
  };
  async_connector_t* c = make_connector();
  if (!c) return 1;
  // From here the caller's slot holds the connector, also when a later step returns an error.
  first = c;
  io_repo_t* loop = m_io_thread ? m_io_thread->get_loop() : nullptr;
  if (!loop) return sock_not_ready;
  // Session mode bits: 2 for ctx_rlb, 4 for ctx_multi, so both together give 6.
  const uint32_t mode = (has_all(f, ctx_rlb) ? 2 : 0) | (has_all(f, ctx_multi) ? 4 : 0);
  if (tunnel && (f & ctx_pkg))
    return connect_pkg_tunnel(sink, first, second, make_connector, remote, local, loop, mode);
  if (tunnel) return connect_tunnel(sink, first, second, make_connector, remote, local, loop);
  async_socket_it* socket = m_socket.get();
  if (f & ctx_pkg) {
    // The pkg client session sits between the connector and the socket.
    auto* session = new (std::nothrow) pkg_cli_t(c, mode);
    if (!session) return 1;
    socket_ptr_t hold(session);
    // The session takes the caller's sink before the variable is redirected to the session itself.
    // In the opposite order the session would become its own sink.
    session->set_sink(sink);
    m_socket->set_option(opt_lower, static_cast<async_socket_it*>(session));
    socket = session;
    sink = session;
  }
  return c->connect(sink, socket, loop, remote, local);
}

int connector_adaptor_t::connect_tunnel(async_socket_sink_it* sink,
                                        ref_ptr_t<async_connector_t>& first,
                                        ref_ptr_t<async_connector_t>& second,
                                        const std::function<async_connector_t*()>& make,
                                        socket_ctx_t* remote, socket_ctx_t* local,
                                        io_repo_t* loop) {
  const guid_t none{};
  if (!has_all(local->m_flags, ctx_httpdt)) {
    // One connection carrying a CONNECT request to the first peer for the second one.
    guid_t uid{};
    // Only the single CONNECT connection gets a random identifier here; the legs of a pair are
    // made with empty ones.
    if (random_guid(uid) != 0) return 999;
    ref_ptr_t<socket_http_t> t(
        new (std::nothrow) socket_http_t(sink, local, remote, http_mode_connect, uid, none));
    if (!t) return 1;
    m_socket->set_option(opt_lower, static_cast<async_socket_it*>(t.get()));
    // The tunnel socket is both sink and socket for the connector, and passes for the caller's
    // sink through its constructor.
    return first->connect(t.get(), t.get(), loop, remote, local);
  }
  async_connector_t* c2 = make();
  if (!c2) return 1;
  second = c2;
  // Both legs start without a sink because the pair that serves as their sink needs them for its
  // own construction; set_sink closes the circle afterwards.
  ref_ptr_t<socket_http_t> post(
      new (std::nothrow) socket_http_t(nullptr, local, remote, http_mode_post, none, none));
  ref_ptr_t<socket_http_t> get(
      new (std::nothrow) socket_http_t(nullptr, local, remote, http_mode_get, none, none));
  if (!post || !get) return 1;
  ref_ptr_t<socket_http_dual_t> pair(new (std::nothrow) socket_http_dual_t(
      sink, post.get(), get.get(), second.get(), first.get(), none, none, false));
  if (!pair) return 1;
  post->set_sink(pair.get());
  get->set_sink(pair.get());
  m_socket->set_option(opt_lower, pair->socket());
  // The pair already has the caller's sink and both legs, so it is given neither a sink nor a
  // socket.
  return pair->connect(nullptr, nullptr, loop, remote, local);
}

int connector_adaptor_t::connect_pkg_tunnel(async_socket_sink_it* sink,
                                            ref_ptr_t<async_connector_t>& first,
                                            ref_ptr_t<async_connector_t>& second,
                                            const std::function<async_connector_t*()>& make,
                                            socket_ctx_t* remote, socket_ctx_t* local,
                                            io_repo_t* loop, uint32_t mode) {
  // The session's connector makes the tunnel anew for every (re)connection: one CONNECT
  // connection through a fresh tunnel socket, or both legs of the pair with fresh identifiers.
  ref_ptr_t<async_connector_t> connector;
  if (!has_all(local->m_flags, ctx_httpdt)) {
    connector = new (std::nothrow) http_tunnel_connector_t(first.get());
    if (!connector) return 1;
  } else {
    async_connector_t* c2 = make();
    if (!c2) return 1;
    second = c2;
    const guid_t none{};
    ref_ptr_t<socket_http_t> post(
        new (std::nothrow) socket_http_t(nullptr, local, remote, http_mode_post, none, none));
    ref_ptr_t<socket_http_t> get(
        new (std::nothrow) socket_http_t(nullptr, local, remote, http_mode_get, none, none));
    if (!post || !get) return 1;
    // Unlike in connect_tunnel the pair is built without a sink, since the session that will
    // listen to it is made later and handed over in connect.
    ref_ptr_t<socket_http_dual_t> pair(new (std::nothrow) socket_http_dual_t(
        nullptr, post.get(), get.get(), second.get(), first.get(), none, none, false));
    if (!pair) return 1;
    post->set_sink(pair.get());
    get->set_sink(pair.get());
    connector = pair.get();
    second = nullptr;  // the pair holds both leg connectors
  }
  auto* session = new (std::nothrow) pkg_cli_t(connector.get(), mode);
  if (!session) return 1;
  socket_ptr_t hold(session);
  session->set_sink(sink);
  m_socket->set_option(opt_lower, static_cast<async_socket_it*>(session));
  // The caller's slot now names the outer connector instead of the inner one made in connect.
  // second is null on both branches, so the caller sees a single connector.
  first = connector;
  return connector->connect(session, session, loop, remote, local);
}

}  // namespace wdn
