/*
 * Declares the contracts between capture devices, running capturers, camera motor control and
 * their callers. A device maker hands out devices by index, a device lists its capabilities, and a
 * capturer reports the device it runs on. Motor control has two layers: IVideoCameraPTZF reads and
 * writes single properties, and IPTZFControllor turns held directions into such writes over time.
 * Methods return an int32_t status, negative on failure, and pass results through out pointers.
 */
#pragma once
// Interfaces of camera capture and camera control.

#include <cstdint>

#include "engine/core/engine_interfaces.h"
#include "engine/core/wdn_unknown.h"

namespace Morvia {

// Capture format codes (the first word of a capability record and of a frame's format).
enum : int32_t {
  kCapAny = 0,
  kCapI420 = 1,
  kCapYV12 = 2,
  kCapYUY2 = 3,
  kCapUYVY = 4,
  kCapRgb24TopDown = 5,
  kCapRgb24BottomUp = 6,
  kCapNV12 = 11,
  kCapMJPG = 13,
};

// Tests fill this by position, with the fastest rate before the slowest: {kCapYUY2, 640, 480, 30,
// 15} means 15 to 30 frames per second. Reordering the fields would silently swap values.
struct VideoCapCapability {
  int32_t format = 0;
  int32_t width = 0;
  int32_t height = 0;
  float max_fps = 0;
  float min_fps = 0;
};

struct IVideoCapDevice : IWdNUnknown {
  virtual int32_t GetFriendlyName(char* buf, int* len) = 0;
  virtual int32_t GetCapability(uint32_t index, VideoCapCapability* out) = 0;
  virtual int32_t GetDevicePath(char* buf, int* len) = 0;
  virtual int32_t IsSameDevicePath(const wchar_t* path) = 0;
  virtual int32_t HasPropertyPage() = 0;
  virtual int32_t ShowPropertyPage(const char* caption, int use_caption, void* parent) = 0;
  virtual int32_t GetHDClass(int* out) = 0;
  virtual int32_t GetUsbIds(int* vendor, int* product) = 0;
  virtual int32_t Reserved(int* out) = 0;
};

struct IVideoCapDeviceWin : IWdNUnknown {
  virtual int32_t GetCaptureApi(int* out) = 0;
  virtual int32_t GetCounterpart(int api, IVideoCapDevice** out) = 0;
};

struct IVideoCapDeviceMaker : IWdNUnknown {
  virtual int32_t GetDevice(uint32_t index, IVideoCapDevice** out) = 0;
  virtual int32_t GetDeviceCount(int* out) = 0;
};

// Implemented by the caller; not reference counted. removed: 0 arrival, 1 removal.
struct IVideoCapDeviceNotificationObserver {
  virtual void OnDeviceChange(const wchar_t* interface_name, int removed) = 0;

 protected:
  // Protected and not virtual: an observer cannot be deleted through this interface, so its
  // lifetime stays with the caller.
  ~IVideoCapDeviceNotificationObserver() = default;
};

struct IVideoCapturer : IVideoOutput {
  virtual int32_t Start() = 0;
  virtual int32_t Stop() = 0;
  virtual int32_t GetCurrentFormat(VideoFormat* out, float* fps) = 0;
  virtual int32_t GetCaptureDevice(IVideoCapDevice** out) = 0;
};

struct IVideoCrossBar : IWdNUnknown {
  virtual int32_t GetInputName(int index, char* buf, int* len) = 0;
  virtual int32_t GetOutputName(int index, char* buf, int* len) = 0;
  virtual int32_t Route(int input, int output) = 0;
  virtual int32_t GetRoute(int* input, int* output) = 0;
};

struct IVideoCapCropping : IWdNUnknown {
  virtual int32_t SetCropping(int mode) = 0;
  virtual int32_t GetCropping(int* mode) = 0;
};

struct IVideoCapRotation : IWdNUnknown {
  virtual int32_t SetRotation(int rotation) = 0;
  virtual int32_t GetRotation(int* rotation) = 0;
};

// Camera control properties.
enum : int {
  // The order pan, tilt, zoom, focus is relied on: the controller computes a property as kPtzfPan
  // + axis or kPtzfPanRelative + axis, with axis from 0 to 3. Renumbering would send commands to
  // the wrong motor.
  kPtzfPan = 1,
  kPtzfTilt = 2,
  kPtzfZoom = 3,
  kPtzfFocus = 4,
  kPtzfPanRelative = 5,
  kPtzfTiltRelative = 6,
  kPtzfZoomRelative = 7,
  kPtzfFocusRelative = 8,
};

struct IVideoCameraPTZF : IWdNUnknown {
  virtual int32_t Get(int property, int* value) = 0;
  virtual int32_t Set(int property, int value) = 0;
  virtual int32_t GetRange(int property, int* min, int* max, int* step, int* def) = 0;
};

// Directions count by sign, and 0 leaves an axis at rest. KeepMoving and StopMove act only when
// their signs equal those of the running StartMove; a motion that is not renewed ends after
// timeout_ms.
struct IPTZFControllor : IWdNUnknown {
  virtual int32_t StartMove(int8_t pan, int8_t tilt, int8_t zoom, int8_t focus,
                            int timeout_ms) = 0;
  virtual int32_t KeepMoving(int8_t pan, int8_t tilt, int8_t zoom, int8_t focus) = 0;
  virtual int32_t StopMove(int8_t pan, int8_t tilt, int8_t zoom, int8_t focus) = 0;
  virtual int32_t GetSupportedAxes(bool* pan, bool* tilt, bool* zoom, bool* focus) = 0;
};

struct IKUBIPTZFControllor : IWdNUnknown {
  // Nonzero swaps up and down.
  virtual int32_t SetTiltInverted(int inverted) = 0;
};

// The robotic stand's own interface: only asked for.
inline constexpr WdNIID IID_IKUBIStand = {
    0x8AA210CB, 0x8BA6, 0x4ACF, {0xAE, 0xB5, 0x38, 0xE6, 0xCA, 0x2B, 0x27, 0x09}};

}  // namespace Morvia
