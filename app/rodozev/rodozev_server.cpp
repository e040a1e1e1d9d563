#include "app/rodozev/rodozev_server.h"

#include <arpa/inet.h>
#include <unistd.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <optional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "airplay/server/server_messages.h"
#include "app/app_log.h"
#include "app/descriptor_budget.h"
#include "app/machine_monitor.h"
#include "app/rodozev/rodozev_command.h"
#include "app/rodozev/link_admission.h"
#include "app/rodozev/password_guard.h"
#include "app/rodozev/peer_credentials.h"
#include "app/rodozev/rodozev_graph.h"
#include "app/rodozev/rodozev_record.h"
#include "common/platform/util/clock.h"
#include "common/platform/util/timer.h"
#include "net/air_acceptor.h"
#include "net/async_socket.h"
#include "net/net_msg.h"

namespace bd_rodozev {

using wdn::async_socket_it;
using wdn::msg_db_t;
using wdn::ref_ptr_t;

namespace {

constexpr uint32_t k_monitor_interval_ms = 1280;
constexpr int k_max_refusals = 5;
// Connections beyond a user's share are closed only once accepted, and the listener takes them
// as fast as they come: the queue in front of the accept has room for a flood's connects while
// the listener's thread waits for a CPU, unless it waits long (a connect dropped then is sent
// again a second later).
constexpr int k_listen_backlog = 4096;
constexpr const char* k_listen_host = "127.0.0.1";
// A command connection has this long to be welcomed (negotiate and password), a data
// connection to bind; then it goes. Both only hold a place until then.
constexpr uint32_t k_welcome_deadline_ms = 10000;
constexpr uint32_t k_bind_deadline_ms = 5000;
// Data connections waiting to bind at once; a new one beyond closes one of them (data_to_evict).
constexpr size_t k_max_unbound_data = rodozev_server::max_unbound_data;
// For this long after a welcome, data connections from the welcomed client's address are the
// last to make room for new ones: its own is among them, on its way to bind.
constexpr uint32_t k_expected_data_ms = k_bind_deadline_ms;

std::atomic<rodozev_server::clock_fn> g_guess_clock{nullptr};

uint32_t guess_now() {
  const rodozev_server::clock_fn f = g_guess_clock.load();
  return f ? f() : wdn::get_ticks();
}

// The answer to a wrong guess waits this long after the guess, and the answers to all
// connections' guesses go out at most one each spacing: ten a second overall.
std::atomic<uint32_t> g_answer_delay_ms{1000};
std::atomic<uint32_t> g_answer_spacing_ms{100};
std::atomic<rodozev_server::uid_lookup_fn> g_uid_lookup{nullptr};

const sockaddr* socket_address(async_socket_it* socket, uint32_t option) {
  void* out = nullptr;
  if (!socket || socket->get_option(option, &out) != 0 || !out) return nullptr;
  return &static_cast<const wdn::socket_ctx_t*>(out)->m_addr.sa;
}

// Who is at the other end of a command connection: its user, for a peer on this machine (all of
// them, the link listens on loopback), else its address.
struct peer_identity {
  std::string source;
  bool own_user = false;
};

peer_identity identify(async_socket_it* socket, const std::string& address) {
  const sockaddr* peer = socket_address(socket, wdn::opt_remote_ctx);
  const sockaddr* local = socket_address(socket, wdn::opt_local_ctx);
  const rodozev_server::uid_lookup_fn lookup = g_uid_lookup.load();
  const std::optional<uint32_t> uid = lookup ? lookup(address) : local_peer_uid(peer, local);
  if (!uid) return {address, false};
  return {"user " + std::to_string(*uid), *uid == ::geteuid()};
}

// Command connections not yet welcomed, by source, as the worker last counted them: the accept
// filter refuses a user that holds its share before the pkg handshake costs anything.
struct waiting_counts {
  std::mutex lock;
  std::unordered_map<std::string, size_t> by_source;  // guarded by lock
  size_t other_users = 0;                             // guarded by lock
};
waiting_counts& waiting() {
  static waiting_counts w;
  return w;
}

// Whether a new connection from the source would pass what it may hold, given its counts.
bool over_share(size_t of_source, size_t of_others, bool own_user) {
  if (own_user) return of_source >= rodozev_server::max_waiting_own_user;
  return of_source >= rodozev_server::max_waiting_per_user ||
         of_others >= rodozev_server::max_waiting_other_users;
}

// Who may hold how many of the command listener's connections, and how fast they come in.
// Never destroyed: tickets of connections that outlive the server still count themselves out.
link_admission& admission() {
  static auto* a = new link_admission();
  return *a;
}

// The command listener's accept filter: a connection of a user that holds its share of
// connections (at any stage, or of those not yet welcomed), or that comes faster than its users'
// rate, is refused here, before its pkg handshake holds anything; while fewer than the reserve
// of descriptors are left, only connections of this user (the meeting client's) are taken, the
// rest of the reserve being the AirPlay ports'. The listener takes refusals as they come, within
// its CPU budget for them.
std::atomic<uint32_t> g_reserve_logged{0};
std::atomic<uint32_t> g_refusals_logged{0};

// True at most once every 5 s per stamp: one line while a flood lasts, not one per connection.
bool log_due(std::atomic<uint32_t>& stamp, uint32_t now) {
  const uint32_t last = stamp.load();
  const uint32_t mark = now | 1;  // 0 stands for never
  return (last == 0 || static_cast<int32_t>(mark - last) >= 5000) && stamp.exchange(mark) == last;
}

// Refusals cost little: the connection's state is looked at, the owner of a peer still open is
// asked of the kernel, nothing more is made.
wdn::socket_ctx_t::accept_verdict accept_command(int handle, const sockaddr* peer,
                                                 const sockaddr* local) {
  wdn::socket_ctx_t::accept_verdict verdict;
  std::optional<uint32_t> uid;
  if (const rodozev_server::uid_lookup_fn lookup = g_uid_lookup.load()) {
    char text[INET6_ADDRSTRLEN] = {};
    if (peer->sa_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, text, sizeof text);
    uid = lookup(text);
  } else {
    uid = local_peer_uid(peer, local, handle);
  }
  const bool own = uid && *uid == ::geteuid();
  // A peer whose owner the kernel cannot name has closed or reset already: all such share one
  // name and the rate of one other user, whoever made them.
  const std::string source = uid ? "user " + std::to_string(*uid) : "unknown";
  bool refused = false;
  if (uid) {
    waiting_counts& w = waiting();
    std::lock_guard<std::mutex> hold(w.lock);
    const auto it = w.by_source.find(source);
    refused = over_share(it == w.by_source.end() ? 0 : it->second, w.other_users, own);
  }
  const uint32_t now = wdn::get_ticks();
  link_admission::decision d = admission().on_accept(source, own, now, refused);
  if (d.admit && !own && bd_app::descriptors_within_reserve(rodozev_server::descriptor_reserve)) {
    d.admit = false;
    d.ticket = nullptr;
    if (log_due(g_reserve_logged, now))
      bd_log("rodozev_server refuses command connections of other users: descriptors in reserve");
  }
  verdict.admit = d.admit;
  verdict.ticket = std::move(d.ticket);
  if (!d.admit && log_due(g_refusals_logged, now))
    bd_log("rodozev_server refused %llu command connections at accept (%zu held by other users)",
           static_cast<unsigned long long>(admission().take_refused()),
           admission().held_by_others());
  return verdict;
}

// The default graph factory: the engine's receive channel does not exist yet.
std::mutex g_factory_lock;
rodozev_graph_factory g_factory;

int send_bytes(async_socket_it* socket, const void* data, size_t length) {
  if (!socket) return wdn::sock_no_lower;
  msg_db_t* chain = msg_db_t::create(static_cast<uint32_t>(length));
  if (!chain) return wdn::sock_failure;
  chain->write(data, static_cast<uint32_t>(length));
  wdn::async_socket_param_t param;
  param.m_send_len = chain->length();
  const int rc = socket->send(chain, &param);
  chain->release();
  return rc;
}

std::vector<uint8_t> bytes_of(const msg_db_t* data) {
  std::vector<uint8_t> out(data->length());
  if (!out.empty()) data->peek(0, out.data(), static_cast<uint32_t>(out.size()));
  return out;
}

// The peer's IP address as text; empty when the socket does not know it.
std::string peer_ip(async_socket_it* socket) {
  void* out = nullptr;
  if (!socket || socket->get_option(wdn::opt_remote_ctx, &out) != 0 || !out) return {};
  const auto* ctx = static_cast<const wdn::socket_ctx_t*>(out);
  char text[INET6_ADDRSTRLEN] = {};
  if (ctx->m_addr.sa.sa_family == AF_INET)
    inet_ntop(AF_INET, &ctx->m_addr.v4.sin_addr, text, sizeof text);
  else if (ctx->m_addr.sa.sa_family == AF_INET6)
    inet_ntop(AF_INET6, &ctx->m_addr.v6.sin6_addr, text, sizeof text);
  return text;
}

// Equal-time comparison of secrets of any length: the digests are compared, never the texts.
bool secret_equal(const std::string& a, const std::string& b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof da) == 0;
}

std::string make_token() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string t = "token.";
  for (unsigned char b : raw) {
    t += hex[b >> 4];
    t += hex[b & 15];
  }
  return t;
}

