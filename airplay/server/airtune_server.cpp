#include "airplay/server/airtune_server.h"

#include "airplay/log/air_log.h"
#include "airplay/pairing/air_digest.h"
#include "airplay/pairing/passcode_guard.h"
#include "airplay/server/sender_memory.h"
#include "airplay/server/server_adaptor.h"

#include "net/net_msg.h"
#include "common/platform/util/thread_mgr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace bd_air {

using bd_air::air_log;
using bd_air::log_level;

namespace {

// Keep-alive time of control connections, in seconds; the option reads it later on the
// network thread, so it must outlive the call.
const uint32_t k_keepalive_seconds = 60;

// A method name, compared without regard to case.
bool same_name(std::string_view text, std::string_view name) {
  return text.size() == name.size() && strncasecmp(text.data(), name.data(), name.size()) == 0;
}

// The request's CSeq, echoed by every answer; empty when it has none.
std::string cseq_of(wdn::transport_t* transport) {
  void* out = nullptr;
  if (transport->get_option(wdn::k_option_headers, &out) != 0 || !out) return {};
  const auto* headers = static_cast<const wdn::header_map*>(out);
  auto it = headers->find("CSeq");
  return it != headers->end() ? it->second : std::string();
}

}  // namespace

bd_airtune_server::bd_airtune_server(wdn::thread_wrapper_t* worker, uint16_t port)
    : bd_server(worker), port_(port) {}

bd_airtune_server::~bd_airtune_server() = default;

bool bd_airtune_server::start(const char* password, const char* name, const bd_server_init& init) {
  init_ = init;
  air_log(log_level::info, "start airtune server: %p", static_cast<void*>(this));
  if (!post_start(&bd_server_adaptor::make<wdn::airtune_protocol_transport_t>, port_, name,
                  password, init.flags & bd_server_init::k_no_publish, "airtune server"))
    return false;
  wdn::thread_mgr_t* mgr = wdn::thread_mgr_t::instance();
  wdn::thread_wrapper_t* media =
      mgr ? mgr->create_thread(1024, 0x1000002, 8192, true, nullptr, wdn::all_channels) : nullptr;
  if (media) {
    media_thread_ = media;
    av_ = new (std::nothrow) bd_av_server(media, this);
  }
  return true;
}

bool bd_airtune_server::stop() {
  stopping_ = true;
  if (post_message(bd_msg_param(nullptr, k_msg_stop), false)) return true;
  stopping_ = false;
  return false;
}

bool bd_airtune_server::change_password(const char* text) {
  wdn::ref_ptr_t<bd_start_server_info> info(new (std::nothrow) bd_start_server_info);
  if (!info || !info->set_password(text)) return false;
  return post_message(bd_msg_param(info.get(), k_msg_password), false);
}

void bd_airtune_server::set_screen_res(int a, int b, int c, int d) {
  const int values[4] = {a, b, c, d};
  for (int i = 0; i < 4; ++i)
    if (values[i] > 0) screen_[i] = values[i];
  air_log(log_level::info, "set screen res: %d, %d, %d, %d", a, b, c, d);
}

bool bd_airtune_server::update_bonjour(const char* name) {
  check_worker("bd_airtune_server::update_bonjour");
  if (!bonjour_ || !record_.port) return false;
  if (name) std::snprintf(record_.service_name, sizeof record_.service_name, "%s", name);
  bonjour_->unregister_raop();
  bonjour_->register_raop(record_);
  return true;
}

bool bd_airtune_server::unregister_bonjour() {
  check_worker("bd_airtune_server::unregister_bonjour");
  if (bonjour_) bonjour_->unregister_raop();
  return true;
}

void bd_airtune_server::on_message(const bd_msg_param* param) {
  check_worker("bd_airtune_server::on_message");
  switch (param->get_kind()) {
    case k_msg_start:
      on_start(static_cast<const bd_start_server_info*>(param->get_info()));
      return;
    case k_msg_stop:
      on_stop();
      return;
    case k_msg_password: {
      const auto* info = static_cast<const bd_start_server_info*>(param->get_info());
      bd_air::password() = info ? info->password : "";
      bd_air::forget_authorisations();
      air_log(log_level::info, "set new password (%s)",
              bd_air::password().empty() ? "none" : "set");
      return;
    }
    default:
      bd_server::on_message(param);
  }
}

