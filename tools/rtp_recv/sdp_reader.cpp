/*
 * Reads an SDP text in one pass, line by line, and fills an SdpVideoStream from the first video
 * section. The small helpers split and check words as views into the caller's text, so only the
 * address and the error are copied. Two flags steer the pass: one says whether the current line
 * belongs to the chosen video section, the other whether that section has been seen at all. The
 * address and the encoding are settled only after the last line, since either may be missing from
 * the section.
 */
#include "tools/rtp_recv/sdp_reader.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <vector>

namespace bd_rtp_recv {
namespace {

constexpr size_t kMaxText = 64 * 1024;

// The words are views into `s` and live only as long as its text does. Runs of blanks and tabs
// yield no empty words.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// A decimal number of at most 5 digits and at most `max`.
bool Number(std::string_view s, unsigned max, unsigned* out) {
  // Five digits keep v at 99999 or less, so the sum can't overflow before the check against `max`.
  // Leading zeros count as digits: "000096" is refused.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + unsigned(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  // The size check comes first because std::equal reads as many characters of b as a has. The
  // casts keep tolower from getting a negative char, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

bool ParseSdp(const char* text, size_t length, SdpVideoStream* out, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return false;
  };
  // `out` is reset before the text is looked at. After a later failure it may hold the fields read
  // so far, so use it only when the result is true.
  if (!out) return fail("no output");
  *out = SdpVideoStream{};
  if (!text) return fail("no text");
  const std::string_view all(text, std::min(length, kMaxText));
  bool in_video = false, have_video = false, have_rtpmap = false;
  std::string session_address;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find('\n', pos);
    // A last line without a newline ends at the text's end; pos then lands past it and the loop
    // stops.
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2 || line[1] != '=') continue;
    const char kind = line[0];
    const std::string_view value = line.substr(2);
    if (kind == 'm') {
      if (have_video) {
        in_video = false;  // only the first video stream counts
        continue;
      }
      const auto w = Words(value);
      in_video = w.size() >= 4 && w[0] == "video";
      if (!in_video) continue;
      unsigned port = 0, pt = 0;
      if (!Number(w[1], 65535, &port) || port == 0) return fail("bad video port");
      if (w[2] != "RTP/AVP") return fail("video is not carried as RTP/AVP");
      if (!Number(w[3], 127, &pt)) return fail("bad payload type");
      out->port = uint16_t(port);
      out->payload_type = uint8_t(pt);
      // Type 34 needs no rtpmap. Other types stay kUnknown until a matching rtpmap line names the
      // encoding.
      if (pt == 34) out->codec = SdpCodec::kH263;
      have_video = true;
    } else if (kind == 'c') {
      const auto w = Words(value);
      if (w.size() < 3 || w[0] != "IN" || w[1] != "IP4") continue;
      std::string address(w[2].substr(0, w[2].find('/')));  // drop a TTL
      if (in_video) {
        out->address = address;
      } else if (!have_video) {
        session_address = address;
      }
    } else if (kind == 'a' && in_video) {
      const auto w = Words(value);
      if (w.empty()) continue;
      const std::string_view attr = w[0];
      const size_t colon = attr.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = attr.substr(0, colon);
      unsigned pt = 0;
      // Skips attributes of other payload types, such as rtpmap:97 when the media line says 96,
      // and those whose value isn't a number.
      if (!Number(attr.substr(colon + 1), 127, &pt) || pt != out->payload_type) continue;
      if (name == "rtpmap" && w.size() >= 2) {
        const std::string_view encoding = w[1].substr(0, w[1].find('/'));
        have_rtpmap = true;
        if (EqualsNoCase(encoding, "H264")) {
          out->codec = SdpCodec::kH264;
        } else if (EqualsNoCase(encoding, "H263")) {
          out->codec = SdpCodec::kH263;
        } else {
          // An rtpmap overrides the static meaning, so type 34 mapped to some other encoding is
          // refused below.
          out->codec = SdpCodec::kUnknown;
        }
      }
    }
  }
  if (!have_video) return fail("no video stream");
  if (out->address.empty()) out->address = session_address;
  if (out->codec == SdpCodec::kUnknown) {
    return fail(have_rtpmap ? "video encoding is neither H.264 nor H.263" : "no video encoding");
  }
  return true;
}

}  // namespace bd_rtp_recv
