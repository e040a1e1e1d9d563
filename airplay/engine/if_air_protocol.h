// The protocol engine of one AirPlay / AirTunes connection context: it answers each framed
// request into the caller's reply buffer and tells the owner, by its result, what it answered.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "player/h/liveplay.h"

namespace wdn {
class transport_t;
}

namespace bd_air {

// Results of handle_request.
enum air_result : int {
  k_air_ok = 0,
  k_air_asset_ready = 1,
  k_air_reverse_ready = 2,
  k_air_teardown = 3,
  k_air_stream_started = 4,
  k_air_setup_done = 5,
  k_air_no_reply = 6,
  k_air_challenged = 7,
  k_air_photo_unknown_action = 9,
  k_air_failed = 10,
  k_air_reverse_switched = 11,
  k_air_photo = 12,
  k_air_play = 13,
  k_air_stop = 14,
  k_air_artwork = 15,
  k_air_metadata = 16,
  k_air_audio_open_failed = 17,
  // The written refusal goes to the sender and the connection is closed (a pair-verify whose
  // signature does not verify).
  k_air_refused = 18,
  // An answer to the passcode challenge came before its address may answer again: the written
  // refusal (503 with Retry-After) goes to the sender, the connection stays.
  k_air_answer_later = 19,
};

// Own ports, in the order set_ports takes them.
struct air_ports {
  uint32_t control;
  uint32_t timing;
  uint32_t server;
  uint32_t event;
  uint32_t screen_data;
};

// What the receive buffers of a session's audio ports must queue while the receiver does not
// read: the delay the sender asks for, in bytes as the kernel charges its datagrams (0 bytes
// without an audio stream).
struct audio_port_need {
  uint32_t bytes = 0;
  uint32_t delay_ms = 0;
};

class if_air_protocol {
 public:
  virtual ~if_air_protocol() = default;
  virtual int create_session(const std::map<std::string, std::string>* properties,
                             ns_liveplay::liveplay_it* observer) = 0;
  virtual int destroy_session() = 0;
  virtual int handle_request(wdn::transport_t* transport, const char* body, int body_length,
                             char* reply, int* reply_length) = 0;
  // Only the passcode check of the transport's framed request, whatever its route, for an owner
  // that hands the request itself to another engine: k_air_ok (nothing written) when it may go
  // on (no password, proved before, or the request carries the right answer, which proves it
  // here), else the written challenge (k_air_challenged) or refusal to try the answer yet
  // (k_air_answer_later).
  virtual int check_passcode(wdn::transport_t* transport, char* reply, int* reply_length) = 0;
  virtual void set_authorised(uint8_t flag) = 0;
  virtual void is_authorised(uint8_t* flag) = 0;
  // The Ed25519 key the sender proved in its pair-verify on this context; false when it has
  // not paired.
  virtual bool get_paired_key(uint8_t key[32]) = 0;
  virtual const char* set_password(const char* text) = 0;
  virtual void get_info_session_id(std::string* out) = 0;
  virtual void get_reverse_session_id(std::string* out) = 0;
  virtual void get_reverse_request(const char** out, int* length) = 0;
  virtual void set_ports(const air_ports* ports) = 0;
  virtual std::string get_title() = 0;
  virtual std::string get_album() = 0;
  virtual std::string get_artist() = 0;
  virtual int reset_session() = 0;
  virtual int on_mirror_data(const uint8_t* data, int length) = 0;
  virtual int on_audio_packet(const uint8_t* packet, int length) = 0;
  virtual audio_port_need get_audio_port_need() = 0;
  // Audio datagrams this host dropped before they were read (their port's queue was full): they
  // go into the session's books.
  virtual void count_audio_host_drops(uint64_t datagrams) = 0;
  virtual int get_stream_type() = 0;
  virtual void set_mobile_screen_size(uint32_t width, uint32_t height) = 0;
  virtual void set_desktop_screen_size(uint32_t width, uint32_t height) = 0;
};

// A new engine without a session, or null when memory is short.
if_air_protocol* create_air_protocol();
void release_air_protocol(if_air_protocol* engine);

}  // namespace bd_air
