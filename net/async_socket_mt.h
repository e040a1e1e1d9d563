#pragma once
// The message-posting socket: used from its owner thread while its lower stack runs on
// the network thread. Calls travel down and events travel up as messages, in order.
// Members are grouped below by the thread that owns them; the owner-side calls (listen,
// close) and the network-thread steps check their thread in debug builds. No lock: what both
// halves touch is atomic.
// Data crosses in batches: the sends an owner makes during one turn of its loop travel down as
// one message, and what the network thread reads for the socket during one of its turns
// travels up as one message. Every other call or event first hands over the batch it would
// otherwise overtake, so the order of everything stays as it was made.
#include <algorithm>
#include <atomic>
#include <deque>
#include <vector>

#include "net/async_socket.h"

namespace wdn {

class acceptor_adaptor_t;
class async_connector_t;
class dns_waiter_t;
class svr_socket_container_st;

class async_socket_mt : public async_socket_base_t,
                        public async_socket_sink_it,
                        public timer_sink_it,
                        public msg_queue_sink_it {
 public:
  enum status_t : int32_t {
    st_idle = 0,
    st_connecting = 1,
    st_connected = 2,
    st_closed = 3,
    st_resolved = 4
  };
  enum role_t : int32_t { role_none = 0, role_client = 1, role_server = 2 };

  // Received data in flight to the owner (the blocks it keeps alive, not only the bytes read
  // into them) above which reading stops, and below which it resumes.
  static constexpr uint32_t inflight_high = 4u << 20;
  static constexpr uint32_t inflight_low = 1u << 20;

  async_socket_mt(socket_ctx_t* local, thread_wrapper_t* network, thread_wrapper_t* caller,
                  bool secondary);
  ~async_socket_mt() override;

  void* query_it(uint32_t id, uint32_t flag) override {
    return async_socket_base_t::query_it(id, flag);
  }
  // The last reference may go on any thread; the object always dies on its owner thread.
  void destroy() override;

  // async_socket_it (owner thread)
  int connect(socket_ctx_t* remote, async_socket_sink_it* sink, unsigned time_wait,
              proxy_ctx_t* proxy) override;
  int listen(async_socket_sink_it* sink, int backlog) override;
  int send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) override;
  int close(int reason) override;
  int set_option(int type, void* value) override;
  int get_option(int type, void** out) override;
  void set_sink(async_socket_sink_it* sink) override { m_sink = sink; }

  // async_socket_sink_it (network thread: events of the lower stack)
  void on_connect(int, async_socket_it*, thread_wrapper_t*) override {}
  void on_connect_ex(int result, async_socket_it* socket, thread_wrapper_t* thread,
                     socket_ctx_t* remote) override;
  int on_data_indicate(msg_db_t* data, async_socket_it* socket, socket_ctx_t* from) override;
  void on_send(int code, async_socket_it* socket) override;
  void on_close(int reason, async_socket_it* socket) override;

  void on_timer(timer_it* timer) override;
  void on_message_push(msg_queue_it* queue) override;

  // Owner-thread halves of the events.
  void on_connect_ex_i(int result, thread_wrapper_t* thread, socket_ctx_t* remote);
  void on_data_indicate_i(msg_db_t* data, socket_ctx_t* from);
  void on_send_i(int code);
  void on_close_i(int reason);

  // Network-thread steps.
  void connect_i(socket_ctx_t* remote, proxy_ctx_t* proxy);
  void listen_i(int backlog);
  void close_i(int reason);
  void send_i(msg_db_t* data, postpone_it* hook);
  void set_option_i(int type, void* value);
  void resume_read_i();

  int32_t status() const { return m_status.load(); }
  thread_wrapper_t* caller_thread() const { return m_caller; }
  thread_wrapper_t* network_thread() const { return m_network; }
  uint32_t dropped() const { return m_dropped; }

 private:
  struct cache_entry_t {
    postpone_it* hook;
    msg_db_t* chain;
  };
  struct up_item_t {
    msg_db_t* chain;
    socket_ctx_t* from;  // counted
  };
  class send_batch_msg_t;
  class data_batch_msg_t;
  friend class send_batch_msg_t;
  friend class data_batch_msg_t;
  // A batch is handed over at once when it holds this many messages or bytes.
  static constexpr size_t batch_max_items = 64;
  static constexpr uint32_t batch_max_bytes = 64u << 10;