template <class V, class P>
void erase_ptr(V& list, const P& p) {
  const void* target = &*p;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const auto& e) { return static_cast<const void*>(&*e) == target; }),
             list.end());
}

class sink_base : public wdn::ref_count_t<wdn::null_lock>, public wdn::async_socket_sink_it {
 public:
  void* query_it(uint32_t id, uint32_t flag) override {
    if (id == wdn::iid_primary && flag == 0) return static_cast<wdn::async_socket_sink_it*>(this);
    if (id == wdn::iid_ref_count && flag == 1) return static_cast<wdn::ref_count_it*>(this);
    return nullptr;
  }
  void on_send(int, async_socket_it*) override {}
};

}  // namespace

void set_rodozev_graph_factory(rodozev_graph_factory factory) {
  std::lock_guard<std::mutex> hold(g_factory_lock);
  g_factory = std::move(factory);
}

std::unique_ptr<rodozev_graph> make_rodozev_graph(bool share_audio, rodozev_graph_sink* sink) {
  rodozev_graph_factory f;
  {
    std::lock_guard<std::mutex> hold(g_factory_lock);
    f = g_factory;
  }
  return f ? f(share_audio, sink) : nullptr;
}

class cmd_adaptor;
class data_adaptor;

class rodozev_server_impl : public wdn::ref_count_t<wdn::null_lock>, public wdn::timer_sink_it {
 public:
  rodozev_server_impl(wdn::thread_wrapper_t* worker, rodozev_ports ports)
      : worker_(worker), ports_(ports) {}

  void* query_it(uint32_t id, uint32_t flag) override {
    return wdn::ref_count_t<wdn::null_lock>::query_it(id, flag);
  }
  // The last reference may go on the network thread (with a listener's sink), even after the
  // worker has stopped (at exit); the timer belongs to the worker, so the object ends there
  // while the worker runs. The reference on the worker's wrapper keeps it there to ask, and a
  // message the stopping worker drops unrun still ends the object.
  void destroy() override {
    if (on_worker() || worker_->is_stopped()) {
      delete this;
      return;
    }
    std::unique_ptr<rodozev_server_impl> self(this);
    wdn::msg_it* m = wdn::make_msg(0, [self = std::move(self)]() mutable { self.reset(); });
    if (worker_->post_to_queue(m) != 0) m->release();
  }

  // Runs f on the worker with a reference held; false when posting fails.
  template <class F>
  bool post(F f) {
    add_ref();
    wdn::msg_it* m = wdn::make_msg(0, [this, f = std::move(f)]() mutable {
      f();
      release();
    });
    if (worker_->post_to_queue(m) != 0) {
      m->release();
      release();
      return false;
    }
    return true;
  }
  bool on_worker() const { return worker_->thread_id() == wdn::current_thread_id(); }
  wdn::thread_wrapper_t* worker() const { return worker_.get(); }

