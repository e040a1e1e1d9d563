// Big-endian fields read from arbitrary bytes, spread over arbitrary block boundaries, the way
// session code parses what arrives from the network.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/platform/util/msg_db.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the block sizes, the rest is the payload.
  uint32_t split = data[0] % 7 + 1;
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  wdn::msg_db_t* chain = nullptr;
  for (size_t off = 0; off < n || !chain; off += split) {
    uint32_t len = uint32_t(n - off < split ? n - off : split);
    wdn::msg_db_t* h = wdn::msg_db_t::create(split);
    if (!h) break;
    if (len) h->write(p + off, len);
    if (chain)
      chain->append(h);
    else
      chain = h;
    if (len == 0) break;
  }
  if (!chain) return 0;
  wdn::msg_db_reader_t r(chain);
  for (int i = 0; i < 64 && r.ok(); ++i) {
    uint8_t kind = 0;
    r.read_u8(kind);
    uint16_t a;
    uint32_t b;
    uint64_t c;
    std::string s;
    switch (kind % 4) {
      case 0:
        r.read_u16(a);
        break;
      case 1:
        r.read_u32(b);
        break;
      case 2:
        r.read_u64(c);
        break;
      case 3:
        r.read_string(s);
        break;
    }
  }
  wdn::msg_db_t* copy = chain->flatten();
  if (copy) {
    if (!copy->same_content(chain)) __builtin_trap();
    copy->release();
  }
  chain->release();
  return 0;
}
