#include <cstddef>
#include <cstdint>
#include <vector>

#include "player/alac.h"

// Frames from outside with the decoder's parameters from outside too (the stream's cookie sets
// frame length, bit depth and the Rice parameters): any bytes must decode or be refused
// without reading or writing past the buffers.
// Input: one byte of output format, the 24-byte cookie body (frame length, version, bit depth,
// history mult, initial history, limit, channels, max run, max frame bytes, bit rate, sample
// rate), then one frame.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ns_liveplay;
  constexpr size_t kCookieBody = 24;
  if (size < 1 + kCookieBody) return 0;
  const bool wide = data[0] & 1;
  const int32_t channels = data[0] & 2 ? 1 : 2;
  alac_state_t* s = alac_create(wide ? 24 : 16, channels);
  if (!s) return 0;
  // The cookie's first 24 bytes are the box header the parser skips.
  std::vector<uint8_t> cookie(24, 0);
  cookie.insert(cookie.end(), data + 1, data + 1 + kCookieBody);
  if (alac_set_info(s, cookie.data(), cookie.size()) == 0) {
    std::vector<uint8_t> frame(data + 1 + kCookieBody, data + size);
    std::vector<uint8_t> out(size_t(s->frame_length) * size_t(s->bytes_per_frame));
    uint32_t n = 0;
    alac_decode_frame(s, frame.data(), frame.size(), out.data(), out.size(), &n);
  }
  alac_destroy(s);
  return 0;
}
