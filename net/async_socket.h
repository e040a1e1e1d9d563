#pragma once
// The one socket interface of the networking library and the sink that receives its
// events. Layers stack by giving each lower socket the upper layer's sink.
#include <atomic>
#include <cstdint>

#include "net/net_base.h"
#include "net/socket_ctx.h"

namespace wdn {

class thread_wrapper_t;
class proxy_ctx_t;
class async_socket_sink_it;

// Result codes of the socket layer (beyond the base runtime's).
enum : int {
  sock_not_connected_cache = 2,
  sock_no_lower = 6,
  sock_not_ready = 9,
  sock_busy = 10,
  sock_partial = 11,
  sock_not_permitted = 12,
  sock_closed = 13,
  sock_option_failed = 15,
  sock_pending = 17,
  sock_taken_over = 19,
  sock_connecting = 25,
  sock_failure = 999,
};

// Event codes passed to sinks.
enum : int {
  ev_ok = 0,
  ev_protocol_error = 15,
  ev_timeout = 16,
  ev_listen_failed = 501,
  ev_io_closed = 502,
  ev_accept_failed = 503,
  ev_peer_closed = 505,
  ev_version = 506,
  ev_digest = 507,
  ev_mode = 508,
  ev_resume = 509,
  ev_resumed = 510,
  ev_not_allowed = 512,
  ev_channel_mismatch = 513,
  ev_lost_close = 516,
};

// Option codes of set_option / get_option.
enum : int {
  opt_lower = 0,
  opt_local_ctx = 2,
  opt_remote_ctx = 3,
  opt_set_remote = 4,
  opt_owner_thread = 5,
  opt_network_thread = 6,
  opt_alive_time = 7,
  opt_rtt = 8,
  opt_rtt_sample = 9,
  opt_channel_id = 10,
  opt_is_udp = 11,
  opt_outband = 12,
  opt_connecting = 18,
  opt_app_id = 21,
  opt_copy_before_send = 22,
  opt_keepalive_interval_divisor = 20,
  opt_restart_timer = 25,
  opt_tcp_keepalive = 27,
  opt_send_buffer = 28,
  opt_recv_buffer = 29,
  opt_any_thread_send = 32,
  // Linux: stop or resume reading (value non-null: stop); used by the front socket while
  // its owner thread is behind, and by its owner while it holds back a connection.
  opt_pause_read = 64,
  // A datagram peer the layer above has accepted keeps its place in the acceptor's table
  // (value non-null).
  opt_keep_peer = 65,
  // Of the message-posting socket, from its owner: the received bytes it lets travel to the
  // owner before it stops reading (value: the count as an integer; 0: the default).
  opt_read_ahead = 66,
  // Of the message-posting socket, to its owner: the bytes it was given to send that the
  // socket below has not taken yet (as an integer); once asked, the owner hears on_send when
  // none are left.
  opt_send_backlog = 67,
};

// Send parameter record: m_send_len is the length to send on the way down and the
// length taken when a layer answers 11.
struct async_socket_param_t {
  uint32_t m_send_len = 0;
};

// A hook a caller may attach to one send_post; the layer that takes the data calls it
// once with the data and then disposes of it.
class postpone_it {
 public:
  virtual void run(msg_db_t* data) = 0;
  virtual void dispose() { delete this; }
  virtual ~postpone_it() = default;
  static void call_and_dispose(postpone_it* hook, msg_db_t* data) {
    if (!hook) return;
    hook->run(data);
    hook->dispose();
  }
  static void dispose(postpone_it* hook) {
    if (hook) hook->dispose();
  }
};

class async_socket_it : public ref_count_it {
 public:
  // release when counted; deletes an object nobody ever counted.
  virtual int32_t release_or_destroy() {
    if (ref_count() != 0) return release();
    destroy();
    return 0;
  }
  virtual int connect(socket_ctx_t* remote, async_socket_sink_it* sink, unsigned time_wait,
                      proxy_ctx_t* proxy) = 0;
  virtual int listen(async_socket_sink_it* sink, int backlog) = 0;
  virtual int send(msg_db_t* data, async_socket_param_t* param) {
    return send_post(data, nullptr, param);
  }
  // The chain stays the caller's.
  virtual int send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) = 0;
  virtual int close(int reason) = 0;
  virtual int set_option(int type, void* value) = 0;
  virtual int get_option(int type, void** out) = 0;
  virtual void set_sink(async_socket_sink_it* sink) = 0;
  virtual async_socket_sink_it* get_sink() = 0;
};

class async_socket_sink_it : public queriable_it {
 public:
  virtual void on_connect(int result, async_socket_it* socket, thread_wrapper_t* thread) = 0;
  virtual void on_connect_ex(int, async_socket_it*, thread_wrapper_t*, socket_ctx_t*) {}
  // The chain stays the caller's: a sink duplicates what it keeps.
  virtual int on_data_indicate(msg_db_t* data, async_socket_it* socket, socket_ctx_t* from) = 0;
  virtual void on_send(int code, async_socket_it* socket) = 0;
  virtual void on_close(int reason, async_socket_it* socket) = 0;
  virtual int set_option(int, void*) { return 0; }
  virtual int get_option(int, void**) { return 0; }
  virtual ~async_socket_sink_it() = default;
};

// Interlocked counter for classes whose primary face is async_socket_it.
class async_socket_base_t : public async_socket_it {
 public:
  void* query_it(uint32_t id, uint32_t flag) override {
    if (id == iid_primary && flag == 0) return static_cast<async_socket_it*>(this);
    if (id == iid_ref_count && flag == 1) return static_cast<ref_count_it*>(this);
    return nullptr;
  }
  int32_t add_ref() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  int32_t release() override {
    int32_t n = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) destroy();
    return n;
  }
  int32_t ref_count() const override { return m_refs.load(std::memory_order_relaxed); }
  // Adds a reference unless the last one is gone already (the object is being destroyed):
  // for registries that find objects by plain pointer.
  bool try_add_ref() {
    int32_t n = m_refs.load(std::memory_order_relaxed);
    while (n > 0)
      if (m_refs.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    return false;
  }

  // Defaults for operations an object does not implement.
  int connect(socket_ctx_t*, async_socket_sink_it*, unsigned, proxy_ctx_t*) override {
    return sock_failure;
  }
  int listen(async_socket_sink_it*, int) override { return sock_failure; }
  int send_post(msg_db_t*, postpone_it*, async_socket_param_t*) override { return sock_failure; }
  int set_option(int, void*) override { return sock_failure; }
  int get_option(int, void**) override { return sock_failure; }
  void set_sink(async_socket_sink_it* sink) override { m_sink = sink; }
  async_socket_sink_it* get_sink() override { return m_sink.get(); }

 protected:
  ref_auto_ptr<async_socket_sink_it> m_sink;

 private:
  std::atomic<int32_t> m_refs{0};
};

// A counted holder of an interface pointer whose object answers query_it for its counter.
using sink_ptr_t = ref_auto_ptr<async_socket_sink_it>;
using socket_ptr_t = ref_auto_ptr<async_socket_it>;

}  // namespace wdn
