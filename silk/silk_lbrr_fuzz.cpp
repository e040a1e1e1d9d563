// Redundancy search on arbitrary packets: whatever comes back must be a suffix-sized slice of the
// packet, and must be safe to hand to the decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "silk/silk_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int32_t capacity = data[0] & 1 ? SILK_MAX_PAYLOAD : data[0];
  std::vector<uint8_t> packet(data + 1, data + size);
  silk_dec_handle* h = nullptr;
  if (silk_dec_create(&h) != 0) return 0;
  silk_dec_reset_32k(h);
  std::vector<int16_t> out(SILK_MAX_PACKET_SAMPLES_32K);
  for (int32_t offset = 0; offset <= 3; offset++) {
    std::vector<uint8_t> copy(static_cast<size_t>(capacity));
    int16_t n = -1;
    silk_lbrr_search(packet.data(), static_cast<int32_t>(packet.size()), offset, copy.data(),
                     capacity, &n);
    if (n < 0 || n > capacity || static_cast<size_t>(n) > packet.size()) std::abort();
    if ((offset < 1 || offset > 2) && n != 0) std::abort();
    if (n > 0) {
      int16_t flag = 0;
      silk_dec_decode(h, copy.data(), n, out.data(), static_cast<int32_t>(out.size()), &flag);
    }
  }
  silk_dec_destroy(h);
  return 0;
}
