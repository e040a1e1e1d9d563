/*
 * Feeds arbitrary bytes to ParseSdp and traps if an accepted stream has port 0 or a payload type
 * above 127.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/rtp_recv/sdp_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bd_rtp_recv::SdpVideoStream stream;
  std::string error;
  if (bd_rtp_recv::ParseSdp(reinterpret_cast<const char*>(data), size, &stream, &error)) {
    if (stream.port == 0 || stream.payload_type > 127) __builtin_trap();
  }
  return 0;
}
