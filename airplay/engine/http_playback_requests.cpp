/*
 * Turns playback, photo, slideshow and description requests into calls on the session's player and
 * replies written to a text stream. The shared state is the engine fields: session ids, the
 * reverse-channel host, one buffer for the next reverse-channel request and the flag for a
 * reported "loading" event. A handler that wants the sender asked or told something builds that
 * request into the buffer before it returns its result code. Bodies are parsed into the session
 * first, and the player then gets its commands through the session's observer, so handlers that
 * drive it fail when the session or observer is null.
 */
#include "airplay/engine/http_playback_requests.h"

#include "airplay/log/air_log.h"
#include "airplay/engine/air_plist.h"
#include "airplay/engine/air_session.h"
#include "airplay/http/airplay_texts.h"
#include "airplay/http/playback_requests.h"

#include "common/platform/util/text_stream.h"
#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>

namespace bd_air {

namespace {

// The date line ends only itself, so the blank line that closes the header is added here.
void http_200_empty(wdn::text_stream_t& out) {
  out << "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
  write_date_line(out);
  out << "\r\n";
}

// Each build replaces the buffer's request.
void keep_reverse_request(playback_engine_fields& engine, const std::string& request) {
  // Clearing the buffer and its length first means a request that does not fit leaves an empty
  // one, not the previous text. A request of exactly 1024 bytes still fits and then has no
  // terminating zero, so readers must go by the length.
  memset(engine.reverse_request, 0, reverse_request_capacity);
  engine.reverse_request_length = 0;
  if (request.size() > reverse_request_capacity) {
    air_log(log_level::warning, "reverse-channel request too long (%zu bytes); not sent",
            request.size());
    return;
  }
  memcpy(engine.reverse_request, request.data(), request.size());
  engine.reverse_request_length = static_cast<int>(request.size());
}

// Senders may ask for playback before they open the reverse channel; the "Host" they name is
// the same on both connections.
void take_host_from(playback_engine_fields& engine, const air_request& request) {
  // Fills the host only while it is empty, so the one taken by POST "/reverse" or by an earlier
  // request stays.
  if (engine.reverse_host.empty()) engine.reverse_host = request.header("Host");
}

// The session a request for the reverse channel names: the one that channel switched under, or
// the one this connection's requests named.
const std::string& channel_session_id(const playback_engine_fields& engine) {
  // With neither id known this returns the empty reverse id. The result is a reference into the
  // engine's strings, so it must be used before those change.
  if (!engine.reverse_session_id.empty() || !engine.named_session_id)
    return engine.reverse_session_id;
  return *engine.named_session_id;
}

// Tests the session before its observer, so callers may use engine.session->observer directly once
// this returns true.
bool has_observer(const playback_engine_fields& engine) {
  return engine.session && engine.session->observer;
}

// Duration (whole seconds as the player reports them) and position in seconds.
void playback_position(ns_liveplay::liveplay_it& player, double& duration, double& position) {
  // Both values start at 0, so a query that writes nothing yields 0. The player gives the position
  // as a share of the duration: 0.25 of 200 seconds becomes 50. The duration's 32 bits are read as
  // unsigned.
  int32_t raw_duration = 0;
  double ratio = 0;
  player.query(ns_liveplay::k_query_duration, &raw_duration);
  player.query(ns_liveplay::k_query_position, &ratio);
  duration = static_cast<double>(static_cast<uint32_t>(raw_duration));
  position = ratio * duration;
}

// The body must be complete before the header goes out, because Content-Length is its size in
// bytes.
void write_xml_reply(wdn::text_stream_t& out, const std::string& body, bool with_date) {
  out << "HTTP/1.1 200 OK\r\nContent-Type: text/x-apple-plist+xml\r\n";
  if (with_date) write_date_line(out);
  out << "Content-Length: " << static_cast<unsigned>(body.size()) << "\r\n\r\n" << body;
}

// An item of another type is treated like a missing one. The node still belongs to the dictionary
// and must not be freed by itself.
plist_t dict_item(plist_t dict, const char* key, plist_type type) {
  plist_t node = plist_dict_get_item(dict, key);
  return node && plist_get_node_type(node) == type ? node : nullptr;
}

// An item that yields no text becomes an empty string, which parse_play_body takes as absent.
std::string string_item(plist_t dict, const char* key) {
  return bd_air::plist_text(plist_dict_get_item(dict, key)).value_or(std::string());
}

// Looks for the mark anywhere in the body, not just at its start. Callers rule out a null body
// first.
bool is_binary_plist(const char* body, size_t length) {
  return std::string_view(body, length).find("bplist") != std::string_view::npos;
}

// A binary body's root dictionary; *refused when the bounds refused the body (a body that is
// no property list, or whose root is no dictionary, is simply not read).
plist_t read_binary_dict(const char* body, size_t length, bool* refused) {
  // A root that is returned belongs to the caller, which must free it once the last item has been
  // read.
  bd_air::plist_verdict verdict;
  plist_t root = bd_air::read_bounded_dictionary(body, length, &verdict);
  *refused = !root && verdict != bd_air::plist_verdict::ok &&
             verdict != bd_air::plist_verdict::malformed;
  return root;
}

}  // namespace

// The day is padded with a space to two places, so the value keeps 24 characters: "Sat Dec  5
// 18:00:00 2026". The line carries its own CR LF but does not end the header.
void write_date_line(wdn::text_stream_t& out) {
  // Fixed English names keep the text independent of the process locale.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t now = time(nullptr);
  tm utc{};
  // The reentrant form fills a local, so concurrent callers do not share a result.
  gmtime_r(&now, &utc);
  char text[64];
  snprintf(text, sizeof text, "Date: %s %s %2d %02d:%02d:%02d %d\r\n", days[utc.tm_wday % 7],
           months[utc.tm_mon % 12], utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
           utc.tm_year + 1900);
  out << text;
}

// Walks the adaptors until one gives a non-empty id. The result is empty when the list cannot be
// read or no adaptor fits.
std::string first_adaptor_device_id() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string id;
  for (const ifaddrs* a = list; a && id.empty(); a = a->ifa_next) {
    // An entry may have no address at all, so the pointer is tested before its family. AF_PACKET
    // entries are the ones that carry the link-layer address.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || (a->ifa_flags & IFF_LOOPBACK))
      continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    // The id has eight bytes while an Ethernet address has six, so the last two stay 0. The
    // minimum keeps a longer reported length from running past the array.
    uint8_t address[8] = {};
    memcpy(address, link->sll_addr, std::min<size_t>(link->sll_halen, sizeof address));
    id = device_id_text(address);
  }
  freeifaddrs(list);
  return id;
}

