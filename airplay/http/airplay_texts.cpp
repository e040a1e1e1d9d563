/*
 * Builds XML replies, plain-text bodies and complete outgoing requests by filling in fixed
 * layouts. Most builders go through one bounded printf helper and share the same XML declaration
 * and document type. The two request builders also pass session id and host through a filter that
 * drops line breaks, so that a value stays on its own header line. Nothing is kept between calls:
 * each result is a string the caller owns.
 */
#include "airplay/http/airplay_texts.h"

#include <cstdarg>
#include <cstdio>

namespace bd_air {

namespace {

constexpr const char* xml_declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
constexpr const char* plist_doctype =
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";

// Prints into a 1024-byte buffer, the size the receiver has always used for these texts.
std::string print(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string print(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  // The result is the length the whole text would need, not what was stored, hence the cap below:
  // a text of 1500 characters comes back as its first 1023.
  const int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n <= 0) return {};
  return std::string(text, std::min(static_cast<size_t>(n), sizeof text - 1));
}

// The enum value is the index, so the order here must follow event_state: event_loading is 2 and
// gives "loading". There is no range check.
const char* state_name(event_state state) {
  static constexpr const char* names[] = {"playing", "paused", "loading", "stopped"};
  return names[state];
}

// Session ids come from request headers; a line break in one would split the request.
std::string one_line(std::string_view text) {
  // Breaks are removed, not replaced: "a\r\nX-Evil: 1" becomes "aX-Evil: 1".
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// Carries its own line end, so an empty host makes the whole header line vanish instead of leaving
// a blank line that would end the headers early.
std::string host_line(std::string_view host) {
  return host.empty() ? std::string() : "Host: " + one_line(host) + "\r\n";
}

}  // namespace

std::string build_event_request(event_state state, std::string_view reverse_session_id,
                                uint32_t event_session, std::string_view host) {
  // Formatted first because Content-Length needs its size.
  const std::string body = print(
      "%s\n\r\n%s\n\r\n"
      "<plist version=\"1.0\">\r\n"
      "<dict>\r\n"
      "<key>category</key>\r\n"
      "<string>video</string>\r\n"
      "<key>sessionID</key>\r\n"
      "<integer>%u</integer>\r\n"
      "<key>state</key>\r\n"
      "<string>%s</string>\r\n"
      "</dict>\r\n"
      "</plist>",
      xml_declaration, plist_doctype, event_session, state_name(state));
  // The temporary strings behind the c_str() calls live until the whole call has finished, long
  // enough for the text to be copied out.
  return print(
      "POST /event HTTP/1.1\r\n"
      "%s"
      "Content-Type: text/x-apple-plist+xml\r\n"
      "X-Apple-Session-ID: %s\r\n"
      "Content-Length: %zu\r\n"
      "\r\n"
      "%s",
      host_line(host).c_str(), one_line(reverse_session_id).c_str(), body.size(), body.c_str());
}

std::string build_asset_request(std::string_view reverse_session_id, std::string_view host) {
  return print(
      "GET /slideshows/1/assets/1 HTTP/1.1\r\n"
      "%s"
      "Accept: application/x-apple-binary-plist\r\n"
      "Content-Length: 0\r\n"
      "X-Apple-Session-ID: %s\r\n"
      "\r\n",
      host_line(host).c_str(), one_line(reverse_session_id).c_str());
}

std::string stream_description_xml(int width, int height) {
  return print(
      "%s\n%s\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>width</key>\n\t<integer>%d</integer>\n"
      "\t<key>height</key>\n\t<integer>%d</integer>\n"
      "\t<key>overscanned</key>\n\t<false/>\n"
      "\t<key>refreshRate</key>\n\t<real>%f</real>\n"
      "\t<key>version</key>\n\t<string>200.54</string>\n"
      "</dict>\n"
      "</plist>\n",
      xml_declaration, plist_doctype, width, height, 59.999999);
}

std::string server_info_xml(std::string_view device_id) {
  // The view is copied because %s needs a terminated string.
  return print(
      "%s%s<plist version=\"1.0\"><dict>"
      "<key>deviceid</key><string>%s</string>"
      "<key>features</key><integer>10743</integer>"
      "<key>model</key><string>AppleTV3,1</string>"
      "<key>protovers</key><string>1.0</string>"
      "<key>srcvers</key><string>200.54</string>"
      "</dict></plist>",
      xml_declaration, plist_doctype, std::string(device_id).c_str());
}

// Only duration, position, rate and readyToPlay vary; the buffer flags are constants. A duration
// of 0 gives readyToPlay false, 120.5 gives true.
std::string playback_info_xml(double duration, double position, double rate) {
  return print(
      "%s\r\n%s\r\n"
      "<plist version=\"1.0\">\r\n"
      "<dict>\r\n"
      "<key>duration</key>\r\n<real>%f</real>\r\n"
      "<key>playbackBufferEmpty</key>\r\n<true/>\r\n"
      "<key>playbackBufferFull</key>\r\n<false/>\r\n"
      "<key>playbackLikelyToKeepUp</key>\r\n<false/>\r\n"
      "<key>position</key>\r\n<real>%f</real>\r\n"
      "<key>rate</key>\r\n<real>%f</real>\r\n"
      "<key>readyToPlay</key>\r\n<%s/>\r\n"
      "</dict>\r\n"
      "</plist>\r\n",
      xml_declaration, plist_doctype, duration, position, rate,
      duration > 0.000001 ? "true" : "false");
}

std::string empty_plist_xml() {
  return std::string(xml_declaration) + plist_doctype + "<plist version=\"1.0\"></plist>";
}

std::string scrub_body(double duration, double position) {
  return print("duration: %.6f\r\nposition: %.6f", duration, position);
}

// The parameter is really a pointer, so the caller must provide 8 readable bytes. Each prints as
// two upper-case digits, 0x1a as "1A".
std::string device_id_text(const uint8_t address[8]) {
  return print("%02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X", address[0], address[1], address[2],
               address[3], address[4], address[5], address[6], address[7]);
}

}  // namespace bd_air
