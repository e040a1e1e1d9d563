#pragma once
// Client side of a pkg session: sends the handshake request when its lower socket connects,
// repeats it over datagrams until an answer comes, supervises the connection, and in reliable
// mode resumes the session on a new lower connection made by the same connector while the
// reliable client above keeps the user's data.
//
// Threads: everything runs on the I/O thread of the lower socket; nothing is locked.
#include <memory>

#include "net/async_connector.h"
#include "net/pkg.h"

namespace wdn {

class pkg_cli_t : public pkg_t {
 public:
  static constexpr uint32_t reconnect_limit_ms = 4480;
  static constexpr uint32_t max_shake_interval_ms = 1000;

  pkg_cli_t(async_connector_t* connector, uint32_t mode);
  ~pkg_cli_t() override;

  int close(int reason) override;
  void on_connect_ex(int result, async_socket_it* socket, thread_wrapper_t* thread,
                     socket_ctx_t* remote) override;
  void on_close(int reason, async_socket_it* socket) override;
  void on_response(pdu_response_t& resp, msg_db_t* outband, int error) override;
  void on_timer(timer_it* timer) override;

  // Sends the handshake request with the outband chain (freed here). The lower socket's
  // send result; 507 in multi mode without a channel and without outband; 9 without a lower.
  int connect_request(msg_db_t* outband);
  // Starts a resumption on a new lower connection through the connector. 9 without one.
  int reconnect();

  uint32_t shake_interval() const { return m_shakehands_interval; }
  bool shake_scheduled() const { return m_shake_timer && m_shake_timer->scheduled(); }
  // The repetition of the request over datagrams, as the shake timer runs it.
  void shake_timer_work();

  // The identifier every client of this process sends; made once, on first use.
  static const uid_halves_t& process_uid();

 private:
  msg_db_t* compose_outband();
  void supervise();
  void drop_lower(int reason);

  ref_ptr_t<async_connector_t> m_connector;
  uint32_t m_shakehands_interval = 100;
  uint32_t m_stall_time = 6000;
  bool m_stall_told = false;
  std::unique_ptr<timer_elem_t> m_shake_timer;
  std::unique_ptr<timer_elem_t> m_reconnect_timer;
};

}  // namespace wdn
