// Unix-domain stream sockets of the local RPC: the private runtime folder, endpoint names,
// 0600 listeners, same-user peers, and u32-length-prefixed frames.
#pragma once

#include "platform/rpc/runtime_folder.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bd_rpc {

// <dir>/<prefix><uid><pid>, as "beamdock1000" "4321".
std::string endpoint_path(const std::string& dir, const char* prefix, uid_t uid, pid_t pid);

// A listening socket at path, mode 0600, close-on-exec; a stale socket file of ours is
// replaced. -1 on failure (errno kept).
int listen_endpoint(const std::string& path);
// Connects to path and checks that the peer is this user; -1 otherwise.
int connect_endpoint(const std::string& path);
// True when the connected peer runs as this process's effective user; its pid in *pid.
bool peer_is_same_user(int fd, pid_t* pid = nullptr);

// A peer that stops reading cannot hold a writer longer than this.
constexpr int k_send_timeout_ms = 5000;
bool set_send_timeout(int fd, int ms);

enum read_result : int { k_read_ok = 1, k_read_closed = 0, k_read_error = -1 };
// Reads one frame into body. Waits at most timeout_ms (-1: no limit) for each part; a wake on
// stop_fd (>= 0) ends the wait. A length of 0 or above k_max_frame is an error.
int read_frame(int fd, std::vector<uint8_t>* body, int timeout_ms, int stop_fd = -1);
bool write_frame(int fd, const std::vector<uint8_t>& body);

}  // namespace bd_rpc