void bd_airtune_server::on_start(const bd_start_server_info* info) {
  base_start(info);
  air_log(log_level::info, "on start airtune server: %p", static_cast<void*>(this));
  if (!info) return;
  // Pairing works whether or not the service can be published.
  bd_air::load_pairing_key(record_.public_key);
  if (!bonjour_) return;
  air_log(log_level::info, "get server info: %p, %d", static_cast<void*>(this), listener_.port());
  fill_record(record_, *info, false);
  record_.flags |= bd_registration_record::k_flag_md;
  const bool publish = !(info->flags & bd_start_server_info::k_flag_no_publish);
  when_listening([self = wdn::ref_ptr_t<bd_airtune_server>(this), publish] {
    if (publish) self->bonjour_->register_raop(self->record_);
  });
}

void bd_airtune_server::on_stop() {
  air_log(log_level::info, "stop airtune server");
  stop_av_server();
  if (media_thread_) {
    air_log(log_level::info, "stop audio thread: %u", media_thread_->thread_id());
    media_thread_->stop();
    media_thread_ = nullptr;
  }
  av_ = nullptr;
  base_stop();
  session_ = nullptr;
  slot_floor_ = progress::none;
  spent_.clear();
  stopping_ = false;
  air_log(log_level::info, "stop airtune server end: %p", static_cast<void*>(this));
}

bool bd_airtune_server::start_av_server(wdn::transport_t* transport, uint16_t base) {
  air_log(log_level::info, "start av server: %p", static_cast<void*>(av_.get()));
  if (!av_) return false;
  wdn::ref_ptr_t<bd_av_start_info> info(new (std::nothrow) bd_av_start_info);
  if (!info) return false;
  info->port = base;
  info->peer = peer_address(transport);
  info->session = transport;
  av_->set_start_block(init_);
  air_log(log_level::info, "The audio server is starting: %p", static_cast<void*>(av_.get()));
  return av_->post_message(bd_msg_param(info.get(), k_msg_start), false);
}

void bd_airtune_server::stop_av_server() {
  air_log(log_level::info, "stop av server: %p", static_cast<void*>(av_.get()));
  if (av_ && av_->post_message(bd_msg_param(nullptr, k_msg_stop), true))
    air_log(log_level::info, "The audio server stoped.");
  session_ = nullptr;
  air_log(log_level::info, "stop av server end: %p", static_cast<void*>(av_.get()));
}

void bd_airtune_server::connect(int result, wdn::transport_t* transport) {
  check_worker("bd_airtune_server::connect");
  air_log(log_level::info, "airtune server connect: %d, %p, %p, %d", result,
          static_cast<void*>(transport), static_cast<void*>(av_.get()), stopping_ ? 1 : 0);
  if (result != 0) {
    air_log(log_level::error, "airtune listen fail: %d, %p", result, static_cast<void*>(this));
    listener_.set_port(static_cast<uint16_t>(listener_.port() + 1));
    listener_.relisten();
    return;
  }
  if (!transport) return;
  if (stopping_ || !av_) {
    transport->close(0);
    return;
  }
  if (!admit(transport)) return;
  air_log(log_level::debug, "new device is connecting. %d", first_ ? 1 : 0);
  // A new device takes over only once it asks for a session (takes_over), never by connecting.
  send_server_message(k_srv_new_connection, 1);
  transport->set_option(wdn::opt_tcp_keepalive, const_cast<uint32_t*>(&k_keepalive_seconds));
}

bd_airtune_server::progress bd_airtune_server::progress_of(wdn::transport_t* transport,
                                                           const entry& e) {
  if (e.progress >= static_cast<uint8_t>(progress::session)) return progress::session;
  // A mirroring connection that joined its context streams: that is a running session too.
  void* control = nullptr;
  void* mirror = nullptr;
  if (bd_server_protocol::instance().airtunes_transports(&control, &mirror) &&
      control == transport && mirror)
    return progress::session;
  progress reached = static_cast<progress>(e.progress);
  if (e.session_started)
    reached = std::max(reached, progress::set_up);
  else if (e.proved || authenticated(transport, e))
    reached = std::max(reached, progress::authorised);
  return reached;
}

