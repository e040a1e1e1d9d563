#pragma once
// HTTP tunnels for networks that pass web traffic only. socket_http_t wraps one TCP connection:
// a client first writes a CONNECT request (mode 1) or the GET / POST request of one leg of a
// two-connection tunnel (modes 2, 3) and waits for the answer header where one comes; a server
// (mode 0) reads the request header and answers it. Then raw bytes pass both ways.
// socket_http_dual_t joins a GET leg (data from the server) and a POST leg (data to it) into one
// socket; the two are tied by a random uid and session id carried in both requests, and a
// server finds a newcomer's pair in the process-wide http_dual_container.
// socket_http_adaptor_t sits on an accepted connection of a server that takes tunnelled and
// plain clients alike: it looks at the first 8 bytes and hands the connection on.
//
// Threads: each object runs on the thread of its TCP sockets (the network thread) and takes no
// lock; the pair registry has its own.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/platform/util/text_stream.h"
#include "net/async_connector.h"

namespace wdn {

// Tunnel results reported to the sink.
enum : int {
  http_bad_header = 15,
  http_header_timeout = 16,
  http_joined_pair = 26,
  http_closed_early = 505,
};

// Option codes of the tunnel sockets.
enum : int { opt_http_session_id = 30, opt_http_uid = 31 };

enum : uint32_t {
  http_mode_server = 0,
  http_mode_connect = 1,
  http_mode_get = 2,
  http_mode_post = 3
};

// What a tunnel header says.
struct http_request_t {
  enum : uint32_t { kind_none = 0, kind_connect = 1, kind_get = 2, kind_post = 3, kind_answer = 4 };
  uint32_t kind = kind_none;
  std::string target, host, user_agent;
  guid_t uid{}, session_id{};
};

// Decodes one header (up to and including its blank line): 0, or 15 with why set. Field and
// cookie names are matched whole; an answer must carry status 200.
int decode_http_header(const std::string& header, http_request_t& out, std::string* why);

// The header text with its cookie values replaced, for the log.
std::string http_header_for_log(const std::string& header);

// A 128-bit random identifier from the crypto library's generator.
int random_guid(guid_t& out);

class socket_http_dual_t;

class socket_http_t : public async_socket_base_t,
                      public async_socket_sink_it,
                      public timer_sink_it {
 public:
  static constexpr uint32_t max_header = 4095;
  static constexpr uint32_t header_time_ms = 60000;

  socket_http_t(async_socket_sink_it* sink, socket_ctx_t* local, socket_ctx_t* remote,
                uint32_t mode, const guid_t& uid, const guid_t& session_id);
  ~socket_http_t() override;

  void* query_it(uint32_t id, uint32_t flag) override {
    return async_socket_base_t::query_it(id, flag);
  }

  // async_socket_it
  int send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param) override;
  int close(int reason) override;
  int set_option(int type, void* value) override;
  int get_option(int type, void** out) override;

  // async_socket_sink_it (from the TCP socket below)
  void on_connect(int result, async_socket_it* s, thread_wrapper_t* t) override {
    on_connect_ex(result, s, t, nullptr);
  }
  void on_connect_ex(int result, async_socket_it* s, thread_wrapper_t* t, socket_ctx_t* c) override;
  int on_data_indicate(msg_db_t* data, async_socket_it* s, socket_ctx_t* from) override;
  void on_send(int code, async_socket_it* s) override;
  void on_close(int reason, async_socket_it* s) override;

  void on_timer(timer_it* timer) override;

  // A leg of a pair is closed by its pair only (its first front may still try).
  void set_in_pair(bool in) { m_in_pair = in; }
  int close_from_pair(int reason);

  uint32_t mode() const { return m_mode; }
  const guid_t& uid() const { return m_uuid; }
  const guid_t& session_id() const { return m_sessionid; }
  async_socket_it* lower() const { return m_lower.get(); }

 private:
  std::string request_text() const;
  std::string answer_text() const;
  void queue_header(const std::string& text);
  void fail(int code);
  void join_pair(socket_http_dual_t*& pair);

  socket_ptr_t m_lower;
  ref_ptr_t<socket_ctx_t> m_local;
  ref_ptr_t<socket_ctx_t> m_remote;
  std::string m_header;
  bool m_header_done = false;
  timer_elem_t m_header_timer;
  uint32_t m_mode;
  http_request_t m_request;
  msg_db_t* m_pending = nullptr;
  guid_t m_uuid{};
  guid_t m_sessionid{};
  bool m_in_pair = false;
};

// The process-wide registry of server-side pairs, by session key (the session id's first eight
// bytes) and uid. Holds plain pointers: a pair leaves it before it is destroyed.
class http_dual_container {
 public:
  static http_dual_container* instance();
  int add(uint64_t session_key, const guid_t& uid, socket_http_dual_t* pair);
  int remove(uint64_t session_key, const guid_t& uid);
  socket_http_dual_t* find(uint64_t session_key, const guid_t& uid);
  // The pair, with a reference taken for the caller; null when none.
  socket_http_dual_t* find_ref(uint64_t session_key, const guid_t& uid);

 private:
  std::mutex m_lock;
  std::map<uint64_t, std::vector<std::pair<guid_t, socket_http_dual_t*>>> m_pairs;
};

uint64_t http_session_key(const guid_t& session_id);

class socket_http_dual_t : public async_connector_t, public async_socket_sink_it {
 public:
  // Client: both legs and connectors given; server: one leg, no connectors.
  socket_http_dual_t(async_socket_sink_it* sink, socket_http_t* post_leg, socket_http_t* get_leg,
                     async_connector_t* post_connector, async_connector_t* get_connector,
                     const guid_t& uid, const guid_t& session_id, bool registered);
  ~socket_http_dual_t() override;

