// The audio format and stream key material of an RTSP ANNOUNCE's SDP body.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace bd_air {

enum audio_format_code : uint8_t {
  audio_format_pcm = 0,
  audio_format_alac = 1,
  audio_format_aac_eld = 3,
  audio_format_none = 100,
};

struct sdp_audio_announce {
  uint8_t format = audio_format_none;
  uint32_t clock_rate = 0;
  uint32_t channels = 2;
  uint32_t sample_rate = 44100;
  bool alac = false;
  // frame length, compatible version, bit depth, pb, mb, kb, channels, max run, max frame
  // bytes, average bit rate, sample rate
  std::array<uint32_t, 11> alac_params{};

  // No key attribute at all: the audio is sent in clear. Both present and of the right sizes:
  // it is encrypted with the session key that goes with these 72 bytes.
  bool key_attributes = false;
  bool has_key = false;
  std::array<uint8_t, 72> key_data{};
  std::array<uint8_t, 16> iv{};
};

enum class sdp_result {
  ok,
  missing_token,  // rtpmap or fmtp lacks a value the format needs
  bad_number,     // a value that should be decimal is not, or the clock rate is out of range
  unknown_codec,
  rsa_key,  // the sender wants an RSA-wrapped key, which this receiver does not hold
};

// Clock rates accepted from SDP.
constexpr uint32_t sdp_min_clock_rate = 1000;
constexpr uint32_t sdp_max_clock_rate = 384000;

// The value of an SDP attribute: the text after its first "name" up to the line end, trimmed.
std::string_view sdp_attribute(std::string_view sdp, std::string_view name);

sdp_result parse_announce_sdp(std::string_view sdp, sdp_audio_announce& out);

// Standard base64 with or without padding; false on a foreign character.
bool sdp_base64_decode(std::string_view text, std::string& out);

}  // namespace bd_air
