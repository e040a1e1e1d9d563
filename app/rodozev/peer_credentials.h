// The user that owns the other end of a local TCP connection. Every client of the link connects
// from 127.0.0.1, so its address says nothing about who it is; the kernel knows the socket at the
// other end and its owner.
#pragma once

#include <linux/inet_diag.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace bd_rodozev {

// The owner's user id of the live socket at `peer` connected to `local`, from the kernel's socket
// table (sock_diag). nullopt when the kernel has no such socket here (the peer is on another
// machine or in another network namespace) or cannot be asked, and when the peer's end is no
// longer open: a peer that closed lingers in the table without an owner (listed as user 0) and a
// peer that reset or shut its sending side is no client that can still speak. `handle`, when
// given, is this end of the connection: when it already shows the peer gone, the table is not
// asked.
std::optional<uint32_t> local_peer_uid(const sockaddr* peer, const sockaddr* local,
                                       int handle = -1);

// Whether the table's answer is the asked socket, open and connected: its own addresses, state
// established, and an inode (a closed socket's entry has none, nor an owner).
bool peer_entry_is_live(const inet_diag_msg& entry, const inet_diag_sockid& asked);

}  // namespace bd_rodozev
