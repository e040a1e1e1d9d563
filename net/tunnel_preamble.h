#pragma once
// The preamble a TUNNEL context puts in front of its connect data: it names the peer behind
// the tunnel server that the connection is meant for. Layout, all integers big-endian: the
// command byte 'C', a u32 0, the next peer's URL as u32 length + bytes, the count 16, then
// sixteen u32 values (the first the local context's retries, -1 without a context).
#include <array>
#include <cstdint>
#include <string>

#include "common/platform/util/msg_db.h"
#include "net/socket_ctx.h"

namespace wdn {

struct tunnel_preamble_t {
  static constexpr uint8_t command_connect = 0x43;
  static constexpr uint32_t value_count = 16;
  uint8_t command = 0;
  uint32_t reserved = 0;
  std::string url;
  std::array<uint32_t, value_count> values{};
};

// A new chain holding the preamble for `next`; null when out of memory or `next` is null.
msg_db_t* make_tunnel_preamble(const socket_ctx_t* local, const socket_ctx_t* next);

// Reads a preamble from the front of the chain (the chain itself is left alone). 0; 2 for an
// empty chain; 507 when a field is missing or the count is not 16. `used` gets its length.
int read_tunnel_preamble(const msg_db_t* chain, tunnel_preamble_t& out, uint32_t* used = nullptr);

// The TUNNEL set-up of a connect: a copy of the local chain whose connect data is the preamble
// for the remote's next peer followed by the old connect data. 2 when the remote has no next
// peer, 1 when out of memory.
int make_tunnel_local_ctx(const socket_ctx_t* local, const socket_ctx_t* remote,
                          ref_ptr_t<socket_ctx_t>& out);

}  // namespace wdn