// The text form sets URL, position, flag and date together, while the binary form changes just
// what its items supply and leaves the rest of the session as it was. A binary body that is
// malformed returns 0 with the session untouched.
int parse_play_body(air_session& s, const char* body, size_t length) {
  if (!body) return -1;
  if (!is_binary_plist(body, length)) {
    play_request play;
    // Parsing into a local keeps the session unchanged when the text is rejected.
    if (parse_play_text(std::string_view(body, length), play) != 0) return -1;
    s.url = play.url;
    s.start_position = play.start_position;
    s.start_is_estimated = play.start_is_estimated;
    // The text form stores no date, so one left by an earlier binary request is cleared.
    s.start_date[0] = s.start_date[1] = 0;
    return 0;
  }
  bool refused;
  plist_t root = read_binary_dict(body, length, &refused);
  if (!root) return refused ? k_plist_refused : 0;  // otherwise the binary form never fails
  // When "Content-Location" exists it decides alone, as a string or as raw data; "host" and "path"
  // are then not consulted, even if it has some other type.
  if (plist_t location = plist_dict_get_item(root, "Content-Location")) {
    if (plist_get_node_type(location) == PLIST_STRING) {
      s.url = string_item(root, "Content-Location");
    } else if (const auto data = bd_air::plist_bytes(location)) {
      s.url.assign(*data);
    }
  } else {
    const std::string host = string_item(root, "host");
    const std::string path = string_item(root, "path");
    if (!host.empty() && !path.empty()) s.url = "http://" + host + path;
  }
  // A numeric position wins over a date and clears the estimate flag, which may still be set from
  // an earlier request.
  if (const auto start = bd_air::plist_real(plist_dict_get_item(root, "Start-Position"))) {
    s.start_position = *start;
    s.start_is_estimated = false;
  } else if (plist_t date = dict_item(root, "Start-Estimated-Date", PLIST_DATE)) {
    // A date sets the estimate flag, and handle_post_play answers such a request with
    // k_air_failed.
    int32_t seconds = 0, micros = 0;
    plist_get_date_val(date, &seconds, &micros);
    s.start_date[0] = static_cast<uint32_t>(seconds);
    s.start_date[1] = static_cast<uint32_t>(micros);
    s.start_is_estimated = true;
  }
  // The session holds its own copies by now, so the whole tree can go.
  plist_free(root);
  return 0;
}

