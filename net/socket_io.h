#pragma once
// I/O objects: one operating-system socket watched by its thread's loop; reads are handed
// to the sink as chains. Small stream sends are gathered and written together once the
// thread has run the messages at hand (one system call for a batch of messages); large ones
// go straight out with one gathering send per 16 blocks.
// An I/O object and its socket base belong to the thread whose loop watches the handle (the
// network thread under a message-posting socket); nothing in them takes a lock.
#include "net/async_socket.h"
#include "net/socket_base.h"

#include <memory>
#include <vector>

namespace wdn {

class async_acceptor_t;

// Largest datagram received; a longer one is detected, dropped and logged.
constexpr uint32_t udp_read_size = 2047;
// Block size of stream reads.
constexpr uint32_t tcp_read_size = 65536 - 64;

class socket_io_t : public async_socket_base_t, public async_socket_sink_it, public io_t {
 public:
  socket_io_t(socket_base_t* base, async_socket_sink_it* sink, io_repo_t* loop, socket_ctx_t* local,
              socket_ctx_t* remote, bool borrowed, bool datagram);
  ~socket_io_t() override;

  void* query_it(uint32_t id, uint32_t flag) override {
    return async_socket_base_t::query_it(id, flag);
  }

  // io_t
  int on_write(int handle) override;
  int on_close(int handle, uint32_t mask) override;

  // async_socket_it
  int close(int reason) override;
  int set_option(int type, void* value) override;
  int get_option(int type, void** out) override;
  void set_sink(async_socket_sink_it* sink) override;

  // async_socket_sink_it: the UDP acceptor feeds per-peer objects through this face.
  void on_connect(int, async_socket_it*, thread_wrapper_t*) override {}
  int on_data_indicate(msg_db_t* data, async_socket_it* socket, socket_ctx_t* from) override;
  void on_send(int, async_socket_it*) override {}
  void on_close(int, async_socket_it*) override {}

  socket_base_t* base() const { return m_socket.get(); }
  int handle() const { return m_socket ? m_socket->handle() : -1; }

 protected:
  // Watches the handle for the current interest: read unless paused or sinkless,
  // write while a send is short.
  void update_interest();
  // Arranges flush_deferred() after the messages at hand on this thread; false when the
  // thread cannot (then the caller writes at once).
  bool schedule_flush();
  virtual void flush_deferred() {}

  io_repo_t* m_loop;
  ref_ptr_t<socket_base_t> m_socket;
  ref_ptr_t<socket_ctx_t> m_local;
  ref_ptr_t<socket_ctx_t> m_remote;
  bool m_borrowed;
  bool m_datagram;
  bool m_registered = false;
  bool m_paused = false;
  bool m_want_write = false;
  bool m_flush_posted = false;
};

class socket_io_tcp_t : public socket_io_t {
 public:
  // Sends below this size wait in the output buffer for the batch's write.
  static constexpr uint32_t batch_below = 16384;
  // The output buffer is written at once when it holds this much.
  static constexpr uint32_t batch_bytes = 65536;

  socket_io_tcp_t(socket_base_t* base, async_socket_sink_it* sink, io_repo_t* loop,
                  socket_ctx_t* local, socket_ctx_t* remote, bool borrowed);
  int on_read(int handle) override;
  int on_write(int handle) override;
  int send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) override;
  int close(int reason) override;
  // Bytes taken and not yet written.
  uint32_t buffered() const { return static_cast<uint32_t>(m_out.size() - m_out_off); }

 private:
  int read_once(int handle, bool& full);
  int send_direct(msg_db_t* data, async_socket_param_t* param);
  // Writes the output buffer: 0 all written, 11 the kernel took part (write interest is on),
  // 999 the connection failed.
  int flush_out();
  void flush_deferred() override;

  std::vector<char> m_out;
  size_t m_out_off = 0;
};

class socket_io_udp_t : public socket_io_t {
 public:
  // Datagrams read per readiness report at most (with one system call while they fit the
  // reader's slots), and sent with one system call at most.
  static constexpr int read_batch = 64;
  static constexpr int send_batch = 64;

  socket_io_udp_t(socket_base_t* base, async_socket_sink_it* sink, io_repo_t* loop,
                  socket_ctx_t* local, socket_ctx_t* remote, bool borrowed,
                  async_acceptor_t* acceptor);
  ~socket_io_udp_t() override;
  int on_read(int handle) override;
  int send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) override;
  int close(int reason) override;
  int set_option(int type, void* value) override;
  // Datagrams taken and not yet sent.
  size_t queued() const { return m_out_len.size(); }

 private:
  // One datagram read to the sink: 0, or a failure.
  int deliver(msg_db_t* chain, const sock_addr_t* from);
  // Sends what waits, to the remote it has now.
  void flush_out();
  void flush_deferred() override { flush_out(); }

  async_acceptor_t* m_acceptor;
  std::unique_ptr<dgram_reader_t> m_reader;  // made by the first read
  std::vector<char> m_out;
  std::vector<uint32_t> m_out_len;
};

}  // namespace wdn