  // Any thread.
  bool start(const char* name, const bd_air::bd_server_init& init) {
    std::lock_guard<std::mutex> hold(lock_);
    bd_log("rodozev_server::start");
    init_ = init;
    name_ = name ? name : "";
    return post([this] { on_start_server(); });
  }
  bool stop() {
    std::lock_guard<std::mutex> hold(lock_);
    bd_log("rodozev_server::stop");
    return post([this] { on_stop_server(); });
  }
  void set_screen_size(int w, int h) {
    std::lock_guard<std::mutex> hold(lock_);
    if (w > 0) width_ = w;
    if (h > 0) height_ = h;
  }
  void set_password(const char* text) {
    std::lock_guard<std::mutex> hold(lock_);
    password_ = text ? text : "";
  }
  std::string password() const {
    std::lock_guard<std::mutex> hold(lock_);
    return password_;
  }
  void attach_render(Morvia::IVideoInput* input) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      renders_.push_back(input);
    }
    post([this, input] { attach_to_session(input, true); });
  }
  void detach_render(Morvia::IVideoInput* input) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      renders_.erase(std::remove(renders_.begin(), renders_.end(), input), renders_.end());
    }
    post([this, input] { attach_to_session(input, false); });
  }
  void close_all_auth_any_thread(int kind) {
    if (on_worker())
      close_all_auth(kind);
    else
      post([this, kind] { close_all_auth(kind); });
  }
  void data_ready() {
    post([this] {
      bd_log("rodozev_server::on_rodozev_data_ready");
      notify(bd_air::k_srv_rodozev_share, 0);
    });
  }

  // Worker thread from here on.
  void on_start_server();
  void on_stop_server();
  void on_timer(wdn::timer_it*) override;
  void on_listen_failed(bool command);
  void on_cmd_connect(cmd_adaptor* cmd, async_socket_it* socket);
  void on_data_connect(data_adaptor* data);
  void on_cmd_closed(cmd_adaptor* cmd);
  void on_data_closed(data_adaptor* data);
  void on_bind(const std::string& token, data_adaptor* data);
  // The unbound data connection that makes room for a new one.
  data_adaptor* data_to_evict() const;
  // Closes the connections whose time to be welcomed or to bind has run out.
  void sweep_late();
  password_guard& guard() { return guard_; }
  // Queues the answer to a connection's wrong guess (answer_guess runs when it is due).
  void hold_answer(cmd_adaptor* cmd);
  // Whether a new command connection from the source may stay: false when its user holds as
  // many connections not yet welcomed as it may, or other users together do.
  bool admit_cmd(const std::string& source, bool own_user);
  // Hands the counts admit_cmd goes by to the command listener's accept filter.
  void publish_waiting() const;
  // Command connections not yet welcomed: by source, and of all other users together.
  struct waiting_now {
    std::unordered_map<std::string, size_t> by_source;
    size_t other_users = 0;
  };
  waiting_now count_waiting() const;
  void take_over(cmd_adaptor* cmd);
  void close_all();
  void close_all_auth(int kind);
  void close_adaptor(cmd_adaptor* cmd, data_adaptor* data, int kind);
  welcome_info welcome_for(cmd_adaptor* cmd, const std::string& token);
  void notify(unsigned code, int type) {
    bd_air::bd_server_sink* sink;
    {
      std::lock_guard<std::mutex> hold(lock_);
      sink = init_.sink;
    }
    if (sink) sink->on_server_message(code, type, nullptr, 0);
  }
  uint16_t data_port() const { return ports_.data; }

 private:
  void attach_to_session(Morvia::IVideoInput* input, bool attach);
  bool listen(bool command, async_socket_it* connection);

  ref_ptr_t<wdn::thread_wrapper_t> worker_;
  const rodozev_ports ports_;
  mutable std::mutex lock_;  // init_, name_, password_, screen size, renders_
  bd_air::bd_server_init init_;
  std::string name_;
  std::string password_;
  int width_ = 1920, height_ = 1080;
  std::vector<Morvia::IVideoInput*> renders_;

  // Worker only.
  ref_ptr_t<wdn::air_acceptor_t> cmd_acceptor_, data_acceptor_;
  std::vector<std::pair<ref_ptr_t<cmd_adaptor>, ref_ptr_t<data_adaptor>>> bound_;
  std::vector<ref_ptr_t<cmd_adaptor>> unbound_cmd_;
  std::vector<ref_ptr_t<data_adaptor>> unbound_data_;
  wdn::timer_elem_t monitor_timer_;
  std::unique_ptr<machine_monitor> monitor_;
  password_guard guard_;
  // Connections waiting for the answer to a wrong guess, in the order of their guesses; the
  // timer runs only while one waits.
  std::deque<ref_ptr_t<cmd_adaptor>> held_answers_;
  wdn::timer_elem_t answer_timer_;
  bool refusing_ = false;  // refusals since the last admitted command connection
  size_t refused_ = 0;
  void release_answer();
  friend class cmd_adaptor;
};

// One command connection.
class cmd_adaptor : public sink_base {
 public:
  explicit cmd_adaptor(rodozev_server_impl* server) : server_(server) {}

