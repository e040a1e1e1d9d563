/*
 * Reads a SETUP transport header by searching for substrings, then builds the answering line from
 * the parsed record. Only a UDP request has its ports and mode read; a TCP one keeps the defaults,
 * and its reply needs none of them.
 */
#include "airplay/audio/rtsp_transport.h"

#include <charconv>

namespace bd_air {

namespace {

// The text after `key` up to the next ';' or the end.
std::string_view field(std::string_view header, std::string_view key) {
  // The first occurrence of the key counts; a missing key gives an empty view.
  const size_t at = header.find(key);
  if (at == std::string_view::npos) return {};
  const std::string_view rest = header.substr(at + key.size());
  return rest.substr(0, rest.find(';'));
}

uint32_t port_of(std::string_view text) {
  uint32_t port = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // 0 stands for an absent port as well as a malformed or too large one, since empty text fails to
  // parse.
  return ec == std::errc() && ptr == text.data() + text.size() && port <= 65535 ? port : 0;
}

}  // namespace

rtsp_transport parse_rtsp_transport(std::string_view header) {
  rtsp_transport t;
  if (header.find("RTP/AVP/UDP") != std::string_view::npos) {
    t.kind = rtsp_transport::udp;
    t.timing_port = port_of(field(header, "timing_port="));
    t.control_port = port_of(field(header, "control_port="));
    t.mode = field(header, "mode=");
  } else if (header.find("RTP/AVP/TCP") != std::string_view::npos) {
    t.kind = rtsp_transport::tcp;
  }
  return t;
}

std::string rtsp_transport_reply(const rtsp_transport& request, uint32_t server_port,
                                 uint32_t control_port, uint32_t timing_port) {
  switch (request.kind) {
    case rtsp_transport::udp:
      // The mode is echoed from the request, while the ports are the caller's, not the sender's.
      return "Transport: RTP/AVP/UDP;unicast;mode=" + request.mode +
             ";server_port=" + std::to_string(server_port) +
             ";control_port=" + std::to_string(control_port) +
             ";timing_port=" + std::to_string(timing_port) + "\r\n";
    case rtsp_transport::tcp:
      return "Transport: RTP/AVP/TCP;unicast;mode=record;server_port=7100;\r\n";
    default:
      return {};
  }
}

}  // namespace bd_air
