// The protocol engine of one connection context (see if_air_protocol.h).
#pragma once

#include "airplay/engine/air_session.h"
#include "airplay/engine/audio_session_requests.h"
#include "net/transport.h"
#include "airplay/engine/http_playback_requests.h"
#include "airplay/engine/if_air_protocol.h"

#include "common/platform/util/text_stream.h"

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bd_air {

class air_negotiation : public if_air_protocol {
 public:
  using header_map = wdn::header_map;

  air_negotiation();
  ~air_negotiation() override;

  int create_session(const std::map<std::string, std::string>* properties,
                     ns_liveplay::liveplay_it* observer) override;
  int destroy_session() override;
  int handle_request(wdn::transport_t* transport, const char* body, int body_length, char* reply,
                     int* reply_length) override;
  int check_passcode(wdn::transport_t* transport, char* reply, int* reply_length) override;
  void set_authorised(uint8_t flag) override;
  void is_authorised(uint8_t* flag) override;
  bool get_paired_key(uint8_t key[32]) override;
  const char* set_password(const char* text) override;
  void get_info_session_id(std::string* out) override;
  void get_reverse_session_id(std::string* out) override;
  void get_reverse_request(const char** out, int* length) override;
  void set_ports(const air_ports* ports) override;
  std::string get_title() override;
  std::string get_album() override;
  std::string get_artist() override;
  int reset_session() override;
  int on_mirror_data(const uint8_t* data, int length) override;
  int on_audio_packet(const uint8_t* packet, int length) override;
  audio_port_need get_audio_port_need() override;
  void count_audio_host_drops(uint64_t datagrams) override;
  int get_stream_type() override;
  void set_mobile_screen_size(uint32_t width, uint32_t height) override;
  void set_desktop_screen_size(uint32_t width, uint32_t height) override;

  // handle_request with the header fields given directly (the transport's map) and the peer's
  // address, by which wrong passcode answers are paced.
  int handle(const header_map& headers, const char* body, int body_length, char* reply,
             int* reply_length, const std::string& peer = {});

 private:
  struct request;
  // What a request is answered with: the dispatcher, or the passcode check alone.
  using answer_fn = int (air_negotiation::*)(request&);
  int answer(const header_map& headers, const char* body, int body_length, char* reply,
             int* reply_length, const std::string& peer, answer_fn step);
  int answer(wdn::transport_t* transport, const char* body, int body_length, char* reply,
             int* reply_length, answer_fn step);

 public:
  // The routes: the one list of the requests the engine answers, read by the dispatcher and
  // by the authorisation check. The first route whose method and path match serves.
  enum class route_match { exact, contains, any };
  // Senders' keys, pairing messages, SDP, property lists and settings are a few KB; pictures
  // (photos, slideshow assets, artwork) are the only bodies of megabytes.
  static constexpr uint32_t k_max_small_body = 64 * 1024;
  static constexpr uint32_t k_max_picture_body = wdn::k_max_body;
  struct route {
    const char* method;
    const char* path;  // null for route_match::any
    route_match path_match;
    bool needs_authorisation;  // with a password set, answered only once the sender passed Digest
    int (*handler)(air_negotiation& engine, request& r);
    // The most body bytes a request of the route may carry; the transport keeps no more.
    uint32_t max_body = k_max_small_body;
  };
  static std::span<const route> routes();
  static const route* find_route(std::string_view method, std::string_view path);
  // Whether a request starts, changes or controls a stream (and so needs authorisation).
  static bool needs_authorisation(std::string_view method, std::string_view path);

 private:
  // One request while it is being answered.
  struct request {
    const header_map& headers;
    std::vector<std::string> tokens;  // method, path, version
    const uint8_t* body;
    size_t body_length;
    wdn::text_stream_t& out;
    char* reply;
    int capacity;
    int* reply_length;
    const std::string& peer;

    std::string_view header(const char* name) const;
    const std::string& method() const { return tokens[0]; }
    const std::string& path() const { return tokens.size() > 1 ? tokens[1] : empty; }
    bool is_rtsp() const { return tokens.size() > 2 && tokens[2].rfind("RTSP/", 0) == 0; }
    static const std::string empty;
  };

  static const route k_routes[];

  int dispatch(request& r);

  // Authorisation of requests that start, change or control a stream.
  bool authorisation_required() const { return !password_.empty() && !authorised_; }
  // 0 when the request may go on, else the challenge was written: k_air_challenged.
  int authorise(request& r, const route& to);
  int authorise(request& r);
  int dispatch_named(request& r);
  int challenge(request& r);
  // A passcode answer that may not be tried yet: 503 with the seconds to wait.
  int answer_later(request& r, int64_t retry_after_ms);

  // Replies.
  void write_common_rtsp_block(request& r);
  void write_empty_http_200(request& r);
  void write_pairing_head(request& r, int content_length);
  // Stores the header text and appends a binary body behind it; false when it does not fit.
  bool finish_with_body(request& r, const void* body, size_t length);
  // A binary property-list reply, built anew.
  bool finish_with_plist(request& r, const std::vector<char>& plist);
  int finish(request& r, int result);

  // Pairing, keys and property-list requests.
  int pair_setup(request& r);
  int pair_verify(request& r);
  int post_stream(request& r);
  int get_info(request& r);
  int options(request& r);
  int setup(request& r);
  int setup_binary(request& r);
  int teardown(request& r);

  // The engine fields that the audio session and playback requests work on.
  bd_air::audio_engine_fields audio_fields();
  bd_air::playback_engine_fields playback_fields();
  static bd_air::air_request as_request(const request& r);

  std::u16string client_name_;
  std::unique_ptr<air_session> session_;
  bd_air::dmap_metadata metadata_;
  bool mirroring_set_up_ = false;
  char reverse_request_[1024] = {};
  int reverse_request_length_ = 0;
  std::string info_session_id_, reverse_session_id_, reverse_host_;
  // The session the last request that named one named.
  std::string named_session_id_;
  uint32_t event_session_number_ = 1;
  uint32_t peer_timing_port_ = 0, peer_control_port_ = 0;
  air_ports ports_ = {};
  std::string password_;
  bool authorised_ = false;
  std::string nonce_;
  std::string active_remote_;
  bool pair_verify_second_ = false;
  bool first_setup_ = false;
  bool loading_reported_ = false;
  uint32_t mobile_width_ = 0, mobile_height_ = 0;
  uint32_t desktop_width_ = 0, desktop_height_ = 0;
  // The photo cache keeps this engine's pictures apart from other senders' (one per engine).
  uint64_t photo_owner_ = 0;

  // Requests arrive on the server's worker thread, audio and mirroring data on the media thread:
  // lock_ guards every field above, each public operation takes it once. The request handlers
  // and the player it pushes to never call back into the engine, so it is never taken twice.
  // It is held while data is pushed into the player on purpose: destroy_session waits for a push
  // in flight, which is what lets the owner destroy the player once every session has ended.
  std::mutex lock_;
};

}  // namespace bd_air
