#include "net/async_acceptor.h"
#include "net/net_log.h"
#include "net/ssl_io.h"

namespace wdn {

int ssl_acceptor_t::listen(async_socket_sink_it* sink, int backlog) {
  ssl_svr_ctx_t* holder = ssl_svr_ctx_t::instance();
  if (!holder || !holder->has_ctx()) return 9;
  return tcp_acceptor_t::listen(sink, backlog);
}

void ssl_acceptor_t::adopt(socket_base_t* base, socket_ctx_t* local, socket_ctx_t* remote) {
  ref_ptr_t<socket_base_t> hold_base(base);
  ssl_svr_ctx_t* holder = ssl_svr_ctx_t::instance();
  if (!holder) return;
  auto* io =
      new (std::nothrow) ssl_svr_t(base, m_sink.get(), m_loop, local, remote, holder, m_thread);
  if (!io) return;
  // The connection keeps itself until its handshake ends; then the sink hears of it.
  io->start();
}

}  // namespace wdn
