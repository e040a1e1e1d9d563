#pragma once
// The thread-bound socket: used on the thread that runs its I/O; every call runs at once
// and the lower stack's events reach the sink directly. Every member belongs to that thread
// (m_thread); its calls check it in debug builds; no lock is taken.
#include "net/async_socket.h"

namespace wdn {

class acceptor_adaptor_t;
class async_connector_t;
class dns_waiter_t;

class async_socket_st : public async_socket_base_t,
                        public async_socket_sink_it,
                        public timer_sink_it {
 public:
  async_socket_st(socket_ctx_t* local, thread_wrapper_t* thread, bool secondary);
  ~async_socket_st() override;

  void* query_it(uint32_t id, uint32_t flag) override {
    return async_socket_base_t::query_it(id, flag);
  }

  int connect(socket_ctx_t* remote, async_socket_sink_it* sink, unsigned time_wait,
              proxy_ctx_t* proxy) override;
  int listen(async_socket_sink_it* sink, int backlog) override;
  int send(msg_db_t* data, async_socket_param_t* param) override;
  int send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) override;
  int close(int reason) override;
  int set_option(int type, void* value) override;
  int get_option(int type, void** out) override;

  void on_connect(int, async_socket_it*, thread_wrapper_t*) override {}
  void on_connect_ex(int result, async_socket_it* socket, thread_wrapper_t* thread,
                     socket_ctx_t* remote) override;
  int on_data_indicate(msg_db_t* data, async_socket_it* socket, socket_ctx_t* from) override;
  void on_send(int code, async_socket_it* socket) override;
  void on_close(int reason, async_socket_it* socket) override;

  // Connect time-out.
  void on_timer(timer_it* timer) override;

 private:
  void on_resolved(socket_ctx_t* resolved);
  void drop_connect_state();

  int32_t m_role = 0;
  int32_t m_status = 0;
  thread_wrapper_t* m_thread;
  ref_ptr_t<socket_ctx_t> m_local;
  ref_ptr_t<socket_ctx_t> m_remote;
  socket_ptr_t m_lower;
  ref_ptr_t<acceptor_adaptor_t> m_adaptor;
  bool m_listener_counted = false;
  // Accepted connections and sockets whose tunnel preamble is set up do not set it up again.
  bool m_secondary;
  // Outgoing connection.
  ref_ptr_t<async_connector_t> m_connector;
  ref_ptr_t<async_connector_t> m_connector2;
  ref_ptr_t<dns_waiter_t> m_dns_waiter;
  proxy_ctx_t* m_proxy = nullptr;
  int m_pending_resolves = 0;
  timer_elem_t m_connect_timer;
};

}  // namespace wdn
