/*
 * Implements V4l2Io on real system calls and chooses which implementation the program uses.
 * SystemV4l2Io wraps device access, repeating ioctl and poll when a signal interrupts them, and
 * finds nodes, stable links and USB ids through /dev and /sys. CurrentV4l2Io returns the installed
 * object, or the system one if none is set.
 */
#include "platform/v4l2/v4l2_io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>

namespace bd {
namespace {

// Accepts 0 to 0xFFFF, the range of a USB id: "046d" gives 1133. *out is written only on success.
bool ReadHex(const std::string& path, int* out) {
  std::ifstream f(path);
  std::string s;
  if (!(f >> s)) return false;
  char* end = nullptr;
  long v = strtol(s.c_str(), &end, 16);
  if (end == s.c_str() || v < 0 || v > 0xFFFF) return false;
  *out = int(v);
  return true;
}

class SystemV4l2Io final : public V4l2Io {
 public:
  int Open(const std::string& node) override {
    // With O_NONBLOCK, dequeuing without a ready frame fails with EAGAIN instead of blocking, so
    // waiting is left to Poll.
    return ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  }
  void Close(int fd) override {
    if (fd >= 0) ::close(fd);
  }
  int Ioctl(int fd, unsigned long request, void* arg) override {
    int r;
    do {
      r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? -1 : 0;
  }
  void* Mmap(int fd, size_t length, off_t offset) override {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
    // mmap signals failure with MAP_FAILED, which isn't null, while callers of this interface get
    // null.
    return p == MAP_FAILED ? nullptr : p;
  }
  void Munmap(void* address, size_t length) override {
    if (address) ::munmap(address, length);
  }
  int Poll(int fd, int timeout_ms) override {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (r == 0) return 0;
    // Error flags win even if data is also ready, so an unplugged device is reported as -1.
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) ? -1 : 1;
  }
  std::vector<std::string> ListNodes() override {
    std::vector<std::string> nodes;
    if (DIR* d = opendir("/dev")) {
      while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // The size test drops an entry named just "video".
        if (name.rfind("video", 0) == 0 && name.size() > 5) nodes.push_back("/dev/" + name);
      }
      closedir(d);
    }
    std::sort(nodes.begin(), nodes.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return nodes;
  }
  std::string ByIdLink(const std::string& node) override {
    char want[PATH_MAX];
    // Both sides are resolved to real paths, because the by-id entries are symbolic links and node
    // may be one too.
    if (!realpath(node.c_str(), want)) return {};
    std::string found;
    if (DIR* d = opendir("/dev/v4l/by-id")) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string link = std::string("/dev/v4l/by-id/") + e->d_name;
        char target[PATH_MAX];
        if (realpath(link.c_str(), target) && std::string(target) == want) {
          found = link;
          break;
        }
      }
      closedir(d);
    }
    return found;
  }
  bool UsbIds(const std::string& node, int* vendor, int* product) override {
    std::string name = node.substr(node.rfind('/') + 1);
    char dev[PATH_MAX];
    std::string link = "/sys/class/video4linux/" + name + "/device";
    if (!realpath(link.c_str(), dev)) return false;
    // The interface's parent folders: the USB device carries idVendor and idProduct.
    std::string path = dev;
    // Climbs from the interface's folder towards the root, trying four folders at most: if the
    // link resolves to .../1-2/1-2:1.0, the ids are found one step up in .../1-2. Both files must
    // be readable before either output is set.
    for (int up = 0; up < 4 && path.size() > 1; ++up) {
      int v, p;
      if (ReadHex(path + "/idVendor", &v) && ReadHex(path + "/idProduct", &p)) {
        *vendor = v;
        *product = p;
        return true;
      }
      path = path.substr(0, path.rfind('/'));
    }
    return false;
  }
};

SystemV4l2Io& System() {
  static SystemV4l2Io io;
  return io;
}

// Not owned; the installed object must stay alive while others may still use it. Null selects the
// system implementation.
std::atomic<V4l2Io*> g_installed{nullptr};

}  // namespace

V4l2Io& CurrentV4l2Io() {
  V4l2Io* io = g_installed.load(std::memory_order_acquire);
  return io ? *io : System();
}

void SetV4l2Io(V4l2Io* io) { g_installed.store(io, std::memory_order_release); }

}  // namespace bd
