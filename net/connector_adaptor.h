#pragma once
// Builds the outgoing stack of a socket from its own context's scheme bits and starts the
// connector. A short-lived object of one connect call, on the socket's I/O thread.
#include <functional>

#include "net/async_connector.h"

namespace wdn {

class connector_adaptor_t {
 public:
  // The owner thread is not needed until layers above TCP and UDP post to it.
  connector_adaptor_t(async_socket_it* socket, thread_wrapper_t* io_thread,
                      thread_wrapper_t* /*owner_thread*/)
      : m_socket(socket), m_io_thread(io_thread) {}

  // 2 without an own or remote context, 9 when no connector fits, else the connector's answer. The connectors made land in the out slots.
  int connect(async_socket_sink_it* sink, ref_ptr_t<async_connector_t>& first, socket_ctx_t* remote,
              proxy_ctx_t* proxy, ref_ptr_t<async_connector_t>& second);

 private:
  // The HTTP tunnel stacks: one CONNECT connection, or a GET and a POST leg joined in a pair.
  int connect_tunnel(async_socket_sink_it* sink, ref_ptr_t<async_connector_t>& first,
                     ref_ptr_t<async_connector_t>& second,
                     const std::function<async_connector_t*()>& make, socket_ctx_t* remote,
                     socket_ctx_t* local, io_repo_t* loop);
  // A pkg client session over either tunnel; its connector remakes the tunnel on resumption.
  int connect_pkg_tunnel(async_socket_sink_it* sink, ref_ptr_t<async_connector_t>& first,
                         ref_ptr_t<async_connector_t>& second,
                         const std::function<async_connector_t*()>& make, socket_ctx_t* remote,
                         socket_ctx_t* local, io_repo_t* loop, uint32_t mode);

  socket_ptr_t m_socket;
  thread_wrapper_t* m_io_thread;
};

}  // namespace wdn
