// The engine's pairing, stream set-up and receiver-information requests.
#include "airplay/log/air_log.h"
#include "airplay/engine/air_negotiation.h"
#include "airplay/engine/air_pairing.h"
#include "airplay/engine/air_plist.h"
#include "airplay/pairing/beamdock_key_module.h"
#include "airplay/pairing/device_key.h"
#include "airplay/engine/stream_keys.h"

#include <cstring>

namespace bd_air {

namespace {

bool mobile_model(const std::string& model) {
  return model.find("iPad") != std::string::npos || model.find("iPhone") != std::string::npos ||
         model.find("iPod") != std::string::npos;
}

}  // namespace

int air_negotiation::pair_setup(request& r) {
  pair_verify_second_ = false;
  if (r.body_length != 32) {
    // One complete refusal, never a pairing head followed by another reply.
    r.out.reset();
    r.out << "RTSP/1.0 400 Bad Request\r\nContent-Length: 0\r\nServer: AirTunes/200.54\r\n";
    if (!r.header("CSeq").empty()) r.out << "CSeq: " << r.header("CSeq") << "\r\n";
    r.out << "\r\n";
    return k_air_ok;
  }
  write_pairing_head(r, 32);
  uint8_t key[32] = {};
  if (session_) {
    bd_air::device_public_key(key);
    // The sender's signing key: its pair-verify signature must verify under it.
    std::memcpy(session_->peer_signing_key, r.body, 32);
    session_->peer_signing_key_pinned = true;
    session_->has_peer_signing_key = true;
  }
  return finish_with_body(r, key, sizeof key) ? k_air_ok : k_air_failed;
}

int air_negotiation::pair_verify(request& r) {
  if (!pair_verify_second_) {
    pair_verify_second_ = true;
    first_setup_ = true;
    write_pairing_head(r, 96);
    uint8_t out[bd_air::k_pair_verify_reply] = {};
    size_t n = sizeof out;
    if (!session_ || bd_air::pair_verify_start(*session_, r.body, r.body_length, out, &n) != 0)
      std::memset(out, 0, sizeof out);
    return finish_with_body(r, out, sizeof out) ? k_air_ok : k_air_failed;
  }
  pair_verify_second_ = false;
  if (!session_ || bd_air::pair_verify_finish(*session_, r.body, r.body_length) != 0) {
    bd_air::air_log(bd_air::log_level::warning, "pair-verify: sender signature refused");
    first_setup_ = false;
    r.out.reset();
    r.out << "RTSP/1.0 470 Connection Authorization Required\r\nContent-Length: 0\r\n"
             "Server: AirTunes/200.54\r\n";
    if (!r.header("CSeq").empty()) r.out << "CSeq: " << r.header("CSeq") << "\r\n";
    r.out << "\r\n";
    return k_air_refused;
  }
  write_pairing_head(r, 0);
  return k_air_ok;
}

int air_negotiation::post_stream(request& r) {
  if (!session_) return k_air_failed;
  air_session& s = *session_;
  if (bd_air::parse_stream_body(r.body, r.body_length, s.screen_key_data, s.screen_iv) != 0)
    return k_air_failed;
  std::memcpy(s.screen_iv_start, s.screen_iv, 16);
  if (!bd_air::take_session_key(s, BEAMDOCK_STREAM_SCREEN) || !bd_air::derive_stream_key(s))
    return k_air_failed;
  mirroring_set_up_ = true;
  r.out.reset();
  return k_air_stream_started;
}

int air_negotiation::get_info(request& r) {
  if (!session_) return k_air_failed;
  const bool mobile = mobile_model(session_->model);
  bd_air::info_facts facts;
  facts.properties = &session_->properties;
  facts.width = mobile ? mobile_width_ : desktop_width_;
  facts.height = mobile ? mobile_height_ : desktop_height_;
  bd_air::device_public_key(facts.public_key);
  std::vector<char> plist;
  if (bd_air::build_info_reply(facts, &plist) != 0) return k_air_failed;
  return finish_with_plist(r, plist) ? k_air_ok : k_air_failed;
}

int air_negotiation::setup(request& r) {
  if (!session_) return k_air_failed;
  if (session_->announce_seen) {  // the SDP form of an audio session
    auto fields = audio_fields();
    return bd_air::handle_setup_text(fields, as_request(r), r.out);
  }
  return setup_binary(r);
}

int air_negotiation::setup_binary(request& r) {
  air_session& s = *session_;
  bd_air::setup_body b;
  if (bd_air::parse_setup_body(r.body, r.body_length, &b) != 0) return k_air_failed;
  bool audio = false;
  if (!b.has_streams) {
    s.stream_connection_id = 0;
    s.audio_connection_id = 0;
  } else if (b.stream_is_dictionary) {
    audio = b.type && *b.type == 96;
    if (audio) {
      if (b.ct) s.audio_format = bd_air::audio_format_from_ct(*b.ct);
      if (b.spf) s.timing.set_clock_rate(static_cast<uint32_t>(*b.spf * 100));
      if (b.connection_id) s.audio_connection_id = *b.connection_id;
    } else {
      if (b.type) s.stream_type = *b.type;
      if (b.connection_id) s.stream_connection_id = *b.connection_id;
    }
  }
  if (b.has_ekey) {
    s.key_taken = false;
    std::memcpy(s.screen_key_data, b.ekey, 72);
    std::memcpy(s.audio_key_data, b.ekey, 72);
  }
  if (b.has_eiv) {
    std::memcpy(s.screen_iv, b.eiv, 16);
    std::memcpy(s.screen_iv_start, b.eiv, 16);
    std::memcpy(s.audio_iv, b.eiv, 16);
  }
  if (b.timing_port) peer_timing_port_ = static_cast<uint32_t>(*b.timing_port);
  if (b.model) s.model = *b.model;
  if (b.os_build_version) s.os_build_version = *b.os_build_version;
  if (!s.key_taken) {
    if (!bd_air::take_session_key(s, audio ? BEAMDOCK_STREAM_AUDIO : BEAMDOCK_STREAM_SCREEN))
      return k_air_failed;
    s.key_taken = true;
  }

  std::vector<char> plist;
  const bool first = first_setup_;
  first_setup_ = false;
  int result;
  if (audio) {
    bd_air::build_setup_reply_audio(first, ports_.timing, ports_.event, ports_.control,
                                    ports_.server, &plist);
    if (bd_air::derive_audio_key(s) != 0) return k_air_failed;
    s.timing.reset();
    static constexpr uint32_t k_alac_defaults[11] = {352, 0, 16, 40, 10, 14, 2, 255, 0, 0, 44100};
    result = bd_air::open_audio_player(s, 2, 44100, k_alac_defaults) == 0 ? k_air_setup_done
                                                                          : k_air_audio_open_failed;
  } else {
    bd_air::build_setup_reply_screen(first, ports_.timing, ports_.event, ports_.screen_data,
                                     s.stream_connection_id != 0, &plist);
    if (!bd_air::derive_stream_key(s)) return k_air_failed;
    mirroring_set_up_ = true;
    result = k_air_stream_started;
  }
  if (plist.empty()) return k_air_failed;
  return finish_with_plist(r, plist) ? result : k_air_failed;
}

int air_negotiation::teardown(request& r) {
  int result = k_air_ok;
  if (r.header("Content-Type") == "application/x-apple-binary-plist") {
    if (!session_) return k_air_failed;
    int type = session_->last_teardown_type;
    if (bd_air::parse_teardown_body(r.body, r.body_length, &type) == bd_air::k_plist_refused)
      return k_air_failed;
    session_->last_teardown_type = static_cast<uint8_t>(type);
    bd_air::air_log(bd_air::log_level::info, "teardown mediatype: %d", type);
    result = k_air_teardown;
  }
  r.out << "\r\n";
  return result;
}

bool air_negotiation::finish_with_plist(request& r, const std::vector<char>& plist) {
  r.out.reset();
  r.out << "RTSP/1.0 200 OK\r\nContent-Type: application/x-apple-binary-plist\r\nContent-Length: "
        << static_cast<uint32_t>(plist.size())
        << "\r\nServer: AirTunes/200.54\r\nCSeq: " << r.header("CSeq") << "\r\n\r\n";
  return finish_with_body(r, plist.data(), plist.size());
}

}  // namespace bd_air
