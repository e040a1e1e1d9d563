// The few lines of an SDP file (RFC 4566) that say where one RTP video stream arrives and how it
// is carried: the connection address, the first video media line's port and payload type, and
// that payload type's encoding name (static type 34 is H.263).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bd_rtp_recv {

enum class SdpCodec { kUnknown, kH264, kH263 };

struct SdpVideoStream {
  std::string address;  // from the "c=" line (session or media level); empty when none
  uint16_t port = 0;
  uint8_t payload_type = 0;
  SdpCodec codec = SdpCodec::kUnknown;
};

// False when the text holds no usable video stream (no "m=video" line with a port 1-65535 and
// an RTP/AVP payload type 0-127, or an encoding other than H264 or H263 (RFC 2190; static type
// 34 counts as H263)).
// Text beyond 64 KiB is ignored.
bool ParseSdp(const char* text, size_t length, SdpVideoStream* out, std::string* error);

}  // namespace bd_rtp_recv