  // Owner thread (or a sender after option 32): posts a message to the network thread, behind
  // the sends taken so far.
  int post_down(msg_it* msg);
  // Owner thread: hands the sends taken so far to the network thread; 0 when nothing is left
  // to hand over.
  int flush_down();
  bool batching_here() const;
  // Network thread: posts an event to the owner, behind the data read so far.
  void post_up(msg_it* msg);
  void post_up_now(msg_it* msg);
  void flush_up();
  static void release_items(std::vector<up_item_t>& items);
  static uint32_t footprint(const msg_db_t* chain);
  void drain_overflow();
  void on_resolved(socket_ctx_t* resolved);
  void drop_connect_state_owner();
  void update_read_pause();
  uint32_t low_water() const { return std::min(inflight_low, m_inflight_high.load() / 4); }
  int flush_cache();
  void clear_cache();
  // Network thread: publishes the cache's size after a change, and keeps the owner's watch.
  void cache_changed();
  uint32_t m_cache_held = 0;  // network thread: the bytes in m_cache

  std::atomic<int32_t> m_type{role_none};
  std::atomic<int32_t> m_status{st_idle};
  thread_wrapper_t* m_caller;
  thread_wrapper_t* m_network;
  ref_ptr_t<thread_wrapper_t> m_caller_ref;
  ref_ptr_t<thread_wrapper_t> m_network_ref;
  ref_ptr_t<socket_ctx_t> m_local;
  ref_ptr_t<socket_ctx_t> m_remote;
  // Network thread only.
  socket_ptr_t m_lower;
  ref_ptr_t<async_connector_t> m_connector;
  ref_ptr_t<async_connector_t> m_connector2;
  ref_ptr_t<acceptor_adaptor_t> m_adaptor;
  async_socket_param_t m_send_param;
  std::deque<cache_entry_t> m_cache;
  std::atomic<uint32_t> m_cache_count{0};
  std::deque<msg_it*> m_overflow;
  timer_elem_t m_overflow_timer;
  bool m_overflow_timer_on = false;
  std::vector<up_item_t> m_up;
  bool m_up_flush_posted = false;
  bool m_copy_before_send = false;
  bool m_listener_counted = false;
  // Shared by both halves.
  std::atomic<uint32_t> m_inflight{0};
  std::atomic<bool> m_resume_posted{false};
  std::atomic<bool> m_read_paused{false};
  // The owner holds reading back (opt_pause_read), and its read-ahead (opt_read_ahead).
  std::atomic<bool> m_owner_hold{false};
  // Bytes the owner gave to send that the lower socket has not taken yet: on their way to the
  // network thread, and waiting in m_cache. An owner that asked (opt_send_backlog) hears
  // on_send once none are left.
  std::atomic<uint32_t> m_transit{0};
  std::atomic<uint32_t> m_cache_bytes{0};
  std::atomic<bool> m_unsent_watch{false};
  std::atomic<uint32_t> m_inflight_high{inflight_high};
  std::atomic<bool> m_queue_blocked_sink{false};
  std::atomic<uint32_t> m_rtt{100};
  std::atomic<bool> m_any_thread_send{false};
  // Owner thread only.
  std::vector<cache_entry_t> m_down;
  uint32_t m_down_bytes = 0;
  bool m_down_flush_posted = false;
  // The last hand-over of m_down found the channel full: sends answer 3 until it went.
  bool m_down_stuck = false;
  uint32_t m_dropped = 0;
  uint8_t m_app_id[16] = {};
  bool m_secondary;
  bool m_tunnel_set = false;
  bool m_close_retry_on = false;
  timer_elem_t m_close_retry;
  timer_elem_t m_connect_timer;
  ref_ptr_t<dns_waiter_t> m_dns_waiter;
  proxy_ctx_t* m_proxy = nullptr;
  int m_pending_resolves = 0;
};

}  // namespace wdn
