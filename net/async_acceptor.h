#pragma once
// Listening sockets: the TCP acceptor turns connections into stream I/O objects, the UDP
// acceptor gives each sender address an I/O object of its own over the shared handle.
#include <unordered_map>

#include "net/async_socket.h"
#include "net/peer_table.h"
#include "net/refusal_budget.h"
#include "net/socket_base.h"

namespace wdn {

class socket_io_udp_t;

// Opens the listening socket of local, non-blocking, and binds it; a zero port in local
// becomes the one bound. The socket is kept in out whatever the result.
int open_listen_socket(socket_ctx_t* local, ref_ptr_t<socket_base_t>& out);

class async_acceptor_t : public async_socket_base_t, public io_t {
 public:
  async_acceptor_t(socket_ctx_t* local, io_repo_t* loop, async_socket_sink_it* sink,
                   thread_wrapper_t* thread);
  ~async_acceptor_t() override;

  void set_sink(async_socket_sink_it* sink) override { m_sink = sink; }
  socket_ctx_t* local_ctx() const { return m_local.get(); }
  int handle() const { return m_socket ? m_socket->handle() : -1; }

  virtual void remove_peer(socket_ctx_t*, socket_io_udp_t*) {}
  // The layer above has accepted this peer: it keeps its place (opt_keep_peer).
  virtual void keep_peer(socket_ctx_t*, socket_io_udp_t*) {}
  // A socket from open_listen_socket, with its result: listen uses it instead of opening one.
  void adopt_bound(socket_base_t* base, int bind_rc) {
    m_socket = base;
    m_bind_rc = bind_rc;
  }

 protected:
  int open_and_bind();

  io_repo_t* m_loop;
  thread_wrapper_t* m_thread;
  ref_ptr_t<socket_ctx_t> m_local;
  ref_ptr_t<socket_base_t> m_socket;
  int m_bind_rc = 0;
  bool m_registered = false;
};

// A listener with an accept filter takes what waits in the kernel's queue at once, refused or
// not, so the queue does not fill while anyone connects; refused connections are reset. While
// it refuses, it takes them in batches a timer tick apart, and it spends at most
// refusal_share_permille of a core on them (refusal_budget.h).
class tcp_acceptor_t : public async_acceptor_t, public timer_sink_it {
 public:
  static constexpr uint32_t refusal_share_permille = 500;
  using async_acceptor_t::async_acceptor_t;
  ~tcp_acceptor_t() override;
  void* query_it(uint32_t id, uint32_t flag) override {
    return async_acceptor_t::query_it(id, flag);
  }

  int listen(async_socket_sink_it* sink, int backlog) override;
  int close(int) override { return 0; }
  int on_read(int handle) override;
  int on_close(int handle, uint32_t mask) override;
  void on_timer(timer_it* timer) override;

 protected:
  // Wraps an accepted connection and reports it to the sink.
  virtual void adopt(socket_base_t* base, socket_ctx_t* local, socket_ctx_t* remote);

 private:
  // 0 accepted, 1 nothing more to accept now, -1 stopped.
  int accept_one();
  // Stops watching the listening handle for ms (the kernel's queue keeps what arrives).
  void pause(uint32_t ms);

  timer_elem_t m_backoff;
  bool m_backing_off = false;
  int m_refused_in_burst = 0;
  uint32_t m_refusal_pauses = 0;
  // Half a core, 100 ms of CPU time at once, resuming when 25 ms are back.
  refusal_budget_t m_refusals{refusal_share_permille, 100000, 25000};
};

// Accepted connections run the TLS server handshake first; the sink hears of each one once
// its handshake is done. A failed handshake closes the connection at once, a stalled one when
// the server holder's handshake time runs out.
class ssl_acceptor_t : public tcp_acceptor_t {
 public:
  using tcp_acceptor_t::tcp_acceptor_t;
  // 9 when the server holder has no TLS context.
  int listen(async_socket_sink_it* sink, int backlog) override;

 protected:
  void adopt(socket_base_t* base, socket_ctx_t* local, socket_ctx_t* remote) override;
};

class udp_acceptor_t : public async_acceptor_t {
 public:
  // Senders at once; the last kept_reserve places are only for peers the layer above keeps.
  // A new sender that finds the rest full closes the oldest peer not kept.
  static constexpr size_t max_peers = 4096;
  static constexpr size_t kept_reserve = 64;

  using async_acceptor_t::async_acceptor_t;
  ~udp_acceptor_t() override;

  int listen(async_socket_sink_it* sink, int backlog) override;
  int close(int) override;
  int on_read(int handle) override;
  // The shared handle is gone, or its loop is ending: every peer over it closes too.
  int on_close(int handle, uint32_t mask) override;
  void remove_peer(socket_ctx_t* remote, socket_io_udp_t* io) override;
  void keep_peer(socket_ctx_t* remote, socket_io_udp_t* io) override;

  size_t peer_count() const { return m_peers.size(); }
  size_t kept_count() const { return m_peers.kept(); }
  uint32_t evicted() const { return m_evicted; }
  uint32_t dropped() const { return m_dropped; }

 private:
  static std::string key_of(const sock_addr_t& a);
  // One datagram to its peer (a new one for a new sender): 0, or a failure.
  int dispatch(msg_db_t* chain, const sock_addr_t& from);

  dgram_reader_t m_reader;
  peer_table_t<socket_io_udp_t*> m_peers{max_peers, kept_reserve};
  bool m_closed = false;
  uint32_t m_dropped = 0;
  uint32_t m_evicted = 0;
};

}  // namespace wdn
