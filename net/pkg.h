#pragma once
// A pkg session: frames a lower socket's bytes or datagrams into units, runs the handshake
// that names the connection with a channel id, keeps it alive and notices silence. It is
// itself a socket to the layer above.
#include <memory>
#include <string>

#include "net/async_socket.h"
#include "net/pkg_pdu.h"

namespace wdn {

enum pkg_state : int32_t {
  pkg_closed = 0,
  pkg_handshake = 1,
  pkg_blocked = 2,
  pkg_established = 3,
  pkg_suspended = 4,
};

// Keeps a socket alive until the code running now on this thread has unwound (a posted
// message holds the reference); nothing when the caller is not a wdn thread.
void defer_release(async_socket_it* s);

class pkg_t : public async_socket_base_t, public async_socket_sink_it, public timer_sink_it {
 public:
  explicit pkg_t(uint32_t mode, bool is_server);
  ~pkg_t() override;

  void* query_it(uint32_t id, uint32_t flag) override {
    return async_socket_base_t::query_it(id, flag);
  }

  // async_socket_it
  int send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) override;
  int close(int reason) override;
  int set_option(int type, void* value) override;
  int get_option(int type, void** out) override;
  void set_sink(async_socket_sink_it* sink) override;

  // async_socket_sink_it (events of the lower socket)
  void on_connect(int, async_socket_it*, thread_wrapper_t*) override {}
  int on_data_indicate(msg_db_t* data, async_socket_it* socket, socket_ctx_t* from) override;
  void on_send(int code, async_socket_it* socket) override;
  void on_close(int reason, async_socket_it* socket) override;

  // Fake-HTTP preambles: an FHTTP context's connections open with what looks like a web
  // request and its answer. Each side drops the other's preamble unread.
  static constexpr char fhttp_host[] = "example.com";
  static constexpr uint32_t fhttp_client_len = 96;
  static constexpr uint32_t fhttp_server_len = 92;
  static std::string fhttp_client_preamble();
  static std::string fhttp_server_preamble();
  // The preamble due in front of this side's first unit (taken once), or null.
  virtual msg_db_t* get_preamble();
  // Arms the preamble counters when the context is FHTTP; clears them otherwise.
  virtual void setup_fhttp(const socket_ctx_t* local);

  virtual int set_timeout(uint32_t ms);
  // Whether a unit announcing this many body bytes may be buffered now (its header just read).
  virtual bool accept_unit_length(uint32_t) const { return true; }
  virtual int send_keepalive();
  virtual void on_request(pdu_request_t&, msg_db_t* outband) { msg_db_t::release_ptr(outband); }
  virtual void on_response(pdu_response_t&, msg_db_t* outband, int) {
    msg_db_t::release_ptr(outband);
  }

  int32_t state() const { return m_status.second; }
  uint32_t channel_id() const { return m_channel_id; }
  uint32_t alive() const { return m_alive; }
  uint32_t keepalive_interval() const { return m_keepalive_interval; }
  // Bytes of the blocks the unit being assembled keeps alive (their whole size, not only the
  // bytes read into them).
  uint32_t recv_footprint() const;

  // Reads shorter than this are copied into the unit being assembled instead of keeping the
  // block they came in; a chain of more blocks than recv_max_blocks is packed into one.
  static constexpr uint32_t recv_copy_below = 4096;
  static constexpr uint32_t recv_max_blocks = 16;

 protected:
  void set_state(int32_t s) {
    m_status.first = m_status.second;
    m_status.second = s;
  }
  // Chooses the header form from the local context (stream bit: type + length).
  void attach_lower(async_socket_it* lower);
  // Writes one unit (header, body bytes, then an optional chain) to the lower socket.
  // Bytes the lower socket does not take wait in m_pending. 0, or 11 when older bytes
  // still wait (nothing new is taken).
  int send_unit(uint8_t type, const uint8_t* body, uint32_t body_len, const msg_db_t* tail);
  int flush_pending();
  int dispatch(msg_db_t*& unit);
  void send_close_unit(uint32_t reason);
  void drop_timer();
  void update_rtt(uint32_t sample);
  void common_on_close(int reason);
  // Adds len bytes of data from offset on to m_recv_buf; false when out of memory.
  bool take_bytes(const msg_db_t* data, uint32_t offset, uint32_t len);
  void drop_recv_buf();

  std::unique_ptr<tp_pdu_base_t> m_rcv_header;
  std::unique_ptr<tp_pdu_base_t> m_snd_header;
  struct {
    int32_t first = 0, second = 0;
  } m_status;
  socket_ptr_t m_lower;
  ref_ptr_t<socket_ctx_t> m_local_ctx;
  ref_ptr_t<socket_ctx_t> m_remote_ctx;
  msg_db_t* m_pending = nullptr;
  msg_db_t* m_recv_buf = nullptr;
  // The block small reads are copied into (a reference of ours), while it is m_recv_buf's tail.
  data_block_t* m_copy_block = nullptr;
  std::unique_ptr<timer_elem_t> m_timer;
  ticks_t m_send_ticks;
  ticks_t m_recv_ticks;
  bool m_is_udp = false;
  int32_t m_retries = -1;
  uint32_t m_alive = 30000;
  uint32_t m_reliable_alive = 30000;
  uint32_t m_keepalive_interval = 7500;
  uint32_t m_interval_divisor = 4;
  uint8_t m_scratch[256] = {};
  struct {
    uint32_t min = 0, smoothed = 0, last = 0;
  } m_rtt;
  uint32_t m_channel_id = 0;
  uint32_t m_mode;
  uint32_t m_keepalive_seq = 0;
  uint32_t m_skip_in = 0;
  uint32_t m_preamble_out = 0;
  uint32_t m_skip_in_cli = 0;
  uint32_t m_preamble_out_svr = 0;
  int32_t m_is_server;
  uid_halves_t m_uid;
  uint8_t m_app_uid[16] = {};
  uint16_t m_min_version = 1;
  uint16_t m_max_version = 3;
};

}  // namespace wdn
