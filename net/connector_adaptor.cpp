#include "net/connector_adaptor.h"

#include "net/net_log.h"
#include "net/curl_connector.h"
#include "net/pkg_cli.h"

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
  if (proxy && (local->m_flags & ctx_tcp)) local->m_flags |= ctx_curl;
  const uint32_t f = local->m_flags;
  // Tunnels sit on connectors of their own.
  if (has_all(f, ctx_http) || has_all(f, ctx_tunnel)) return sock_not_ready;
  async_connector_t* c;
  if (has_all(f, ctx_curl))
    c = new (std::nothrow) curl_connector_t(proxy, has_all(f, ctx_ssl));
  else if (has_all(f, ctx_ssl))
    c = new (std::nothrow) ssl_connector_t;
  else if (f & ctx_tcp)
    c = new (std::nothrow) tcp_connector_t;
  else
    c = new (std::nothrow) udp_connector_t;
  if (!c) return 1;
  first = c;
  io_repo_t* loop = m_io_thread ? m_io_thread->get_loop() : nullptr;
  if (!loop) return sock_not_ready;
  async_socket_it* socket = m_socket.get();
  if (f & ctx_pkg) {
    // The pkg client session sits between the connector and the socket.
    uint32_t mode = (has_all(f, ctx_rlb) ? 2 : 0) | (has_all(f, ctx_multi) ? 4 : 0);
    auto* session = new (std::nothrow) pkg_cli_t(c, mode);
    if (!session) return 1;
    socket_ptr_t hold(session);
    session->set_sink(sink);
    m_socket->set_option(opt_lower, static_cast<async_socket_it*>(session));
    socket = session;
    sink = session;
  }
  return c->connect(sink, socket, loop, remote, local);
}

}  // namespace wdn
