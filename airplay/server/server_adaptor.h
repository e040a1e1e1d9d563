// The sink of a listening socket: makes a transport of the server's kind for every accepted
// connection and passes refusals of the port on to the server.
#pragma once

#include "airplay/server/server_base.h"

namespace bd_air {

class bd_server_adaptor : public wdn::ref_count_t<wdn::null_lock>,
                          public wdn::async_socket_sink_it {
 public:
  using make_transport_fn = wdn::transport_t* (*)(wdn::base_transport_t* owner);

  // port_id tells the server which of its ports reported (0 for the single-port servers,
  // 100-104 for the media ports). `name` goes into the release log line.
  bd_server_adaptor(bd_server* server, make_transport_fn make, int port_id, const char* name);
  ~bd_server_adaptor() override;

  void* query_it(uint32_t id, uint32_t flag) override;
  void on_connect(int result, wdn::async_socket_it* socket, wdn::thread_wrapper_t* thread) override;
  int on_data_indicate(wdn::msg_db_t*, wdn::async_socket_it*, wdn::socket_ctx_t*) override {
    return 0;
  }
  void on_send(int, wdn::async_socket_it*) override {}
  void on_close(int, wdn::async_socket_it*) override {}

  template <class T>
  static wdn::transport_t* make(wdn::base_transport_t* owner) {
    return new (std::nothrow) T(owner);
  }

 private:
  wdn::ref_ptr_t<bd_server> server_;
  make_transport_fn make_;
  int port_id_;
  const char* name_;
};

}  // namespace bd_air
