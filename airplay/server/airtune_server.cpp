#include "airplay/server/airtune_server.h"

#include "airplay/log/air_log.h"
#include "airplay/server/sender_memory.h"
#include "airplay/server/server_adaptor.h"

#include "net/net_msg.h"
#include "common/platform/util/thread_mgr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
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
  session_sender_ = {};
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
  transport->set_option(wdn::opt_tcp_keepalive, const_cast<uint32_t*>(&k_keepalive_seconds));
  // An engine of its own, holding nothing: the application hears of a device once it starts a
  // session (take_session), not when it connects.
  bd_server_protocol& protocol = bd_server_protocol::instance();
  info_map info;
  fill_service_info(info);
  info["srvname"] = record_.service_name;
  entry& e = transports_[transport];
  if (!protocol.create_pending(transport, info)) {
    air_log(log_level::error, "no engine for a new AirTunes connection");
    close_transport(transport);
    return;
  }
  e.context = &protocol;
  // The ports its engine announces; they open only if the connection starts a session.
  e.port_base = bd_av_server::next_port_base();
  if (if_air_protocol* engine = protocol.find_engine(transport)) {
    const air_ports ports{uint32_t(e.port_base + 1), uint32_t(e.port_base + 2), e.port_base,
                          uint32_t(e.port_base + 4), uint32_t(e.port_base + 3)};
    engine->set_ports(&ports);
    engine->set_mobile_screen_size(static_cast<uint32_t>(screen_[2]),
                                   static_cast<uint32_t>(screen_[3]));
    engine->set_desktop_screen_size(static_cast<uint32_t>(screen_[0]),
                                    static_cast<uint32_t>(screen_[1]));
    authorise_engine(engine, need_password(transport));
  }
}

void bd_airtune_server::note_progress(wdn::transport_t* transport, if_air_protocol* engine,
                                      int code) {
  entry* e = find_transport(transport);
  std::string_view method, path;
  if (!e || !engine || code != k_air_ok || !request_target(transport, &method, &path)) return;
  uint8_t reached = 0;
  uint8_t key[32];
  if (same_name(method, "POST") && path == "/pair-verify" && engine->get_paired_key(key))
    reached = 2;
  else if (same_name(method, "POST") && (path == "/pair-setup" || path == "/pair-verify"))
    reached = 1;
  uint8_t authorised = 0;
  if (!bd_air::password().empty()) engine->is_authorised(&authorised);
  if (authorised) reached = 3;
  if (reached <= e->progress) return;
  e->progress = reached;
  e->progress_ms = bd_air::now_ms();
}

void bd_airtune_server::take_session(wdn::transport_t* transport) {
  const std::string address = peer_address(transport);
  note_proof(transport);
  const sender_proof starting = proof_of(transport);
  bd_server_protocol& protocol = bd_server_protocol::instance();
  // A session runs: this server's, or a stream whose control connection has gone.
  void* control = nullptr;
  void* mirror = nullptr;
  const bool running =
      session_ != nullptr || (protocol.airtunes_transports(&control, &mirror) && mirror);
  // The same device proves the key the running session's device proved, or names itself as it
  // did; an address says nothing of it (devices share one behind a NAT, a device moves), nor does
  // the passcode, which every device that starts a session with one set knows.
  const bool same_device = proves(starting, session_sender_) == proven::device ||
                           (!starting.named.empty() && starting.named == session_sender_.named);
  if (session_) {
    air_log(log_level::info, "a new session ends the running one (%s device)",
            same_device ? "the same" : "another");
    close_transport(session_);  // on_close closes its media ports and ends its context
  }
  // What is left of the last session (a stream, or a mirroring connection yet to stream).
  bool streamed = false;
  if (protocol.end_airtunes_without_control(true, &streamed) && streamed)
    send_server_message(k_srv_mirror_closed);
  entry* e = find_transport(transport);
  int open_result = 0;
  if (!e || !protocol.start_session(transport, &open_result)) {
    air_log(log_level::error, "the session could not start: %p", static_cast<void*>(transport));
    return;
  }
  session_ = transport;
  session_sender_ = starting;
  {
    std::lock_guard<std::mutex> hold(ports_lock_);
    ports_for_ = nullptr;
  }
  if (start_av_server(transport, e->port_base)) {
    // The reply that starts the session goes out once its media ports listen: a sender sends
    // at once, and a datagram to a closed port would end its stream.
    std::unique_lock<std::mutex> hold(ports_lock_);
    if (!ports_ready_.wait_for(hold, std::chrono::milliseconds(k_ports_wait_ms),
                               [&] { return ports_for_ == transport; }))
      air_log(log_level::warning, "media ports not reported within %d ms",
              static_cast<int>(k_ports_wait_ms));
  } else {
    air_log(log_level::error, "fail to start av server: %p", static_cast<void*>(this));
  }
  air_log(log_level::info, "airtune session started: %p, %s", static_cast<void*>(transport),
          address.c_str());
  send_server_message(k_srv_new_connection, running && !same_device ? 2 : 1);
  if (open_result != 0) {
    // The stream it announced cannot play: the user is told, as at an announce.
    char text[k_show_text_size];
    if (load_server_string(k_str_no_audio_device, text))
      send_server_message(k_srv_show_text, 2, text, sizeof text);
  }
}

