#pragma once
// The seam under camera capture: open, ioctl, mmap and poll of V4L2 nodes, and where the nodes
// are. The system back end talks to /dev/video*; tests install the file-backed one.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace bd {

class V4l2Io {
 public:
  virtual ~V4l2Io() = default;
  // A descriptor (non-blocking, close-on-exec) or -1.
  virtual int Open(const std::string& node) = 0;
  virtual void Close(int fd) = 0;
  // 0, or -1 with errno set; EINTR is retried.
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
  // Null on failure.
  virtual void* Mmap(int fd, size_t length, off_t offset) = 0;
  virtual void Munmap(void* address, size_t length) = 0;
  // 1 when a buffer can be dequeued, 0 on time-out, -1 on error.
  virtual int Poll(int fd, int timeout_ms) = 0;

  // The video nodes present, in name order ("/dev/video0", ...).
  virtual std::vector<std::string> ListNodes() = 0;
  // The node's /dev/v4l/by-id link, or empty.
  virtual std::string ByIdLink(const std::string& node) = 0;
  // USB vendor and product of the node's device from sysfs; false when it is no USB device.
  virtual bool UsbIds(const std::string& node, int* vendor, int* product) = 0;
};

// The back end in use: the system's unless a test installed another.
V4l2Io& CurrentV4l2Io();
// Null restores the system back end. The caller keeps io alive while it is installed.
void SetV4l2Io(V4l2Io* io);

}  // namespace bd
