// The tunnel preamble reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "net/tunnel_preamble.h"

// Traps when a successful read reports more bytes used than the input held; the extra byte of room
// keeps the requested size above zero for empty input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wdn::msg_db_t* c = wdn::msg_db_t::create(static_cast<uint32_t>(size + 1));
  if (!c) return 0;
  c->write(data, static_cast<uint32_t>(size));
  wdn::tunnel_preamble_t p;
  uint32_t used = 0;
  if (wdn::read_tunnel_preamble(c, p, &used) == 0 && used > size) __builtin_trap();
  c->release();
  return 0;
}
