// Orders carried onto a server's worker thread (bd_msg) and the numbered events that servers
// report to the application (bd_server_sink).
#pragma once

#include "common/platform/util/msg.h"
#include "common/platform/util/ref_count.h"

#include <cstdint>
#include <string>

namespace wdn {
class async_socket_sink_it;
}

namespace bd_air {

// Kinds of internal messages.
enum bd_msg_kind : int {
  k_msg_start = 1000,
  k_msg_stop = 1001,
  k_msg_password = 1002,
  k_msg_stop_play = 1003,
  k_msg_data_ready = 1004,
};

// Server message codes (on_server_message).
enum bd_server_code : unsigned {
  k_srv_audio_data = 101,
  k_srv_airplay_started = 102,
  k_srv_video_data = 103,
  k_srv_rodozev_share = 104,  // the rodozev link's first picture
  k_srv_teardown_audio = 105,
  k_srv_teardown_video = 106,
  k_srv_close_teardown = 107,  // a rodozev session ended; the value is the kind
  k_srv_mirror_closed = 108,
  k_srv_airtune_closed = 109,
  k_srv_airplay_closed = 110,
  k_srv_rodozev_closed = 111,  // the rodozev server stopped
  k_srv_new_connection = 113,
  // The code in force was answered wrongly a few times: a code shown for one sender is made anew.
  k_srv_wrong_answers = 114,
  k_srv_song_info = 115,
  k_srv_show_text = 116,
  k_srv_challenge = 118,
  k_srv_password_mode = 119,
  k_srv_airplay_stopped = 117,
};

// Data marks of k_msg_data_ready: the engine's two stream types.
constexpr uint32_t k_mark_audio = 96;
constexpr uint32_t k_mark_video = 110;

// Texts of the application's string table that servers show through code 116.
enum : int { k_str_mirror_port_busy = 60051, k_str_no_audio_device = 60052 };
constexpr int k_show_text_size = 512;
// Copies the string into a 512-byte buffer; false for an unknown id. The application's string
// table answers once it has installed its loader; until then the servers' own English texts do.
bool load_server_string(int id, char out[k_show_text_size]);
using server_string_loader = bool (*)(int id, char out[k_show_text_size]);
void set_server_string_loader(server_string_loader loader);

// The application-facing event interface of the servers.
class bd_server_sink {
 public:
  virtual ~bd_server_sink() = default;
  virtual void on_server_message(unsigned code, int value, void* data, int length) = 0;
};

// Reference-counted payload of an internal message.
class bd_msg_info : public wdn::ref_count_t<wdn::null_lock> {
 public:
  virtual const void* get_data() const { return nullptr; }
};

// A copy of two 32-bit words: {mark, flag}.
class bd_msg_info_buf : public bd_msg_info {
 public:
  explicit bd_msg_info_buf(const uint32_t words[2]) : words_{words[0], words[1]} {}
  const void* get_data() const override { return words_; }

 private:
  uint32_t words_[2];
};

// Start parameters of a server.
class bd_start_server_info : public bd_msg_info {
 public:
  enum : uint32_t { k_flag_password = 2, k_flag_no_publish = 0x10 };

  bd_start_server_info() = default;
  ~bd_start_server_info() override;

  // False, with nothing set, for a passcode longer than k_max_password_length: a cut passcode
  // would refuse the sender's full one and accept a shortened one.
  bool set_password(const char* text);
  void set_name(const char* text);  // at most 63 characters

  static constexpr size_t k_max_password_length = 15;
  char password[k_max_password_length + 1] = {};
  char name[64] = {};
  int32_t port = 0;
  uint32_t flags = 0;
  wdn::ref_auto_ptr<wdn::async_socket_sink_it> listen_sink;
};

// The kind of a message and its payload (may be null).
class bd_msg_param {
 public:
  bd_msg_param(bd_msg_info* info, int kind);
  bd_msg_param(const bd_msg_param& other);
  bd_msg_param& operator=(const bd_msg_param&) = delete;
  virtual ~bd_msg_param();
  virtual int get_kind() const { return kind_; }
  virtual bd_msg_info* get_info() const { return info_; }

 private:
  int kind_;
  bd_msg_info* info_;
};

class bd_msg_sink {
 public:
  virtual ~bd_msg_sink() = default;
  virtual void on_message(const bd_msg_param* param) = 0;
};

// Runs its param on the target's on_message when the receiving thread takes it.
class bd_msg : public wdn::msg_it {
 public:
  bd_msg(const bd_msg_param& param, bd_msg_sink* target);
  void run() override;

 private:
  bd_msg_param param_;
  bd_msg_sink* target_;
};

}  // namespace bd_air
