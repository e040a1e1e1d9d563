// The command documents of the rodozev link: one XML document per pkg message, printed compact
// and ended by a NUL. Parsing is strict about the frame (NUL, size) and the root's attributes;
// everything else in a document is optional.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bd_rodozev {

constexpr size_t k_max_command_size = 16 * 1024;

enum class command_error {
  none,
  too_long,       // over k_max_command_size
  no_nul,         // no terminating NUL in the message
  parse_failed,   // not XML
  no_protocol,    // no "protocol" root
  name_mismatch,  // "name" missing or not "asp"
  version,        // "ver" missing or below 1
  no_cmd,         // "cmd" missing
  no_pwd,         // "authenticate" without "pwd"
};
const char* command_error_text(command_error e);

struct client_command {
  command_error error = command_error::none;
  std::string detail;  // the parser's error text or the mismatching name
  std::string cmd;
  // negotiate
  bool share_audio = false;
  int32_t as_profile = 0;
  std::vector<std::string> audio_codecs;  // items each ended by ';' (text after the last is not)
  int32_t cpu_num = 0, cpu_freq_x100 = 0, hw_info_type = 0;
  // authenticate
  std::string pwd;
};

// Parses one received message (bytes as they arrived, NUL included).
client_command parse_command(const uint8_t* data, size_t length);

// The documents this process sends, without the NUL (senders append it).
std::string build_negotiate(int32_t cpu_num, int32_t cpu_freq_x100, int32_t hw_info_type);
std::string build_authenticate(bool again);
struct welcome_info {
  uint16_t data_port = 8889;
  std::string token;
  uint32_t screen_ssrc = 4660, audio_ssrc = 17185;
  int32_t as_profile = 2;
  int32_t width = 1920, height = 1080;
};
std::string build_welcome(const welcome_info& w);
std::string build_bye(const char* reason);
std::string build_monitor(int cpu);

// The codecs this process takes, in order.
const std::vector<std::string>& local_audio_codecs();
// The negotiate rule: passes without shared audio or with a codec in common.
bool audio_codecs_acceptable(bool share_audio, const std::vector<std::string>& client_codecs);

}  // namespace bd_rodozev
