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

  // Counted references a caller may tie to the session's life.
  void set_peer_ref(ref_count_it* ref);

 private:
  void release_channel();

  ref_ptr_t<ref_count_it> m_peer_ref;
  // Only an id this session took from the pool goes back to it, once.
  bool m_owns_channel = false;
  bool m_plain_only;
};

}  // namespace wdn
