// The "Transport" header of an RTSP SETUP and the line that answers it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bd_air {

struct rtsp_transport {
  enum kind_t { unknown, udp, tcp } kind = unknown;
  uint32_t timing_port = 0;  // the sender's ports (UDP only)
  uint32_t control_port = 0;
  std::string mode;
};

rtsp_transport parse_rtsp_transport(std::string_view header);

// The "Transport: ..." header line, CR LF included; empty for an unknown transport.
std::string rtsp_transport_reply(const rtsp_transport& request, uint32_t server_port,
                                 uint32_t control_port, uint32_t timing_port);

}  // namespace bd_air
