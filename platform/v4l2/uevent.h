#pragma once
// Kernel device events (NETLINK_KOBJECT_UEVENT) and their parsing. Only the kernel's own
// messages count: anyone may send to the uevent group, the kernel sends with port 0.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace bd {

struct Uevent {
  std::string action;     // "add", "remove", ...
  std::string subsystem;  // "video4linux", ...
  std::string devname;    // "video0" (relative to /dev)
  std::string devpath;
};

// Parses "action@devpath\0KEY=value\0..."; false for anything else (udev's re-broadcasts
// included).
bool ParseUevent(const char* data, size_t length, Uevent* out);

class UeventSource {
 public:
  virtual ~UeventSource() = default;
  // A pollable descriptor or -1.
  virtual int Open() = 0;
  virtual void Close(int fd) = 0;
  // One message: its length (0 when the message is not for us), -1 on error or when none waits.
  // sender_port: the sender's netlink port (0 for the kernel).
  virtual ssize_t Receive(int fd, char* buffer, size_t size, uint32_t* sender_port) = 0;
};

UeventSource& SystemUeventSource();
// A socket pair standing in for the netlink socket: Inject sends one message as if from port.
class FakeUeventSource final : public UeventSource {
 public:
  ~FakeUeventSource() override;
  int Open() override;
  void Close(int fd) override;
  ssize_t Receive(int fd, char* buffer, size_t size, uint32_t* sender_port) override;
  bool Inject(uint32_t port, const std::string& message);

 private:
  int write_fd_ = -1;
};

// The source in use (the system's unless a test installed one; null restores it).
UeventSource& CurrentUeventSource();
void SetUeventSource(UeventSource* source);

}  // namespace bd