bd_airtune_server::progress bd_airtune_server::newcomer_progress(wdn::transport_t* transport) {
  const entry* e = find_transport(transport);
  if (e && e->proved) return progress::authorised;
  if (!bd_air::password().empty()) {
    const std::string identity = sender_identity(transport, nullptr);
    if (!identity.empty() &&
        bd_air::sender_memory::instance().knows(peer_address(transport), identity))
      return progress::authorised;
  }
  return asks_for_session(transport) ? progress::asked : progress::none;
}

void bd_airtune_server::note_progress(wdn::transport_t* transport, if_air_protocol* engine,
                                      progress before, int code, const char* reply,
                                      int reply_length) {
  entry* e = find_transport(transport);
  std::string_view method, path;
  if (!e || !engine || !request_target(transport, &method, &path)) return;
  const std::string_view text(reply, reply_length > 0 ? static_cast<size_t>(reply_length) : 0);
  const bool answered = text.starts_with("RTSP/1.0 200 ");
  progress reached = asks_for_session(transport) ? progress::asked : progress::none;
  uint8_t key[32];
  if (same_name(method, "POST") && path == "/pair-verify" && engine->get_paired_key(key))
    reached = progress::verified;
  else if (same_name(method, "POST") && answered &&
           (path == "/pair-setup" || path == "/pair-verify"))
    reached = progress::paired;
  else if (same_name(method, "RECORD") && answered && e->session_started)
    reached = progress::session;
  if (code == k_air_challenged) {
    // Kept with the connection: its answer proves the passcode even once another holds the slot.
    const size_t at = text.find("nonce=\"");
    const size_t end = at == std::string_view::npos ? at : text.find('"', at + 7);
    e->nonce = end == std::string_view::npos ? std::string()
                                             : std::string(text.substr(at + 7, end - at - 7));
  }
  e->progress = std::max(e->progress, static_cast<uint8_t>(reached));
  const progress now_at = progress_of(transport, *e);
  e->progress = std::max(e->progress, static_cast<uint8_t>(now_at));
  if (now_at > before) e->progress_ms = bd_air::now_ms();
}

bool bd_airtune_server::check_answer(wdn::transport_t* transport, entry& e) {
  if (e.proved) return true;
  if (bd_air::password().empty() || e.nonce.empty()) return false;
  void* out = nullptr;
  std::string_view method, path;
  if (transport->get_option(wdn::k_option_headers, &out) != 0 || !out ||
      !request_target(transport, &method, &path))
    return false;
  const auto* headers = static_cast<const wdn::header_map*>(out);
  const auto it = headers->find("Authorization");
  if (it == headers->end()) return false;
  const bd_air::answer_kind kind =
      bd_air::check_passcode_answer(peer_address(transport), it->second, method, path,
                                    bd_air::password(), e.nonce)
          .kind;
  report_wrong_answers();
  if (kind != bd_air::answer_kind::right) return false;
  e.proved = true;
  e.nonce.clear();
  air_log(log_level::info, "a connection without the slot proved the passcode");
  return true;
}

bool bd_airtune_server::asks_for_session(wdn::transport_t* transport) {
  std::string_view method, path;
  if (!request_target(transport, &method, &path)) return false;
  return same_name(method, "ANNOUNCE") || same_name(method, "SETUP") ||
         (same_name(method, "POST") && (path == "/pair-setup" || path == "/pair-verify"));
}

bool bd_airtune_server::starts_own_session(wdn::transport_t* transport) {
  std::string_view method, path;
  return request_target(transport, &method, &path) &&
         (same_name(method, "ANNOUNCE") || same_name(method, "SETUP"));
}

bool bd_airtune_server::takes_over(wdn::transport_t* transport) {
  return is_new_device(transport) && starts_own_session(transport) &&
         (bd_air::password().empty() || newcomer_progress(transport) == progress::authorised);
}

