#pragma once
// Builds the stack under a listening socket from its context's scheme bits: the TCP or
// UDP acceptor, and for every accepted connection a new front socket with a pkg server
// session in between when the context has the PKG bit.
#include "net/async_socket.h"
#include "net/socket_base.h"

namespace wdn {

class async_acceptor_t;

class acceptor_adaptor_t : public ref_count_t<null_lock>, public async_socket_sink_it {
 public:
  // user_sink receives the connections accepted through socket; it is fixed here so the
  // network thread never reads the listening socket's own sink holder.
  acceptor_adaptor_t(async_socket_it* socket, thread_wrapper_t* io_thread,
                     thread_wrapper_t* owner_thread, async_socket_sink_it* user_sink);
  ~acceptor_adaptor_t() override;

  void* query_it(uint32_t id, uint32_t flag) override {
    if (id == iid_primary && flag == 0) return static_cast<async_socket_sink_it*>(this);
    if (id == iid_ref_count && flag == 1) return static_cast<ref_count_it*>(this);
    return nullptr;
  }

  // Opens and binds the listening socket on the calling thread, before the I/O thread shares
  // the context: an ephemeral port is in the context once this returns.
  void bind_ahead();
  int listen(int backlog);
  void set_sink(async_socket_sink_it* sink) { m_user_sink = sink; }
  int close(int reason);

  // Sink face: the acceptor's reports.
  void on_connect(int, async_socket_it*, thread_wrapper_t*) override {}
  void on_connect_ex(int result, async_socket_it* io, thread_wrapper_t* thread,
                     socket_ctx_t* peer) override;
  int on_data_indicate(msg_db_t*, async_socket_it*, socket_ctx_t*) override { return 999; }
  void on_send(int, async_socket_it*) override {}
  void on_close(int, async_socket_it*) override {}

 private:
  socket_ptr_t m_socket;
  thread_wrapper_t* m_io_thread;
  thread_wrapper_t* m_owner_thread;
  sink_ptr_t m_user_sink;
  ref_ptr_t<async_acceptor_t> m_acceptor;
  ref_ptr_t<socket_base_t> m_bound;
  int m_bind_rc = 0;
};

}  // namespace wdn
