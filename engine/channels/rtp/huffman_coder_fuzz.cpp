// Coded cursor pictures as they arrive: any input decodes or fails cleanly; what decodes
// re-encodes and decodes to the same bytes, and the stream decoder agrees.
#include <cstdint>
#include <cstdio>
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
  // The stream decoder gives the same bytes whenever the memory decoder succeeds.
  if (size > 0) {
    FILE* src = fmemopen(in.data(), size, "rb");
    char* streamed = nullptr;
    size_t streamed_len = 0;
    FILE* dst = open_memstream(&streamed, &streamed_len);
    if (src && dst) {
      const int r = huffman_decode_stream(src, dst);
      std::fflush(dst);
      if (out && (r != 0 || streamed_len != n || std::memcmp(streamed, out, n) != 0))
        __builtin_trap();
    }
    if (src) std::fclose(src);
    if (dst) std::fclose(dst);
    std::free(streamed);
  }
  std::free(out);
  return 0;
}