  void* query_it(uint32_t id, uint32_t flag) override;

  // The socket face (a separate object sharing this one's life).
  async_socket_it* socket() { return &m_face; }

  // async_connector_t: connects both legs with fresh identifiers.
  int connect(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* loop,
              socket_ctx_t* remote, socket_ctx_t* local) override;
  int cancel() override { return close(ev_resume); }

  int send_post(msg_db_t* data, postpone_it* hook, async_socket_param_t* param);
  int close(int reason);
  // Also the sink face's options (a front reaching its lower through its sink).
  int set_option(int type, void* value) override;
  int get_option(int type, void** out) override;

  // A leg arriving at a server: takes the leg's place.
  void attach_leg(socket_http_t* leg, bool as_post);

  // async_socket_sink_it (from the legs)
  using io_t::on_close;
  void on_connect(int, async_socket_it*, thread_wrapper_t*) override {}
  void on_connect_ex(int result, async_socket_it* s, thread_wrapper_t* t, socket_ctx_t* c) override;
  int on_data_indicate(msg_db_t* data, async_socket_it* s, socket_ctx_t* from) override;
  void on_send(int code, async_socket_it* s) override;
  void on_close(int reason, async_socket_it* s) override;

  void set_sink(async_socket_sink_it* sink) { m_sink = sink; }
  async_socket_sink_it* get_sink() { return m_sink.get(); }

 protected:
  void timer_work() override {}

 private:
  class face_t : public async_socket_it {
   public:
    explicit face_t(socket_http_dual_t* owner) : m_owner(owner) {}
    void* query_it(uint32_t id, uint32_t flag) override;
    int32_t add_ref() override { return m_owner->add_ref(); }
    int32_t release() override { return m_owner->release(); }
    int32_t ref_count() const override { return m_owner->ref_count(); }
    void destroy() override {}
    int connect(socket_ctx_t*, async_socket_sink_it*, unsigned, proxy_ctx_t*) override {
      return sock_failure;
    }
    int listen(async_socket_sink_it*, int) override { return sock_failure; }
    int send_post(msg_db_t* d, postpone_it* h, async_socket_param_t* p) override {
      return m_owner->send_post(d, h, p);
    }
    int close(int reason) override { return m_owner->close(reason); }
    int set_option(int t, void* v) override { return m_owner->set_option(t, v); }
    int get_option(int t, void** o) override { return m_owner->get_option(t, o); }
    void set_sink(async_socket_sink_it* s) override { m_owner->set_sink(s); }
    async_socket_sink_it* get_sink() override { return m_owner->get_sink(); }

   private:
    socket_http_dual_t* m_owner;
  };

  void unregister();
  void drop_legs(int reason, bool cancel_connectors);
  void flush_cache(socket_ctx_t* from);

  face_t m_face{this};
  sink_ptr_t m_sink;
  ref_ptr_t<socket_http_t> m_post_socket;
  bool m_post_done = false;
  ref_ptr_t<socket_http_t> m_get_socket;
  bool m_get_done = false;
  ref_ptr_t<async_connector_t> m_post_connector;
  ref_ptr_t<async_connector_t> m_get_connector;
  guid_t m_uid{};
  uint64_t m_session_key = 0;
  bool m_registered = false;
  msg_db_t* m_cache = nullptr;
  // The settings the client's legs connect with.
  io_repo_t* m_loop = nullptr;
  ref_ptr_t<socket_ctx_t> m_remote_ctx_keep;
  ref_ptr_t<socket_ctx_t> m_local_ctx_keep;
};

// Connects a CONNECT tunnel through an inner connector with a fresh tunnel socket each time,
// so that a pkg client above can resume its session through the tunnel on a new connection.
class http_tunnel_connector_t : public async_connector_t {
 public:
  explicit http_tunnel_connector_t(async_connector_t* inner) : m_inner(inner) {}
  ~http_tunnel_connector_t() override;

  // The sink hears the tunnel socket's report once the proxy's answer is read.
  int connect(async_socket_sink_it* sink, async_socket_it* socket, io_repo_t* loop,
              socket_ctx_t* remote, socket_ctx_t* local) override;
  // Stops the attempt and closes the tunnel of the last connect.
  int cancel() override;
  bool is_pending_auth() const override { return m_inner && m_inner->is_pending_auth(); }

 protected:
  void timer_work() override {}

 private:
  void drop_tunnel();

  ref_ptr_t<async_connector_t> m_inner;
  ref_ptr_t<socket_http_t> m_tunnel;
};

class socket_http_adaptor_t : public ref_count_t<null_lock>,
                              public async_socket_sink_it,
                              public timer_sink_it {
 public:
  socket_http_adaptor_t(async_socket_sink_it* next, socket_ctx_t* local);
  ~socket_http_adaptor_t() override;
  void* query_it(uint32_t id, uint32_t flag) override;

  void on_connect(int result, async_socket_it* s, thread_wrapper_t* t) override {
    on_connect_ex(result, s, t, nullptr);
  }
  void on_connect_ex(int result, async_socket_it* s, thread_wrapper_t* t, socket_ctx_t* c) override;
  int on_data_indicate(msg_db_t* data, async_socket_it* s, socket_ctx_t* from) override;
  void on_send(int, async_socket_it*) override {}
  void on_close(int reason, async_socket_it* s) override;
  void on_timer(timer_it* timer) override;

 private:
  socket_ptr_t m_socket;
  sink_ptr_t m_next;
  ref_ptr_t<socket_ctx_t> m_local;
  ref_ptr_t<socket_ctx_t> m_remote;
  timer_elem_t m_timer;
  msg_db_t* m_received = nullptr;
};

}  // namespace wdn