  void on_connect(int result, async_socket_it* socket, wdn::thread_wrapper_t*) override {
    if (result != 0 || !socket || !server_) return;
    socket_ = socket;
    peer_ = peer_ip(socket);
    identity_ = identify(socket, peer_);
    since_ = wdn::get_ticks();
    if (!server_->admit_cmd(identity_.source, identity_.own_user)) {
      // Closed before it holds anything: no negotiate, no place in the maps.
      ref_ptr_t<cmd_adaptor> hold(this);
      socket_ptr_close();
      server_ = nullptr;
      return;
    }
    server_->on_cmd_connect(this, socket);
  }
  int on_data_indicate(msg_db_t* data, async_socket_it*, wdn::socket_ctx_t*) override {
    if (!data) return 2;
    if (!server_) return 0;
    const std::vector<uint8_t> bytes = bytes_of(data);
    client_command c = parse_command(bytes.data(), bytes.size());
    if (c.error != command_error::none) {
      bd_log("rodozev_cmd_adaptor::on_process mismatch: %s %s", command_error_text(c.error),
             c.detail.c_str());
      return 0;
    }
    // The password never reaches the log.
    if (c.cmd == "authenticate")
      bd_log("rodozev_cmd_adaptor::on_process authenticate (%zu bytes)", bytes.size());
    else
      bd_log("rodozev_cmd_adaptor::on_process %s", reinterpret_cast<const char*>(bytes.data()));
    if (c.cmd == "negotiate")
      on_negotiate(c);
    else if (c.cmd == "authenticate")
      on_authenticate(c);
    else if (c.cmd == "bye")
      on_bye();
    return 0;
  }
  void on_close(int, async_socket_it*) override {
    if (!server_) return;
    bd_log("rodozev_cmd_adaptor::on_close");
    ref_ptr_t<cmd_adaptor> hold(this);
    server_->on_cmd_closed(this);
  }

  void send_doc(const std::string& doc, const char* label) {
    bd_log("rodozev_cmd_adaptor::%s %s", label, doc.c_str());
    send_bytes(socket_.get(), doc.c_str(), doc.size() + 1);
  }
  void send_nego() { send_doc(build_negotiate(cpu_num_, cpu_freq_, 0), "send_nego"); }
  void set_device(int cpu_num, int cpu_freq) {
    cpu_num_ = cpu_num;
    cpu_freq_ = cpu_freq;
  }
  void send_bye(const char* reason) { send_doc(build_bye(reason), "send_bye"); }
  void send_monitor(int cpu) { send_doc(build_monitor(cpu), "send_monitor"); }
  void close() {
    bd_log("rodozev_cmd_adaptor::close: %p", static_cast<void*>(this));
    ref_ptr_t<cmd_adaptor> hold(this);
    if (socket_) {
      socket_ptr_close();
    }
    server_ = nullptr;
  }

  const std::string& token() const { return token_; }
  const std::string& peer() const { return peer_; }
  bool welcomed() const { return welcomed_; }
  uint32_t welcomed_at() const { return welcomed_at_; }
  uint32_t since() const { return since_; }
  bool share_audio() const { return share_audio_; }
  // The held answer: another try, or the end after too many.
  void answer_guess() {
    answer_due_.reset();
    if (!server_) return;
    if (refusals_ >= k_max_refusals) {
      bd_log("rodozev_cmd_adaptor::on_authenticate refused %d times", refusals_);
      send_bye("");
      on_bye_done();
      return;
    }
    send_doc(build_authenticate(true), "send_reauthenticate");
  }
  std::optional<uint32_t> answer_due() const { return answer_due_; }
  bool closed() const { return !server_; }
  const std::string& source() const { return identity_.source; }
  bool own_user() const { return identity_.own_user; }

 private:
  void socket_ptr_close() {
    wdn::socket_ptr_t s = socket_;
    socket_ = nullptr;
    s->close(0);
  }
  void on_negotiate(const client_command& c) {
    share_audio_ = c.share_audio;
    as_profile_ = c.as_profile;
    if (!audio_codecs_acceptable(c.share_audio, c.audio_codecs)) {
      send_bye("unsupport audio codec");
      on_bye_done();
      return;
    }
    if (!server_->password().empty()) {
      send_doc(build_authenticate(false), "send_authenticate");
      return;
    }
    welcome();
  }
  // A guess is compared at once, so the right password is never kept waiting by the wrong ones
  // of other connections. A wrong one costs its own connection: its answer waits (hold_answer),
  // and a guess sent before that answer closes the connection. Processes of this user are
  // told apart from other users' by the kernel; other users are slowed down and then refused
  // per user by the guard (which never counts this user: its processes could read the meeting
  // client's password anyway, and one of them must not lock the meeting client out).
  void on_authenticate(const client_command& c) {
    if (answer_due_) {
      bd_log("rodozev_cmd_adaptor::on_authenticate a guess before the last one's answer");
      send_bye("");
      on_bye_done();
      return;
    }
    password_guard& guard = server_->guard();
    const uint32_t now = guess_now();
    const std::string& source = identity_.source;
    // Another user's guess while it (or every other user) is closed is refused uncompared.
    if (identity_.own_user || guard.admit(source, now) == password_guard::verdict::check) {
      if (secret_equal(c.pwd, server_->password())) {
        if (!identity_.own_user) guard.succeeded(source);
        welcome();
        return;
      }
      if (!identity_.own_user && guard.failed(source, now))
        bd_log("rodozev_cmd_adaptor::on_authenticate guesses slowed down: %u from %s, %u in all",
               guard.failures(source), source.c_str(), guard.total_failures());
    }
    ++refusals_;
    answer_due_ = wdn::get_ticks() + g_answer_delay_ms.load();
    server_->hold_answer(this);
  }
  void on_bye() {
    send_bye("");
    on_bye_done();
  }
  void on_bye_done() {
    if (!server_) return;
    bd_log("as server on bye: %p", static_cast<void*>(this));
    ref_ptr_t<cmd_adaptor> hold(this);
    server_->on_cmd_closed(this);
  }
  void welcome() {
    if (welcomed_) return;
    server_->take_over(this);
    if (!server_) return;
    token_ = make_token();
    if (token_.empty()) {
      bd_log("rodozev_cmd_adaptor::send_welcome no random token");
      return;
    }
    welcome_info w = server_->welcome_for(this, token_);
    w.as_profile = static_cast<uint32_t>(as_profile_) < 2u ? as_profile_ : 2;
    const std::string doc = build_welcome(w);
    // The token is a secret of this connection: logged without it.
    bd_log("rodozev_cmd_adaptor::send_welcome data port %u, screen %d,%d", w.data_port, w.width,
           w.height);
    send_bytes(socket_.get(), doc.c_str(), doc.size() + 1);
    welcomed_ = true;
    welcomed_at_ = wdn::get_ticks();
    server_->publish_waiting();
  }

