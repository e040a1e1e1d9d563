/*
 * Turns each connection accepted on a listening port into a transport that takes over the socket;
 * the counted reference to the server keeps it alive as long as this sink.
 */
#include "airplay/server/server_adaptor.h"

#include "airplay/log/air_log.h"

namespace bd_air {

using bd_air::air_log;
using bd_air::log_level;

bd_server_adaptor::bd_server_adaptor(bd_server* server, make_transport_fn make, int port_id,
                                     const char* name)
    : server_(server), make_(make), port_id_(port_id), name_(name) {}

bd_server_adaptor::~bd_server_adaptor() {
  air_log(log_level::debug, "%s adaptor release: %d", name_, port_id_);
}

void* bd_server_adaptor::query_it(uint32_t id, uint32_t flag) {
  // The cast picks the right base's address, which a void pointer cannot adjust later.
  if (id == wdn::iid_primary && flag == 0) return static_cast<wdn::async_socket_sink_it*>(this);
  if (id == wdn::iid_ref_count && flag == 1) return static_cast<wdn::ref_count_it*>(this);
  return nullptr;
}

void bd_server_adaptor::on_connect(int result, wdn::async_socket_it* socket,
                                   wdn::thread_wrapper_t* thread) {
  if (result != 0) {
    server_->on_listen_failed(result, port_id_);
    return;
  }
  if (!socket) return;
  wdn::ref_ptr_t<wdn::transport_t> transport(make_(server_.get()));
  if (!transport) {
    // With no transport to take the socket over, it is closed here.
    socket->close(0);
    return;
  }
  // Set before on_connect, so that no data lands in this adaptor's own on_data_indicate, which
  // ignores it.
  socket->set_sink(transport.get());
  transport->on_connect(0, socket, thread);
}

}  // namespace bd_air
