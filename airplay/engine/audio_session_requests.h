// The RTSP requests of an AirTunes audio session (ANNOUNCE, text SETUP, RECORD, FLUSH,
// GET_PARAMETER, SET_PARAMETER, OPTIONS) and the path of an audio packet to the player. The
// dispatcher has written the common RTSP header block and checked authorisation; each handler
// adds its lines, ends the header block and returns the request's result.
#pragma once

#include "airplay/dmap/dmap_metadata.h"
#include "airplay/engine/if_air_protocol.h"
#include "net/transport.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace wdn {
class text_stream_t;
}

namespace bd_air {

struct air_session;

// Track metadata (title, artist, album) is a few hundred bytes; the artwork that shares its
// request method takes megabytes, metadata never does, and reading each of its items takes time
// on the servers' one worker.
constexpr size_t metadata_body_limit = 64 * 1024;

// One framed request as the handlers see it.
struct air_request {
  const wdn::header_map& headers;
  const char* body;
  size_t body_length;

  // An absent header reads as empty text.
  const std::string& header(const std::string& name) const;
  std::string_view body_text() const {
    return body ? std::string_view(body, body_length) : std::string_view();
  }
};

// The engine fields the audio requests read or change.
struct audio_engine_fields {
  air_session* session;  // null without a session
  const air_ports& own_ports;
  uint32_t& peer_timing_port;
  uint32_t& peer_control_port;
  bool& first_setup;
  std::u16string& client_name;  // at most 256 characters
  std::string& active_remote;
  dmap_metadata& metadata;
};

int handle_announce(audio_engine_fields& engine, const air_request& request,
                    wdn::text_stream_t& out);
// SETUP of a session that announced its stream in SDP.
int handle_setup_text(audio_engine_fields& engine, const air_request& request,
                      wdn::text_stream_t& out);
int handle_record(wdn::text_stream_t& out);
int handle_flush(audio_engine_fields& engine, const air_request& request, wdn::text_stream_t& out);
int handle_get_parameter(wdn::text_stream_t& out);
int handle_set_parameter(audio_engine_fields& engine, const air_request& request,
                         wdn::text_stream_t& out);
// OPTIONS once the sender is authorised.
int handle_options(wdn::text_stream_t& out);

// Opens the player for the session's audio format (ANNOUNCE and binary SETUP).
int open_audio_player(air_session& session, uint32_t channels, uint32_t sample_rate,
                      const uint32_t* alac_params);

// An RTP packet from the media port: -1 without an announced format; sync packets update the
// clock; audio packets go to the player (0 when dropped, else the push's result).
int handle_audio_packet(air_session& session, const uint8_t* packet, size_t length);

// What the session's stream asks of its audio ports' receive buffers (audio_port_need).
audio_port_need audio_port_need_of(const air_session& session);

// The payload of one audio packet (after its RTP header) to the player, decrypted unless the
// session's audio is clear: 0 while audio is not ready (dropped), -1 without payload, without
// observer or with an unsupported format, else the push's result. The packet's sequence and
// time come from the session's RTP timing.
int decrypt_audio(air_session& session, const uint8_t* payload, size_t length);

}  // namespace bd_air
