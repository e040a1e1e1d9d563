#pragma once
// Outgoing TLS: the TCP connect of tcp_connector_t, then the client handshake on the same
// handle; the finished connection goes to the socket as an ssl_cli_t. A peer that hangs up
// during the handshake is reported at once as 502; every other failure (all peers refused,
// handshake, certificate) as 606 from the zero-delay timer.
//
// Threads: as every connector, on the thread that called connect; no lock.
#include "net/async_connector.h"
#include "net/ssl_ctx.h"

namespace wdn {

class ssl_connector_t : public tcp_connector_t {
 public:
  ssl_connector_t();
  ~ssl_connector_t() override;

  // 9 when no TLS context is available (the endpoint's own, else the process-wide client one).
  int connect(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* loop,
              socket_ctx_t* remote, socket_ctx_t* local) override;
  int cancel() override;
  int32_t on_read(handle_t handle) override;
  int32_t on_write(handle_t handle) override;
  int32_t on_close(handle_t handle, uint32_t mask) override;

 protected:
  int32_t on_connected(handle_t handle) override;
  void timer_work() override;
  // 0 done, 607 waiting for the peer, 999 failed (reported: a hang-up at once, else from the
  // timer).
  int ssl_connect();
  void fail();
  // The peer closed the connection during the handshake: 502, or 6 without a sink.
  int32_t hung_up(handle_t handle, uint32_t mask);
  static bool peer_gone(int ssl_error);

  ssl_ctx_t* m_holder = nullptr;
  SSL* m_ssl = nullptr;
  ticks_t m_ssl_handshake_tick;
};

// The TLS holder a connection from local uses: the endpoint's own, else the process-wide client
// holder (set up with the usual client defaults on first use). Null when neither has a context.
ssl_ctx_t* client_tls_holder(socket_ctx_t* local);

}  // namespace wdn
