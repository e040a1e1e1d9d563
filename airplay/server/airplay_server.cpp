#include "airplay/server/airplay_server.h"

#include "airplay/log/air_log.h"
#include "airplay/server/sender_memory.h"
#include "airplay/server/server_adaptor.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <tuple>
#include <vector>

namespace bd_air {

using bd_air::air_log;
using bd_air::log_level;

// ---- AirPlay ----------------------------------------------------------------------------

bd_airplay_server::bd_airplay_server(wdn::thread_wrapper_t* worker, uint16_t port)
    : bd_server(worker), port_(port) {}

bool bd_airplay_server::start(const char* password, const char* name, const bd_server_init& init) {
  init_ = init;
  air_log(log_level::info, "start airplay server: %p, %p", static_cast<void*>(this),
          static_cast<const void*>(&init));
  return post_start(&bd_server_adaptor::make<wdn::protocol_transport_t>, port_, name, password,
                    init.flags & bd_server_init::k_no_publish, "airplay server");
}

bool bd_airplay_server::stop() {
  channels_.clear();
  reverse_pending_.clear();
  session_ = nullptr;
  return stop_server(false);
}

bool bd_airplay_server::update_bonjour(const char* name) {
  check_worker("bd_airplay_server::update_bonjour");
  if (!bonjour_ || !record_.port) return false;
  if (name) std::snprintf(record_.service_name, sizeof record_.service_name, "%s", name);
  bonjour_->unregister_airplay();
  bonjour_->register_airplay(record_);
  return true;
}

bool bd_airplay_server::unregister_bonjour() {
  check_worker("bd_airplay_server::unregister_bonjour");
  if (bonjour_) bonjour_->unregister_airplay();
  return true;
}

void bd_airplay_server::on_message(const bd_msg_param* param) {
  check_worker("bd_airplay_server::on_message");
  if (param->get_kind() == k_msg_start)
    on_start(static_cast<const bd_start_server_info*>(param->get_info()));
  else
    bd_server::on_message(param);
}

void bd_airplay_server::on_start(const bd_start_server_info* info) {
  base_start(info);
  if (!info) return;
  bd_air::load_pairing_key(record_.public_key);
  if (!bonjour_) return;
  fill_record(record_, *info, true);
  const bool publish = !(info->flags & bd_start_server_info::k_flag_no_publish);
  when_listening([self = wdn::ref_ptr_t<bd_airplay_server>(this), publish] {
    if (publish) self->bonjour_->register_airplay(self->record_);
  });
}

void bd_airplay_server::connect(int result, wdn::transport_t* transport) {
  check_worker("bd_airplay_server::connect");
  air_log(log_level::info, "airplay server connect: %d, %p", result, static_cast<void*>(transport));
  if (result != 0) {
    air_log(log_level::error, "airplay listen fail: %d, %p", result, static_cast<void*>(this));
    listener_.set_port(static_cast<uint16_t>(listener_.port() + 1));
    listener_.relisten();
    return;
  }
  if (!transport) return;
  const bool need = need_password(transport);
  info_map info;
  if (!fill_service_info(info)) {
    transport->close(0);
    return;
  }
  if (!admit(transport)) return;
  info["srvname"] = record_.service_name;
  bd_server_protocol& protocol = bd_server_protocol::instance();
  // Its own engine: a connection joins nothing at its opening, it has named no one yet.
  if (protocol.create_airplay_context(transport, info))
    authorise_engine(protocol.find_engine(transport), need);
  transports_[transport].context = &protocol;
}

std::string bd_airplay_server::reverse_key(wdn::transport_t* transport) {
  if (!find_transport(transport)) return {};
  const sender_proof& p = proof_of(transport);
  const std::string address = peer_address(transport);
  if (!p.named.empty()) return p.named + " from " + address;
  if (!p.key.empty()) return p.key + " from " + address;
  return "address:" + address;
}

int64_t bd_airplay_server::last_media_ms(wdn::transport_t* transport) {
  // A reverse channel carries only our events: it lives as long as its sender keeps it.
  return channels_.count(transport) ? bd_air::now_ms() : 0;
}

bool bd_airplay_server::holds_session(wdn::transport_t* transport, const entry&) {
  if (!session_) return false;
  return transport == session_ || transport == channel_for(session_);
}

std::map<wdn::transport_t*, wdn::transport_t*> bd_airplay_server::holders() {
  // The sender of a name from an address is its connection that keeps its place, else one that
  // proved the passcode, else the oldest; a connection that names it counts with it when it proves
  // it, and a channel with the sender whose requests it carries.
  using rank_t = std::tuple<bool, bool, int64_t>;
  auto rank = [&](wdn::transport_t* t, const entry& e) {
    return rank_t{keeps_place(t, e), authenticated(t), -static_cast<int64_t>(e.order)};
  };
  std::map<wdn::transport_t*, std::string> key;
  std::map<std::string, wdn::transport_t*> sender;
  for (auto& [t, e] : transports_) {
    if (channels_.count(t)) continue;
    const std::string& k = key[t] = reverse_key(t);
    if (k.rfind("address:", 0) == 0) continue;
    wdn::transport_t*& s = sender[k];
    if (!s || rank(t, e) > rank(s, transports_[s])) s = t;
  }
  std::map<wdn::transport_t*, wdn::transport_t*> holder;
  for (const auto& [t, k] : key) {
    const auto s = sender.find(k);
    const bool counts_with =
        s != sender.end() && proves(proof_of(t), proof_of(s->second)) != proven::nothing;
    holder[t] = counts_with ? s->second : t;
  }
  for (const auto& [channel, c] : channels_) {
    wdn::transport_t* served = nullptr;
    for (const auto& [t, k] : key)
      if (k == c.key && channel_for(t) == channel &&
          (!served || rank(t, transports_[t]) > rank(served, transports_[served])))
        served = t;
    if (find_transport(channel)) holder[channel] = served ? holder[served] : channel;
  }
  return holder;
}

bool bd_airplay_server::keeps_place(wdn::transport_t* transport, const entry& e) {
  return holds_session(transport, e);
}

void bd_airplay_server::take_session(wdn::transport_t* transport) {
  if (session_ && session_ != transport) {
    if (entry* replaced = find_transport(session_)) {
      replaced->played = false;
      replaced->session_started = false;
    }
    air_log(log_level::info, "the photo or play session passes to another connection");
  }
  session_ = transport;
  if (entry* e = find_transport(transport)) e->played = true;
}

void bd_airplay_server::receive(const char* data, int length, wdn::transport_t* transport) {
  check_worker("bd_airplay_server::receive");
  air_log(log_level::debug, "airplay server data: %d", length);
  if (!data || !transport || !is_request_complete(transport, static_cast<size_t>(length))) return;
  if_air_protocol* engine = engine_of(transport);
  if (!engine) return;
  wdn::ref_ptr_t<wdn::transport_t> hold(transport);
  std::string_view method, path;
  const bool target = request_target(transport, &method, &path);
  note_name(transport, sender_proof::names::session);
  // A sender's reply on its reverse channel answers the request of the connection that asked;
  // everything else a connection sends is its own, answered with what it proved itself.
  wdn::transport_t* asker = transport;
  if (target && method.rfind("HTTP/", 0) == 0) {
    const auto channel = channels_.find(transport);
    if (channel != channels_.end() && channel->second.asked_by &&
        find_transport(channel->second.asked_by))
      asker = channel->second.asked_by;
  }
  if (asker != transport) {
    engine = engine_of(asker);
    if (!engine) return;
  } else {
    apply_sender_memory(transport, engine);
  }
  char reply[4096];
  int reply_length = 4095;
  const int code = engine->handle_request(transport, data, length, reply, &reply_length);
  report_wrong_answers();
  if (code != k_air_no_reply && code >= 0)
    log_reply("airplay server response", code, reply, reply_length);
  note_request(transport,
               code == k_air_play || code == k_air_photo || code == k_air_reverse_ready ||
                   code == k_air_reverse_switched || code == k_air_stream_started,
               code,
               std::string_view(reply, reply_length > 0 ? static_cast<size_t>(reply_length) : 0));
  const bool slideshow = code == k_air_reverse_ready && target && path == "/slideshows/1";
  if (code == k_air_play || code == k_air_photo || code == k_air_stream_started || slideshow)
    take_session(transport);
  bool sent = false;
  switch (code) {
    case k_air_ok:
    case k_air_photo:
    case k_air_stop:
    case k_air_reverse_ready:
    case k_air_play:
    case k_air_reverse_switched:
    case k_air_challenged:
    case k_air_answer_later:
    case k_air_refused:
      send_reply(transport, reply, reply_length);
      sent = reply_length > 0;
      break;
    default:
      break;
  }
  answer_unanswered(transport, code, sent);
  if (code == k_air_reverse_ready || code == k_air_play) send_reverse(transport, engine);
  if (code == k_air_photo || code == k_air_play) {
    if (!started_) send_server_message(k_srv_airplay_started);
    started_ = true;
  } else if (code == k_air_stop) {
    send_server_message(k_srv_airplay_stopped);
    started_ = false;
  } else if (code == k_air_reverse_switched) {
    take_reverse(transport);
  }
  transport->reset();
  if (code == k_air_refused) close_transport(transport);
}

wdn::transport_t* bd_airplay_server::channel_for(wdn::transport_t* asker) {
  if (!find_transport(asker) || channels_.count(asker)) return nullptr;
  const std::string key = reverse_key(asker);
  const bool nameless = key.rfind("address:", 0) == 0;
  const sender_proof& sender = proof_of(asker);
  const int64_t now = bd_air::now_ms();
  wdn::transport_t* best = nullptr;
  std::tuple<bool, bool, int64_t> best_rank{};
  for (const auto& [t, c] : channels_) {
    if (c.key != key || proves(proof_of(t), sender) == proven::nothing) continue;
    const bool empty = nameless && !c.carried;
    const int64_t age = static_cast<int64_t>(c.switched);
    const std::tuple<bool, bool, int64_t> rank{stopped_answering(t, now), empty,
                                               empty ? -age : age};
    if (!best || rank < best_rank) {
      best = t;
      best_rank = rank;
    }
  }
  return best;
}

void bd_airplay_server::send_reverse(wdn::transport_t* asker, if_air_protocol* engine) {
  const int64_t now = bd_air::now_ms();
  wdn::transport_t* channel = channel_for(asker);
  const auto waiting = reverse_pending_.find(asker);
  const bool waited =
      waiting != reverse_pending_.end() && now - waiting->second >= k_reverse_answer_ms;
  if (!channel || (!waited && came_first(channel, asker))) {
    // Senders open the reverse channel in parallel: the request goes out once it is there.
    reverse_pending_.emplace(asker, now);
    return;
  }
  reverse_pending_.erase(asker);
  const char* reverse = nullptr;
  int reverse_length = 0;
  engine->get_reverse_request(&reverse, &reverse_length);
  if (!reverse || reverse_length <= 0) return;
  air_log(log_level::debug, "get reverse data: %d", reverse_length);
  carry(channel, asker, std::string_view(reverse, static_cast<size_t>(reverse_length)));
}

void bd_airplay_server::carry(wdn::transport_t* channel, wdn::transport_t* asker,
                              std::string_view request) {
  channel_state& c = channels_[channel];
  c.asked_by = asker;
  c.carried = true;
  // Counted from the first request nothing has come back for.
  if (!c.unanswered_ms || channel->received() != c.received_then) {
    c.unanswered_ms = bd_air::now_ms();
    c.received_then = channel->received();
  }
  c.request.assign(request);
  send_reply(channel, request.data(), static_cast<int>(request.size()));
}

bool bd_airplay_server::came_first(wdn::transport_t* channel, wdn::transport_t* asker) {
  const auto it = channels_.find(channel);
  const entry* c = find_transport(channel);
  const entry* a = find_transport(asker);
  return it != channels_.end() && !it->second.carried && c && a &&
         it->second.key.rfind("address:", 0) == 0 &&
         proves(proof_of(channel), proof_of(asker)) == proven::name_only &&
         c->opened_ms + k_came_first_ms < a->opened_ms;
}

bool bd_airplay_server::left_unanswered(wdn::transport_t* channel, int64_t* since) {
  const auto it = channels_.find(channel);
  if (it == channels_.end() || !it->second.unanswered_ms ||
      channel->received() != it->second.received_then)
    return false;
  if (since) *since = it->second.unanswered_ms;
  return true;
}

bool bd_airplay_server::stopped_answering(wdn::transport_t* channel, int64_t now) {
  int64_t since = 0;
  return left_unanswered(channel, &since) && now - since >= k_reverse_answer_ms;
}

void bd_airplay_server::take_reverse(wdn::transport_t* transport) {
  channel_state& c = channels_[transport];
  c.key = reverse_key(transport);
  if (!c.switched) c.switched = ++switches_;
  air_log(log_level::info, "reverse channel of %s",
          c.key.rfind("address:", 0) == 0 ? "a sender that names nothing"
                                          : "a sender that names itself");
  send_waiting(c.key);
}

void bd_airplay_server::send_waiting(const std::string& key) {
  // What its sender's connections built meanwhile goes out now.
  std::vector<wdn::transport_t*> waiting;
  for (const auto& [t, since] : reverse_pending_)
    if (reverse_key(t) == key) waiting.push_back(t);
  for (wdn::transport_t* t : waiting) {
    if (if_air_protocol* engine = engine_of(t))
      send_reverse(t, engine);
    else
      reverse_pending_.erase(t);
  }
}

void bd_airplay_server::carry_again(wdn::transport_t* gone) {
  const auto it = channels_.find(gone);
  if (it == channels_.end()) return;
  const bool unanswered = left_unanswered(gone, nullptr);
  const channel_state left = std::move(it->second);
  channels_.erase(it);
  if (!unanswered || left.request.empty() || !left.asked_by || !find_transport(left.asked_by))
    return;
  if (wdn::transport_t* channel = channel_for(left.asked_by)) {
    air_log(log_level::info, "a request left unanswered goes out on another channel of its sender");
    carry(channel, left.asked_by, left.request);
  } else {
    reverse_pending_.emplace(left.asked_by, bd_air::now_ms());
  }
}

void bd_airplay_server::on_sweep(int64_t now) {
  // A channel that left a request unanswered while another channel could carry it gives it up.
  std::vector<wdn::transport_t*> silent;
  for (const auto& [t, c] : channels_) {
    wdn::transport_t* next =
        stopped_answering(t, now) && c.asked_by ? channel_for(c.asked_by) : nullptr;
    if (next && next != t) silent.push_back(t);
  }
  for (wdn::transport_t* t : silent) {
    air_log(log_level::info,
            "a reverse channel stopped answering: another of its sender's takes over");
    carry_again(t);
  }
  // Requests that waited for a newer channel than one that came before their sender go out on
  // the one there is.
  std::vector<wdn::transport_t*> waited;
  for (const auto& [t, since] : reverse_pending_)
    if (now - since >= k_reverse_answer_ms && channel_for(t)) waited.push_back(t);
  for (wdn::transport_t* t : waited)
    if (if_air_protocol* engine = engine_of(t)) send_reverse(t, engine);
}

bool bd_airplay_server::forget_reverse(wdn::transport_t* transport) {
  if (!channels_.count(transport)) return false;
  carry_again(transport);
  return true;
}

void bd_airplay_server::on_close(int reason, wdn::transport_t* transport) {
  check_worker("bd_airplay_server::on_close");
  air_log(log_level::info, "airplay server close: %d, %p", reason, static_cast<void*>(transport));
  wdn::ref_ptr_t<wdn::transport_t> hold(transport);
  save_auth(transport);
  reverse_pending_.erase(transport);
  for (auto& [channel, c] : channels_)
    if (c.asked_by == transport) c.asked_by = nullptr;
  // Forgotten while its entry is there: the request it left goes to its asker's next channel.
  const bool was_reverse = forget_reverse(transport);
  remove_transport(transport);
  if (was_reverse) {
    air_log(log_level::info, "The reversal transport is closed.");
  } else if (transport == session_) {
    // The session's render user and its player go with this message: the next photo or play
    // starts anew. Other connections' closes end nothing.
    session_ = nullptr;
    started_ = false;
    send_server_message(k_srv_airplay_closed);
  }
}

bool bd_airplay_server::close() {
  air_log(log_level::info, "airplay server close.");
  channels_.clear();
  reverse_pending_.clear();
  started_ = false;
  session_ = nullptr;
  const bool any = close_all_transports();
  if (any) send_server_message(k_srv_airplay_closed);
  return any;
}

// ---- mirroring --------------------------------------------------------------------------

bd_airplay_mirror_server::bd_airplay_mirror_server(wdn::thread_wrapper_t* worker, uint16_t port)
    : bd_server(worker), port_(port) {}

bool bd_airplay_mirror_server::start(const bd_server_init& init) {
  init_ = init;
  return post_start(&bd_server_adaptor::make<wdn::protocol_transport_t>, port_, "", nullptr, true,
                    "airplay mirror server");
}

bool bd_airplay_mirror_server::stop() { return stop_server(false); }

void bd_airplay_mirror_server::on_message(const bd_msg_param* param) {
  check_worker("bd_airplay_mirror_server::on_message");
  bd_server::on_message(param);
  if (param->get_kind() == k_msg_stop) bd_server_protocol::instance().set_mirror_closer(nullptr);
  if (param->get_kind() != k_msg_start) return;
  // A stream whose session another one replaced closes at once, not at its next record: its
  // sender sees its session end.
  bd_server_protocol::instance().set_mirror_closer(
      [self = wdn::ref_ptr_t<bd_airplay_mirror_server>(this)](void* transport) {
        self->check_worker("bd_airplay_mirror_server closer");
        auto* t = static_cast<wdn::transport_t*>(transport);
        if (self->find_transport(t)) self->close_transport(t);
      });
  if (listen_state_ == k_listen_failed) {
    report_port_busy();
    return;
  }
  when_listening(nullptr);
}

void bd_airplay_mirror_server::report_port_busy() {
  char text[k_show_text_size];
  if (load_server_string(k_str_mirror_port_busy, text))
    send_server_message(k_srv_show_text, 1, text, sizeof text);
}

void bd_airplay_mirror_server::on_listen_failed(int result, int port_id) {
  bd_server::on_listen_failed(result, port_id);
  if (result == wdn::ev_listen_failed) report_port_busy();
}

bool bd_airplay_mirror_server::may_join(wdn::transport_t* transport, const char** why) {
  void* control = nullptr;
  void* mirror = nullptr;
  if (!bd_server_protocol::instance().airtunes_transports(&control, &mirror) || !control) {
    *why = "without an AirTunes session";
    return false;
  }
  if (mirror) {
    *why = "while the AirTunes session has its mirroring connection";
    return false;
  }
  // The session's sender opens its mirroring connection from where its control connection
  // comes; another host's connection is none of its.
  const std::string address = peer_address(transport);
  if (address.empty() || address != peer_address(static_cast<wdn::transport_t*>(control))) {
    *why = "from another address than the AirTunes session's";
    return false;
  }
  return true;
}

void bd_airplay_mirror_server::connect(int result, wdn::transport_t* transport) {
  check_worker("bd_airplay_mirror_server::connect");
  air_log(log_level::info, "airplay mirror server connect: %d, %p", result,
          static_cast<void*>(transport));
  if (result != 0) {
    report_port_busy();
    return;
  }
  if (!transport) return;
  const char* why = nullptr;
  if (!may_join(transport, &why)) {
    // Nobody would answer this connection.
    air_log(log_level::warning, "mirroring connection %s closed", why);
    transport->close(0);
    return;
  }
  if (!admit(transport)) return;
  entry& e = transports_[transport];
  // It joins the session once its stream request is taken (receive); until then it pairs and
  // answers the passcode on an engine of its own.
  e.awaited = bd_server_protocol::instance().expect_mirror();
  info_map info;
  fill_service_info(info);
  e.own = bd_server_protocol::make_detached_engine(info);
  if (e.own) authorise_engine(e.own.get(), need_password(transport));
}

int bd_airplay_mirror_server::prove(wdn::transport_t* transport, entry& e, if_air_protocol* session,
                                    char* reply, int* reply_length) {
  std::string_view method, path;
  if (bd_air::password().empty() || !request_target(transport, &method, &path) ||
      !air_negotiation::needs_authorisation(method, path))
    return k_air_ok;
  if_air_protocol* own = e.own.get();
  apply_sender_memory(transport, own);
  sender_proof sender;
  sender.note_engine(session, true);
  const sender_proof& connection = proof_of(transport);
  if (!connection.passcode && sender.passcode && proves(connection, sender) == proven::device) {
    own->set_authorised(1);
    air_log(log_level::info, "a mirroring connection of the session's device let in");
  }
  const int code = own->check_passcode(transport, reply, reply_length);
  report_wrong_answers();
  return code;
}

void bd_airplay_mirror_server::receive(const char* data, int length, wdn::transport_t* transport) {
  check_worker("bd_airplay_mirror_server::receive");
  entry* e = find_transport(transport);
  if (!e || !data) return;
  if (e->stream) {
    // A stream whose session gave way to a new sender has nothing to feed.
    if (!bd_server_protocol::instance().is_airtunes_mirror(transport)) {
      close_transport(transport);
      return;
    }
    note_request(transport, false);
    if (e->context)
      e->context->on_mirror_data(transport, reinterpret_cast<const uint8_t*>(data), length);
    return;
  }
  if (!is_request_complete(transport, static_cast<size_t>(length))) return;
  wdn::ref_ptr_t<wdn::transport_t> hold(transport);
  // Until its stream request is taken a connection holds no place in the session: it speaks to
  // the session's engine only while that session (the one it came to) has no mirroring
  // connection, and one that has done less never takes the place of one that streams.
  bd_server_protocol& protocol = bd_server_protocol::instance();
  if_air_protocol* engine = e->awaited ? protocol.awaiting_engine(e->awaited) : nullptr;
  if (!engine || !e->own) {
    air_log(log_level::warning, "mirroring connection closed: its AirTunes session has gone or "
                                "has its mirroring connection");
    close_transport(transport);
    return;
  }
  air_log(log_level::debug, "airplay mirror protocol: %p, %d, %p", static_cast<void*>(transport),
          length, static_cast<void*>(engine));
  char reply[4096];
  int reply_length = 4095;
  std::string_view method, path;
  const air_negotiation::route* route = request_target(transport, &method, &path)
                                            ? air_negotiation::find_route(method, path)
                                            : nullptr;
  const std::string_view routed = route && route->path ? route->path : "";
  const bool pairing = routed == "/pair-setup" || routed == "/pair-verify";
  int code = k_air_ok;
  if (pairing) {
    // The connection's own pairing proves the key of its device, and changes nothing of the
    // session's.
    code = e->own->handle_request(transport, data, length, reply, &reply_length);
  } else {
    code = prove(transport, *e, engine, reply, &reply_length);
    if (code == k_air_ok) {
      reply_length = 4095;
      code = engine->handle_request(transport, data, length, reply, &reply_length);
    }
  }
  log_reply("airplay mirror server response", code, reply, reply_length);
  if (code == k_air_stream_started) {
    if (!protocol.join_mirror(e->awaited, transport)) {
      close_transport(transport);
      return;
    }
    e->awaited = 0;
    e->own.reset();
    e->context = &protocol;
    e->stream = true;
    note_request(transport, true);
    transport->go_unframed();
    send_server_message(k_srv_video_data);
    return;
  }
  note_request(transport, false, code,
               std::string_view(reply, reply_length > 0 ? static_cast<size_t>(reply_length) : 0));
  if (code == k_air_ok || code == k_air_challenged || code == k_air_answer_later ||
      code == k_air_refused) {
    send_reply(transport, reply, reply_length);
    answer_unanswered(transport, code, reply_length > 0);
    transport->reset();
    // The passcode is shown for the user who types it, whichever connection asks.
    if (code == k_air_challenged)
      send_server_message(k_srv_challenge, 0, session_password_.data(),
                          static_cast<int>(session_password_.size()));
    if (code == k_air_refused) close_transport(transport);
  } else {
    answer_unanswered(transport, code, false);
    transport->reset();
  }
}

void bd_airplay_mirror_server::on_close(int reason, wdn::transport_t* transport) {
  check_worker("bd_airplay_mirror_server::on_close");
  air_log(log_level::info, "airplay mirror server close: %d, %p", reason,
          static_cast<void*>(transport));
  wdn::ref_ptr_t<wdn::transport_t> hold(transport);
  const entry* e = find_transport(transport);
  if (!e) return;
  // Only the session's mirroring connection ends its pictures: one that never joined held none,
  // and those of a stream whose session gave way have ended.
  const bool joined =
      e->context != nullptr && bd_server_protocol::instance().is_airtunes_mirror(transport);
  remove_transport(transport);
  if (joined) send_server_message(k_srv_mirror_closed);
}

bool bd_airplay_mirror_server::close() {
  air_log(log_level::info, "airplay mirror server close.");
  const bool any = close_all_transports();
  send_server_message(k_srv_mirror_closed);
  return any;
}

}  // namespace bd_air