  ref_ptr_t<rodozev_server_impl> server_;
  wdn::socket_ptr_t socket_;
  std::string peer_;
  peer_identity identity_;
  std::optional<uint32_t> answer_due_;  // the tick its held answer goes out
  std::string token_;
  bool share_audio_ = false;
  int32_t as_profile_ = 0;
  bool welcomed_ = false;
  uint32_t welcomed_at_ = 0;
  int refusals_ = 0;
  uint32_t since_ = 0;
  int cpu_num_ = 0, cpu_freq_ = 0;
};

// One data connection: the bind, then the records routed to its receive graph.
class data_adaptor : public sink_base, public rodozev_graph_sink {
 public:
  explicit data_adaptor(rodozev_server_impl* server) : server_(server) {}

  void on_connect(int result, async_socket_it* socket, wdn::thread_wrapper_t*) override {
    if (result != 0 || !socket || !server_) return;
    socket_ = socket;
    peer_ = peer_ip(socket);
    since_ = wdn::get_ticks();
    server_->on_data_connect(this);
  }
  int on_data_indicate(msg_db_t* data, async_socket_it* socket, wdn::socket_ctx_t*) override {
    if (!data) return 2;
    if (!socket) return 25;
    // A datagram comes in one block: read in place, no copy.
    if (!data->next()) {
      dispatch(reinterpret_cast<const uint8_t*>(data->rd_ptr()), data->block_length());
      return 0;
    }
    const std::vector<uint8_t> bytes = bytes_of(data);
    dispatch(bytes.data(), bytes.size());
    return 0;
  }
  void on_close(int, async_socket_it*) override {
    if (!server_) return;
    bd_log("rodozev_data_adaptor::on_close");
    ref_ptr_t<data_adaptor> hold(this);
    server_->on_data_closed(this);
  }

  void dispatch(const uint8_t* data, size_t length);

  // rodozev_graph_sink: any thread.
  void send_record(uint8_t kind, const uint8_t* body, size_t length) override {
    std::vector<uint8_t> record(length + 1);
    record[0] = kind;
    if (length) std::memcpy(record.data() + 1, body, length);
    ref_ptr_t<rodozev_server_impl> server = server_;
    if (!server) return;
    if (server->on_worker()) {
      send_bytes(socket_.get(), record.data(), record.size());
      return;
    }
    add_ref();
    wdn::msg_it* m = wdn::make_msg(0, [this, r = std::move(record)] {
      send_bytes(socket_.get(), r.data(), r.size());
      release();
    });
    if (server->worker()->post_to_queue(m) != 0) {
      m->release();
      release();
    }
  }
  void first_picture() override {
    if (first_picture_.exchange(true)) return;
    ref_ptr_t<rodozev_server_impl> server = server_;
    if (server) server->data_ready();
  }

  void send_bind_reply(bool ok) {
    const uint8_t r[2] = {k_rec_bind, static_cast<uint8_t>(ok ? 1 : 0)};
    send_bytes(socket_.get(), r, sizeof r);
  }
  void build_graph(bool share_audio) { graph_ = make_rodozev_graph(share_audio, this); }
  void set_bound() {
    bound_ = true;
    // The data listener keeps a bound peer's place whatever new senders come.
    if (socket_) socket_->set_option(wdn::opt_keep_peer, reinterpret_cast<void*>(1));
  }
  int attach_render(Morvia::IVideoInput* input) {
    const int rc = graph_ ? graph_->attach_render(input) : static_cast<int>(0x80000001u);
    bd_log("as proxy attach render: %p, %p, %d", static_cast<void*>(input),
           static_cast<void*>(graph_.get()), rc);
    return rc;
  }
  void detach_render(Morvia::IVideoInput* input) {
    if (graph_) graph_->detach_render(input);
    bd_log("as proxy detach render: %p, %p", static_cast<void*>(input),
           static_cast<void*>(graph_.get()));
  }
  void close() {
    bd_log("rodozev_data_adaptor::close: %p", static_cast<void*>(this));
    ref_ptr_t<data_adaptor> hold(this);
    // The graph's threads stop before the socket goes.
    graph_.reset();
    if (socket_) {
      wdn::socket_ptr_t s = socket_;
      socket_ = nullptr;
      s->close(0);
    }
    server_ = nullptr;
  }
  const std::string& peer() const { return peer_; }
  uint32_t since() const { return since_; }

 private:
  ref_ptr_t<rodozev_server_impl> server_;
  wdn::socket_ptr_t socket_;
  std::string peer_;
  std::unique_ptr<rodozev_graph> graph_;
  bool bound_ = false;
  uint32_t since_ = 0;
  std::atomic<bool> first_picture_{false};
};

