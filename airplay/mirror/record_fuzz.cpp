// Mirroring record streams, keyed and split by the first bytes, through the assembler. With the
// top bit of the split byte the input's video payloads are plaintext: they are encrypted here
// with the same key stream, so what the assembler decrypts is the fuzzer's own NAL units.
#include "airplay/mirror/mirror_assembler.h"
#include "airplay/mirror/mirror_records.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

std::vector<uint8_t> encrypt_video_payloads(const uint8_t key[16], const uint8_t iv[16],
                                            const uint8_t* data, size_t size) {
  std::vector<uint8_t> out(data, data + size);
  bd_air::aes_ctr_stream cipher;
  if (!cipher.init(key, iv)) return out;
  size_t at = 0;
  while (size - at >= bd_air::k_record_header) {
    const bd_air::record_header h = bd_air::read_record_header(out.data() + at);
    at += bd_air::k_record_header;
    const size_t n = h.payload_size < size - at ? h.payload_size : size - at;
    if (h.type == bd_air::k_record_video && n > 0)
      bd_air::mirror_ctr_decrypt(cipher, out.data() + at, n, out.data() + at);
    at += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 17) return 0;
  static bd_air::mirror_assembler m;  // keeps its buffers between inputs
  const uint8_t key[16] = {};
  if (!m.enable(key, data)) return 0;
  const bool plaintext = data[16] & 0x80;
  const size_t step = 1 + (data[16] & 0x7f) % 200;
  std::vector<uint8_t> stream = plaintext ? encrypt_video_payloads(key, data, data + 17, size - 17)
                                          : std::vector<uint8_t>(data + 17, data + size);
  size_t units = 0;
  for (size_t at = 0; at < stream.size(); at += step) {
    const size_t n = stream.size() - at < step ? stream.size() - at : step;
    m.feed(stream.data() + at, n, [&](const uint8_t* unit, size_t length, uint64_t) {
      // Every unit starts with a start code and lies inside the output buffer.
      if (length < 4 || unit[0] != 0 || unit[1] != 0 || unit[2] != 0 || unit[3] != 1)
        __builtin_trap();
      ++units;
      return 0;
    });
  }
  return units > 1000000 ? 1 : 0;
}
