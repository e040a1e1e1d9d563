#pragma once
// Server side of a pkg session: answers the handshake request (digest, mode, version,
// channel id), then carries data units for the layer above.
#include "net/pkg.h"

namespace wdn {

class pkg_svr_t : public pkg_t {
 public:
  // plain_only: with mode 0, a request for the reliable layer is refused (508).
  explicit pkg_svr_t(uint32_t mode, bool plain_only = false);
  ~pkg_svr_t() override;

  int close(int reason) override;
  void on_connect_ex(int result, async_socket_it* socket, thread_wrapper_t* thread,
                     socket_ctx_t* ctx) override;
  void on_close(int reason, async_socket_it* socket) override;
  void on_request(pdu_request_t& req, msg_db_t* outband) override;
  void on_timer(timer_it* timer) override;
  bool accept_unit_length(uint32_t length) const override;

  // Counted references a caller may tie to the session's life.
  void set_peer_ref(ref_count_it* ref);

  // A connection holds a session only once its handshake is done. Until then it has this long
  // from its acceptance, however it trickles bytes (its silence clock restarts with each one),
  // and its first unit may announce at most handshake_max_body bytes, so what it buffers stays
  // below one small block.
  static constexpr uint32_t handshake_deadline_ms = 10000;
  static constexpr uint32_t handshake_max_body = 2048;
  // How often the deadline is looked at while the handshake is pending.
  static constexpr uint32_t handshake_check_ms = 1280;

 private:
  void release_channel();

  ref_ptr_t<ref_count_it> m_peer_ref;
  ticks_t m_attached;
  // Only an id this session took from the pool goes back to it, once.
  bool m_owns_channel = false;
  bool m_plain_only;
};

}  // namespace wdn