int64_t bd_airtune_server::last_media_ms(wdn::transport_t* transport) {
  if (transport != session_) return 0;
  // A mirroring sender may say nothing more on this connection while its records arrive on
  // the mirroring port: they keep the session alive too.
  const int64_t mirror = bd_server_protocol::instance().last_mirror_data_ms();
  return std::max(av_ ? av_->last_packet_ms() : 0, mirror);
}

void bd_airtune_server::on_ports_ready(wdn::transport_t* session, const air_ports& ports) {
  {
    std::lock_guard<std::mutex> hold(ports_lock_);
    ports_for_ = session;
  }
  ports_ready_.notify_all();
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

void bd_airtune_server::receive(const char* data, int length, wdn::transport_t* transport) {
  check_worker("bd_airtune_server::receive");
  air_log(log_level::debug, "airtune receive data: %d, %p", length, static_cast<void*>(transport));
  if (!data || length < 0 || !transport || !av_) return;
  entry* e = find_transport(transport);
  if (!e) return;
  e->pending.append(data, static_cast<size_t>(length));
  if (!is_request_complete(transport, e->pending.size())) return;
  wdn::ref_ptr_t<wdn::transport_t> hold(transport);
  if_air_protocol* engine = e->context ? e->context->find_engine(transport) : nullptr;
  if (!engine) {
    e->pending.clear();
    transport->reset();
    return;
  }
  note_name(transport, sender_proof::names::device);
  apply_sender_memory(transport, engine);
  std::string request;
  request.swap(e->pending);
  char reply[4096];
  int reply_length = 4095;
  int code = engine->handle_request(transport, request.data(), static_cast<int>(request.size()),
                                    reply, &reply_length);
  report_wrong_answers();
  // ANNOUNCE answers the player's own result; a failed open (no audio device) is answered like
  // one with keys: the sender gets its reply and the user the no-audio-device text.
  if (code < 0) code = k_air_audio_open_failed;
  log_reply("airtune server response", code, reply, reply_length);
  const bool starts = starts_session(transport, engine, code);
  if (starts && transport != session_) take_session(transport);
  // What a request does beyond its reply (the window, song texts) is the session's alone.
  const bool in_session = transport == session_;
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
  // A challenge stands until it is answered: its user is typing the code (or waits the time the
  // receiver asked for before answering again).
  note_request(transport, starts && in_session, code,
               std::string_view(reply, reply_length > 0 ? static_cast<size_t>(reply_length) : 0));
  note_progress(transport, engine, code);
  if (code == k_air_teardown && in_session) {
    const int type = engine->get_stream_type();
    if (type == 96) {
      send_server_message(k_srv_teardown_audio);
      if (av_) av_->set_audio_ready(false);
    } else if (type == 110) {
      send_server_message(k_srv_teardown_video);
      if (av_) av_->set_video_ready(false);
    }
  }
  if (code == k_air_stream_started && in_session) {
    if (entry* now = find_transport(transport)) now->stream = true;
  }
  air_log(log_level::debug, "call transport reset");
  transport->reset();
  if (code == k_air_challenged) {
    // The passcode is shown for the user who types it, whichever connection asks.
    send_server_message(k_srv_challenge, 0, session_password_.data(),
                        static_cast<int>(session_password_.size()));
  } else if (code == k_air_metadata && in_session) {
    const std::string title = engine->get_title(), artist = engine->get_artist(),
                      album = engine->get_album();
    const char* texts[3] = {title.c_str(), artist.c_str(), album.c_str()};
    send_server_message(k_srv_song_info, 0, texts, sizeof texts);
  } else if (code == k_air_audio_open_failed && in_session) {
    char text[k_show_text_size];
    if (load_server_string(k_str_no_audio_device, text))
      send_server_message(k_srv_show_text, 2, text, sizeof text);
  }
  if (close_after) close_transport(transport);
}

bool bd_airtune_server::starts_session(wdn::transport_t* transport, if_air_protocol* engine,
                                       int code) {
  std::string_view method, path;
  if (!request_target(transport, &method, &path)) return false;
  // A session starts with the SETUP that names its media ports (senders use them at once, and
  // only the session's are open), a mirroring sender's with its stream's set-up ("stream
  // started"), or with a RECORD.
  const bool setup = (code == k_air_setup_done || code == k_air_stream_started ||
                      code == k_air_audio_open_failed) &&
                     same_name(method, "SETUP");
  const bool record = code == k_air_ok && same_name(method, "RECORD");
  const bool stream =
      code == k_air_stream_started && same_name(method, "POST") && path == "/stream";
  if (!setup && !record && !stream) return false;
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
  // Only the session's connection ends what shows and plays; the others held nothing.
  const bool was_session = transport == session_;
  if (was_session) stop_av_server();
  save_auth(transport);
  remove_transport(transport);
  if (was_session) send_server_message(k_srv_airtune_closed);
}

bool bd_airtune_server::close() {
  air_log(log_level::info, "airtune server close.");
  stop_av_server();
  const bool any = close_all_transports();
  send_server_message(k_srv_airtune_closed);
  return any;
}

}  // namespace bd_air
