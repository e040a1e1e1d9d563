#pragma once
// A serial line in raw mode: 8N1, no flow control, reads bounded by poll time-outs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bd {

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort() { Close(); }
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // The machine's serial lines in the order port numbers count them: built-in ports (ttyS<n>
  // with a UART behind it, by n), then USB serial adapters (ttyUSB<n>), then ACM-class devices
  // (ttyACM<n>), each by n. The roots are the device folder and sysfs's tty class folder.
  static std::vector<std::string> ListPorts(const std::string& dev_root = "/dev",
                                            const std::string& sys_root = "/sys/class/tty");
  // Port n (counted from 1; 0 counts as 1) is the n-th of ListPorts; empty when there is none.
  static std::string PathOfPort(unsigned port);
  // Opens the line for this process alone (TIOCEXCL): later opens by others are refused.
  bool Open(const std::string& path, unsigned baud = 9600);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // Drops what waits in both directions.
  void Purge();
  // The whole buffer or false.
  bool Write(const uint8_t* data, size_t length, int timeout_ms);
  // One byte; 0 on time-out, -1 on error, 1 with a byte.
  int ReadByte(uint8_t* out, int timeout_ms);

 private:
  int fd_ = -1;
};

}  // namespace bd
