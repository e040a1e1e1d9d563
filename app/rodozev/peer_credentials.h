// The user that owns the other end of a local TCP connection. Every client of the link connects
// from 127.0.0.1, so its address says nothing about who it is; the kernel knows the socket at the
// other end and its owner.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace bd_rodozev {

// The owner's user id of the socket at `peer` connected to `local`, from the kernel's socket
// table (sock_diag); nullopt when the kernel has no such socket here (the peer is on another
// machine or in another network namespace) or cannot be asked.
std::optional<uint32_t> local_peer_uid(const sockaddr* peer, const sockaddr* local);

}  // namespace bd_rodozev
