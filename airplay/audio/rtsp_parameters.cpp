/*
 * Converts between RTSP text and numbers: volume in dB, the sequence and timestamp pair, and a
 * fixed volume line. The parsers demand that a value be a number through to its end, so trailing
 * letters make them return false.
 */
#include "airplay/audio/rtsp_parameters.h"

#include "airplay/audio/text_fields.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace bd_air {

namespace {

template <typename T>
bool number_after(std::string_view token, std::string_view key, T& value) {
  const size_t at = token.find(key);
  if (at == std::string_view::npos) return false;
  const std::string_view text = trim_field(token.substr(at + key.size()));
  uint64_t parsed = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // Parsing into 64 bits lets a value above UINT32_MAX be refused here instead of being cut down.
  if (ec != std::errc() || ptr != text.data() + text.size() || text.empty() || parsed > UINT32_MAX)
    return false;
  value = static_cast<T>(parsed);
  return true;
}

}  // namespace

int volume_from_db(double db) {
  // Linear from -31 dB at 0 to 0 dB at 255; -15.5 dB gives 127.5, cut to 127.
  const double scaled = (db / 31.0 + 1.0) * 255.0;
  // Written as a negation so that NaN also ends up as 0.
  if (!(scaled > 0.0)) return 0;
  if (scaled >= 255.0) return 255;
  return static_cast<int>(scaled);
}

bool parse_volume_parameter(std::string_view body, double& db) {
  const size_t at = body.find("volume:");
  if (at == std::string_view::npos) return false;
  std::string_view value = body.substr(at + 7);
  value = trim_field(value.substr(0, value.find_first_of("\r\n")));
  // strtod needs a terminated string, which a view does not promise.
  const std::string text(value);
  char* end = nullptr;
  db = strtod(text.c_str(), &end);
  return !text.empty() && end == text.c_str() + text.size() && std::isfinite(db);
}

bool parse_rtp_info(std::string_view header, uint16_t& sequence, uint32_t& rtp_time) {
  const size_t semicolon = header.find(';');
  if (semicolon == std::string_view::npos) return false;
  std::string_view second = header.substr(semicolon + 1);
  second = second.substr(0, second.find(';'));
  // Held in 32 bits so that 70000 is refused, not wrapped; on failure neither output changes.
  uint32_t seq = 0;
  if (!number_after(header.substr(0, semicolon), "seq=", seq) || seq > 0xFFFF ||
      !number_after(second, "rtptime=", rtp_time))
    return false;
  sequence = static_cast<uint16_t>(seq);
  return true;
}

std::string get_parameter_body() {
  char text[32];
  const int n = snprintf(text, sizeof text, "volume: %.6f\r\n", -9.375);
  return std::string(text, static_cast<size_t>(n));
}

}  // namespace bd_air