// A null or non-binary body counts as success with nothing stored. Data and id are taken
// separately, so a reply with just one of them leaves the other at its old value.
int store_asset(air_session& s, const char* body, size_t length) {
  if (!body || !is_binary_plist(body, length)) return 0;
  bool refused;
  plist_t root = read_binary_dict(body, length, &refused);
  if (!root) return refused ? k_plist_refused : 0;
  if (const auto data = bd_air::plist_bytes(plist_dict_get_item(root, "data")))
    s.asset.assign(data->begin(), data->end());
  // The inner dictionary belongs to the root and goes with it, so only the root is freed.
  if (plist_t info = dict_item(root, "info", PLIST_DICT))
    if (const auto id = bd_air::plist_uint(plist_dict_get_item(info, "id"))) s.asset_id = *id;
  plist_free(root);
  return 0;
}

// Replaces the session id and host even when earlier requests had set them, unlike take_host_from.
// Later requests for the reverse channel are built from these two.
int handle_post_reverse(playback_engine_fields& engine, const air_request& request,
                        wdn::text_stream_t& out) {
  engine.reverse_session_id = request.header("X-Apple-Session-ID");
  engine.reverse_host = request.header("Host");
  out << "HTTP/1.1 101 Switching Protocols\r\n";
  write_date_line(out);
  out << "Upgrade: PTTH/1.0\r\nConnection: Upgrade\r\n\r\n";
  return k_air_reverse_switched;
}

// This reply is RTSP, not HTTP: it repeats the request's CSeq so that the sender can match it, and
// touches no engine state.
int handle_post_feedback(const air_request& request, wdn::text_stream_t& out) {
  out << "RTSP/1.0 200 OK\r\nCSeq: " << request.header("CSeq")
      << "\r\nContent-Length: 0\r\nServer: AirTunes/200.54\r\n\r\n";
  return k_air_ok;
}

// Parses the body into the session, hands the URL to the player as a packet, then prepares the
// "loading" event. Since parsing comes first, the session may already hold the new URL when a
// later check fails.
int handle_post_play(playback_engine_fields& engine, const air_request& request,
                     wdn::text_stream_t& out) {
  air_session* s = engine.session;
  if (!s || parse_play_body(*s, request.body, request.body_length) != 0) return k_air_failed;
  if (!s->observer || s->start_is_estimated) return k_air_failed;
  take_host_from(engine, request);
  ns_liveplay::packet_t packet{};
  packet.payload_type = ns_liveplay::k_payload_play_note;
  packet.unit_bits = 8;
  // The packet points into the session's URL, so that string must not change until push returns.
  packet.data = reinterpret_cast<const uint8_t*>(s->url.data());
  packet.length = static_cast<uint32_t>(s->url.size());
  packet.start_position = s->start_position;
  s->observer->push(&packet);
  // The host has to be taken before this call, or a sender without a reverse channel yet would get
  // an event with no host.
  keep_reverse_request(engine, build_event_request(event_loading, channel_session_id(engine),
                                                   engine.event_session, engine.reverse_host));
  // Keeps the next playback-info poll from preparing a second "loading" event.
  engine.loading_reported = true;
  http_200_empty(out);
  return k_air_play;
}

int handle_post_rate(playback_engine_fields& engine, std::string_view path,
                     wdn::text_stream_t& out) {
  double rate = 0;
  // A path without a value is still answered 200, and the player is not called.
  if (number_in_path(path, "value=", rate)) {
    if (!has_observer(engine)) return k_air_failed;
    // The player gets just play or pause, split at 0.5: 0.5 plays, 0.4999 pauses. The exact rate
    // is kept in the session, where playback-info reads it.
    engine.session->observer->control(
        rate >= 0.5 ? ns_liveplay::k_control_play : ns_liveplay::k_control_pause, nullptr);
    engine.session->rate = rate;
  }
  http_200_empty(out);
  return k_air_ok;
}

int handle_post_volume(playback_engine_fields& engine, std::string_view path,
                       wdn::text_stream_t& out) {
  double value = 0;
  if (number_in_path(path, "value=", value)) {
    if (!has_observer(engine)) return k_air_failed;
    // The sender's fraction becomes whole hundredths, cut off and not rounded: 0.5 gives 50, 0.999
    // gives 99.
    int volume = static_cast<int>(value * 100);
    engine.session->observer->set(ns_liveplay::k_set_volume, &volume);
  }
  http_200_empty(out);
  return k_air_ok;
}

