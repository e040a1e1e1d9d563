#pragma once
// The reliable layer between a pkg session in reliable mode and the user's sink: numbers every
// message, keeps it until the peer acknowledges it, hands received messages up in order,
// retransmits on datagram sessions, and after the pkg session below was replaced by a resumed
// one sends again what was not acknowledged. Upward it is an ordinary socket.
//
// Threads: every call arrives on the pkg session's I/O thread; nothing is locked here.
#include "net/async_socket.h"
#include "net/pkg_pdu.h"
#include "net/rlb_window.h"

namespace wdn {

class pkg_cli_t;
class svr_socket_container_t;

// Events and close reasons of the reliable layer.
enum : int {
  rlb_resumption_storm = 519,
  rlb_gave_up = 517,
  rlb_malformed = 524,
  rlb_stall = 514,
  rlb_accepted = 19,
};

class rlb_t : public async_socket_base_t, public async_socket_sink_it, public timer_sink_it {
 public:
  using clock_fn = uint32_t (*)();

  rlb_t(int32_t retries, uint32_t channel_id, async_socket_sink_it* sink, const uid_halves_t& uid,
        bool is_client);
  ~rlb_t() override;

  void* query_it(uint32_t id, uint32_t flag) override {
    return async_socket_base_t::query_it(id, flag);
  }

  // async_socket_it (upward)
  int send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) override;
  int close(int reason) override;
  int set_option(int type, void* value) override;
  int get_option(int type, void** out) override;

  // async_socket_sink_it (events of the pkg session below)
  void on_connect(int, async_socket_it*, thread_wrapper_t*) override {}
  int on_data_indicate(msg_db_t* data, async_socket_it* socket, socket_ctx_t* from) override;
  void on_send(int code, async_socket_it* socket) override;
  void on_close(int reason, async_socket_it* socket) override;

  // The 30 ms tick: pending bytes, retransmission, acknowledgements.
  void on_timer(timer_it* timer) override;
  void tick();

  uint32_t rto() const { return m_rto; }
  uint16_t next_seq() const { return m_next_seq; }
  uint32_t channel_id() const { return m_channel_id; }
  const uid_halves_t& uid() const { return m_uid; }
  const rlb_send_window_t& send_window() const { return m_snd_window; }
  const rlb_recv_window_t& recv_window() const { return m_rcv_window; }
  struct stats_t {
    uint64_t sent = 0, received = 0, duplicates = 0, retransmissions = 0, resumptions = 0;
    // Retransmissions because later transmissions were acknowledged first.
    uint64_t recoveries = 0;
    uint32_t since_ack = 0;
  };
  const stats_t& stats() const { return m_stats; }

  // Tests drive time through this; the shared tick otherwise.
  static void set_clock(clock_fn f) { s_clock = f ? f : get_ticks; }

 protected:
  // Common part of a connection report: windows from the context, then the sink is told.
  void connected(int result, async_socket_it* session, thread_wrapper_t* thread, socket_ctx_t* ctx);
  void start_timer();
  // Builds and offers one data unit; 0, 17 (the session took nothing), or the session's error.
  int send_unit(rlb_send_window_t::entry_t& e, bool inverted);
  int flush_pending();
  // Sends again, from the resend cursor on, what was not acknowledged (stream resumption).
  void resend_from_cursor();
  void handle_send_event(int code);
  void lost_connection();
  void fail(int reason);
  void apply_block(const std::vector<uint16_t>& block, bool& unblocked);
  msg_db_t* make_ack_unit(uint32_t max_values);
  // Sends an acknowledgement unit (block of at most 32 values) now; false when nothing went.
  bool send_ack_unit();
  // Data arrived: what no outgoing unit reported by the end of this I/O turn goes out as an
  // acknowledgement unit then (at once where no loop thread runs this session).
  void ack_after_turn();
  // Datagram: after acknowledgements, sends again at once what later transmissions overtook.
  void recover_losses();
  void note_round_trip();
  void deliver();
  // Tells a caller that was refused (11 or 17) that it may send again, once there is room.
  void tell_room();
  static uint32_t now() { return s_clock(); }

  socket_ptr_t m_lower;
  timer_elem_t m_rlb_timer;
  uint32_t m_send_ticks = 0;
  uint32_t m_channel_id;
  uid_halves_t m_uid;
  int32_t m_retries;
  bool m_is_udp = false;
  bool m_is_client;
  uint16_t m_next_seq = 0;
  uint32_t m_rto = 200;
  msg_db_t* m_pending = nullptr;
  std::vector<uint16_t> m_ack_in;
  rlb_send_window_t m_snd_window;
  rlb_recv_window_t m_rcv_window;
  int32_t m_resend_cursor = -1;
  uint32_t m_max_resend_interval = 2000;
  stats_t m_stats;
  uint8_t m_app_uid[16] = {};
  bool m_stamp = false;
  uint32_t m_resend_budget = 3;
  uint32_t m_max_sends = 0;
  // Transmissions so far, and the highest one whose acknowledgement recovery looked at.
  uint32_t m_tx = 0;
  uint32_t m_recovery_tx = 0;
  // Smoothed round trip in ms, times 8 (0: no sample yet).
  uint32_t m_srtt8 = 0;
  bool m_busy_told = false;
  // Data units received since a block last went out, and whether an end-of-turn
  // acknowledgement is already on its way.
  uint32_t m_unreported = 0;
  bool m_turn_ack_posted = false;
  ref_ptr_t<socket_ctx_t> m_ctx;

 private:
  static clock_fn s_clock;
};

class rlb_cli_t : public rlb_t {
 public:
  rlb_cli_t(int32_t retries, uint32_t channel_id, async_socket_sink_it* sink,
            const uid_halves_t& uid)
      : rlb_t(retries, channel_id, sink, uid, true) {}
  ~rlb_cli_t() override;

  void on_connect_ex(int result, async_socket_it* socket, thread_wrapper_t* thread,
                     socket_ctx_t* ctx) override;
  void on_send(int code, async_socket_it* socket) override;
  void on_close(int reason, async_socket_it* socket) override;
  int close(int reason) override;

 private:
  void start_reconnect();

  pkg_cli_t* m_pkg = nullptr;  // counted by hand: pkg_cli_t is only forward-declared here
  uint32_t m_resume_ticks = 0;
  uint32_t m_resume_count = 0;
};

class rlb_svr_t : public rlb_t {
 public:
  rlb_svr_t(int32_t retries, uint32_t channel_id, async_socket_sink_it* sink,
            const uid_halves_t& uid)
      : rlb_t(retries, channel_id, sink, uid, false) {}

  void on_connect_ex(int result, async_socket_it* socket, thread_wrapper_t* thread,
                     socket_ctx_t* ctx) override;
  void on_close(int reason, async_socket_it* socket) override;
  int close(int reason) override;

 private:
  void unregister();

  svr_socket_container_t* m_container = nullptr;
  bool m_registered = false;
};

}  // namespace wdn
