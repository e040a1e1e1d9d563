/*
 * Answers a sender's HTTP and RTSP requests and takes in its mirror and audio data, all for one
 * session at a time. A request passes through a common entry that takes the lock, splits the
 * request line, runs one step and settles the reply length. The usual step looks up the route,
 * demands the passcode where the route asks for it, and calls the handler, which writes into the
 * caller's buffer. Requests, stream data and the plain getters may come from different threads and
 * share the same mutex.
 */
#include "airplay/engine/air_negotiation.h"

#include "airplay/pairing/air_digest.h"
#include "airplay/pairing/passcode_guard.h"
#include "airplay/log/air_log.h"
#include "net/socket_ctx.h"
#include "net/transport.h"

#include "common/platform/util/msg_db.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <new>
#include <span>

namespace bd_air {

namespace {

// Equal without regard to case. The sizes are compared first, so the view needs no terminator and
// a mere prefix does not match. b must not be null.
bool same(std::string_view a, const char* b) {
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

const std::string air_negotiation::request::empty;

// A missing header and an empty one look the same to the caller. The view points into the header
// map and lasts as long as that does.
std::string_view air_negotiation::request::header(const char* name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string_view() : std::string_view(it->second);
}

// Null when memory runs out. The engine starts without a session; create_session has to follow
// before stream data is accepted.
if_air_protocol* create_air_protocol() { return new (std::nothrow) air_negotiation(); }

void release_air_protocol(if_air_protocol* engine) { delete engine; }

// Gives each engine in the process a number of its own, counting from 1. The counter is atomic
// because engines may be made on several threads. The photo handlers receive the number with the
// playback fields.
air_negotiation::air_negotiation() {
  static std::atomic<uint64_t> engines{0};
  photo_owner_ = ++engines;
}

air_negotiation::~air_negotiation() = default;

// Properties are copied, while the observer stays a bare pointer and must outlive the session. A
// session that already exists is replaced.
int air_negotiation::create_session(const std::map<std::string, std::string>* properties,
                                    ns_liveplay::liveplay_it* observer) {
  std::unique_ptr<air_session> s(new (std::nothrow) air_session());
  if (!s) return 0;
  if (properties) s->properties = *properties;
  s->observer = observer;
  // The new session is built before the lock is taken, so other threads wait only for the swap and
  // the end of the old session.
  std::lock_guard<std::mutex> hold(lock_);
  session_ = std::move(s);
  return 0;
}

// Waits for a call in progress, since that holds the lock. Afterwards stream data is refused with
// -1. Calling it without a session does nothing.
int air_negotiation::destroy_session() {
  std::lock_guard<std::mutex> hold(lock_);
  session_.reset();
  return 0;
}

int air_negotiation::handle_request(wdn::transport_t* transport, const char* body, int body_length,
                                    char* reply, int* reply_length) {
  return answer(transport, body, body_length, reply, reply_length,
                &air_negotiation::dispatch_named);
}

// Runs the passcode check alone, without a route lookup, so it applies to whatever path the
// request names. The cast picks the authorise overload that takes just the request.
int air_negotiation::check_passcode(wdn::transport_t* transport, char* reply, int* reply_length) {
  return answer(transport, nullptr, 0, reply, reply_length,
                static_cast<answer_fn>(&air_negotiation::authorise));
}

// Fetches the peer's address and the header map from the transport, then goes on with the common
// entry. Both are optional: without an address the peer stays empty, and without headers an empty
// map is used, which then fails for lack of a request line.
int air_negotiation::answer(wdn::transport_t* transport, const char* body, int body_length,
                            char* reply, int* reply_length, answer_fn step) {
  void* map = nullptr;
  static const header_map none;
  std::string peer;
  void* remote = nullptr;
  if (transport && transport->get_option(wdn::opt_remote_ctx, &remote) == 0 && remote) {
    const auto* ctx = static_cast<const wdn::socket_ctx_t*>(remote);
    peer = wdn::socket_ctx_t::addr_to_text(ctx->m_addr, ctx->m_addr_ver);
  }
  if (!transport || transport->get_option(wdn::k_option_headers, &map) != 0 || !map)
    return answer(none, body, body_length, reply, reply_length, peer, step);
  return answer(*static_cast<const header_map*>(map), body, body_length, reply, reply_length, peer,
                step);
}

// The same as handle_request for a caller that has the headers and peer at hand and no transport.
int air_negotiation::handle(const header_map& headers, const char* body, int body_length,
                            char* reply, int* reply_length, const std::string& peer) {
  return answer(headers, body, body_length, reply, reply_length, peer,
                &air_negotiation::dispatch_named);
}

// The common entry. *reply_length holds the buffer's size on the way in and the reply's length on
// the way out. The mutex is not recursive, so a step must not call the public methods that lock
// it.
int air_negotiation::answer(const header_map& headers, const char* body, int body_length,
                            char* reply, int* reply_length, const std::string& peer,
                            answer_fn step) {
  if (!reply || !reply_length || *reply_length <= 0 || body_length < 0) return k_air_failed;
  std::lock_guard<std::mutex> hold(lock_);
  wdn::text_stream_t out(reply, *reply_length);
  // Filled by position, so the order has to follow the members of request. A null body counts as
  // length 0 whatever body_length says.
  request r{headers,
            {},
            reinterpret_cast<const uint8_t*>(body),
            body ? static_cast<size_t>(body_length) : 0,
            out,
            reply,
            *reply_length,
            reply_length,
            peer};
  // The request line is stored among the headers under this key, spelled exactly so. "POST /stream
  // HTTP/1.1" splits into three tokens, the first being the method.
  auto line = headers.find("MOTHEDS");
  if (line != headers.end()) wdn::split_string(line->second, " ", r.tokens);
  if (r.tokens.empty() || r.tokens[0].empty()) return k_air_failed;
  return finish(r, (this->*step)(r));
}

// Remembers the session id a request names before it is dispatched. A request without the header
// leaves the earlier id in place, so handlers can still see the last one named.
int air_negotiation::dispatch_named(request& r) {
  if (const std::string_view named = r.header("X-Apple-Session-ID"); !named.empty())
    named_session_id_ = named;
  return dispatch(r);
}

// Settles the reply after the step has run. On the two failure results the caller's length stays
// as it was, so it must not be read as a reply length then.
int air_negotiation::finish(request& r, int result) {
  if (result == k_air_failed || result == k_air_photo_unknown_action) return result;
  // A reply that overflowed its buffer is turned into a failure rather than sent cut short.
  if (!r.out.good()) {
    bd_air::air_log(bd_air::log_level::error, "reply to %s does not fit its buffer",
                    r.method().c_str());
    return k_air_failed;
  }
  // Null when finish_with_body has already stored the length, which includes a body the text
  // stream knows nothing of.
  if (r.reply_length) *r.reply_length = r.out.length();
  return result;
}

// Every request the engine answers, in the order the dispatcher tries them. Methods and exact
// paths match without regard to case, "contains" paths as case-sensitive substrings; the
// RTSP methods (any path) also cover a first token "HTTP/1.1", the sender's reply on the
// reverse channel.
const air_negotiation::
    route
        air_negotiation::
            k_routes
                [] =
                    {
                        {"POST", "/pair-setup", route_match::exact, false,
                         [](air_negotiation& e, request& r) { return e.pair_setup(r); }},
                        {"POST", "/pair-verify", route_match::exact, false,
                         [](air_negotiation& e, request& r) { return e.pair_verify(r); }},
                        {"POST", "/stream", route_match::exact, true,
                         [](air_negotiation& e, request& r) { return e.post_stream(r); }},
                        {"POST", "/reverse", route_match::exact, true,
                         [](air_negotiation& e, request& r) {
                           // Collected anew for each request, so the handler sees the session and
                           // settings of this moment.
                           auto f = e.playback_fields();
                           return handle_post_reverse(f, as_request(r), r.out);
                         }},
                        {"POST", "/feedback", route_match::exact, false,
                         [](air_negotiation&, request& r) {
                           // Works from the request alone and needs no engine state.
                           return handle_post_feedback(as_request(r), r.out);
                         }},
                        {"POST", "/play", route_match::exact, true,
                         [](air_negotiation& e, request& r) {
                           auto f = e.playback_fields();
                           return handle_post_play(f, as_request(r), r.out);
                         }},
                        {"POST", "/rate", route_match::contains, true,
                         [](air_negotiation& e, request& r) {
                           // The handler gets the path and neither headers nor body, because the
                           // value stands in the path, as in "/rate?value=1". That is why the
                           // route matches by "contains"; an exact match would miss it.
                           auto f = e.playback_fields();
                           return handle_post_rate(f, r.path(), r.out);
                         }},
                        {"POST", "/volume", route_match::contains, true,
                         [](air_negotiation& e, request& r) {
                           auto f = e.playback_fields();
                           return handle_post_volume(f, r.path(), r.out);
                         }},
                        {"POST", "/stop", route_match::exact, true,
                         [](air_negotiation& e, request& r) {
                           auto f = e.playback_fields();
                           return handle_post_stop(f, r.out);
                         }},
                        {"POST", "/scrub", route_match::contains, true,
                         [](air_negotiation& e, request& r) {
                           auto f = e.playback_fields();
                           return handle_post_scrub(f, r.path(), r.out);
                         }},
                        {"GET", "/info", route_match::exact, false,
                         [](air_negotiation& e, request& r) { return e.get_info(r); }},
                        {"GET", "/stream.xml", route_match::exact, false,
                         [](air_negotiation& e, request& r) {
                           auto f = e.playback_fields();
                           return handle_get_stream_xml(f, r.out);
                         }},
                        {"GET", "/server-info", route_match::exact, false,
                         [](air_negotiation& e, request& r) {
                           auto f = e.playback_fields();
                           return handle_get_server_info(f, as_request(r), r.out);
                         }},
                        {"GET", "/scrub", route_match::exact, false,
                         [](air_negotiation& e, request& r) {
                           // Asks for the position, while POST with the same word sets it. The
                           // method keeps the two apart, so their order does not matter.
                           auto f = e.playback_fields();
                           return handle_get_scrub(f, r.out);
                         }},
                        {"GET", "/playback-info", route_match::exact, false,
                         [](air_negotiation& e, request& r) {
                           auto f = e.playback_fields();
                           return handle_get_playback_info(f, r.out);
                         }},
                        {"PUT", "/photo", route_match::exact, true,
                         [](air_negotiation& e, request& r) {
                           // The picture is the request body. The entry ends with
                           // k_max_picture_body, as do SET_PARAMETER and the reverse-channel
                           // reply; the other routes leave that field at its default.
                           auto f = e.playback_fields();
                           return handle_put_photo(f, as_request(r), r.out);
                         },
                         k_max_picture_body},
                        {"PUT", "/slideshows/1", route_match::exact, true,
                         [](air_negotiation& e, request& r) {
                           auto f = e.playback_fields();
                           return handle_put_slideshows(f, as_request(r), r.out);
                         }},
                        {"OPTIONS", nullptr, route_match::any, true,
                         [](air_negotiation& e, request& r) { return e.options(r); }},
                        {"SETUP", nullptr, route_match::any, true,
                         [](air_negotiation& e, request& r) { return e.setup(r); }},
                        {"TEARDOWN", nullptr, route_match::any, true,
                         [](air_negotiation& e, request& r) { return e.teardown(r); }},
                        {"ANNOUNCE", nullptr, route_match::any, true,
                         [](air_negotiation& e, request& r) {
                           auto f = e.audio_fields();
                           return handle_announce(f, as_request(r), r.out);
                         }},
                        {"FLUSH", nullptr, route_match::any, true,
                         [](air_negotiation& e, request& r) {
                           auto f = e.audio_fields();
                           return handle_flush(f, as_request(r), r.out);
                         }},
                        {"RECORD", nullptr, route_match::any, true,
                         [](air_negotiation&, request& r) { return handle_record(r.out); }},
                        {"GET_PARAMETER", nullptr, route_match::any, false,
                         [](air_negotiation&, request& r) { return handle_get_parameter(r.out); }},
                        {"SET_PARAMETER", nullptr, route_match::any, true,
                         [](air_negotiation& e, request& r) {
                           auto f = e.audio_fields();
                           return handle_set_parameter(f, as_request(r), r.out);
                         },
                         k_max_picture_body},
                        {"HTTP/1.1", nullptr, route_match::any, false,
                         [](air_negotiation& e, request& r) {
                           // Takes in a reply the sender gives, not a request, so no passcode is
                           // asked for and the handler gets no output stream.
                           auto f = e.playback_fields();
                           return handle_reverse_reply(f, as_request(r));
                         },
                         k_max_picture_body},
};

std::span<const air_negotiation::route> air_negotiation::routes() { return k_routes; }

// The first match wins, so a new "contains" route must not stand before a more specific one with
// the same method. POST "/scrub?position=10" passes the exact entries and ends at the "/scrub"
// one. The result points into the constant table and stays valid.
const air_negotiation::route* air_negotiation::find_route(std::string_view method,
                                                          std::string_view path) {
  for (const route& candidate : k_routes) {
    if (!same(method, candidate.method)) continue;
    switch (candidate.path_match) {
      case route_match::any:
        // These entries have a null path, so it must not be compared.
        return &candidate;
      case route_match::exact:
        if (same(path, candidate.path)) return &candidate;
        break;
      case route_match::contains:
        if (path.find(candidate.path) != std::string_view::npos) return &candidate;
        break;
    }
  }
  return nullptr;
}

// Finds the route, checks the passcode and runs the handler. The fallbacks for paths without a
// route follow the method: an empty 200 for POST, nothing for GET, 204 for PUT, and no reply for
// other methods.
int air_negotiation::dispatch(request& r) {
  const std::string& m = r.method();
  // The method decides, not the protocol named in the request line: "POST /pair-setup RTSP/1.0"
  // counts as HTTP here, so no common block is written for it.
  const bool http = same(m, "POST") || same(m, "GET") || same(m, "PUT");
  // RTSP replies start with the common block; a challenge or a reply built anew resets it.
  if (!http) write_common_rtsp_block(r);
  const route* found = find_route(m, r.path());
  if (found) {
    // Anything but 0 means that a 401 or 503 already stands in the buffer, so the handler must not
    // run. The codes for both have to be nonzero for this to hold.
    if (int a = authorise(r, *found)) return a;
    return found->handler(*this, r);
  }
  if (same(m, "POST")) {
    write_empty_http_200(r);
    return k_air_ok;
  }
  if (same(m, "GET")) return k_air_ok;  // nothing written
  if (same(m, "PUT")) {
    r.out << "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n";
    write_date_line(r.out);
    r.out << "\r\n";
    return k_air_ok;
  }
  return k_air_no_reply;
}

// Reads the constant table alone and so takes no lock. A path without a route needs no passcode.
bool air_negotiation::needs_authorisation(std::string_view method, std::string_view path) {
  const route* found = find_route(method, path);
  return found && found->needs_authorisation;
}

int air_negotiation::authorise(request& r, const route& to) {
  return to.needs_authorisation ? authorise(r) : 0;
}

// Returns 0 when the request may go on. A right answer is remembered in authorised_. A wrong or
// absent one leads to a fresh challenge, and one that came too soon is put off.
int air_negotiation::authorise(request& r) {
  if (!authorisation_required()) return 0;
  const bd_air::answer_result answer = bd_air::check_passcode_answer(
      r.peer, r.header("Authorization"), r.method(), r.path(), password_, nonce_);
  switch (answer.kind) {
    case bd_air::answer_kind::right:
      authorised_ = true;
      return 0;
    case bd_air::answer_kind::later:
      return answer_later(r, answer.retry_after_ms);
    case bd_air::answer_kind::wrong:
    case bd_air::answer_kind::none:
      break;
  }
  return challenge(r);
}

// Writes a 503 that says when to try again, in the protocol the request used.
int air_negotiation::answer_later(request& r, int64_t retry_after_ms) {
  // The challenge stands: its nonce stays, so the same answer may come again once allowed.
  const bool rtsp = r.is_rtsp();
  // Drops the common block that dispatch has written for RTSP methods; otherwise the reply would
  // start with a 200.
  r.out.reset();
  r.out << (rtsp ? "RTSP/1.0 503 Service Unavailable\r\n" : "HTTP/1.1 503 Service Unavailable\r\n");
  if (rtsp) r.out << "CSeq: " << r.header("CSeq") << "\r\nServer: AirTunes/200.54\r\n";
  bd_air::write_date_line(r.out);
  // Retry-After counts in seconds, so the wait is converted from milliseconds.
  r.out << "Retry-After: " << static_cast<long long>(bd_air::retry_after_seconds(retry_after_ms))
        << "\r\nContent-Length: 0\r\n\r\n";
  return k_air_answer_later;
}

// Writes a 401 with a new nonce. The nonce is kept, because the next Authorization header is
// checked against it, and replacing it ends the challenge before.
int air_negotiation::challenge(request& r) {
  nonce_ = bd_air::make_nonce();
  const bool rtsp = r.is_rtsp();
  r.out.reset();
  r.out << (rtsp ? "RTSP/1.0 401 Unauthorized\r\n" : "HTTP/1.1 401 Unauthorized\r\n");
  // RTSP senders drop a reply that does not carry their CSeq.
  if (rtsp) r.out << "CSeq: " << r.header("CSeq") << "\r\n";
  bd_air::write_date_line(r.out);
  // OPTIONS gets the realm "itunes", other methods "AirPlay". In Digest authentication the realm
  // is part of what the sender hashes, so the check must expect the same one.
  r.out << "Content-Length: 0\r\nWWW-Authenticate: Digest realm=\""
        << (same(r.method(), "OPTIONS") ? "itunes" : "AirPlay") << "\", nonce=\"" << nonce_
        << "\"\r\n\r\n";
  return k_air_challenged;
}

// Writes the status line and the headers RTSP replies share, without the closing blank line: the
// handler adds its own headers and ends the head. GET_PARAMETER gets a content type, OPTIONS gets
// neither extra line, and the others get the audio jack status.
void air_negotiation::write_common_rtsp_block(request& r) {
  r.out << "RTSP/1.0 200 OK\r\n";
  if (same(r.method(), "GET_PARAMETER"))
    r.out << "Content-Type: text/parameters\r\n";
  else if (!same(r.method(), "OPTIONS"))
    r.out << "Audio-Jack-Status: connected; type=analog\r\n";
  r.out << "CSeq: " << r.header("CSeq") << "\r\nServer: AirTunes/200.54\r\n";
}

void air_negotiation::write_empty_http_200(request& r) {
  r.out << "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
  bd_air::write_date_line(r.out);
  r.out << "\r\n";
}

// Starts the reply over and writes a complete head, blank line included, so the body must follow
// directly. content_length has to equal the size of that body. CSeq is repeated only if the
// request carried one.
void air_negotiation::write_pairing_head(request& r, int content_length) {
  r.out.reset();
  r.out << "RTSP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
        << content_length << "\r\nServer: AirTunes/200.54\r\n";
  if (!r.header("CSeq").empty()) r.out << "CSeq: " << r.header("CSeq") << "\r\n";
  r.out << "\r\n";
}

// Appends a binary body behind the head already in the reply buffer and stores the total length
// itself. The head must be finished before the call. False means that the body did not fit or
// could not be written.
bool air_negotiation::finish_with_body(request& r, const void* body, size_t length) {
  if (!r.out.good()) return false;
  const uint32_t head = static_cast<uint32_t>(r.out.length());
  // The room left is the capacity less the head: with 1000 bytes and a head of 120, a body of up
  // to 880 fits.
  if (length > static_cast<size_t>(r.capacity) - head) {
    bd_air::air_log(bd_air::log_level::error, "reply body of %zu bytes does not fit", length);
    return false;
  }
  // Wraps the caller's buffer with the head counted as already written, so the body lands right
  // behind it. The memory stays the caller's; release gives up the wrapper.
  wdn::msg_db_t* chain = wdn::msg_db_t::create_with(static_cast<uint32_t>(r.capacity), r.reply,
                                                    head, wdn::msg_db_t::f_borrowed, nullptr);
  if (!chain) return false;
  const bool ok = chain->write(body, static_cast<uint32_t>(length)) == wdn::r_ok;
  if (ok) *r.reply_length = static_cast<int>(chain->length());
  chain->release();
  r.reply_length = nullptr;  // stored here, not by finish()
  return ok;
}

// What the audio handlers work on. The order must match the members of the struct, and the session
// pointer is null when there is no session.
bd_air::audio_engine_fields air_negotiation::audio_fields() {
  return {session_.get(), ports_,       peer_timing_port_, peer_control_port_,
          first_setup_,   client_name_, active_remote_,    metadata_};
}

// The counterpart for playback, filled by position as well. Whether a passcode is required is
// worked out at the moment of the call. The last entry is the address of an engine member, so the
// struct must not outlive the engine.
bd_air::playback_engine_fields air_negotiation::playback_fields() {
  return {session_.get(),
          authorisation_required(),
          info_session_id_,
          reverse_session_id_,
          reverse_host_,
          event_session_number_,
          reverse_request_,
          reverse_request_length_,
          loading_reported_,
          static_cast<int>(desktop_width_),
          static_cast<int>(desktop_height_),
          photo_owner_,
          &named_session_id_};
}

// Passes the body with its length, as a picture or other binary body may hold zero bytes.
bd_air::air_request air_negotiation::as_request(const request& r) {
  return {r.headers, reinterpret_cast<const char*>(r.body), r.body_length};
}

int air_negotiation::options(request& r) { return bd_air::handle_options(r.out); }

// Any nonzero flag counts as authorised.
void air_negotiation::set_authorised(uint8_t flag) {
  std::lock_guard<std::mutex> hold(lock_);
  authorised_ = flag != 0;
}

void air_negotiation::is_authorised(uint8_t* flag) {
  std::lock_guard<std::mutex> hold(lock_);
  if (flag) *flag = authorised_ ? 1 : 0;
}

// Copies the peer's signing key, for which the caller provides 32 bytes. False, with the buffer
// untouched, when there is no session or it is not paired.
bool air_negotiation::get_paired_key(uint8_t key[32]) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!session_ || !session_->paired) return false;
  std::memcpy(key, session_->peer_signing_key, 32);
  return true;
}

// Null is stored as an empty text. The returned pointer leads into the stored password and holds
// until the next call changes it.
const char* air_negotiation::set_password(const char* text) {
  std::lock_guard<std::mutex> hold(lock_);
  password_ = text ? text : "";
  return password_.c_str();
}

void air_negotiation::get_info_session_id(std::string* out) {
  std::lock_guard<std::mutex> hold(lock_);
  if (out) *out = info_session_id_;
}

void air_negotiation::get_reverse_session_id(std::string* out) {
  std::lock_guard<std::mutex> hold(lock_);
  if (out) *out = reverse_session_id_;
}

// Hands out the stored pointer itself, not a copy of the bytes. Either argument may be null if it
// is not wanted.
void air_negotiation::get_reverse_request(const char** out, int* length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (out) *out = reverse_request_;
  if (length) *length = reverse_request_length_;
}

// Replies to SETUP name these ports, so they have to be set before the sender gets that far. Null
// keeps the earlier ones.
void air_negotiation::set_ports(const air_ports* ports) {
  std::lock_guard<std::mutex> hold(lock_);
  if (ports) ports_ = *ports;
}

// Returned by value: the copy is made under the lock, so a request that changes the metadata on
// another thread can't disturb the caller. Album and artist work the same way.
std::string air_negotiation::get_title() {
  std::lock_guard<std::mutex> hold(lock_);
  return metadata_.title;
}

std::string air_negotiation::get_album() {
  std::lock_guard<std::mutex> hold(lock_);
  return metadata_.album;
}

std::string air_negotiation::get_artist() {
  std::lock_guard<std::mutex> hold(lock_);
  return metadata_.artist;
}

// Clears the keys but keeps the session, its properties and its observer. Mirror data that follows
// is dropped until a request sets up the stream again.
int air_negotiation::reset_session() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!session_) return -1;
  session_->clear_keys();
  return 0;
}

