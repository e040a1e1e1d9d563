#include "net/connector_adaptor.h"

#include "net/net_log.h"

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
  const uint32_t f = local->m_flags;
  // Proxies, TLS, tunnels and the pkg client session sit on connectors of their own.
  if (proxy || has_all(f, ctx_curl) || has_all(f, ctx_ssl) || has_all(f, ctx_http) ||
      has_all(f, ctx_tunnel) || (f & ctx_pkg))
    return sock_not_ready;
  async_connector_t* c = (f & ctx_tcp)
                             ? static_cast<async_connector_t*>(new (std::nothrow) tcp_connector_t)
                             : new (std::nothrow) udp_connector_t;
  if (!c) return 1;
  first = c;
  io_repo_t* loop = m_io_thread ? m_io_thread->get_loop() : nullptr;
  if (!loop) return sock_not_ready;
  return c->connect(sink, m_socket.get(), loop, remote, local);
}

}  // namespace wdn
