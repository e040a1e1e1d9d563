#pragma once
// Outgoing connection attempts. A connector opens the operating-system socket for the local
// context, tries the remote context and then each further context of its peer chain, waits for
// the non-blocking connect in the calling thread's loop, hands the ready I/O object to the
// owning socket (its option 0) and reports through the sink's on_connect_ex.
//
// Threads: a connector lives on the thread that called connect (its loop, its timer and its
// posted message all belong to that thread); it takes no lock.
#include "net/async_socket.h"
#include "net/socket_base.h"

namespace wdn {

// Connector results beyond the socket layer's.
enum : int {
  conn_failed = 500,
  conn_closed = 502,
  conn_all_refused = -1,  // UDP: every peer refused at once; no report follows
};

class async_connector_t : public ref_count_t<null_lock>, public io_t, public timer_sink_it {
 public:
  async_connector_t();
  ~async_connector_t() override;

  // 0 when the attempt is under way or its failure will be reported; a bind error at once.
  virtual int connect(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* loop,
                      socket_ctx_t* remote, socket_ctx_t* local) = 0;
  // Stops the attempt: the handle is closed and no report follows.
  virtual int cancel();
  virtual bool is_pending_auth() const { return false; }

  void on_timer(timer_it*) override { timer_work(); }

  // What the last connect used, so that a session above can connect again the same way.
  io_repo_t* io_repo() const { return m_io_repo; }
  socket_ctx_t* local_ctx() const { return m_local_ctx.get(); }
  socket_ctx_t* remote_ctx() const { return m_remote_ctx.get(); }

 protected:
  void open(async_socket_it* socket, async_socket_sink_it* sink, io_repo_t* loop);
  // Opens a non-blocking socket for the current remote, with QoS and (when asked) the bind;
  // the bind's error, else 0.
  int open_handle();
  void drop_handle();
  void log_try_next(const char* text, int err);
  // Reports once; the connector lets go of the sink and socket.
  void report(int result, async_socket_it* io);
  // Reads the local address into the local context.
  bool read_local_address(const char* who);
  virtual void timer_work() = 0;

  timer_elem_t m_timer;
  ticks_t m_tcp_handshake_tick;
  io_repo_t* m_io_repo = nullptr;
  sink_ptr_t m_sink;
  socket_ptr_t m_socket;
  ref_ptr_t<socket_base_t> m_socket_handle;
  ref_ptr_t<socket_ctx_t> m_local_ctx;
  ref_ptr_t<socket_ctx_t> m_remote_ctx;
  bool m_registered = false;
};

class tcp_connector_t : public async_connector_t {
 public:
  int connect(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* loop,
              socket_ctx_t* remote, socket_ctx_t* local) override;
  // Writability (or an error) ends the connect; SO_ERROR tells which. Nothing is read here:
  // a server that speaks first has its bytes read by the I/O object after on_connect.
  int32_t on_write(handle_t handle) override;
  int32_t on_close(handle_t handle, uint32_t mask) override;

 protected:
  // The TCP connection is up: hands a stream I/O object to the socket and reports.
  virtual int32_t on_connected(handle_t handle);
  // From the current remote on: 0 while a connect is under way or a failure is scheduled.
  int start_peer();
  void timer_work() override;
};

class udp_connector_t : public async_connector_t {
 public:
  int connect(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* loop,
              socket_ctx_t* remote, socket_ctx_t* local) override;
  void on_message();

 protected:
  void timer_work() override;
  void complete();
};

}  // namespace wdn