// Feeds raw stream bytes, cut anywhere, to the session's mirror, which calls the lambda for each
// complete access unit. Without a session the result is -1, while empty input is no error and
// gives 0.
int air_negotiation::on_mirror_data(const uint8_t* data, int length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!session_) return -1;
  if (!data || length <= 0) return 0;
  // The lock stays held while the player takes a unit, so push must not call back into a method
  // that locks this engine.
  ns_liveplay::liveplay_it* observer = session_->observer;
  return session_->mirror.feed(data, static_cast<size_t>(length),
                               [observer](const uint8_t* unit, size_t n, uint64_t ms) {
                                 if (!observer)
                                   return static_cast<int>(ns_liveplay::k_err_no_stream);
                                 // Both records live on the stack and the packet points at the
                                 // timing and the unit, so the player must copy what it wants to
                                 // keep past push.
                                 ns_liveplay::timing_record_t timing{0, ms, 0};
                                 ns_liveplay::packet_t packet{};
                                 packet.payload_type = ns_liveplay::k_payload_h264;
                                 packet.unit_bits = 8;
                                 packet.attached_size = sizeof timing;
                                 packet.attached = &timing;
                                 packet.data = unit;
                                 packet.length = static_cast<uint32_t>(n);
                                 return observer->push(&packet);
                               });
}

