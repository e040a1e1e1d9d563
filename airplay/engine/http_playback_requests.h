// The AirPlay HTTP requests of playback control, photos, slideshows and receiver description,
// and the sender's replies on the reverse channel. Each handler writes its whole reply and
// returns the request's result; the dispatcher has classified the request and checked
// authorisation for the requests that change a stream.
#pragma once

#include "airplay/engine/audio_session_requests.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace bd_air {

// The engine fields these requests read or change.
struct playback_engine_fields {
  air_session* session;  // null without a session
  bool authorisation_required;
  std::string& info_session_id;
  std::string& reverse_session_id;
  std::string& reverse_host;  // "Host" of POST "/reverse", repeated in reverse-channel requests
  uint32_t event_session;
  char* reverse_request;  // the next request for the reverse channel
  int& reverse_request_length;
  bool& loading_reported;  // a "loading" event went out for the current play request
  int screen_width;
  int screen_height;
  // Whose pictures the photo cache keeps for this engine (the sender's session; 0: none).
  uint64_t photo_owner = 0;
  // The session the sender's requests on this connection named ("X-Apple-Session-ID" of the
  // last that carried one): what its reverse-channel requests name when this connection did not
  // switch itself (its reverse channel is another connection). Null: none.
  const std::string* named_session_id = nullptr;
};

int handle_post_reverse(playback_engine_fields& engine, const air_request& request,
                        wdn::text_stream_t& out);
int handle_post_feedback(const air_request& request, wdn::text_stream_t& out);
int handle_post_play(playback_engine_fields& engine, const air_request& request,
                     wdn::text_stream_t& out);
int handle_post_rate(playback_engine_fields& engine, std::string_view path,
                     wdn::text_stream_t& out);
int handle_post_volume(playback_engine_fields& engine, std::string_view path,
                       wdn::text_stream_t& out);
int handle_post_stop(playback_engine_fields& engine, wdn::text_stream_t& out);
int handle_post_scrub(playback_engine_fields& engine, std::string_view path,
                      wdn::text_stream_t& out);
int handle_get_stream_xml(playback_engine_fields& engine, wdn::text_stream_t& out);
int handle_get_server_info(playback_engine_fields& engine, const air_request& request,
                           wdn::text_stream_t& out);
int handle_get_scrub(playback_engine_fields& engine, wdn::text_stream_t& out);
int handle_get_playback_info(playback_engine_fields& engine, wdn::text_stream_t& out);
int handle_put_photo(playback_engine_fields& engine, const air_request& request,
                     wdn::text_stream_t& out);
int handle_put_slideshows(playback_engine_fields& engine, const air_request& request,
                          wdn::text_stream_t& out);
// A reply of the sender on the reverse channel (request line "HTTP/1.1 ...").
int handle_reverse_reply(playback_engine_fields& engine, const air_request& request);

// POST "/play" body, text or binary property-list form: 0 or -1, k_plist_refused for a binary
// body outside the bounds of plist_bounds.h.
int parse_play_body(air_session& session, const char* body, size_t length);
// A slideshow asset from a reverse-channel reply: 0, or k_plist_refused.
int store_asset(air_session& session, const char* body, size_t length);

// "Date: " with the current UTC time in asctime layout, CR LF.
void write_date_line(wdn::text_stream_t& out);
// The physical address of the first non-loopback adaptor as eight "XX" bytes joined by ':'.
std::string first_adaptor_device_id();

constexpr size_t photo_body_limit = 16u << 20;
constexpr size_t reverse_request_capacity = 1024;

}  // namespace bd_air