bool bd_airtune_server::challenge_newcomer(wdn::transport_t* transport) {
  entry* e = find_transport(transport);
  if (!e || bd_air::password().empty() || !is_new_device(transport) ||
      !starts_own_session(transport) || newcomer_progress(transport) == progress::authorised)
    return false;
  e->nonce = bd_air::make_nonce();
  if (e->nonce.empty()) return false;
  const std::string cseq = cseq_of(transport);
  const std::string reply = "RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq +
                            "\r\nServer: AirTunes/200.54\r\nContent-Length: 0\r\n"
                            "WWW-Authenticate: Digest realm=\"AirPlay\", nonce=\"" +
                            e->nonce + "\"\r\n\r\n";
  air_log(log_level::info, "a new device is challenged before it may take the session over");
  send_reply(transport, reply.data(), static_cast<int>(reply.size()));
  // The passcode is shown for the device's user to type.
  std::string shown = bd_air::password();
  send_server_message(k_srv_challenge, 0, shown.data(), static_cast<int>(shown.size()));
  return true;
}

void bd_airtune_server::release_slot() {
  wdn::transport_t* holder = session_;
  entry* e = holder ? find_transport(holder) : nullptr;
  const progress held = e ? progress_of(holder, *e) : progress::none;
  if (e && held >= progress::asked) {
    // A holder that stalled short of a running session: the next holder must come further
    // than it did, and its address hands the slot on to no one for a while.
    slot_floor_ = held;
    const int64_t now = bd_air::now_ms();
    std::erase_if(spent_, [now](const auto& kv) { return kv.second <= now; });
    while (spent_.size() >= k_max_spent)
      spent_.erase(std::min_element(spent_.begin(), spent_.end(), [](const auto& x, const auto& y) {
        return x.second < y.second;
      }));
    spent_[peer_address(holder)] = now + k_spent_ms;
  }
  if (e && held > progress::asked) {
    close_transport(holder);  // on_close stops the media server and ends the context
  } else {
    stop_av_server();
    if (e && e->context) {
      e->context->destroy_context(holder);
      e->context = nullptr;
      send_server_message(k_srv_airtune_closed);
    }
  }
  session_ = nullptr;
}

bool bd_airtune_server::holder_keeps(wdn::transport_t* holder, wdn::transport_t* newcomer) {
  const entry* h = find_transport(holder);
  if (!h) return false;
  const progress held = progress_of(holder, *h);
  if (held == progress::session) return true;
  const progress coming = newcomer_progress(newcomer);
  // A holder that only probed gives way to anyone; one that came less far to one that came
  // further; probes take nothing from one that asked.
  if (held == progress::none || coming > held) return false;
  if (coming == progress::none) return true;
  const int64_t now = bd_air::now_ms();
  const bool progressing = now - h->progress_ms < k_slot_hold_ms &&
                           (held > slot_floor_ || now - h->slot_taken_ms < k_slot_grace_ms);
  if (progressing) return true;
  const auto spent = spent_.find(peer_address(newcomer));
  return spent != spent_.end() && spent->second > now;
}

bool bd_airtune_server::take_slot(wdn::transport_t* transport) {
  if (!session_) {
    slot_floor_ = progress::none;
  } else if (session_ != transport) {
    if (holder_keeps(session_, transport)) return false;
    const entry* holder = find_transport(session_);
    air_log(log_level::info, "AirTunes slot passes to a new connection (the holder's stage %d)",
            holder ? static_cast<int>(progress_of(session_, *holder)) : 0);
    release_slot();
  }
  bd_server_protocol& protocol = bd_server_protocol::instance();
  // A context whose control connection went is kept for mirroring connections that may still
  // join it; they hold no place against a new sender. The stream of one that joined holds its
  // place against connections that only probe, not against a sender that asks for a session:
  // the same device's next session may come before its last stream's close is seen. Its
  // pictures end here; its connection is closed at its next record.
  bool streamed = false;
  if (protocol.end_airtunes_without_control(asks_for_session(transport), &streamed) && streamed)
    send_server_message(k_srv_mirror_closed);
  if (protocol.airtunes_count() != 0) return false;
  // The ports are chosen here, so the engine knows them before the request; the media thread
  // later reports those it could not open.
  const uint16_t base = bd_av_server::next_port_base();
  if (!start_av_server(transport, base)) {
    air_log(log_level::error, "fail to start av server: %p", static_cast<void*>(this));
    return false;
  }
  session_ = transport;
  info_map info;
  fill_service_info(info);
  info["srvname"] = record_.service_name;
  protocol.create_context(transport, info, true);
  if (if_air_protocol* engine = protocol.find_engine(transport)) {
    const air_ports ports{uint32_t(base + 1), uint32_t(base + 2), base, uint32_t(base + 4),
                          uint32_t(base + 3)};
    engine->set_ports(&ports);
    engine->set_mobile_screen_size(static_cast<uint32_t>(screen_[2]),
                                   static_cast<uint32_t>(screen_[3]));
    engine->set_desktop_screen_size(static_cast<uint32_t>(screen_[0]),
                                    static_cast<uint32_t>(screen_[1]));
    authorise_engine(engine, need_password(transport));
    const entry* e = find_transport(transport);
    if (e && e->proved) engine->set_authorised(1);
  }
  if (entry* e = find_transport(transport)) {
    e->context = &protocol;
    // Taking the slot counts as coming further: the holder has a while to go on.
    e->slot_taken_ms = e->progress_ms = bd_air::now_ms();
  }
  air_log(log_level::info, "airtune session slot taken: %p, %s", static_cast<void*>(transport),
          peer_address(transport).c_str());
  return true;
}

