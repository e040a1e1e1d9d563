// Feeds arbitrary packets, losses and rate resets to one decoder, and parses each packet's table
// of contents on the side.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "silk/silk_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  silk_dec_handle* h = nullptr;
  if (silk_dec_create(&h) != 0) return 0;
  size_t pos = 0;
  auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
  switch (next() % 3) {
    case 0:
      silk_dec_reset_8k(h);
      break;
    case 1:
      silk_dec_reset_16k(h);
      break;
    default:
      silk_dec_reset_32k(h);
      break;
  }
  std::vector<int16_t> out(SILK_MAX_PACKET_SAMPLES_32K);
  for (int steps = 0; steps < 64 && pos < size; steps++) {
    const uint8_t op = next();
    // Small capacities exercise the output check.
    const int32_t capacity =
        (op & 0x40) ? static_cast<int32_t>(next()) * 8 : static_cast<int32_t>(out.size());
    if ((op & 7) == 0) {
      silk_dec_conceal(h, out.data(), capacity, static_cast<int16_t>(next() % 3));
      continue;
    }
    size_t len = (static_cast<size_t>(next()) << 8 | next()) % 1300;
    if (len > size - pos) len = size - pos;
    // A private copy, so reads past the payload's end are caught.
    std::vector<uint8_t> packet(data + pos, data + pos + len);
    pos += len;
    int16_t flag = 0;
    silk_dec_decode(h, packet.data(), static_cast<int16_t>(len), out.data(), capacity, &flag);
    silk_dec_toc_info toc;
    silk_dec_toc(packet.data(), static_cast<int16_t>(len), &toc);
  }
  silk_dec_destroy(h);
  return 0;
}
