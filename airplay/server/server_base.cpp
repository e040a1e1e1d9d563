#include "airplay/server/server_base.h"

#include "airplay/engine/air_negotiation.h"
#include "airplay/log/air_log.h"
#include "airplay/pairing/passcode_guard.h"
#include "airplay/server/sender_memory.h"
#include "airplay/server/server_adaptor.h"

#include "net/net_msg.h"
#include "net/socket_factory.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string_view>
#include <mutex>
#include <thread>

namespace bd_air {

using bd_air::air_log;
using bd_air::log_level;

namespace {

wdn::result_t post_to(wdn::thread_wrapper_t* t, wdn::msg_it* m) {
  wdn::result_t rc = t->post(m);
  if (rc == wdn::r_not_found) rc = t->post_to_queue(m);
  return rc;
}

}  // namespace

std::string& password() {
  static std::string text;
  return text;
}

void forget_authorisations() { bd_air::sender_memory::instance().forget_all(); }

// ---- listen holder ----------------------------------------------------------------------

bool bd_listen_holder::listen(uint16_t port, wdn::async_socket_sink_it* sink, bool tcp,
                              uint32_t read_ahead, int* handle_copy) {
  acceptor_ = wdn::air_acceptor_t::create(port, tcp ? 1 : 0, "0.0.0.0");
  failed_ = false;
  tcp_ = tcp;
  read_ahead_ = read_ahead;
  bool ok = false;
  if (handle_copy) *handle_copy = -1;
  if (acceptor_) {
    acceptor_->endpoint()->m_read_ahead = read_ahead;
    acceptor_->endpoint()->m_copy_handle = handle_copy != nullptr;
    ok = acceptor_->listen(sink, 5) == 0;
    // The socket is bound within listen.
    const int copy = handle_copy ? acceptor_->endpoint()->m_handle_copy.exchange(-1) : -1;
    if (ok && handle_copy)
      *handle_copy = copy;
    else if (copy >= 0)
      ::close(copy);
    if (!ok) {
      acceptor_->close(0);
      acceptor_ = nullptr;
    }
  }
  air_log(log_level::info, "start listen on port: %p, %d, %d", static_cast<void*>(acceptor_.get()),
          port, tcp ? 1 : 0);
  if (ok) {
    sink_ = sink;
    port_ = port;
  }
  return ok;
}

bool bd_listen_holder::relisten() {
  if (acceptor_) acceptor_->close(0);
  acceptor_ = nullptr;
  wdn::ref_auto_ptr<wdn::async_socket_sink_it> sink = sink_;
  return sink && listen(port_, sink.get(), tcp_, read_ahead_);
}

bool bd_listen_holder::close_acceptor() {
  if (acceptor_) acceptor_->close(0);
  return true;
}

void bd_listen_holder::reset() {
  acceptor_ = nullptr;
  sink_ = nullptr;
  port_ = 0;
  failed_ = false;
}

// ---- server -----------------------------------------------------------------------------

bd_server::bd_server(wdn::thread_wrapper_t* worker) : worker_(worker) {}

bd_server::~bd_server() {
  air_log(log_level::debug, "bd server destroyed: %p", static_cast<void*>(this));
}

void* bd_server::query_it(uint32_t id, uint32_t flag) {
  if ((id == wdn::iid_primary && flag == 0) || (id == wdn::iid_ref_count && flag == 1))
    return static_cast<wdn::ref_count_it*>(this);
  return nullptr;
}

int32_t bd_server::add_ref() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

int32_t bd_server::release() {
  const int32_t n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (n == 0) destroy();
  return n;
}

int32_t bd_server::ref_count() const { return refs_.load(std::memory_order_relaxed); }

bool bd_server::post_message(const bd_msg_param& param, bool wait) {
  if (!worker_) return false;
  auto* m = new bd_msg(param, this);
  if (!m) return false;
  wdn::result_t rc;
  if (wait) {
    rc = worker_->send(m);
    if (rc == wdn::r_not_found) rc = worker_->send_to_queue(m);
    // A sent message is released by the receiver.
    return rc == wdn::r_ok;
  }
  rc = post_to(worker_.get(), m);
  if (rc != wdn::r_ok) m->release();
  return rc == wdn::r_ok;
}

bool bd_server::stop_server(bool wait) {
  air_log(log_level::info, "bd server stop: %d, %d", listener_.port(), wait ? 1 : 0);
  return post_message(bd_msg_param(nullptr, k_msg_stop), wait);
}

void bd_server::on_message(const bd_msg_param* param) {
  check_worker("bd_server::on_message");
  if (param->get_kind() == k_msg_start)
    base_start(static_cast<const bd_start_server_info*>(param->get_info()));
  else if (param->get_kind() == k_msg_stop)
    base_stop();
}

void bd_server::base_start(const bd_start_server_info* info) {
  air_log(log_level::info, "start bd server: %p", static_cast<const void*>(info));
  if (!info) return;
  air_log(log_level::info, "start bd server: %d, %p", info->port,
          static_cast<void*>(info->listen_sink.get()));
  listen_state_ = k_listen_pending;
  if (info->port > 0 && info->port < 65536 && info->listen_sink &&
      listener_.listen(static_cast<uint16_t>(info->port), info->listen_sink.get(), true,
                       wdn::k_framed_read_ahead)) {
    bonjour_ = &bonjour_t::instance();
  } else {
    listen_state_ = k_listen_failed;
    air_log(log_level::error, "listen failed on port %d", info->port);
  }
}

void bd_server::base_stop() {
  air_log(log_level::info, "stop server: %d", listener_.port());
  listener_.close_acceptor();
  if (bonjour_) {
    bonjour_->unregister_raop();
    bonjour_->unregister_airplay();
    bonjour_ = nullptr;
  }
  listener_.reset();
  // The timer holds this thread's wheel: it lets go of it here, on its own thread.
  idle_timer_.unbind();
  close_all_transports();
  init_.sink = nullptr;
  init_.video_input = nullptr;
}

void bd_server::on_listen_failed(int result, int) {
  if (result != wdn::ev_listen_failed) {
    connect(result, nullptr);
    return;
  }
  listener_.mark_failed();
  listen_state_ = k_listen_failed;
  air_log(log_level::error, "listen failed on port %d", listener_.port());
}

bool bd_server::post_start(wdn::transport_t* (*make)(wdn::base_transport_t*), uint16_t port,
                           const char* name, const char* password, bool no_publish,
                           const char* log_name) {
  wdn::ref_ptr_t<bd_server_adaptor> adaptor(new (std::nothrow)
                                                bd_server_adaptor(this, make, 0, log_name));
  wdn::ref_ptr_t<bd_start_server_info> info(new (std::nothrow) bd_start_server_info);
  if (!adaptor || !info) return false;
  info->port = port;
  info->listen_sink = adaptor.get();
  info->set_name(name);
  if (password) {
    if (!info->set_password(password)) return false;
    info->flags |= bd_start_server_info::k_flag_password;
  }
  if (no_publish) info->flags |= bd_start_server_info::k_flag_no_publish;
  return post_message(bd_msg_param(info.get(), k_msg_start), false);
}

void bd_server::fill_record(bd_registration_record& record, const bd_start_server_info& info,
                            bool colons) {
  record.port = htons(listener_.port());
  std::snprintf(record.service_name, sizeof record.service_name, "%s", info.name);
  record.flags = info.flags;
  std::string id;
  bd_air::get_receiver_id(&id, colons);
  std::snprintf(record.device_id, sizeof record.device_id, "%s", id.c_str());
  // A start without a password runs without one, whatever an earlier start had set.
  const bool given = info.flags & bd_start_server_info::k_flag_password;
  if (given) std::memcpy(record.password, info.password, sizeof record.password);
  if (bd_air::password() != (given ? info.password : "")) {
    bd_air::password() = given ? info.password : "";
    bd_air::forget_authorisations();
  }
  air_log(log_level::info, "set passcode (%s)", given && *info.password ? "set" : "none");
}

void bd_server::when_listening(std::function<void()> publish) {
  after_network_settles([self = wdn::ref_ptr_t<bd_server>(this), publish] {
    if (self->listener_.failed()) return;
    self->listen_state_ = k_listen_ok;
    if (self->bonjour_ && publish) publish();
  });
}

void bd_server::authorise_engine(if_air_protocol* engine, bool need_password) {
  if (!engine) return;
  engine->set_authorised(need_password ? 0 : 1);
  if (!need_password) return;
  engine->set_password(bd_air::password().c_str());
  session_password_ = bd_air::password();
  air_log(log_level::info, "session password set");
}

void bd_server::after_network_settles(std::function<void()> f) {
  wdn::ref_ptr_t<bd_server> self(this);
  wdn::thread_wrapper_t* network = wdn::network_thread();
  wdn::ref_ptr_t<wdn::thread_wrapper_t> worker = worker_;
  auto back = [self, worker, f] {
    auto* m = wdn::make_msg(0, f);
    if (m && post_to(worker.get(), m) != wdn::r_ok) m->release();
  };
  auto* m = wdn::make_msg(0, back);
  if (!network || !m || post_to(network, m) != wdn::r_ok) {
    if (m) m->release();
    f();
  }
}

bool bd_server::close_all_transports() {
  check_worker("bd_server::close_all_transports");
  // The map belongs to this server's worker thread: it is swapped out first, so the closes and
  // the contexts' destroys below run with no lock held and nothing left to touch the map.
  air_log(log_level::info, "close all transports: %d, %p, %p", static_cast<int>(transports_.size()),
          static_cast<void*>(this), static_cast<void*>(worker_.get()));
  const bool any = !transports_.empty();
  transport_map closing;
  closing.swap(transports_);
  for (auto& [transport, e] : closing) {
    transport->close(0);
    air_log(log_level::debug, "server close: %p", static_cast<void*>(transport));
    if (e.context) e.context->destroy_context(transport);
    if (e.awaited) bd_server_protocol::instance().forget_mirror(e.awaited);
    e.context = nullptr;
  }
  // The transports stay alive until the network thread has taken the closes posted above; then
  // this thread lets them go. No waiting here.
  if (any) {
    std::vector<wdn::ref_ptr_t<wdn::transport_t>> holds;
    for (auto& [transport, e] : closing) holds.push_back(e.hold);
    after_network_settles([holds = std::move(holds)] {});
  }
  closing.clear();
  air_log(log_level::info, "close all transports end: %p", static_cast<void*>(this));
  return any;
}

bd_server::entry* bd_server::find_transport(wdn::transport_t* transport) {
  auto it = transports_.find(transport);
  return it == transports_.end() ? nullptr : &it->second;
}

bool bd_server::remove_transport(wdn::transport_t* transport) {
  check_worker("bd_server::remove_transport");
  auto it = transports_.find(transport);
  if (it == transports_.end()) {
    air_log(log_level::debug, "fail to find matched protocol: %p", static_cast<void*>(transport));
    return false;
  }
  air_log(log_level::debug, "find matched protocol: %p, %p", static_cast<void*>(transport),
          static_cast<void*>(it->second.context));
  wdn::ref_ptr_t<wdn::transport_t> hold = it->second.hold;
  if (it->second.context) it->second.context->destroy_context(transport);
  if (it->second.awaited) bd_server_protocol::instance().forget_mirror(it->second.awaited);
  transports_.erase(it);
  return true;
}

bool bd_server::fill_service_info(info_map& map) {
  if (!bonjour_) return false;
  bd_registration_record record;
  std::string id;
  bd_air::get_receiver_id(&id, true);
  std::snprintf(record.device_id, sizeof record.device_id, "%s", id.c_str());
  bd_air::load_pairing_key(record.public_key);
  for (auto& [key, value] : bonjour_t::airplay_pairs(record)) map.emplace(key, value);
  return true;
}

bool bd_server::is_request_complete(wdn::transport_t* transport, size_t length) {
  void* out = nullptr;
  if (!transport || transport->get_option(wdn::k_option_headers, &out) != 0 || !out) return true;
  const auto* headers = static_cast<const wdn::header_map*>(out);
  auto it = headers->find("Content-Length");
  if (it == headers->end()) return true;
  return length >= std::strtoul(it->second.c_str(), nullptr, 10);
}

bool bd_server::get_local_port(wdn::transport_t* transport, uint16_t* port) {
  void* out = nullptr;
  if (!transport || transport->get_option(wdn::opt_local_ctx, &out) != 0 || !out) return false;
  *port = static_cast<wdn::socket_ctx_t*>(out)->m_port;
  return true;
}

std::string bd_server::peer_address(wdn::transport_t* transport) {
  void* out = nullptr;
  if (!transport || transport->get_option(wdn::opt_remote_ctx, &out) != 0 || !out) return {};
  const auto* ctx = static_cast<wdn::socket_ctx_t*>(out);
  return wdn::socket_ctx_t::addr_to_text(ctx->m_addr, ctx->m_addr_ver);
}

bool bd_server::request_target(wdn::transport_t* transport, std::string_view* method,
                               std::string_view* path) {
  void* out = nullptr;
  if (!transport || transport->get_option(wdn::k_option_headers, &out) != 0 || !out) return false;
  const auto* headers = static_cast<const wdn::header_map*>(out);
  const auto line = headers->find("MOTHEDS");  // the request line
  if (line == headers->end()) return false;
  const std::string_view text = line->second;
  const size_t method_end = std::min(text.find(' '), text.size());
  *method = text.substr(0, method_end);
  std::string_view rest = text.substr(method_end);
  rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
  *path = rest.substr(0, rest.find(' '));
  return true;
}

bool bd_server::need_password(wdn::transport_t* transport) {
  // Every connection starts challenged; a remembered sender is recognised by what its requests
  // show (apply_sender_memory), never by its address alone.
  return !bd_air::password().empty() && !peer_address(transport).empty();
}

if_air_protocol* bd_server::engine_of(wdn::transport_t* transport) {
  entry* e = find_transport(transport);
  if (!e) return nullptr;
  if (e->own) return e->own.get();
  return e->context ? e->context->find_engine(transport) : nullptr;
}

const sender_proof& bd_server::proof_of(wdn::transport_t* transport) {
  static const sender_proof none;
  const entry* e = find_transport(transport);
  return e ? e->proof : none;
}

void bd_server::note_proof(wdn::transport_t* transport) {
  if (entry* e = find_transport(transport))
    e->proof.note_engine(engine_of(transport), !bd_air::password().empty());
}

void bd_server::note_name(wdn::transport_t* transport, sender_proof::names which) {
  entry* e = find_transport(transport);
  void* out = nullptr;
  if (e && transport->get_option(wdn::k_option_headers, &out) == 0 && out)
    e->proof.note_name(*static_cast<const wdn::header_map*>(out), which);
}

void bd_server::apply_sender_memory(wdn::transport_t* transport, if_air_protocol* engine) {
  entry* e = find_transport(transport);
  if (!e || !engine) return;
  uint8_t authorised = 0;
  engine->is_authorised(&authorised);
  // A code made anew since the connection opened is the one its answers must give, and the one
  // a challenge shows.
  if (!authorised) {
    engine->set_password(bd_air::password().c_str());
    if (!bd_air::password().empty()) session_password_ = bd_air::password();
  }
  if (bd_air::password().empty() || authorised) return;
  const std::string key = proved_key(engine);
  if (key.empty()) return;
  // Proof is the connection's that made it, and goes with the key that made it: another
  // connection that proved the same key in its pair-verify is the same device.
  for (const auto& [t, other] : transports_) {
    if (t == transport) continue;
    const sender_proof& proved = proof_of(t);
    if (!proved.passcode || proved.key != key) continue;
    engine->set_authorised(1);
    note_proof(transport);
    air_log(log_level::info, "a connection of a device that proved the passcode let in");
    return;
  }
  if (!bd_air::sender_memory::instance().knows(peer_address(transport), key)) return;
  engine->set_authorised(1);
  note_proof(transport);
  e->from_memory = true;
  air_log(log_level::info, "remembered sender let in");
}

void bd_server::report_wrong_answers() {
  if (bd_air::passcode_guard::instance().take_rotation_due()) {
    air_log(log_level::info, "the passcode was answered wrongly %u times",
            bd_air::passcode_guard::k_rotate_after);
    send_server_message(k_srv_wrong_answers);
  }
}

void bd_server::save_auth(wdn::transport_t* transport) {
  entry* e = find_transport(transport);
  if (!e || !e->context || e->from_memory || bd_air::password().empty()) return;
  int32_t mode = 0;
  send_server_message(k_srv_password_mode, 0, &mode, sizeof mode);
  if (mode != 1) return;
  // The key may only have been proved after the last request (pair-verify).
  note_proof(transport);
  const sender_proof& proved = proof_of(transport);
  if (!proved.passcode || proved.key.empty()) return;
  bd_air::sender_memory::instance().remember(peer_address(transport), proved.key);
  air_log(log_level::info, "sender remembered");
}

uint32_t bd_server::body_limit(wdn::transport_t* transport) {
  check_worker("bd_server::body_limit");
  entry* e = find_transport(transport);
  if (e && e->body_since_ms == 0) {
    e->body_since_ms = bd_air::now_ms();
    e->body_from_bytes = transport->received();
  }
  std::string_view method, path;
  const air_negotiation::route* route =
      request_target(transport, &method, &path) ? air_negotiation::find_route(method, path) : nullptr;
  // A request outside the routes gets a reply that ignores its body: a small one will do.
  if (!e || !route || route->max_body <= k_max_unproven_body)
    return route ? route->max_body : k_max_unproven_body;
  if (e->session_started) return route->max_body;
  if (!route->needs_authorisation) return k_max_unproven_body;
  // The engine knows whether the sender proved the passcode; before it exists, only a receiver
  // without one lets a sender in.
  if_air_protocol* engine = e->context ? e->context->find_engine(transport) : nullptr;
  uint8_t authorised = bd_air::password().empty() ? 1 : 0;
  if (engine) engine->is_authorised(&authorised);
  return authorised ? route->max_body : k_max_unproven_body;
}

bool bd_server::holds_session(wdn::transport_t*, const entry& e) { return e.session_started; }

bool bd_server::keeps_place(wdn::transport_t* transport, const entry& e) {
  return holds_session(transport, e) || authenticated(transport);
}

void bd_server::leak(spend& s, int64_t now) const {
  if (now <= s.at_ms) return;
  const double seconds = static_cast<double>(now - s.at_ms) / 1000;
  s.lately = std::max(0.0, s.lately - seconds * k_spend_leak_per_s);
  // A whole unit and closing at each turn of the clock's ten minutes, the same for every address:
  // hosts that spent alike stay equal, whenever they spent.
  const int64_t turns = now / k_long_leak_ms - s.at_ms / k_long_leak_ms;
  s.long_run = std::max(0.0, s.long_run - static_cast<double>(turns));
  s.closed = std::max(0.0, s.closed - static_cast<double>(turns));
  s.at_ms = now;
}

void bd_server::add_spend(const std::string& address, double units, double closed) {
  const int64_t now = bd_air::now_ms();
  spend& s = spent_[address];
  leak(s, now);
  s.lately += units;
  s.long_run += units;
  s.closed += closed;
  if (spent_.size() <= k_max_spenders) return;
  // Those that spent least are forgotten first: forgetting only ever favours an address.
  std::vector<std::pair<double, std::string>> by_units;
  for (auto& [a, v] : spent_) {
    leak(v, now);
    by_units.emplace_back(v.closed + v.long_run, a);
  }
  std::sort(by_units.begin(), by_units.end());
  for (size_t i = 0; i + k_max_spenders * 3 / 4 < by_units.size(); ++i)
    if (by_units[i].second != address) spent_.erase(by_units[i].second);
}

bd_server::spend bd_server::spent_by(const std::string& address, int64_t now) {
  const auto it = spent_.find(address);
  if (it == spent_.end()) return {};
  leak(it->second, now);
  spend s = it->second;
  s.lately = std::max(0.0, s.lately - k_free_spend);
  return s;
}

void bd_server::give_back(const std::string& address, double units) {
  const auto it = spent_.find(address);
  if (it == spent_.end()) return;
  leak(it->second, bd_air::now_ms());
  it->second.lately = std::max(0.0, it->second.lately - units);
  it->second.long_run = std::max(0.0, it->second.long_run - units);
}

std::map<wdn::transport_t*, wdn::transport_t*> bd_server::holders() {
  std::map<wdn::transport_t*, wdn::transport_t*> each;
  for (const auto& [t, e] : transports_) each[t] = t;
  return each;
}

bool bd_server::alive_now(wdn::transport_t* transport, const entry& e, int64_t now) const {
  if (e.challenged || now - last_sign(e) < k_recent_ms) return true;
  if (e.body_since_ms == 0) return false;
  // A body that has begun to come, and keeps coming at a network's pace.
  const int64_t paced_ms = std::max<int64_t>(0, now - e.body_since_ms - k_body_grace_ms);
  const uint64_t got = transport->received() - e.body_from_bytes;
  return got > 0 && got * 1000 >= static_cast<uint64_t>(paced_ms) * k_body_pace_bytes_per_s;
}

int64_t bd_server::last_sign(const entry& e) {
  return std::max({e.opened_ms, e.last_request_ms, e.progress_ms, e.body_since_ms});
}

wdn::transport_t* bd_server::pick_eviction(bool* busy) {
  const int64_t now = bd_air::now_ms();
  // A holder is busy while one of its connections is in its first second, has asked something
  // (answered or challenged) within k_asked_ms or is alive now, and while it holds more than one
  // connection (a sender's session, with its reverse channel or a request of its own on another
  // connection); its life is its connections' latest sign of it.
  struct holder_state {
    size_t connections = 0;
    bool busy = false;
    int64_t life = 0;
  };
  const std::map<wdn::transport_t*, wdn::transport_t*> holder = holders();
  std::map<wdn::transport_t*, holder_state> state;
  for (const auto& [t, e] : transports_) {
    holder_state& s = state[holder.at(t)];
    const bool alive = alive_now(t, e, now);
    s.busy = s.busy || alive || now - e.opened_ms < k_first_ask_ms ||
             (e.last_request_ms && now - e.last_request_ms < k_asked_ms) || s.connections > 0;
    ++s.connections;
    s.life = std::max(s.life, alive ? now : last_sign(e));
  }
  using rank_t = std::tuple<bool, bool, double, double, int64_t, double, uint64_t>;
  wdn::transport_t* victim = nullptr;
  rank_t victim_rank;
  for (const auto& [t, e] : transports_) {
    wdn::transport_t* h = holder.at(t);
    if (keeps_place(t, e) || (h != t && keeps_place(h, transports_[h]))) continue;
    const holder_state& s = state[h];
    const spend sp = spent_by(peer_address(h), now);
    const rank_t rank{authenticated(h), s.busy,       -sp.closed, -sp.lately,
                      s.life,           -sp.long_run, e.order};
    if (!victim || rank < victim_rank) {
      victim = t;
      victim_rank = rank;
    }
  }
  if (busy) *busy = victim && std::get<1>(victim_rank);
  return victim;
}

bool bd_server::admit(wdn::transport_t* transport) {
  check_worker("bd_server::admit");
  const std::string address = peer_address(transport);
  size_t same_address = 0;
  for (const auto& [t, e] : transports_) same_address += peer_address(t) == address;
  wdn::transport_t* victim = nullptr;
  bool busy = false;
  if (same_address < k_max_per_address && transports_.size() >= k_max_connections)
    victim = pick_eviction(&busy);
  // Where the one it would close is busy, a newcomer of an address that the port closed or
  // refused more often than that one's, or as often and that spent more lately, is refused where
  // that one has asked something, or is in its first second and of an address with neither: hosts
  // that keep coming back once closed never push out one that spent less (a sender whose step is
  // slow among them). A connection yet to ask from an address that keeps coming back itself is no
  // such sender, and a sender that reconnects often still gets in beside such hosts.
  if (victim && busy) {
    const int64_t now = bd_air::now_ms();
    const entry& v = transports_[victim];
    const spend theirs = spent_by(peer_address(victim), now), ours = spent_by(address, now);
    const bool asked = v.last_request_ms != 0 || v.body_since_ms != 0;
    const bool new_sender =
        now - v.opened_ms < k_first_ask_ms && theirs.closed == 0 && theirs.lately == 0;
    if ((asked || new_sender) &&
        std::tie(ours.closed, ours.lately) > std::tie(theirs.closed, theirs.lately))
      victim = nullptr;
  }
  if (same_address >= k_max_per_address || (transports_.size() >= k_max_connections && !victim)) {
    air_log(log_level::warning, "connection refused: %d open, %d from its address",
            static_cast<int>(transports_.size()), static_cast<int>(same_address));
    add_spend(address, 1, 1);
    wdn::ref_ptr_t<wdn::transport_t> hold(transport);
    transport->close(0);
    return false;
  }
  if (victim) {
    air_log(log_level::info, "connection without a session closed for a new one: %s for %s",
            peer_address(victim).c_str(), address.c_str());
    add_spend(peer_address(victim), 0, 1);
    close_transport(victim);
  }
  entry& e = transports_[transport];
  e.hold = transport;
  e.opened_ms = bd_air::now_ms();
  e.order = next_order_++;
  e.spent = 1;
  add_spend(address, 1);
  if (!idle_timer_.scheduled()) idle_timer_.schedule(&idle_sink_, 1000, 0, true);
  return true;
}

int64_t bd_server::retry_after_ms(std::string_view reply) {
  static constexpr std::string_view field = "\r\nRetry-After: ";
  const size_t at = reply.find(field);
  if (at == std::string_view::npos) return 0;
  return std::strtoll(std::string(reply.substr(at + field.size(), 12)).c_str(), nullptr, 10) * 1000;
}

void bd_server::note_request(wdn::transport_t* transport, bool starts_session, int code,
                             std::string_view reply) {
  check_worker("bd_server::note_request");
  entry* e = find_transport(transport);
  if (!e) return;
  if (!e->stream) note_proof(transport);
  e->last_request_ms = bd_air::now_ms();
  e->body_since_ms = 0;
  e->challenged = code == k_air_challenged || code == k_air_answer_later;
  const int64_t told = code == k_air_answer_later ? retry_after_ms(reply) : 0;
  e->told_until_ms = told > 0 ? e->last_request_ms + told : 0;
  if (!e->proved_ms && authenticated(transport)) e->proved_ms = e->last_request_ms;
  if (starts_session && !e->session_started) {
    e->session_started = true;
    // The connection was a sender's: what it took to come this far (its opening, its challenge,
    // its announce) is what a session costs, no spending. A person who starts one session after
    // another is no bigger a spender than a host that came once.
    give_back(peer_address(transport), e->spent);
    e->spent = 0;
  }
  // What a session asks (a stream's records, its volume and progress) is its own business.
  if (e->stream || holds_session(transport, *e)) {
    e->counted_bytes = transport->received();
    return;
  }
  // Its body is not counted: bodies are bound by their route and the shared room, and a photo
  // is what a sender is there to send.
  uint64_t bytes = transport->received() - e->counted_bytes;
  e->counted_bytes = transport->received();
  void* out = nullptr;
  if (transport->get_option(wdn::k_option_headers, &out) == 0 && out) {
    const auto* headers = static_cast<const wdn::header_map*>(out);
    const auto length = headers->find("Content-Length");
    if (length != headers->end())
      bytes -= std::min<uint64_t>(bytes, std::strtoull(length->second.c_str(), nullptr, 10));
  }
  // A sender's first pairing (pair-setup and both halves of pair-verify) is no spending: a
  // person who has just paired is no bigger a spender than a host that asked once.
  std::string_view method, path;
  const bool pairing = request_target(transport, &method, &path) && method == "POST" &&
                       (path == "/pair-setup" || path == "/pair-verify");
  const bool free_step = pairing && e->pairing_steps < k_free_pairing_steps;
  if (pairing && e->pairing_steps < 255) ++e->pairing_steps;
  const double units = (free_step ? 0 : 1) + static_cast<double>(bytes / k_spend_unit_bytes);
  e->spent += units;
  add_spend(peer_address(transport), units);
}

void bd_server::sweep_idle() {
  check_worker("bd_server::sweep_idle");
  const int64_t now = bd_air::now_ms();
  on_sweep(now);
  std::vector<wdn::ref_ptr_t<wdn::transport_t>> idle;
  for (auto& [t, e] : transports_) {
    const char* why = nullptr;
    if (e.session_started) {
      const int64_t last = std::max(e.last_request_ms, last_media_ms(t));
      if (now - last >= k_session_silence_ms) why = "silent session";
    } else if (e.last_request_ms == 0) {
      if (now - e.opened_ms >= k_first_request_ms) why = "no request";
    } else if (now - std::max(e.opened_ms, e.proved_ms) >= k_session_start_ms &&
               now - e.told_until_ms >= k_first_request_ms) {
      // One told to answer again later waits as told, and then has the time of a first request;
      // one challenged waits for its user.
      const bool typing = e.challenged && e.told_until_ms == 0 &&
                          now - e.last_request_ms < k_typing_ms &&
                          now - e.opened_ms < k_typing_life_ms;
      if (!typing) why = "no session";
    }
    if (why) {
      air_log(log_level::info, "idle connection closed: %s", why);
      idle.emplace_back(t);
    }
  }
  for (auto& t : idle)
    if (find_transport(t.get())) close_transport(t.get());
  if (transports_.empty()) idle_timer_.unbind();
}

void bd_server::send_server_message(unsigned code, int value, void* data, int length) {
  if (init_.sink) init_.sink->on_server_message(code, value, data, length);
}

void bd_server::send_reply(wdn::transport_t* transport, const char* reply, int length) {
  check_worker("bd_server::send_reply");
  if (length <= 0) return;
  wdn::msg_db_t* chain = wdn::msg_db_t::create(static_cast<uint32_t>(length));
  if (!chain) return;
  chain->write(reply, static_cast<uint32_t>(length));
  transport->send(chain, nullptr);
  chain->release();
}

void bd_server::answer_unanswered(wdn::transport_t* transport, int code, bool sent) {
  if (sent || !transport) return;
  if (code != k_air_failed && code != k_air_no_reply && code != k_air_ok) return;
  void* out = nullptr;
  if (transport->get_option(wdn::k_option_headers, &out) != 0 || !out) return;
  const auto* headers = static_cast<const wdn::header_map*>(out);
  const auto line = headers->find("MOTHEDS");
  if (line == headers->end() || line->second.rfind("HTTP/", 0) == 0) return;
  const bool rtsp = line->second.find("RTSP/") != std::string::npos;
  const std::string reply = wdn::status_reply(*headers, line->second,
                                              code == k_air_failed ? "400 Bad Request"
                                              : rtsp               ? "501 Not Implemented"
                                                                   : "404 Not Found",
                                              false);
  air_log(log_level::info, "request without an answer: %d", code);
  send_reply(transport, reply.data(), static_cast<int>(reply.size()));
}

void bd_server::close_transport(wdn::transport_t* transport) {
  wdn::ref_ptr_t<wdn::transport_t> hold(transport);
  transport->close(0);
  on_close(0, transport);
}

void bd_server::log_reply(const char* what, int code, const char* reply, int length) {
  // Only the status line: replies may carry a Digest nonce, requests an Authorization.
  std::string_view text(reply, length > 0 ? static_cast<size_t>(length) : 0);
  text = text.substr(0, text.find("\r\n"));
  air_log(log_level::info, "%s: %d, %d", what, code, length);
  air_log(log_level::debug, "-----------------------response---------------------");
  air_log(log_level::debug, "%.*s", static_cast<int>(text.size()), text.data());
  air_log(log_level::debug, "------------------------response end-----------------");
}

}  // namespace bd_air
