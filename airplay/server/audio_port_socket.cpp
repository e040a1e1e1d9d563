/*
 * Manages the kernel's receive queue of one socket through a descriptor it owns and closes. The
 * largest size asked for is remembered until that descriptor is closed or replaced, so repeated
 * smaller requests cost only one query.
 */
#include "airplay/server/audio_port_socket.h"

#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace bd_air {

void audio_port_socket::adopt(int handle) {
  close();
  handle_ = handle;
}

void audio_port_socket::close() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
  asked_ = 0;
}

uint32_t audio_port_socket::queued_limit() const {
  int limit = 0;
  socklen_t length = sizeof limit;
  if (::getsockopt(handle_, SOL_SOCKET, SO_RCVBUF, &limit, &length) != 0) return 0;
  return uint32_t(std::max(limit, 0));
}

uint32_t audio_port_socket::hold(uint32_t bytes) {
  if (handle_ < 0) return 0;
  // Half the request plus one is asked, so the doubled size is not below it: 600000 asks for
  // 300001 and yields 600002. The clamp keeps the doubled value within an int.
  if (bytes > asked_) {
    asked_ = bytes;
    // The kernel doubles what it is asked (the figure it answers is the doubled one).
    const int ask = int(std::min<uint32_t>(bytes / 2 + 1, 0x3FFFFFFF));
    ::setsockopt(handle_, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
    if (queued_limit() < bytes) ::setsockopt(handle_, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask);
  }
  return queued_limit();
}

uint64_t audio_port_socket::dropped() const {
  if (handle_ < 0) return 0;
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  // An answer too short to include the drop counter counts as no drops.
  if (::getsockopt(handle_, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
      length <= SK_MEMINFO_DROPS * sizeof info[0])
    return 0;
  return info[SK_MEMINFO_DROPS];
}

}  // namespace bd_air
