// Coded cursor pictures as they arrive: any input decodes or fails cleanly; what decodes
// re-encodes and decodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/channels/rtp/huffman_coder.h"

using namespace Morvia;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  uint8_t* out = nullptr;
  uint32_t n = 0;
  if (huffman_decode_buffer(in.data(), static_cast<uint32_t>(size), &out, &n) == 0) {
    if (n > kHuffmanMaxOutput || n > 8 * size) __builtin_trap();
    uint8_t* coded = nullptr;
    uint32_t coded_len = 0;
    if (n > 0) {
      if (huffman_encode_buffer(out, n, &coded, &coded_len) != 0) __builtin_trap();
      uint8_t* back = nullptr;
      uint32_t back_len = 0;
      if (huffman_decode_buffer(coded, coded_len, &back, &back_len) != 0 || back_len != n ||
          std::memcmp(back, out, n) != 0) {
        __builtin_trap();
      }
      std::free(back);
    }
    std::free(coded);
  }
  std::free(out);
  return 0;
}
