/*
 * Reads an ANNOUNCE body into a record in two stages: first the codec and its numbers from rtpmap
 * and, for Apple Lossless, fmtp, then the key attributes. Attribute values are views into the
 * body, split into tokens and parsed strictly. The first problem with the format ends the parse
 * with its own result, whereas an unusable key still gives ok and shows only in the record's
 * flags.
 */
#include "airplay/audio/sdp_announce.h"

#include "airplay/audio/text_fields.h"

#include <charconv>
#include <strings.h>
#include <vector>

namespace bd_air {

namespace {

// Returns at least one token, even for empty input, so callers may read element 0 unchecked.
// Neighbouring separators give empty tokens.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> tokens;
  for (size_t start = 0;;) {
    const size_t end = s.find(separator, start);
    tokens.push_back(
        s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return tokens;
    start = end + 1;
  }
}

bool equals_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool to_u32(std::string_view text, uint32_t& value) {
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end && !text.empty();
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

template <size_t N>
bool decode_exact(std::string_view text, std::array<uint8_t, N>& out) {
  std::string bytes;
  if (!sdp_base64_decode(text, bytes) || bytes.size() != N) return false;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return true;
}

}  // namespace

bool sdp_base64_decode(std::string_view text, std::string& out) {
  out.clear();
  uint32_t bits = 0;
  int held = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] != '='; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return false;
    // Old bits fall off the top of the 32; this does no harm, as only the lowest `held` bits are
    // still unread.
    bits = bits << 6 | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>(bits >> held & 0xFF));
    }
  }
  for (; i < text.size(); ++i)
    if (text[i] != '=') return false;
  // A lone last character leaves 6 bits and no byte, so it is refused. Two characters leave 4 bits
  // and three leave 2, which are dropped.
  return held < 6;
}

std::string_view sdp_attribute(std::string_view sdp, std::string_view name) {
  // Matches the name anywhere in the body, not just at a line start. The result points into `sdp`
  // and must not outlive it.
  const size_t at = sdp.find(name);
  if (at == std::string_view::npos) return {};
  std::string_view value = sdp.substr(at + name.size());
  const size_t end = value.find_first_of("\r\n");
  return trim_field(value.substr(0, end));
}

sdp_result parse_announce_sdp(std::string_view sdp, sdp_audio_announce& out) {
  // Clears a reused record, so no key or format of an earlier announce remains.
  out = sdp_audio_announce{};
  const auto rtpmap = split(sdp_attribute(sdp, "rtpmap:"), ' ');
  if (rtpmap.size() < 2) return sdp_result::missing_token;

  if (equals_nocase(rtpmap[1], "AppleLossless")) {
    const auto fmtp = split(sdp_attribute(sdp, "fmtp:"), ' ');
    // Token 0 is the payload type, hence 12 tokens for 11 parameters.
    if (fmtp.size() < 12) return sdp_result::missing_token;
    for (size_t i = 0; i < out.alac_params.size(); ++i)
      if (!to_u32(fmtp[i + 1], out.alac_params[i])) return sdp_result::bad_number;
    out.format = audio_format_alac;
    out.alac = true;
    out.channels = 2;
    out.clock_rate = out.sample_rate = out.alac_params[10];
  } else {
    const auto encoding = split(rtpmap[1], '/');
    const bool pcm = equals_nocase(encoding[0], "L16");
    if (!pcm && !equals_nocase(encoding[0], "mpeg4-generic")) return sdp_result::unknown_codec;
    if (encoding.size() < 3) return sdp_result::missing_token;
    if (!to_u32(encoding[1], out.clock_rate) || !to_u32(encoding[2], out.channels))
      return sdp_result::bad_number;
    out.sample_rate = out.clock_rate;
    out.format = pcm ? audio_format_pcm : audio_format_aac_eld;
  }
  // Both branches end here, so an Apple Lossless rate taken from fmtp is held to the same range.
  if (out.clock_rate < sdp_min_clock_rate || out.clock_rate > sdp_max_clock_rate)
    return sdp_result::bad_number;

  if (!sdp_attribute(sdp, "rsaaeskey:").empty()) return sdp_result::rsa_key;
  const std::string_view key = sdp_attribute(sdp, "fpaeskey:");
  const std::string_view iv = sdp_attribute(sdp, "aesiv:");
  out.key_attributes = !key.empty() || !iv.empty();
  // Both attributes must be there and decode to exactly 72 and 16 bytes. key_data can be filled
  // while has_key is false, when only the IV fails.
  out.has_key =
      !key.empty() && !iv.empty() && decode_exact(key, out.key_data) && decode_exact(iv, out.iv);
  return sdp_result::ok;
}

}  // namespace bd_air
