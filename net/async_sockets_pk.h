#pragma once
// A package that races several candidate sockets to one peer (different addresses, proxies or
// transports) and keeps the first that connects. Each candidate starts after its own delay;
// the winner takes the package's sink and is reported with on_connect(0, winner); the others
// are closed. With a user value of 0 a candidate that connects early is only marked, and the
// winner is the first in list order once no candidate is still trying.
//
// Threads: a package and its candidates belong to the thread that creates them (their sinks
// and timers run there); nothing is locked.
#include <cstdint>

#include "net/async_socket.h"

namespace wdn {

class async_sockets_pk_it : public queriable_it {
 public:
  virtual int32_t add_ref() = 0;
  virtual int32_t release() = 0;
  // Drops the creator's reference (stopping the package first).
  virtual void release_or_destroy() = 0;
  // A candidate: the socket, where to connect it, its connect time-out, the proxy (may be
  // null) and how long after start it begins. 0, 2 for a null socket or remote, 12 once started.
  virtual int add(async_socket_it* socket, socket_ctx_t* remote, uint32_t timeout_ms,
                  proxy_ctx_t* proxy, uint32_t delay_ms) = 0;
  // 0; 2 for a null sink or no candidate; 12 when started already. Every outcome reaches the
  // sink once: on_connect(0, winner), (500, null) when all failed, (16, null) on time-out.
  virtual int start(async_socket_sink_it* sink, uint32_t timeout_ms) = 0;
  // Closes the remaining candidates and forgets the sink; no report follows. 0.
  virtual int stop() = 0;

 protected:
  ~async_sockets_pk_it() = default;
};

// A new package holding one reference for the caller; null when out of memory.
async_sockets_pk_it* create_async_sockets_pk(uint32_t user_value);

}  // namespace wdn
