// Text bodies and headers of RTSP SET_PARAMETER, GET_PARAMETER and FLUSH.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bd_air {

// Player volume 0-255 for a sender volume in dB (-30..0; -144 is mute and maps to 0).
int volume_from_db(double db);

// The number after "volume:" in a text/parameters body; false when there is none.
bool parse_volume_parameter(std::string_view body, double& db);

// "seq=" from the first ';' token and "rtptime=" from the second; false unless both are found.
bool parse_rtp_info(std::string_view header, uint16_t& sequence, uint32_t& rtp_time);

// The GET_PARAMETER body: the receiver always reports the same volume.
std::string get_parameter_body();

}  // namespace bd_air
