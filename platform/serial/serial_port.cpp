/*
 * Finds the machine's tty devices and runs one of them as a raw byte line. ListPorts scans the
 * device folder, and PathOfPort turns a port number into a path that Open accepts. Open leaves the
 * descriptor non-blocking, so Write and ReadByte try the system call first and sleep in WaitFor
 * when the line is not ready. The methods share fd_, which is -1 while closed; Write and ReadByte
 * then fail at once and Purge does nothing.
 */
#include "platform/serial/serial_port.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

namespace bd {
namespace {

// A rate outside the list gives 9600 instead of an error, so Open(path, 57600) succeeds and the
// line runs at 9600.
speed_t SpeedOf(unsigned baud) {
  switch (baud) {
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 115200:
      return B115200;
    default:
      return B9600;
  }
}

// True when the descriptor reports one of the wanted events. A time-out, a poll error, or a
// hang-up or error flag without the wanted event gives false. A signal restarts the wait with the
// full time-out.
bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r > 0 && (p.revents & events);
  }
}

}  // namespace

std::vector<std::string> SerialPort::ListPorts(const std::string& dev_root,
                                               const std::string& sys_root) {
  static const char* const kFamilies[] = {"ttyS", "ttyUSB", "ttyACM"};
  std::vector<std::pair<unsigned long, std::string>> found[3];
  if (DIR* d = opendir(dev_root.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      for (int f = 0; f < 3; ++f) {
        const std::string prefix = kFamilies[f];
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string digits = name.substr(prefix.size());
        // Names such as "ttyS1a" are skipped. At most six digits pass, so strtoul below cannot
        // overflow.
        if (digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) {
          continue;
        }
        if (f == 0) {
          // The kernel makes ttyS nodes for ports that may not exist; sysfs names the UART
          // behind each, 0 for none. Without sysfs every node counts.
          std::ifstream type(sys_root + "/" + name + "/type");
          int uart = 1;
          if (type && (type >> uart) && uart == 0) continue;
        }
        found[f].emplace_back(std::strtoul(digits.c_str(), nullptr, 10), dev_root + "/" + name);
      }
    }
    closedir(d);
  }
  std::vector<std::string> ports;
  for (auto& family : found) {
    // Sorting compares the number before the path, so ttyS2 comes before ttyS10, which a sort by
    // name would reverse.
    std::sort(family.begin(), family.end());
    for (auto& [n, path] : family) ports.push_back(path);
  }
  return ports;
}

std::string SerialPort::PathOfPort(unsigned port) {
  const std::vector<std::string> ports = ListPorts();
  // Ports 0 and 1 both give index 0, and port 3 gives index 2.
  const size_t index = port == 0 ? 0 : port - 1;
  return index < ports.size() ? ports[index] : std::string();
}

bool SerialPort::Open(const std::string& path, unsigned baud) {
  Close();
  // O_NOCTTY keeps the line from becoming the process's controlling terminal. O_NONBLOCK keeps
  // open from waiting for a carrier and leaves all waiting to poll.
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) return false;
  termios t{};
  if (tcgetattr(fd_, &t) != 0) {
    Close();
    return false;
  }
  cfmakeraw(&t);
  t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY | INPCK | ISTRIP);
  t.c_cflag &= ~tcflag_t(PARENB | CSTOPB | CSIZE | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, SpeedOf(baud));
  cfsetospeed(&t, SpeedOf(baud));
  // A camera line answers one controller: no other process may open it while we hold it.
  if (tcsetattr(fd_, TCSANOW, &t) != 0 || ioctl(fd_, TIOCEXCL) != 0) {
    Close();
    return false;
  }
  return true;
}

void SerialPort::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void SerialPort::Purge() {
  if (fd_ >= 0) tcflush(fd_, TCIOFLUSH);
}

bool SerialPort::Write(const uint8_t* data, size_t length, int timeout_ms) {
  if (fd_ < 0) return false;
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(fd_, data + done, length - done);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The time-out covers one wait for room, not the whole buffer: each partial write that goes
    // through earns a fresh one. On false, part of the data may already have been sent.
    if (n < 0 && errno == EAGAIN && WaitFor(fd_, POLLOUT, timeout_ms)) continue;
    return false;
  }
  return true;
}

int SerialPort::ReadByte(uint8_t* out, int timeout_ms) {
  if (fd_ < 0) return -1;
  for (;;) {
    ssize_t n = ::read(fd_, out, 1);
    if (n == 1) return 1;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return -1;
    // Reached when the first read gave no byte, either as 0 or as EAGAIN. If the second read finds
    // nothing after all, the loop starts over with a full time-out.
    if (!WaitFor(fd_, POLLIN, timeout_ms)) return 0;
    // A hang-up reads 0 at once; the poll then reports it as readable again.
    n = ::read(fd_, out, 1);
    if (n == 1) return 1;
    if (n == 0) return 0;
    if (errno != EAGAIN && errno != EINTR) return -1;
  }
}

}  // namespace bd
