#pragma once
// One logical connection carried by several parallel pkg connections (MULTI contexts). The
// client holds its sub-sockets and connects them all; on the server each accepted MULTI
// connection joins the multi server of its client session, found by the client's identity in a
// process-wide container. Sends go round-robin over the sub-connections that are up; data of
// any of them reaches the one sink; sub-connections coming and going are told with on_send.
//
// Threads: a multi socket lives on the thread of its sub-sockets' sinks (their owner thread);
// nothing in it is locked. The process-wide container is shared by every thread that runs multi
// servers and takes its own lock.
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "net/async_socket.h"

namespace wdn {

// Events of a multi socket (on_send codes).
enum : int {
  multi_sub_up = 520,
  multi_sub_failed = 521,
  multi_sub_lost = 522,
  multi_all_settled = 523,
};

// The identity a MULTI client sends with its first handshake: a host value, the session
// identifier and the number of sub-connections, 25 bytes, big-endian.
struct multi_identity_t {
  static constexpr uint32_t wire_size = 25;
  uint64_t host = 0;
  uint64_t session[2] = {0, 0};
  uint8_t count = 0;

  // A fresh identity: 8 random bytes of host value (never a hardware address) and a random
  // session identifier.
  static multi_identity_t make(uint8_t count);
  msg_db_t* encode() const;
  // False when fewer than 25 bytes are held or the count is 0.
  bool decode(const msg_db_t* data);
  bool operator==(const multi_identity_t& o) const {
    return host == o.host && session[0] == o.session[0] && session[1] == o.session[1];
  }
};

class multi_socket_t : public async_socket_base_t, public async_socket_sink_it {
 public:
  enum entry_state_t { down = 0, up = 1, waiting = 2 };

  void* query_it(uint32_t id, uint32_t flag) override {
    return async_socket_base_t::query_it(id, flag);
  }
  int send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) override;
  int close(int reason) override;
  int set_option(int type, void* value) override;
  int get_option(int type, void** out) override;

  void on_connect(int, async_socket_it*, thread_wrapper_t*) override {}
  int on_data_indicate(msg_db_t* data, async_socket_it* socket, socket_ctx_t* from) override;
  void on_send(int code, async_socket_it* socket) override;

  const multi_identity_t& identity() const { return m_identity; }
  size_t sub_count() const { return m_entries.size(); }
  size_t up_count() const;

 protected:
  struct entry_t {
    socket_ptr_t socket;
    int state = down;
  };
  entry_t* find(async_socket_it* s);
  void apply_kept_options(async_socket_it* s);

  std::vector<entry_t> m_entries;
  multi_identity_t m_identity;
  size_t m_next = 0;
  uint8_t m_app_id[16] = {};
  uintptr_t m_opt28 = 0, m_opt29 = 0;
};

class multi_client_t : public multi_socket_t {
 public:
  // Makes ctx's sub-sockets (m_multi_count of them), each with its own copy of ctx carrying
  // the identity. Null when a sub-socket cannot be made.
  static multi_client_t* create(socket_ctx_t* ctx, thread_wrapper_t* io_thread);

  int connect(socket_ctx_t* remote, async_socket_sink_it* sink, unsigned time_wait,
              proxy_ctx_t* proxy) override;
  void on_connect(int result, async_socket_it* socket, thread_wrapper_t* thread) override;
  void on_close(int reason, async_socket_it* socket) override;

 private:
  multi_client_t() = default;
  bool m_first_successful = false;
};

class multi_socket_container;

class multi_server_t : public multi_socket_t {
 public:
  multi_server_t(multi_socket_container* container, async_socket_sink_it* sink,
                 const multi_identity_t& identity);
  ~multi_server_t() override;

  void on_connect(int result, async_socket_it* socket, thread_wrapper_t* thread) override;
  void on_close(int reason, async_socket_it* socket) override;
  // An accepted front socket whose remote context is MULTI hands itself over here: it joins
  // the multi server of its client session (made when missing). False, and the socket is
  // closed with 507, when the identity cannot be read or comes from another address than the
  // session's first connection.
  static bool join(async_socket_it* front, socket_ctx_t* remote, async_socket_sink_it* user,
                   thread_wrapper_t* thread);

 private:
  multi_socket_container* m_container;
  sock_addr_t m_peer{};
  bool m_has_peer = false;
};

// Process-wide: client sessions (host value, session identifier) to their multi server.
class multi_socket_container {
 public:
  static multi_socket_container& instance();
  // 10 when that session is present for that host.
  int add(const multi_identity_t& id, multi_server_t* server);
  int remove(const multi_identity_t& id, const multi_server_t* server);
  // A counted reference, or null.
  ref_ptr_t<multi_server_t> find(const multi_identity_t& id);

 private:
  std::mutex m_lock;
  std::map<uint64_t, std::vector<std::pair<multi_identity_t, multi_server_t*>>> m_hosts;
};

}  // namespace wdn
