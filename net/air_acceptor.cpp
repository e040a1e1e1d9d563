/*
 * Keeps an endpoint context and turns it into one listening socket on demand. The create function
 * builds the context, listen makes the socket from it and passes the sink on, and the remaining
 * calls forward to that socket. While the sink is set the object counts as listening, and close
 * clears it.
 */
#include "net/air_acceptor.h"

#include "net/socket_factory.h"

namespace wdn {

air_acceptor_t* air_acceptor_t::create(uint16_t port, uint32_t type, const char* host,
                                       uint32_t sock_opts) {
  socket_ctx_t* ctx =
      create_socket_ctx(host, port, type, sock_opt_reuse | sock_opts, static_cast<uint32_t>(-1));
  if (!ctx) return nullptr;
  auto* acceptor = new (std::nothrow) air_acceptor_t(ctx);
  // The acceptor has its own reference by now; if its allocation failed, this release frees the
  // context.
  ctx->release();
  return acceptor;
}

air_acceptor_t::~air_acceptor_t() {
  // After close the sink is null, so the socket is not closed a second time.
  if (sink_ && socket_) socket_->close(0);
}

int air_acceptor_t::listen(async_socket_sink_it* sink, int backlog) {
  if (sink_) return 12;
  if (!sink || !endpoint_) return 2;
  sink_ = sink;
  async_socket_it* s = create_async_socket(endpoint_.get(), nullptr);
  if (!s) return 2;
  socket_ = s;
  void* local = nullptr;
  // The filter has to be in the context before the socket listens, since the TCP acceptor reads it
  // there to choose the linger setting.
  if (accept_filter_ && socket_->get_option(opt_local_ctx, &local) == 0 && local)
    static_cast<socket_ctx_t*>(local)->m_accept_filter = accept_filter_;
  return socket_->listen(sink, backlog);
}

int air_acceptor_t::close(int reason) {
  sink_ = nullptr;
  return socket_ ? socket_->close(reason) : 6;
}

int air_acceptor_t::set_option(int type, void* value) {
  return socket_ ? socket_->set_option(type, value) : 6;
}

int air_acceptor_t::get_option(int type, void** out) {
  if (type == opt_local_ctx) return 0;
  return socket_ ? socket_->get_option(type, out) : 6;
}

}  // namespace wdn
