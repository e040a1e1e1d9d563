/*
 * Opens and checks the local sockets and moves frames over them. On failure listen_endpoint and
 * connect_endpoint close their socket and return -1 with errno set. A frame is a four-byte
 * little-endian length followed by the body; read_frame fetches both through read_exact, which
 * goes through wait_readable before each recv so that a time-out or the stop descriptor can end
 * it.
 */
#include "platform/rpc/rpc_socket.h"

#include "platform/rpc/rpc_wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bd_rpc {

namespace {

bool make_address(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  // The size must stay below that of sun_path so the zeroed buffer still ends in a null: of
  // Linux's 108 bytes, 107 can be used.
  if (path.empty() || path.size() >= sizeof a->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}

// Waits for fd to become readable; 1 ready, 0 time-out or stop, -1 error.
int wait_readable(int fd, int timeout_ms, int stop_fd) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  const nfds_t n = stop_fd >= 0 ? 2 : 1;
  for (;;) {
    const int r = ::poll(p, n, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r;
    // The stop descriptor is checked before fd, so it wins even when data is waiting too.
    if (n == 2 && p[1].revents) return 0;
    return 1;
  }
}

int read_exact(int fd, uint8_t* out, size_t n, int timeout_ms, int stop_fd) {
  size_t got = 0;
  while (got < n) {
    const int w = wait_readable(fd, timeout_ms, stop_fd);
    if (w <= 0) return k_read_error;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    // End of stream counts as an orderly close only before the first byte; after 2 of 4 header
    // bytes it is an error.
    if (r == 0) return got == 0 ? k_read_closed : k_read_error;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return k_read_error;
    }
    got += static_cast<size_t>(r);
  }
  return k_read_ok;
}

}  // namespace

std::string endpoint_path(const std::string& dir, const char* prefix, uid_t uid, pid_t pid) {
  return dir + "/" + prefix + std::to_string(uid) + std::to_string(pid);
}

int listen_endpoint(const std::string& path) {
  sockaddr_un a;
  if (!make_address(path, &a)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st;
  // Only a leftover socket of ours is replaced; anything else at the path stays and bind fails.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
    ::unlink(path.c_str());
  // The socket file is created 0600 from the start: no window in which others could connect.
  const mode_t old = ::umask(0177);
  // bind creates the file with 0777 less the mask: 0777 & ~0177 = 0600.
  const int b = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  if (b != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

int connect_endpoint(const std::string& path) {
  sockaddr_un a;
  if (!make_address(path, &a)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !peer_is_same_user(fd) ||
      !set_send_timeout(fd, k_send_timeout_ms)) {
    const int e = errno;
    ::close(fd);
    errno = e ? e : EACCES;
    return -1;
  }
  return fd;
}

bool peer_is_same_user(int fd, pid_t* pid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
    return false;
  // Filled in before the user check, so it is set for a refused peer as well.
  if (pid) *pid = cred.pid;
  if (cred.uid != ::geteuid()) {
    errno = EACCES;
    return false;
  }
  return true;
}

bool set_send_timeout(int fd, int ms) {
  // Splits into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

int read_frame(int fd, std::vector<uint8_t>* body, int timeout_ms, int stop_fd) {
  uint8_t head[4];
  const int h = read_exact(fd, head, 4, timeout_ms, stop_fd);
  if (h != k_read_ok) return h;
  const uint32_t length = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 |
                          uint32_t{head[3]} << 24;
  // Checked before the resize, so a peer's length cannot make us allocate more than k_max_frame.
  // Header bytes 04 01 00 00 give 4 + 256 = 260.
  if (length == 0 || length > k_max_frame) return k_read_error;
  body->resize(length);
  const int r = read_exact(fd, body->data(), length, timeout_ms, stop_fd);
  // The header announced a body, so even a close before its first byte is an error here.
  return r == k_read_ok ? k_read_ok : k_read_error;
}

bool write_frame(int fd, const std::vector<uint8_t>& body) {
  if (body.empty() || body.size() > k_max_frame) return false;
  std::vector<uint8_t> frame(4 + body.size());
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<uint8_t>(n >> (8 * i));
  std::memcpy(frame.data() + 4, body.data(), body.size());
  size_t sent = 0;
  while (sent < frame.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end
    // the process. A send that times out also returns false, perhaps with part of the frame
    // already sent, so the connection must then be closed, as serve and frame_client::call do.
    const ssize_t w = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace bd_rpc