int handle_post_stop(playback_engine_fields& engine, wdn::text_stream_t& out) {
  if (!has_observer(engine)) return k_air_failed;
  engine.session->observer->control(ns_liveplay::k_control_stop, nullptr);
  // Cleared so that a playback-info poll after the stop can prepare a "loading" event again.
  engine.loading_reported = false;
  http_200_empty(out);
  return k_air_stop;
}

int handle_post_scrub(playback_engine_fields& engine, std::string_view path,
                      wdn::text_stream_t& out) {
  double position = 0;
  if (number_in_path(path, "position=", position)) {
    if (!has_observer(engine)) return k_air_failed;
    int32_t raw_duration = 0;
    engine.session->observer->query(ns_liveplay::k_query_duration, &raw_duration);
    const auto duration = static_cast<uint32_t>(raw_duration);
    // Without a known duration the seconds cannot be turned into a share of the whole, so the
    // request is answered 200 with no seek.
    if (duration != 0) {
      // The player seeks by fraction: second 30 of 120 becomes 0.25.
      double fraction = position / duration;
      engine.session->observer->control(ns_liveplay::k_control_seek, &fraction);
    }
  }
  http_200_empty(out);
  return k_air_ok;
}

int handle_get_stream_xml(playback_engine_fields& engine, wdn::text_stream_t& out) {
  if (!engine.session) return k_air_failed;
  engine.session->announce_seen = true;
  write_xml_reply(out, stream_description_xml(engine.screen_width, engine.screen_height), false);
  return k_air_ok;
}

// Also works without a session; the device id then comes from the first adaptor, as it does when
// the session's "deviceid" is missing or empty.
int handle_get_server_info(playback_engine_fields& engine, const air_request& request,
                           wdn::text_stream_t& out) {
  engine.info_session_id = request.header("X-Apple-Session-ID");
  // The servers give every session the published device id; it names the same adaptor.
  std::string device_id;
  if (engine.session) {
    const auto it = engine.session->properties.find("deviceid");
    if (it != engine.session->properties.end()) device_id = it->second;
  }
  const std::string body =
      server_info_xml(device_id.empty() ? first_adaptor_device_id() : device_id);
  out << "HTTP/1.1 200 OK\r\nContent-Type: text/x-apple-plist+xml\r\nContent-Length: "
      << static_cast<unsigned>(body.size()) << "\r\n";
  write_date_line(out);
  out << "\r\n" << body;
  return k_air_ok;
}

int handle_get_scrub(playback_engine_fields& engine, wdn::text_stream_t& out) {
  out << "HTTP/1.1 200 OK\r\nContent-Type: text/parameters\r\n";
  write_date_line(out);
  if (!has_observer(engine)) return k_air_failed;
  double duration = 0, position = 0;
  playback_position(*engine.session->observer, duration, position);
  // Built before the length line because that line needs its size.
  const std::string body = scrub_body(duration, position);
  out << "Content-Length: " << static_cast<unsigned>(body.size()) << "\r\n\r\n" << body;
  return k_air_ok;
}

int handle_get_playback_info(playback_engine_fields& engine, wdn::text_stream_t& out) {
  if (!has_observer(engine)) return k_air_failed;
  double duration = 0, position = 0;
  playback_position(*engine.session->observer, duration, position);
  write_xml_reply(out, playback_info_xml(duration, position, engine.session->rate), true);
  // The answer goes into a local that nothing reads, and the reply is already written by this
  // point.
  int32_t unused = 0;
  engine.session->observer->query(ns_liveplay::k_query_value, &unused);
  // Senders poll this every second; one "loading" event per play request is enough.
  if (engine.loading_reported) return k_air_ok;
  keep_reverse_request(engine, build_event_request(event_loading, channel_session_id(engine),
                                                   engine.event_session, engine.reverse_host));
  // Set together with the request, so that k_air_reverse_ready is returned once until a stop
  // clears the flag.
  engine.loading_reported = true;
  return k_air_reverse_ready;
}

