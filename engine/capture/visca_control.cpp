/*
 * Steers a camera's pan, tilt and zoom with VISCA commands over a serial line. A factory function
 * creates the control and runs Setup, which opens the port, numbers the cameras on the line and
 * clears them, before a caller gets the object. Set then turns the sign of a value into a drive
 * number, builds the command bytes and sends them through Exchange, which blocks until the
 * expected replies have come or a read fails. Positions are not read back, so just the relative
 * properties are supported.
 */
#include "engine/capture/visca_control.h"

#include <new>

#include "engine/core/engine_iids.h"

namespace Morvia {
namespace {

constexpr int kMaxReply = 16;
constexpr int kWriteTimeoutMs = 1000;

// Pan-tilt drive codes (pan byte, tilt byte) by drive number.
constexpr uint8_t kPanTiltCodes[9][2] = {{3, 1}, {3, 2}, {1, 3}, {2, 3}, {1, 1},
                                         {2, 1}, {1, 2}, {2, 2}, {3, 3}};
constexpr uint8_t kZoomCodes[3] = {0x02, 0x03, 0x00};
// These numbers index the code tables above, so a change in a table's order has to be made here
// too.
enum { kDriveUp = 0, kDriveDown = 1, kDriveLeft = 2, kDriveRight = 3, kDriveStop = 8 };
enum { kZoomTele = 0, kZoomWide = 1, kZoomStop = 2 };

// The drive is used as an index unchecked and has to be 0 to 8. Left, drive 2, gives 81 01 06 01
// 0C 0A 01 03 FF.
std::vector<uint8_t> PanTiltCommand(int drive) {
  return {0x81, 0x01, 0x06, 0x01, 0x0C, 0x0A, kPanTiltCodes[drive][0], kPanTiltCodes[drive][1],
          0xFF};
}

std::vector<uint8_t> ZoomCommand(int drive) { return {0x81, 0x01, 0x04, 0x07, kZoomCodes[drive], 0xFF}; }

}  // namespace

bool CVISCASerialPort::Open(const std::string& path) { return port_.Open(path, 9600); }

// A message ends with FF, which is kept in the reply, so the lengths compared elsewhere include
// it. A read that yields no byte, or 16 bytes without FF, is a failure.
bool CVISCASerialPort::ReadReply(std::vector<uint8_t>* reply) {
  reply->clear();
  while (reply->size() < size_t(kMaxReply)) {
    uint8_t b = 0;
    if (port_.ReadByte(&b, kReadTimeoutMs) != 1) return false;
    reply->push_back(b);
    if (b == 0xFF) return true;
  }
  return false;
}

bool CVISCASerialPort::Exchange(const std::vector<uint8_t>& command, int replies,
                                std::vector<std::vector<uint8_t>>* out) {
  out->clear();
  // Drops bytes left from an earlier exchange, so that a late reply is not taken for the answer to
  // this command.
  port_.Purge();
  if (!port_.Write(command.data(), command.size(), kWriteTimeoutMs)) return false;
  for (int i = 0; i < replies; ++i) {
    std::vector<uint8_t> reply;
    if (!ReadReply(&reply)) return false;
    out->push_back(std::move(reply));
  }
  return true;
}

bool CVISCAControl::Setup(const std::string& path) {
  if (!port_.Open(path)) return false;
  std::vector<std::vector<uint8_t>> replies;
  // Success guarantees exactly one reply, so the index is valid. A reply of 88 30 02 FF means one
  // camera, since the count includes the host.
  if (!port_.Exchange({0x88, 0x30, 0x01, 0xFF}, 1, &replies) || replies[0].size() != 4) {
    return false;
  }
  // The reply counts the host as well; a zero there must not wrap.
  cameras_ = replies[0][2] > 0 ? uint8_t(replies[0][2] - 1) : 0;
  const std::vector<uint8_t> clear = {0x88, 0x01, 0x00, 0x01, 0xFF};
  if (!port_.Exchange(clear, 1, &replies)) return false;
  // The clear command goes to all cameras and may come back unchanged, so its echo is accepted as
  // well as a three-byte reply.
  if (replies[0].size() != 3 && replies[0] != clear) return false;
  port_.Exchange({0x81, 0x09, 0x00, 0x02, 0xFF}, 1, &replies);  // version: answer not needed
  return true;
}

bool CVISCAControl::Drive(const std::vector<uint8_t>& command) {
  std::vector<std::vector<uint8_t>> replies;
  // Acknowledgement, then completion; an error reply is longer.
  return port_.Exchange(command, 2, &replies) && replies[0].size() == 3 && replies[1].size() == 3;
}

int32_t CVISCAControl::QueryInterface(const WdNIID* iid, void** out) {
  if (iid && out && *iid == IID_IVideoCameraPTZF) {
    return WdNGetInterface(static_cast<IVideoCameraPTZF*>(this), out);
  }
  return CWdNUnknown::QueryInterface(iid, out);
}

// Nothing is sent to the camera: the relative properties report a constant 1. The range checks
// rely on the property numbers being contiguous. Known but unsupported properties give kErrFail,
// other numbers kErrInvalidArg.
int32_t CVISCAControl::Get(int property, int* value) {
  if (property >= kPtzfPanRelative && property <= kPtzfZoomRelative) {
    if (value) *value = 1;
    return kOk;
  }
  if (property >= kPtzfPan && property <= kPtzfFocusRelative) return kErrFail;
  return kErrInvalidArg;
}

// Only the sign counts, so -1 and -50 send the same command. A drive runs on until a value of 0
// sends the stop code.
int32_t CVISCAControl::Set(int property, int value) {
  int drive;
  switch (property) {
    case kPtzfPanRelative:
      drive = value < 0 ? kDriveLeft : value == 0 ? kDriveStop : kDriveRight;
      return Drive(PanTiltCommand(drive)) ? kOk : kErrFail;
    case kPtzfTiltRelative:
      drive = value < 0 ? kDriveDown : value == 0 ? kDriveStop : kDriveUp;
      return Drive(PanTiltCommand(drive)) ? kOk : kErrFail;
    case kPtzfZoomRelative:
      drive = value < 0 ? kZoomWide : value == 0 ? kZoomStop : kZoomTele;
      return Drive(ZoomCommand(drive)) ? kOk : kErrFail;
    default:
      return property >= kPtzfPan && property <= kPtzfFocusRelative ? kErrFail : kErrInvalidArg;
  }
}

int32_t CVISCAControl::GetRange(int property, int* min, int* max, int* step, int* def) {
  if (property >= kPtzfPanRelative && property <= kPtzfZoomRelative) {
    // All four outputs are 1, and a null pointer is skipped.
    for (int* p : {min, max, step, def}) {
      if (p) *p = 1;
    }
    return kOk;
  }
  if (property >= kPtzfPan && property <= kPtzfFocusRelative) return kErrFail;
  return kErrInvalidArg;
}

int32_t CreateVISCAControlOnPath(const char* path, IWdNUnknown** out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  if (!path) return kErrFail;
  auto* control = new (std::nothrow) CVISCAControl();
  if (!control) return kErrOutOfMemory;
  // This reference passes to the caller on success; when Setup fails, it is released here and the
  // output stays null.
  control->AddRef();
  if (!control->Setup(path)) {
    control->Release();
    return kErrFail;
  }
  *out = control->PrimaryUnknown();
  return kOk;
}

int32_t CreateVISCAControl(unsigned com_port, IWdNUnknown** out) {
  // The temporary path string lives until the call has returned, so its pointer stays valid
  // throughout.
  return CreateVISCAControlOnPath(bd::SerialPort::PathOfPort(com_port).c_str(), out);
}

}  // namespace Morvia
