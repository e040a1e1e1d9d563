#pragma once
// TLS connections over one operating-system socket, driven by the loop of the thread that owns
// the handle. ssl_cli_t wraps a connection whose handshake a connector finished; ssl_svr_t runs
// the server handshake of an accepted connection and reports it to its sink once done.
//
// Threads: everything runs on the thread whose loop watches the handle; no lock is taken.
#include "net/socket_io.h"
#include "net/ssl_ctx.h"

namespace wdn {

class ssl_io_t : public socket_io_t, public timer_sink_it {
 public:
  // Takes the connection over (it is freed by close); registers the handle for reading.
  ssl_io_t(SSL* ssl, socket_base_t* base, async_socket_sink_it* sink, io_repo_t* loop,
           socket_ctx_t* local, socket_ctx_t* remote, ssl_ctx_t* holder);
  ~ssl_io_t() override;

  void* query_it(uint32_t id, uint32_t flag) override { return socket_io_t::query_it(id, flag); }

  int on_read(int handle) override;
  int on_write(int handle) override;
  // 0 all taken; 11 with m_send_len = bytes taken (the rest is sent again after on_send);
  // 612 write failure, 613 the peer ended the session.
  int send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) override;
  int close(int reason) override;
  int set_option(int type, void* value) override;
  void on_timer(timer_it* timer) override;

  SSL* native() const { return m_ssl; }

  // Bytes delivered per readiness event before yielding to the loop.
  static constexpr uint32_t read_budget = 1u << 20;

 protected:
  // Reads decrypted records to the sink; continues from a timer while the library holds more.
  int read_records();
  // Watches for what the library waits for (SSL_ERROR_WANT_READ / WANT_WRITE).
  void want(int ssl_error);
  void report_close(int reason);

  SSL* m_ssl;
  ssl_ctx_t* m_holder;
  bool m_done = false;
  timer_elem_t m_more;
};

class ssl_cli_t : public ssl_io_t {
 public:
  ssl_cli_t(SSL* ssl, socket_base_t* base, async_socket_sink_it* sink, io_repo_t* loop,
            socket_ctx_t* local, socket_ctx_t* remote, ssl_ctx_t* holder);
};

class ssl_svr_t : public ssl_io_t {
 public:
  ssl_svr_t(socket_base_t* base, async_socket_sink_it* sink, io_repo_t* loop, socket_ctx_t* local,
            socket_ctx_t* remote, ssl_ctx_t* holder, thread_wrapper_t* thread);
  ~ssl_svr_t() override;

  // Runs the first handshake step. The object keeps itself alive until the handshake ends:
  // done (reported to the sink), failed (closed at once) or out of time (closed).
  void start();
  int on_read(int handle) override;
  int on_write(int handle) override;
  int on_close(int handle, uint32_t mask) override;
  int close(int reason) override;
  void on_timer(timer_it* timer) override;

 private:
  void handshake_step();
  void abandon(const char* why);

  thread_wrapper_t* m_thread;
  timer_elem_t m_handshake_timer;
  ref_ptr_t<ssl_svr_t> m_self;
};

}  // namespace wdn
