#pragma once
// A serial line in raw mode: 8N1, no flow control, reads bounded by poll time-outs.

#include <cstddef>
#include <cstdint>
#include <string>

namespace bd {

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort() { Close(); }
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Port n is /dev/ttyS(n-1).
  static std::string PathOfPort(unsigned port);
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