// Null or a negative length gives -1, the same as a missing session; unlike mirror data, a null
// packet is not passed over quietly.
int air_negotiation::on_audio_packet(const uint8_t* packet, int length) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!session_ || !packet || length < 0) return -1;
  return bd_air::handle_audio_packet(*session_, packet, static_cast<size_t>(length));
}

// Without a session a default-constructed need is returned.
audio_port_need air_negotiation::get_audio_port_need() {
  std::lock_guard<std::mutex> hold(lock_);
  return session_ ? bd_air::audio_port_need_of(*session_) : audio_port_need{};
}

// Adds up datagrams the host dropped and passes each new count, not the total, to the player. The
// log gets at most one line a second, and what was held back is added to the next line.
void air_negotiation::count_audio_host_drops(uint64_t datagrams) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!session_ || datagrams == 0) return;
  air_session& s = *session_;
  s.audio_host_dropped += datagrams;
  // The player says so when the silence it plays comes from them.
  if (s.observer) s.observer->set(ns_liveplay::k_set_host_drops, &datagrams);
  s.audio_host_unsaid += datagrams;
  const uint64_t now = ns_liveplay::audio_drops_t::steady_now_ms();
  // The first drop is logged at once, because the time is still 0. If 5 are dropped then, 3 more
  // after 400 ms stay unsaid; another 2 after 1200 ms give a line with 5 new and 10 in all.
  if (s.audio_host_said_ms != 0 && now - s.audio_host_said_ms < 1000) return;
  air_log(log_level::warning,
          "AirTunes audio: %llu audio packets dropped by this host before they were read (their "
          "port's receive buffer was full: the receiver did not read in time); %llu in all",
          static_cast<unsigned long long>(s.audio_host_unsaid),
          static_cast<unsigned long long>(s.audio_host_dropped));
  // Reset only after a line was written, so counts held back are not lost.
  s.audio_host_unsaid = 0;
  s.audio_host_said_ms = now;
}

// The stream type named by the last TEARDOWN, or -1 without a session.
int air_negotiation::get_stream_type() {
  std::lock_guard<std::mutex> hold(lock_);
  return session_ ? session_->last_teardown_type : -1;
}

void air_negotiation::set_mobile_screen_size(uint32_t width, uint32_t height) {
  std::lock_guard<std::mutex> hold(lock_);
  mobile_width_ = width;
  mobile_height_ = height;
}

// Width and height change together under the lock, so a request can't see one new and one old
// value. This size is the one passed on with the playback fields.
void air_negotiation::set_desktop_screen_size(uint32_t width, uint32_t height) {
  std::lock_guard<std::mutex> hold(lock_);
  desktop_width_ = width;
  desktop_height_ = height;
}

}  // namespace bd_air
