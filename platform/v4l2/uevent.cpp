/*
 * Receives device event messages and splits them into the fields of Uevent. A UeventSource opens a
 * descriptor and delivers one datagram per Receive together with the sender's port, which the
 * caller has to judge; ParseUevent then decodes the bytes. CurrentUeventSource chooses between the
 * netlink source and an installed one such as FakeUeventSource, which carries the port in front of
 * each message over a socket pair.
 */
#include "platform/v4l2/uevent.h"

#include <errno.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace bd {

// Use *out only when the result is true, since a refused message may have filled some fields. The
// header "add@/x" followed by "SUBSYSTEM=video4linux" and "DEVNAME=video0" gives action add,
// subsystem video4linux and devname video0, with devpath empty because only a DEVPATH record sets
// it.
bool ParseUevent(const char* data, size_t length, Uevent* out) {
  *out = Uevent();
  if (!data || length == 0) return false;
  // The header "action@devpath" ends at the first zero; a message without one is refused.
  const char* end = data + length;
  const char* zero = static_cast<const char*>(std::memchr(data, 0, length));
  if (!zero) return false;
  // The search stops at the header's end, so an '@' in a later record doesn't count. An empty
  // action before it is refused too.
  const char* at = static_cast<const char*>(std::memchr(data, '@', size_t(zero - data)));
  if (!at || at == data) return false;
  for (const char* p = zero + 1; p < end;) {
    const char* z = static_cast<const char*>(std::memchr(p, 0, size_t(end - p)));
    // The last record may lack its terminating zero and then runs to the end of the data.
    const char* stop = z ? z : end;
    std::string kv(p, size_t(stop - p));
    size_t eq = kv.find('=');
    // Only the first '=' splits, so a value may contain more of them. Records without one are
    // skipped, and a repeated key keeps its last value.
    if (eq != std::string::npos) {
      std::string key = kv.substr(0, eq), value = kv.substr(eq + 1);
      if (key == "ACTION") out->action = value;
      else if (key == "SUBSYSTEM") out->subsystem = value;
      else if (key == "DEVNAME") out->devname = value;
      else if (key == "DEVPATH") out->devpath = value;
    }
    p = stop + 1;
  }
  // An ACTION record takes precedence over the header.
  if (out->action.empty()) out->action.assign(data, size_t(at - data));
  return !out->action.empty() && !out->subsystem.empty();
}

namespace {

class NetlinkUeventSource final : public UeventSource {
 public:
  int Open() override {
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) return -1;
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = 1;  // the kernel's group
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  void Close(int fd) override {
    if (fd >= 0) close(fd);
  }
  ssize_t Receive(int fd, char* buffer, size_t size, uint32_t* sender_port) override {
    sockaddr_nl from{};
    iovec iov{buffer, size};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    ssize_t n;
    do {
      n = recvmsg(fd, &m, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return -1;
    // Returns before *sender_port is written, so the port is meaningful only for a positive
    // length.
    if (m.msg_namelen != sizeof from || from.nl_family != AF_NETLINK) return 0;
    *sender_port = from.nl_pid;
    return n;
  }
};

// Not owned: an installed source must outlive its use. Release on store and acquire on load let a
// thread that sees the pointer also see the finished object.
std::atomic<UeventSource*> g_source{nullptr};

}  // namespace

UeventSource& SystemUeventSource() {
  static NetlinkUeventSource source;
  return source;
}

UeventSource& CurrentUeventSource() {
  UeventSource* s = g_source.load(std::memory_order_acquire);
  return s ? *s : SystemUeventSource();
}

void SetUeventSource(UeventSource* source) { g_source.store(source, std::memory_order_release); }

FakeUeventSource::~FakeUeventSource() {
  if (write_fd_ >= 0) close(write_fd_);
}

int FakeUeventSource::Open() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) return -1;
  // The old write end is closed only once the new pair exists, so a failed Open changes nothing.
  // After a second Open, Inject reaches just the newest descriptor.
  if (write_fd_ >= 0) close(write_fd_);
  write_fd_ = fds[1];
  return fds[0];
}

void FakeUeventSource::Close(int fd) {
  if (fd >= 0) close(fd);
}

ssize_t FakeUeventSource::Receive(int fd, char* buffer, size_t size, uint32_t* sender_port) {
  // Four extra bytes hold the port prefix written by Inject, so the payload left after it never
  // exceeds size.
  std::vector<char> raw(size + 4);
  ssize_t n = recv(fd, raw.data(), raw.size(), 0);
  // Covers both a failed recv, including an empty queue, and a datagram too short for the prefix.
  if (n < 4) return -1;
  std::memcpy(sender_port, raw.data(), 4);
  std::memcpy(buffer, raw.data() + 4, size_t(n - 4));
  return n - 4;
}

// Fails before the first Open. Port and text go out in one datagram, so Receive gets them
// together.
bool FakeUeventSource::Inject(uint32_t port, const std::string& message) {
  std::string raw(4, '\0');
  std::memcpy(raw.data(), &port, 4);
  raw += message;
  return write_fd_ >= 0 && send(write_fd_, raw.data(), raw.size(), 0) == ssize_t(raw.size());
}

}  // namespace bd
