/*
 * Answers the RTSP requests of an audio session and carries its packets to the player. ANNOUNCE
 * fixes the format, clock rate and keys in the air_session, SETUP exchanges ports, and FLUSH and
 * SET_PARAMETER pass positions, volume, artwork and metadata on. Packets enter at
 * handle_audio_packet, which lets the session's timing classify them, and leave through
 * decrypt_audio, which pushes them to the observer with their time. Until ANNOUNCE has set the
 * format and made the audio ready, packets are counted as dropped.
 */
#include "airplay/engine/audio_session_requests.h"

#include "airplay/log/air_log.h"
#include "airplay/engine/air_session.h"
#include "airplay/pairing/beamdock_key_module.h"
#include "airplay/audio/rtp_packet.h"
#include "airplay/audio/rtsp_parameters.h"
#include "airplay/audio/rtsp_transport.h"
#include "airplay/audio/sdp_announce.h"
#include "airplay/engine/stream_keys.h"

#include "common/platform/util/text_stream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace bd_air {

namespace {

constexpr size_t client_name_capacity = 256;

// UTF-8 to UTF-16; malformed bytes become U+FFFD.
std::u16string utf16_of(std::string_view text, size_t limit) {
  // The limit counts UTF-16 units, not characters. For example C3 A9 has a lead byte with one
  // continuation byte: 3 shifted left by 6, with 0x29 added, is U+00E9, one unit.
  std::u16string out;
  for (size_t i = 0; i < text.size() && out.size() < limit;) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells how many bytes follow. -1 stands for a byte that cannot lead, such as a
    // stray continuation byte.
    const int extra = c < 0x80         ? 0
                      : (c >> 5) == 6  ? 1
                      : (c >> 4) == 14 ? 2
                      : (c >> 3) == 30 ? 3
                                       : -1;
    uint32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    // Checked before the loop below reads ahead, so a sequence cut off by the end of the text is
    // malformed and no byte past it is read.
    bool ok = extra >= 0 && i + static_cast<size_t>(extra) < text.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      ok = (cc & 0xC0) == 0x80;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Skips one byte and not the whole sequence, so a good character right after a broken one
    // survives. E2 82 at the end of the text gives two replacement characters.
    if (!ok || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    i += 1 + static_cast<size_t>(extra);
    if (cp >= 0x10000) {
      // A surrogate pair is kept whole or left out: with room for a single unit the text ends
      // here. U+1F600 becomes D83D DE00.
      if (out.size() + 2 > limit) break;
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Header lines bring their own line end, so this adds the blank line that closes the block. A body
// has to be written after it.
void end_headers(wdn::text_stream_t& out) { out << "\r\n"; }

// A session whose ANNOUNCE carried no key attributes sends its audio in clear.
bool is_clear_audio(const air_session& s) { return s.audio_ready && !s.audio_cipher.ready(); }

}  // namespace

const std::string& air_request::header(const std::string& name) const {
  // The static string lets the function return a reference even when nothing was found. Callers
  // cannot tell a missing header from an empty one.
  static const std::string empty;
  const auto it = headers.find(name);
  return it == headers.end() ? empty : it->second;
}

int open_audio_player(air_session& s, uint32_t channels, uint32_t sample_rate,
                      const uint32_t* alac_params) {
  if (!s.observer) return k_air_failed;
  ns_liveplay::open_config_t config{};
  config.kind = ns_liveplay::k_open_audio;
  config.channels = channels;
  config.sample_rate = sample_rate;
  // Reads the format from the session, so the caller must have stored it before. Without ALAC
  // parameters the player gets a configuration that does not announce ALAC.
  if (s.audio_format == audio_format_alac && alac_params) {
    config.alac = 1;
    static_assert(sizeof config.alac_params == 11 * sizeof(uint32_t));
    memcpy(&config.alac_params, alac_params, sizeof config.alac_params);
  }
  return s.observer->open(&config);
}

int handle_announce(audio_engine_fields& engine, const air_request& request,
                    wdn::text_stream_t& out) {
  air_session* s = engine.session;
  if (!s) return k_air_failed;
  // Set before the SDP is read, like the client name, so both also change when the announcement is
  // then refused.
  s->announce_seen = true;
  engine.client_name = utf16_of(request.header("X-Apple-Client-Name"), client_name_capacity);

  sdp_audio_announce sdp;
  switch (parse_announce_sdp(request.body_text(), sdp)) {
    case sdp_result::ok:
      break;
    case sdp_result::rsa_key:
      air_log(log_level::warning, "ANNOUNCE refused: the sender wants an RSA-wrapped audio key");
      return k_air_failed;
    case sdp_result::unknown_codec:
      air_log(log_level::warning, "ANNOUNCE refused: unknown audio encoding");
      return k_air_failed;
    default:
      air_log(log_level::warning, "ANNOUNCE refused: incomplete or malformed SDP");
      return k_air_failed;
  }
  s->audio_format = sdp.format;
  s->timing.set_clock_rate(sdp.clock_rate);
  s->timing.reset();
  // Keys of an earlier announcement do not carry over.
  s->audio_ready = false;
  s->audio_cipher.clear();

  if (!s->observer) return k_air_failed;
  // A failure to open does not end the request: the keys are still taken and the headers written,
  // and the result is returned at the end.
  int result = open_audio_player(*s, sdp.channels, sdp.sample_rate, sdp.alac_params.data());

  // Ready audio with an empty cipher is what is_clear_audio takes for clear. If there are key
  // attributes but no usable key, audio_ready stays false and decrypt_audio drops the packets.
  if (!sdp.key_attributes) {
    s->audio_ready = true;  // clear audio
  } else if (sdp.has_key) {
    memcpy(s->audio_key_data, sdp.key_data.data(), sizeof s->audio_key_data);
    memcpy(s->audio_iv, sdp.iv.data(), sizeof s->audio_iv);
    // The session key has to be taken before the audio key can be derived from it. Only when both
    // worked does a failed open get its own code; otherwise the player's own result is returned.
    if (take_session_key(*s, BEAMDOCK_STREAM_AUDIO) && derive_audio_key(*s) == 0 && result != 0)
      result = k_air_audio_open_failed;
  } else {
    air_log(log_level::warning,
            "ANNOUNCE: audio key attributes of the wrong size; audio will be dropped");
  }
  end_headers(out);
  return result;
}

int handle_setup_text(audio_engine_fields& engine, const air_request& request,
                      wdn::text_stream_t& out) {
  const rtsp_transport transport = parse_rtsp_transport(request.header("Transport"));
  if (transport.kind == rtsp_transport::unknown) return k_air_failed;
  // Ports are stored for UDP alone; another known transport is answered too but leaves the peer
  // ports as they were.
  if (transport.kind == rtsp_transport::udp) {
    engine.peer_timing_port = transport.timing_port;
    engine.peer_control_port = transport.control_port;
  }
  out << "Session: DEADBEEF\r\n"
      << rtsp_transport_reply(transport, engine.own_ports.server, engine.own_ports.control,
                              engine.own_ports.timing);
  engine.first_setup = false;
  end_headers(out);
  return k_air_setup_done;
}

int handle_record(wdn::text_stream_t& out) {
  out << "Audio-Latency: 12\r\n";
  end_headers(out);
  return k_air_ok;
}

int handle_flush(audio_engine_fields& engine, const air_request& request, wdn::text_stream_t& out) {
  const std::string& info = request.header("RTP-Info");
  uint16_t sequence = 0;
  uint32_t rtp_time = 0;
  // A FLUSH without a readable RTP-Info is still answered with OK and moves nothing.
  if (!info.empty() && parse_rtp_info(info, sequence, rtp_time)) {
    if (!engine.session || !engine.session->observer) return k_air_failed;
    // What follows is timed afresh, as a stream's start is: the sync points of what was
    // flushed would place it as if it had never paused.
    engine.session->timing.flush(rtp_time);
    ns_liveplay::rtp_position_t position{};
    position.sequence = sequence;
    position.rtp_time = rtp_time;
    engine.session->observer->set(ns_liveplay::k_set_rtp_position, &position);
  }
  end_headers(out);
  return k_air_ok;
}

int handle_get_parameter(wdn::text_stream_t& out) {
  // The body is built first because its length has to stand in the headers before it.
  const std::string body = get_parameter_body();
  out << "Content-Length: " << static_cast<unsigned>(body.size()) << "\r\n";
  end_headers(out);
  out << body;
  return k_air_ok;
}

int handle_set_parameter(audio_engine_fields& engine, const air_request& request,
                         wdn::text_stream_t& out) {
  air_session* s = engine.session;
  const std::string& type = request.header("Content-Type");
  int result = k_air_ok;
  if (type == "text/parameters") {
    const std::string_view body = request.body_text();
    if (body.find("volume") != std::string_view::npos) {
      engine.active_remote = request.header("Active-Remote");
      double db = 0;
      const bool given = parse_volume_parameter(body, db);
      if (!s || !s->observer) return k_air_failed;
      // 0 serves as "nothing to set", so a volume line that cannot be read leaves the player's
      // volume alone.
      int volume = given ? volume_from_db(db) : 0;
      if (volume != 0) s->observer->set(ns_liveplay::k_set_volume, &volume);
    }
  } else if (type == "image/jpeg") {
    if (!s || !s->observer) return k_air_failed;
    static const char key[] = "audiophoto";
    // The record is a local and the image belongs to the request, so the pointers in the packet
    // hold just for the push below.
    ns_liveplay::asset_record_t asset{key, sizeof key - 1, ns_liveplay::k_asset_show};
    ns_liveplay::packet_t packet{};
    packet.payload_type = ns_liveplay::k_payload_jpeg;
    packet.unit_bits = 8;
    packet.attached_size = sizeof asset;
    packet.attached = &asset;
    packet.data = reinterpret_cast<const uint8_t*>(request.body);
    packet.length = static_cast<uint32_t>(request.body_length);
    s->observer->push(&packet);
    result = k_air_artwork;
  } else if (type == "application/x-dmap-tagged") {
    // Checked before the collector sees the body. A content type that none of the branches knows
    // is answered with OK and ignored.
    if (request.body_length > metadata_body_limit) {
      air_log(log_level::warning, "metadata of %zu bytes refused", request.body_length);
      return k_air_failed;
    }
    if (request.body) dmap_collect_metadata(request.body, request.body_length, engine.metadata);
    result = k_air_metadata;
  }
  end_headers(out);
  return result;
}

int handle_options(wdn::text_stream_t& out) {
  out << "Public: ANNOUNCE, SETUP, PLAY, DESCRIBE, REDIRECT, RECORD, PAUSE, FLUSH, TEARDOWN, "
         "OPTIONS, "
         "GET_PARAMETER, SET_PARAMETER, POST, GET\r\n";
  end_headers(out);
  return k_air_ok;
}

// The line is passed as an argument and not as the format, so a percent sign in it is printed as
// it is.
void log_audio_drops(const char* line) { air_log(log_level::warning, "%s", line); }

audio_port_need audio_port_need_of(const air_session& s) {
  const uint32_t rate = s.timing.clock_rate();
  if (s.audio_format == audio_format_none || rate == 0) return {};
  // Senders put 352 frames or more in a packet (4096 in lossless ones over TCP, 480 in AAC-ELD):
  // no stream sends more packets a second. The kernel charges each datagram of a few KiB with a
  // buffer and its head: 2,304 bytes for a 1,420-byte packet on the loopback, a 4 KiB page and
  // more where the network driver receives into pages.
  constexpr uint64_t frames_per_packet = 352, charge_per_packet = 4096 + 256;
  // What a sender may have the kernel hold for it, whatever rate and delay it names.
  constexpr uint64_t most = 8 << 20;
  audio_port_need need;
  need.delay_ms = s.timing.latency_ms();
  // Rounds up to whole packets, in 64 bits so that the product does not overflow. At 2,000 ms and
  // 44,100 Hz this is 88,200,000 / 352,000, or 251 packets, and 1,092,352 bytes, well below the
  // limit.
  const uint64_t packets =
      (uint64_t(need.delay_ms) * rate + frames_per_packet * 1000 - 1) / (frames_per_packet * 1000);
  need.bytes = uint32_t(std::min(packets * charge_per_packet, most));
  return need;
}

namespace {

// The steady clock does not jump when the wall clock is set, so intervals between two readings
// hold.
uint64_t steady_ms() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// An audio packet's RTP payload type, before the session's timing has its say.
bool is_audio_rtp(const uint8_t* packet, size_t length) {
  // 12 bytes are the fixed RTP header. The mask removes the marker bit, which shares its byte with
  // the payload type.
  return packet && length >= 12 && (packet[1] & 0x7F) == rtp_type_audio;
}

}  // namespace

int handle_audio_packet(air_session& s, const uint8_t* packet, size_t length) {
  if (is_audio_rtp(packet, length)) ++s.audio_arrived;
  // Must see the packet before decrypt_audio runs, which takes the sequence number and play time
  // from the timing object and not from the packet.
  const int type = s.timing.classify_rtp(packet, length);
  if (s.audio_format == audio_format_none) {
    if (is_audio_rtp(packet, length))
      s.audio_drops.count(ns_liveplay::audio_drop::not_ready, 1, steady_ms());
    return -1;
  }
  if (type != rtp_type_audio) {
    // Audio before the stream's clock rate is known has no time to play at.
    if (is_audio_rtp(packet, length))
      s.audio_drops.count(ns_liveplay::audio_drop::not_ready, 1, steady_ms());
    return 0;
  }
  const long offset = rtp_payload_offset(packet, length);
  // A packet without payload is passed on as null, not dropped here, so that decrypt_audio counts
  // it under the first cause that applies.
  if (offset < 0 || static_cast<size_t>(offset) >= length) return decrypt_audio(s, nullptr, 0);
  return decrypt_audio(s, packet + offset, length - static_cast<size_t>(offset));
}

int decrypt_audio(air_session& s, const uint8_t* payload, size_t payload_length) {
  // The order of these checks picks the cause that is counted when several apply. Audio that is
  // not ready returns 0, the other drops -1.
  if (!s.audio_ready) {
    s.audio_drops.count(ns_liveplay::audio_drop::not_ready, 1, steady_ms());
    return 0;
  }
  if (!s.observer) {
    s.audio_drops.count(ns_liveplay::audio_drop::no_player, 1, steady_ms());
    return -1;
  }
  if (!payload) {
    s.audio_drops.count(ns_liveplay::audio_drop::undecodable, 1, steady_ms());
    return -1;
  }
  uint32_t payload_type = 0;
  switch (s.audio_format) {
    case audio_format_pcm:
      payload_type = ns_liveplay::k_payload_pcm;
      break;
    case audio_format_alac:
      payload_type = ns_liveplay::k_payload_alac;
      break;
    case audio_format_aac_eld:
      payload_type = ns_liveplay::k_payload_aac_eld;
      break;
    default:
      s.audio_drops.count(ns_liveplay::audio_drop::undecodable, 1, steady_ms());
      return -1;
  }
  // Usual packets fit the stack buffer and need no allocation. Both buffers are declared outside
  // the branch because data may point into them until the push.
  uint8_t small[2048];
  std::vector<uint8_t> large;
  const uint8_t* data = payload;
  if (!is_clear_audio(s)) {
    uint8_t* plain = small;
    if (payload_length > sizeof small) {
      large.resize(payload_length);
      plain = large.data();
    }
    // CBC works on blocks of 16 bytes, and the rest at the end is copied as it came. Of 1,420
    // bytes, 1,408 are decrypted and 12 copied.
    const size_t whole = payload_length & ~static_cast<size_t>(15);
    if (!s.audio_cipher.decrypt(s.audio_iv, payload, plain, whole)) {
      s.audio_drops.count(ns_liveplay::audio_drop::undecodable, 1, steady_ms());
      return -1;
    }
    memcpy(plain + whole, payload + whole, payload_length - whole);
    data = plain;
  }

  // Lives on the stack like the decrypted bytes, so the record's pointers end with this call.
  ns_liveplay::timing_record_t timing{};
  timing.sequence = s.timing.packet_sequence();
  timing.time_ms = static_cast<uint64_t>(s.timing.packet_time());
  timing.latency_ms = s.timing.latency_ms();
  ns_liveplay::packet_t record{};
  record.payload_type = payload_type;
  record.unit_bits = s.audio_format == audio_format_pcm ? 16 : 8;
  record.attached_size = sizeof timing;
  record.attached = &timing;
  record.data = data;
  record.length = static_cast<uint32_t>(payload_length);
  // A packet the player refuses (none open for audio, no decoder, no room) is counted and
  // logged where it is refused; the result goes back to the media server as it is.
  return s.observer->push(&record);
}

}  // namespace bd_air