void data_adaptor::dispatch(const uint8_t* data, size_t length) {
  const record_view r = parse_record(data, length);
  const unsigned n = static_cast<unsigned>(r.body_length);
  switch (r.status) {
    case record_status::ok:
      break;
    case record_status::empty:
      bd_log("rodozev_data_adaptor::on_data_indicate empty record");
      return;
    case record_status::ignored:
      return;
    case record_status::short_body:
      bd_log("rodozev_data_adaptor::on_data_indicate kind %u body %u shorter than its headers",
             r.kind, n);
      return;
    case record_status::bind_without_nul:
      bd_log("rodozev_data_adaptor::on_process_bind token without NUL");
      return;
  }
  const uint32_t tick = wdn::get_ticks();
  switch (r.kind) {
    case k_rec_bind: {
      bd_log("rodozev_data_adaptor::on_process_bind %u", n);
      if (bound_) {
        bd_log("rodozev_data_adaptor::on_process_bind true == _binded");
        send_bind_reply(true);
        return;
      }
      if (!server_) return;
      const std::string token(reinterpret_cast<const char*>(r.body));
      ref_ptr_t<data_adaptor> hold(this);
      server_->on_bind(token, this);
      return;
    }
    case k_rec_asrtp:
      bd_log("rodozev_data_adaptor::on_process_asrtp msg %u", n);
      if (!graph_) {
        bd_log("rodozev_data_adaptor::on_process_asrtp !_p_ds_rchl");
        return;
      }
      graph_->screen_rtp(tick, r.qos_header, r.payload, r.payload_length);
      return;
    case k_rec_asrtcp:
      bd_log("rodozev_data_adaptor::on_process_asrtcp %u", n);
      if (!graph_) {
        bd_log("rodozev_data_adaptor::on_process_asrtcp !_p_ds_sess");
        return;
      }
      graph_->screen_rtcp(r.payload, r.payload_length);
      return;
    case k_rec_ascursor:
      bd_log("rodozev_data_adaptor::on_process_ascursor %u", n);
      if (!graph_) {
        bd_log("rodozev_data_adaptor::on_process_ascursor !_p_ds_rchl");
        return;
      }
      graph_->cursor(tick, r.payload, r.payload_length);
      return;
    case k_rec_audiortp:
      bd_log("rodozev_data_adaptor::on_process_audiortp msg %u", n);
      if (!graph_ || !graph_->audio_rtp(tick, r.qos_header, r.payload, r.payload_length))
        bd_log("rodozev_data_adaptor::on_process_audiortp !_ostraplayback");
      return;
    case k_rec_audiortcp:
      bd_log("rodozev_data_adaptor::on_process_audiortcp %u", n);
      if (!graph_ || !graph_->audio_rtcp(r.payload, r.payload_length))
        bd_log("rodozev_data_adaptor::on_process_audiortcp !_ostraplayback");
      return;
    case k_rec_qossender:
      bd_log("rodozev_data_adaptor::on_process_qossender msg %u", n);
      if (!graph_) {
        bd_log("rodozev_data_adaptor::on_process_qossender !_p_qos_receiver");
        return;
      }
      graph_->qos_pdu(tick, r.payload, r.payload_length);
      return;
  }
}

// The sink of a listener: makes the adaptor of each accepted connection.
class listen_adaptor : public sink_base {
 public:
  listen_adaptor(rodozev_server_impl* server, bool command) : server_(server), command_(command) {}
  ~listen_adaptor() override { bd_log("rodozev server adaptor release"); }

  void on_connect(int result, async_socket_it* socket, wdn::thread_wrapper_t* thread) override {
    if (result != 0) {
      server_->on_listen_failed(command_);
      return;
    }
    if (!socket) return;
    if (command_) {
      ref_ptr_t<cmd_adaptor> a(new cmd_adaptor(server_.get()));
      socket->set_sink(a.get());
      a->on_connect(0, socket, thread);
    } else {
      ref_ptr_t<data_adaptor> a(new data_adaptor(server_.get()));
      socket->set_sink(a.get());
      a->on_connect(0, socket, thread);
    }
  }
  int on_data_indicate(msg_db_t*, async_socket_it*, wdn::socket_ctx_t*) override { return 0; }
  void on_close(int, async_socket_it*) override {}

 private:
  ref_ptr_t<rodozev_server_impl> server_;
  bool command_;
};

bool rodozev_server_impl::listen(bool command, async_socket_it*) {
  const uint16_t port = command ? ports_.command : ports_.data;
  const uint32_t type = command ? (wdn::ctx_tcp | wdn::ctx_pkg) : wdn::ctx_pkg;
  // Plain sessions only: the reliable layer would keep a receive window for a client that has
  // not given the password yet.
  ref_ptr_t<wdn::air_acceptor_t> acceptor(
      wdn::air_acceptor_t::create(port, type, k_listen_host, wdn::sock_opt_pkg_plain));
  ref_ptr_t<listen_adaptor> sink(new listen_adaptor(this, command));
  bool ok = false;
  if (acceptor && command) acceptor->set_accept_filter(&accept_command);
  if (acceptor) {
    ok = acceptor->listen(sink.get(), k_listen_backlog) == 0;
    if (!ok) acceptor->close(0);
  }
  bd_log("start listen pkg on port: %p, %d, %d", static_cast<void*>(acceptor.get()), port,
         ok ? 1 : 0);
  if (command) {
    bd_log("start rodozev server cmd: %d, %p, %d", port, static_cast<void*>(sink.get()), ok);
    cmd_acceptor_ = ok ? acceptor : nullptr;
  } else {
    bd_log("start rodozev server data: %s, %d, %p, %d", k_listen_host, port,
           static_cast<void*>(sink.get()), ok);
    data_acceptor_ = ok ? acceptor : nullptr;
  }
  return ok;
}

void rodozev_server_impl::on_listen_failed(bool command) {
  bd_log("rodozev_server listen refused: %s", command ? "cmd" : "data");
  auto& a = command ? cmd_acceptor_ : data_acceptor_;
  if (a) a->close(0);
  a = nullptr;
}

void rodozev_server_impl::on_start_server() {
  bd_log("rodozev_server::on_start_server");
  if (cmd_acceptor_) return;
  listen(true, nullptr);
  if (!monitor_) monitor_ = std::make_unique<machine_monitor>();
  monitor_timer_.schedule(this, k_monitor_interval_ms, 0, true);
}

void rodozev_server_impl::on_stop_server() {
  bd_log("rodozev_server::on_stop_server");
  // Let go of the worker's timer wheel too: the server may end on another thread after this.
  monitor_timer_.unbind();
  answer_timer_.unbind();
  held_answers_.clear();
  monitor_.reset();
  if (cmd_acceptor_) cmd_acceptor_->close(0);
  if (data_acceptor_) data_acceptor_->close(0);
  cmd_acceptor_ = nullptr;
  data_acceptor_ = nullptr;
  close_all();
  notify(bd_air::k_srv_rodozev_closed, 0);
  std::lock_guard<std::mutex> hold(lock_);
  init_.sink = nullptr;
  init_.video_input = nullptr;
}

void rodozev_server_impl::hold_answer(cmd_adaptor* cmd) {
  held_answers_.emplace_back(cmd);
  if (!answer_timer_.scheduled())
    answer_timer_.schedule(this, std::max<uint32_t>(g_answer_spacing_ms.load(), 1), 0, true);
}