// Checks run in a fixed order: authorisation, size, action, then observer. A locked receiver
// therefore answers 403 whatever the body or headers hold, and an oversized body is refused before
// its bytes are used.
int handle_put_photo(playback_engine_fields& engine, const air_request& request,
                     wdn::text_stream_t& out) {
  if (engine.authorisation_required) {
    out << "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n";
    write_date_line(out);
    out << "\r\n";
    return k_air_photo;
  }
  // The limit is 16 << 20, or 16777216 bytes; a body of exactly that size still passes.
  if (request.body_length > photo_body_limit) {
    air_log(log_level::warning, "photo of %zu bytes refused", request.body_length);
    return k_air_failed;
  }
  const int action = photo_action(request.header("X-Apple-AssetAction"));
  if (action < 0) return k_air_photo_unknown_action;
  if (!has_observer(engine)) return k_air_failed;
  const std::string& key = request.header("X-Apple-AssetKey");
  // The record borrows the key's characters and the packet borrows the record, so both are valid
  // only while push runs.
  ns_liveplay::asset_record_t asset{key.c_str(), static_cast<uint32_t>(key.size()),
                                    static_cast<uint32_t>(action), engine.photo_owner};
  ns_liveplay::packet_t packet{};
  packet.payload_type = ns_liveplay::k_payload_jpeg;
  packet.unit_bits = 8;
  packet.attached_size = sizeof asset;
  packet.attached = &asset;
  // Showing a cached picture needs just its key, so any body sent along is ignored and the packet
  // stays without data.
  if (action != ns_liveplay::k_asset_show) {
    packet.data = reinterpret_cast<const uint8_t*>(request.body);
    packet.length = request.body ? static_cast<uint32_t>(request.body_length) : 0;
  }
  const int pushed = engine.session->observer->push(&packet);
  if (action == ns_liveplay::k_asset_show && pushed == ns_liveplay::k_err_not_cached) {
    // Nothing is shown: the sender is told so, and sends the picture itself.
    air_log(log_level::info, "displayCached of a picture not in this session's cache: 412");
    out << "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n";
    write_date_line(out);
    out << "\r\n";
    return k_air_ok;
  }
  http_200_empty(out);
  // Storing a picture ahead of time changes nothing on screen and returns k_air_ok; the other
  // actions return k_air_photo.
  return action == ns_liveplay::k_asset_cache ? k_air_ok : k_air_photo;
}

int handle_put_slideshows(playback_engine_fields& engine, const air_request& request,
                          wdn::text_stream_t& out) {
  // The reply is the same empty list whatever the settings say, so it is written before the body
  // is parsed.
  const std::string empty = empty_plist_xml();
  out << "HTTP/1.1 200 OK\r\nContent-Length: " << static_cast<unsigned>(empty.size()) << "\r\n";
  write_date_line(out);
  out << "\r\n" << empty;
  slideshow_settings settings;
  // Without a session this gives -1, and the 200 reply already written stands.
  const int parsed =
      engine.session ? parse_slideshow_settings(request.body, request.body_length, settings) : -1;
  if (parsed == k_plist_refused) {
    // Drops the reply written above, so a refused body does not go out with a 200.
    out.reset();
    return k_air_failed;
  }
  if (parsed != 0) return k_air_ok;
  air_session& s = *engine.session;
  // Duration and theme keep their earlier values when the body leaves them out, while the playing
  // state is set on every parsed request.
  if (settings.has_duration) s.slideshow_duration = settings.slide_duration;
  if (settings.has_theme) s.theme = settings.theme;
  s.slideshow_playing = settings.playing;
  if (!s.slideshow_playing) return k_air_ok;
  take_host_from(engine, request);
  // Only a playing slideshow needs pictures, so the first asset request is prepared here;
  // handle_reverse_reply prepares the following ones.
  keep_reverse_request(engine,
                       build_asset_request(channel_session_id(engine), engine.reverse_host));
  return k_air_reverse_ready;
}

int handle_reverse_reply(playback_engine_fields& engine, const air_request& request) {
  const std::string& length = request.header("Content-Length");
  // A reply without content ends the exchange here: nothing is stored and no further asset is
  // asked for.
  if (length.empty() || length == "0") return k_air_no_reply;
  if (engine.session && store_asset(*engine.session, request.body, request.body_length) != 0)
    return k_air_failed;
  // Each reply with content leads to the next asset request, which keeps the pictures coming. This
  // also happens without a session, where nothing is stored.
  keep_reverse_request(engine,
                       build_asset_request(channel_session_id(engine), engine.reverse_host));
  return k_air_asset_ready;
}

}  // namespace bd_air
