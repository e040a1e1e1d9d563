#pragma once
// A VISCA camera on a serial line as IVideoCameraPTZF: relative pan, tilt and magnification of
// camera 1. No lock: callers serialise commands (the PTZF controller sends from its worker).

#include <cstdint>
#include <string>
#include <vector>

#include "engine/capture/capture_interfaces.h"
#include "platform/serial/serial_port.h"

namespace Morvia {

class CVISCASerialPort {
 public:
  bool Open(const std::string& path);
  // Purges both directions, writes the command in one piece and reads `replies` replies;
  // false on a short write, a read error, a time-out or 16 bytes without a terminator.
  bool Exchange(const std::vector<uint8_t>& command, int replies,
                std::vector<std::vector<uint8_t>>* out);
  bool ReadReply(std::vector<uint8_t>* reply);

  // One byte's read time-out (the line's 500 ms per byte plus 100 ms).
  static constexpr int kReadTimeoutMs = 600;

 private:
  bd::SerialPort port_;
};

class CVISCAControl final : public CWdNUnknown, public IVideoCameraPTZF {
 public:
  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t Get(int property, int* value) override;
  int32_t Set(int property, int value) override;
  int32_t GetRange(int property, int* min, int* max, int* step, int* def) override;

  uint8_t cameras() const { return cameras_; }

 private:
  friend int32_t CreateVISCAControlOnPath(const char* path, IWdNUnknown** out);
  CVISCAControl() = default;
  bool Setup(const std::string& path);
  bool Drive(const std::vector<uint8_t>& command);

  CVISCASerialPort port_;
  uint8_t cameras_ = 0;
};

// Port n is /dev/ttyS(n-1).
int32_t CreateVISCAControl(unsigned com_port, IWdNUnknown** out);
// The same on any serial device path.
int32_t CreateVISCAControlOnPath(const char* path, IWdNUnknown** out);

}  // namespace Morvia