void rodozev_server_impl::release_answer() {
  // Closed connections leave without an answer; at most one answer goes out a tick.
  while (!held_answers_.empty() && held_answers_.front()->closed()) held_answers_.pop_front();
  if (!held_answers_.empty()) {
    const uint32_t due = held_answers_.front()->answer_due().value_or(0);
    if (static_cast<int32_t>(wdn::get_ticks() - due) >= 0) {
      ref_ptr_t<cmd_adaptor> cmd = held_answers_.front();
      held_answers_.pop_front();
      cmd->answer_guess();
    }
  }
  if (held_answers_.empty()) answer_timer_.unbind();
}

void rodozev_server_impl::on_timer(wdn::timer_it* timer) {
  if (timer == &answer_timer_) {
    release_answer();
    return;
  }
  sweep_late();
  if (!monitor_ || bound_.empty()) return;
  const int cpu = monitor_->get_cpu_usage();
  auto pairs = bound_;
  for (auto& [cmd, data] : pairs) cmd->send_monitor(cpu);
}

void rodozev_server_impl::sweep_late() {
  const uint32_t now = wdn::get_ticks();
  std::vector<ref_ptr_t<cmd_adaptor>> cmds;
  // A connection waiting for the answer to its wrong guess has the same time from when the
  // answer was due: the answers' pacing, not the client, holds it until then, and the caps on
  // connections bound that wait.
  for (auto& c : unbound_cmd_) {
    if (c->welcomed()) continue;
    const uint32_t from = c->answer_due().value_or(c->since());
    if (static_cast<int32_t>(now - from) >= static_cast<int32_t>(k_welcome_deadline_ms))
      cmds.push_back(c);
  }
  std::vector<ref_ptr_t<data_adaptor>> datas;
  for (auto& d : unbound_data_)
    if (now - d->since() >= k_bind_deadline_ms) datas.push_back(d);
  if (cmds.empty() && datas.empty()) return;
  bd_log(
      "rodozev_server::sweep_late closes %zu command connections not welcomed and %zu data "
      "connections not bound in time",
      cmds.size(), datas.size());
  for (auto& c : cmds) {
    c->send_bye("");
    on_cmd_closed(c.get());
  }
  for (auto& d : datas) on_data_closed(d.get());
}

rodozev_server_impl::waiting_now rodozev_server_impl::count_waiting() const {
  waiting_now w;
  for (const auto& c : unbound_cmd_) {
    if (c->welcomed() || c->closed()) continue;
    ++w.by_source[c->source()];
    if (!c->own_user()) ++w.other_users;
  }
  return w;
}

bool rodozev_server_impl::admit_cmd(const std::string& source, bool own_user) {
  const waiting_now w = count_waiting();
  const auto it = w.by_source.find(source);
  const size_t of_source = it == w.by_source.end() ? 0 : it->second, of_others = w.other_users;
  // This user's processes could end the receiver anyway; its cap only stops a runaway one.
  if (!over_share(of_source, of_others, own_user)) return true;
  // One line for the first refusal after an admitted connection, not one per refusal of a flood.
  if (!refusing_)
    bd_log("rodozev_server refuses command connections from %s: %zu of its own, %zu of other users",
           source.c_str(), of_source, of_others);
  refusing_ = true;
  ++refused_;
  return false;
}

void rodozev_server_impl::publish_waiting() const {
  waiting_now now = count_waiting();
  waiting_counts& w = waiting();
  std::lock_guard<std::mutex> hold(w.lock);
  w.by_source = std::move(now.by_source);
  w.other_users = now.other_users;
}

void rodozev_server_impl::on_cmd_connect(cmd_adaptor* cmd, async_socket_it* socket) {
  if (refusing_) bd_log("rodozev_server refused %zu command connections", refused_);
  refusing_ = false;
  refused_ = 0;
  unbound_cmd_.push_back(cmd);
  publish_waiting();
  bd_log("as proxy on connect: %d", data_acceptor_ ? ports_.data : 0);
  if (!data_acceptor_) listen(false, socket);
  if (monitor_) {
    const uint32_t* info = monitor_->get_machine_info();
    cmd->set_device(static_cast<int>(info[0]), static_cast<int>(info[1]));
  }
  cmd->send_nego();
}

void rodozev_server_impl::on_data_connect(data_adaptor* data) {
  if (unbound_data_.size() >= k_max_unbound_data) {
    ref_ptr_t<data_adaptor> victim(data_to_evict());
    on_data_closed(victim.get());
  }
  unbound_data_.push_back(data);
}

// The oldest, passing over those from the address of a client welcomed moments ago: a flood of
// handshakes from other addresses, however much faster than that client's bind round trip,
// then cannot close its data connection before it binds. Only when every unbound one comes
// from such an address does the oldest of them go.
data_adaptor* rodozev_server_impl::data_to_evict() const {
  const uint32_t now = wdn::get_ticks();
  std::vector<const std::string*> expected;
  for (const auto& c : unbound_cmd_)
    if (c->welcomed() && !c->peer().empty() && now - c->welcomed_at() < k_expected_data_ms)
      expected.push_back(&c->peer());
  for (const auto& d : unbound_data_) {
    const bool from_welcomed = std::any_of(expected.begin(), expected.end(),
                                           [&](const std::string* a) { return *a == d->peer(); });
    if (!from_welcomed) return d.get();
  }
  return unbound_data_.front().get();
}

void rodozev_server_impl::on_cmd_closed(cmd_adaptor* cmd) {
  ref_ptr_t<data_adaptor> data;
  for (auto it = bound_.begin(); it != bound_.end(); ++it) {
    if (it->first.get() == cmd) {
      data = it->second;
      bound_.erase(it);
      break;
    }
  }
  erase_ptr(unbound_cmd_, cmd);
  close_adaptor(cmd, data.get(), 0);
  publish_waiting();
}

