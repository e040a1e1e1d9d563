// Property-list bodies of stream set-up, "/stream" and TEARDOWN.
#include "airplay/engine/air_plist.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bd_air::setup_body s;
  bd_air::parse_setup_body(data, size, &s);
  uint8_t key[72], iv[16];
  bd_air::parse_stream_body(data, size, key, iv);
  int type = 0;
  bd_air::parse_teardown_body(data, size, &type);
  return 0;
}
