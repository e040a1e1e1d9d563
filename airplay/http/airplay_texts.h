// Fixed-layout texts of the AirPlay HTTP replies and of the requests sent on the reverse channel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace bd_air {

// Event states in the order the reverse channel numbers them.
enum event_state { event_playing, event_paused, event_loading, event_stopped };

// "POST /event" with its XML property list, ready to send. `host` (the "Host" the sender gave
// when it opened the reverse channel) is repeated, since HTTP/1.1 servers refuse a request
// without one; empty leaves the line out.
std::string build_event_request(event_state state, std::string_view reverse_session_id,
                                uint32_t event_session, std::string_view host = {});
// "GET /slideshows/1/assets/1", ready to send.
std::string build_asset_request(std::string_view reverse_session_id, std::string_view host = {});

// Bodies of GET "/stream.xml", GET "/server-info" and GET "/playback-info".
std::string stream_description_xml(int width, int height);
std::string server_info_xml(std::string_view device_id);
std::string playback_info_xml(double duration, double position, double rate);
// The empty property list answering PUT "/slideshows/1" (169 bytes).
std::string empty_plist_xml();
// Body of GET "/scrub".
std::string scrub_body(double duration, double position);

// "AA:BB:..." of an adaptor's 8-byte physical-address field.
std::string device_id_text(const uint8_t address[8]);

}  // namespace bd_air