void rodozev_server_impl::on_data_closed(data_adaptor* data) {
  ref_ptr_t<cmd_adaptor> cmd;
  for (auto it = bound_.begin(); it != bound_.end(); ++it) {
    if (it->second.get() == data) {
      cmd = it->first;
      bound_.erase(it);
      break;
    }
  }
  erase_ptr(unbound_data_, data);
  if (cmd) erase_ptr(unbound_cmd_, cmd);
  close_adaptor(cmd.get(), data, 0);
}

void rodozev_server_impl::on_bind(const std::string& token, data_adaptor* data) {
  bd_log("as server on bind: %p", static_cast<void*>(data));
  ref_ptr_t<cmd_adaptor> found;
  // Every candidate is compared, so the time taken tells nothing about the token.
  for (auto& cmd : unbound_cmd_) {
    if (cmd->token().empty()) continue;
    const bool same = secret_equal(cmd->token(), token);
    if (same && !found && cmd->peer() == data->peer()) found = cmd;
  }
  ref_ptr_t<data_adaptor> hold(data);
  erase_ptr(unbound_data_, data);
  if (!found) {
    bd_log("rodozev_server::on_bind failed");
    data->send_bind_reply(false);
    close_adaptor(nullptr, data, 0);
    return;
  }
  bd_log("rodozev_server::on_bind success");
  data->send_bind_reply(true);
  data->build_graph(found->share_audio());
  std::vector<Morvia::IVideoInput*> renders;
  Morvia::IVideoInput* main_input;
  {
    std::lock_guard<std::mutex> hold_lock(lock_);
    renders = renders_;
    main_input = init_.video_input;
  }
  if (main_input) data->attach_render(main_input);
  for (auto* r : renders) data->attach_render(r);
  erase_ptr(unbound_cmd_, found);
  bound_.emplace_back(found, data);
  data->set_bound();
  publish_waiting();
}

void rodozev_server_impl::take_over(cmd_adaptor* cmd) {
  bool active = !bound_.empty();
  for (auto& c : unbound_cmd_) active |= c.get() != cmd && c->welcomed();
  if (active)
    close_all_auth(2);
  else
    notify(bd_air::k_srv_new_connection, 3);
}

void rodozev_server_impl::close_all() {
  bd_log("as server close all adaptor: %d", static_cast<int>(bound_.size()));
  auto cmds = std::move(unbound_cmd_);
  auto datas = std::move(unbound_data_);
  auto pairs = std::move(bound_);
  unbound_cmd_.clear();
  unbound_data_.clear();
  bound_.clear();
  for (auto& c : cmds) c->close();
  for (auto& d : datas) d->close();
  for (auto& [c, d] : pairs) {
    c->send_bye("");
    close_adaptor(c.get(), d.get(), 0);
  }
  publish_waiting();
}

void rodozev_server_impl::close_all_auth(int kind) {
  bd_log("as server close all auth adaptor: %d", kind);
  // A welcomed connection that has not bound yet would hold a token nobody can use any more:
  // it is told bye and closed rather than left open.
  std::vector<ref_ptr_t<cmd_adaptor>> welcomed;
  for (auto& c : unbound_cmd_)
    if (c->welcomed()) welcomed.push_back(c);
  for (auto& c : welcomed) erase_ptr(unbound_cmd_, c);
  auto pairs = std::move(bound_);
  bound_.clear();
  for (auto& c : welcomed) {
    c->send_bye("");
    c->close();
  }
  for (auto& [c, d] : pairs) {
    c->send_bye("");
    close_adaptor(c.get(), d.get(), kind);
  }
  publish_waiting();
}

void rodozev_server_impl::close_adaptor(cmd_adaptor* cmd, data_adaptor* data, int kind) {
  bd_log("close adaptor: %p, %p, %d", static_cast<void*>(cmd), static_cast<void*>(data), kind);
  if (cmd) cmd->close();
  if (data) data->close();
  if (cmd && data) notify(bd_air::k_srv_close_teardown, kind);
}

welcome_info rodozev_server_impl::welcome_for(cmd_adaptor*, const std::string& token) {
  welcome_info w;
  w.data_port = ports_.data;
  w.token = token;
  std::lock_guard<std::mutex> hold(lock_);
  w.width = width_;
  w.height = height_;
  return w;
}

void rodozev_server_impl::attach_to_session(Morvia::IVideoInput* input, bool attach) {
  if (bound_.empty()) return;
  if (attach)
    bound_.front().second->attach_render(input);
  else
    bound_.front().second->detach_render(input);
}

// --- the public face ---

rodozev_server::rodozev_server(wdn::thread_wrapper_t* worker, rodozev_ports ports)
    : impl_(new rodozev_server_impl(worker, ports)) {}

rodozev_server::~rodozev_server() {
  // Breaks the adaptors' references to the server; on the worker when possible.
  ref_ptr_t<rodozev_server_impl> impl = impl_;
  if (impl->on_worker())
    impl->on_stop_server();
  else
    impl->post([impl] { impl->on_stop_server(); });
}

bool rodozev_server::start(const char* name, const bd_air::bd_server_init& init) {
  return impl_->start(name, init);
}
bool rodozev_server::stop() { return impl_->stop(); }
void rodozev_server::set_screen_size(int width, int height) {
  impl_->set_screen_size(width, height);
}
void rodozev_server::set_password(const char* text) { impl_->set_password(text); }
std::string rodozev_server::get_password() const { return impl_->password(); }
void rodozev_server::attach_render(Morvia::IVideoInput* input) { impl_->attach_render(input); }
void rodozev_server::detach_render(Morvia::IVideoInput* input) { impl_->detach_render(input); }
void rodozev_server::close_all_auth(int kind) { impl_->close_all_auth_any_thread(kind); }
void rodozev_server::set_guess_clock(clock_fn f) { g_guess_clock.store(f); }

void rodozev_server::set_guess_pacing(uint32_t delay_ms, uint32_t spacing_ms) {
  g_answer_delay_ms.store(delay_ms);
  g_answer_spacing_ms.store(spacing_ms);
}

void rodozev_server::set_peer_uid_lookup(uid_lookup_fn f) { g_uid_lookup.store(f); }

}  // namespace bd_rodozev