int64_t bd_airtune_server::last_media_ms(wdn::transport_t* transport) {
  if (transport != session_) return 0;
  // A mirroring sender may say nothing more on this connection while its records arrive on
  // the mirroring port: they keep the session alive too.
  const int64_t mirror = bd_server_protocol::instance().last_mirror_data_ms();
  return std::max(av_ ? av_->last_packet_ms() : 0, mirror);
}

void bd_airtune_server::on_ports_ready(wdn::transport_t* session, const air_ports& ports) {
  wdn::ref_ptr_t<bd_airtune_server> self(this);
  wdn::ref_ptr_t<wdn::transport_t> held(session);
  auto* m = wdn::make_msg(0, [self, held, ports] { self->give_ports(held.get(), ports); });
  if (m && (!worker() || worker()->post(m) != wdn::r_ok)) m->release();
}

void bd_airtune_server::give_ports(wdn::transport_t* session, const air_ports& ports) {
  check_worker("bd_airtune_server::give_ports");
  air_log(log_level::info, "ready to set audio server ports");
  if (!session || session != session_ || !find_transport(session)) return;
  if (if_air_protocol* engine = bd_server_protocol::instance().find_engine(session))
    engine->set_ports(&ports);
}

void bd_airtune_server::on_send(int result, wdn::transport_t*) {
  air_log(log_level::debug, "airtune server send: %d", result);
}

void bd_airtune_server::refuse_second_session(wdn::transport_t* transport) {
  const std::string cseq = cseq_of(transport);
  const std::string reply = "RTSP/1.0 453 Not Enough Bandwidth\r\nCSeq: " + cseq +
                            "\r\nServer: AirTunes/200.54\r\nContent-Length: 0\r\n\r\n";
  air_log(log_level::info, "second AirTunes session refused");
  send_reply(transport, reply.data(), static_cast<int>(reply.size()));
  close_transport(transport);
}

void bd_airtune_server::receive(const char* data, int length, wdn::transport_t* transport) {
  check_worker("bd_airtune_server::receive");
  air_log(log_level::debug, "airtune receive data: %d, %p", length, static_cast<void*>(transport));
  if (!data || length < 0 || !transport || !av_) return;
  entry* e = find_transport(transport);
  if (!e) return;
  e->pending.append(data, static_cast<size_t>(length));
  if (!is_request_complete(transport, e->pending.size())) return;
  wdn::ref_ptr_t<wdn::transport_t> hold(transport);
  if (!e->context) check_answer(transport, *e);
  if (!e->context && !take_slot(transport)) {
    if (takes_over(transport)) {
      // The application ends every connection, this one too: the device connects again.
      air_log(log_level::info, "a new device takes over the AirTunes session");
      send_server_message(k_srv_new_connection, 2);
      if (!find_transport(transport)) return;
    } else if (challenge_newcomer(transport)) {
      if (entry* now = find_transport(transport)) now->pending.clear();
      note_request(transport, false);
      transport->reset();
      return;
    }
    // One session at a time.
    refuse_second_session(transport);
    return;
  }
  e = find_transport(transport);
  if_air_protocol* engine = e && e->context ? e->context->find_engine(transport) : nullptr;
  if (!engine) {
    if (e) e->pending.clear();
    transport->reset();
    return;
  }
  apply_sender_memory(transport, engine);
  std::string request;
  request.swap(e->pending);
  char reply[4096];
  int reply_length = 4095;
  const progress before = progress_of(transport, *e);
  int code = engine->handle_request(transport, request.data(), static_cast<int>(request.size()),
                                    reply, &reply_length);
  report_wrong_answers();
  // ANNOUNCE answers the player's own result; a failed open (no audio device) is answered like
  // one with keys: the sender gets its reply and the user the no-audio-device text.
  if (code < 0) code = k_air_audio_open_failed;
  log_reply("airtune server response", code, reply, reply_length);
  bool close_after = false;
  bool sent = false;
  switch (code) {
    case k_air_ok:
    case k_air_setup_done:
    case k_air_artwork:
    case k_air_teardown:
    case k_air_stream_started:
    case k_air_challenged:
    case k_air_answer_later:
    case k_air_metadata:
    case k_air_audio_open_failed:
      send_reply(transport, reply, reply_length);
      sent = reply_length > 0;
      break;
    case k_air_refused:
      send_reply(transport, reply, reply_length);
      close_after = true;
      sent = true;
      break;
    default:
      break;
  }
  answer_unanswered(transport, code, sent);
  note_request(transport, starts_session(transport, engine, code));
  note_progress(transport, engine, before, code, reply, reply_length);
  if (code == k_air_teardown) {
    const int type = engine->get_stream_type();
    if (type == 96) {
      send_server_message(k_srv_teardown_audio);
      if (av_) av_->set_audio_ready(false);
    } else if (type == 110) {
      send_server_message(k_srv_teardown_video);
      if (av_) av_->set_video_ready(false);
    }
  }
  if (code == k_air_stream_started) {
    if (entry* now = find_transport(transport)) now->stream = true;
  }
  air_log(log_level::debug, "call transport reset");
  transport->reset();
  if (code == k_air_challenged) {
    send_server_message(k_srv_challenge, 0, session_password_.data(),
                        static_cast<int>(session_password_.size()));
  } else if (code == k_air_metadata) {
    const std::string title = engine->get_title(), artist = engine->get_artist(),
                      album = engine->get_album();
    const char* texts[3] = {title.c_str(), artist.c_str(), album.c_str()};
    send_server_message(k_srv_song_info, 0, texts, sizeof texts);
  } else if (code == k_air_audio_open_failed) {
    char text[k_show_text_size];
    if (load_server_string(k_str_no_audio_device, text))
      send_server_message(k_srv_show_text, 2, text, sizeof text);
  }
  if (close_after) close_transport(transport);
}

bool bd_airtune_server::starts_session(wdn::transport_t* transport, if_air_protocol* engine,
                                       int code) {
  // A mirroring sender's SETUP answers "stream started": that stream is a session too.
  if (code != k_air_ok && code != k_air_setup_done && code != k_air_stream_started) return false;
  std::string_view method, path;
  if (!request_target(transport, &method, &path) ||
      (!same_name(method, "ANNOUNCE") && !same_name(method, "SETUP")))
    return false;
  uint8_t authorised = 1;
  if (!bd_air::password().empty()) engine->is_authorised(&authorised);
  return authorised != 0;
}

void bd_airtune_server::on_close(int reason, wdn::transport_t* transport) {
  check_worker("bd_airtune_server::on_close");
  air_log(log_level::info, "airtune server on close: %d, %p, %p", reason,
          static_cast<void*>(transport), static_cast<void*>(this));
  if (!find_transport(transport)) return;
  wdn::ref_ptr_t<wdn::transport_t> hold(transport);
  const bool had_context = find_transport(transport)->context != nullptr;
  if (transport == session_) stop_av_server();
  save_auth(transport);
  remove_transport(transport);
  if (had_context) send_server_message(k_srv_airtune_closed);
}

bool bd_airtune_server::close() {
  air_log(log_level::info, "airtune server close.");
  stop_av_server();
  const bool any = close_all_transports();
  send_server_message(k_srv_airtune_closed);
  return any;
}

}  // namespace bd_air
