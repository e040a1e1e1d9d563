/*
 * Presents capture and mixing to a host as operations on opaque handles, with arguments packed
 * into Value and results as 32-bit codes that are negative on failure. Methods named Op with a
 * number merely pack their arguments and pass that number to Forward; the others have bodies of
 * their own in the source file. Handles come from the Create methods and GetDevice and go back
 * through the matching Release or Destroy method. Device changes travel the other way, arriving in
 * OnDeviceChange once StartDeviceNotifications has registered this object.
 */
#pragma once
// The video engine's capture facade: capture devices and their makers, capture units, camera
// control, the background extractor, still-picture and login-screen sources, and the mixer with
// its input ports. Plain forwarders run through kVideoCaptureForwarders.

#include <initializer_list>

#include "engine/capture/capture_interfaces.h"
#include "engine/veneer/forwarder_table.h"
#include "engine/veneer/shared_data.h"
#include "engine/veneer/video_facades.h"

namespace Veneer {

// The content, observer and device_notifier fields used by the methods are inherited.
// CVeneer_VideoSharedData is a virtual base, so an object that combines several classes derived
// from it that way holds one copy of that data; a pointer to that base cannot be turned back into
// this class with static_cast.
class CVeneer_VideoCapture : public VideoCapture,
                             public Morvia::IVideoCapDeviceNotificationObserver,
                             public virtual CVeneer_VideoSharedData {
 public:
  int32_t CreateDeviceMaker(Handle* out) override;
  int32_t ReleaseDeviceMaker(Handle maker) override;
  // The maker may be null here and in GetDevice, which spares the host a CreateDeviceMaker call
  // for a single question.
  int32_t GetDeviceCount(Handle maker, Value count) override;
  int32_t GetDevice(Handle maker, Value index, Handle* out) override;
  int32_t ReleaseDevice(Handle device) override;
  // For this and the other Op methods, the number in the name, the one given to Forward and the
  // table row have to agree, as does the count of values in the braces.
  int32_t Op5(Handle device, Value a0, Value a1) override { return Forward(5, device, {a0, a1}); }
  int32_t Op6(Handle device, Value a0, Value a1) override { return Forward(6, device, {a0, a1}); }
  // Length is a pointer used both ways: buffer size going in, text length coming out.
  int32_t GetUsbIdentity(Handle device, Value buffer, Value length) override;
  int32_t Op8(Handle device) override { return Forward(8, device, {}); }
  int32_t Op9(Handle device, Value a0, Value a1, Value a2) override { return Forward(9, device, {a0, a1, a2}); }
  int32_t Op10(Handle device, Value a0) override { return Forward(10, device, {a0}); }
  int32_t Op11(Handle device, Value a0, Value a1) override { return Forward(11, device, {a0, a1}); }
  int32_t Op12(Handle device, Value a0) override { return Forward(12, device, {a0}); }
  int32_t Op13(Handle device, Value a0, Value a1) override { return Forward(13, device, {a0, a1}); }
  int32_t Op14(Handle device, Value a0) override { return Forward(14, device, {a0}); }
  // Answers 1 when notifications are already on, so a host should test for a negative result and
  // not for anything other than 0.
  int32_t StartDeviceNotifications() override;
  int32_t StopDeviceNotifications() override;
  int32_t CreateUnit(Handle device, Value capability, Value frame_rate, Handle* out) override;
  int32_t DestroyUnit(Handle unit) override;
  // Keeps the unit handle valid and its consumers attached, which destroying and creating a unit
  // would not.
  int32_t Recapture(Handle unit, Value capability, Value frame_rate) override;
  // The operations from here to Op27 take the unit handle, and Forward passes them to the unit's
  // current capturer. After Recapture they therefore reach the new one.
  int32_t Op20(Handle unit) override { return Forward(20, unit, {}); }
  int32_t Op21(Handle unit) override { return Forward(21, unit, {}); }
  int32_t Op22(Handle unit, Value a0, Value a1) override { return Forward(22, unit, {a0, a1}); }
  int32_t GetCaptureDevice(Handle unit, Value out) override;
  int32_t Op24(Handle unit, Value a0, Value a1, Value a2) override { return Forward(24, unit, {a0, a1, a2}); }
  int32_t Op25(Handle unit, Value a0, Value a1, Value a2) override { return Forward(25, unit, {a0, a1, a2}); }
  int32_t Op26(Handle unit, Value a0, Value a1) override { return Forward(26, unit, {a0, a1}); }
  int32_t Op27(Handle unit, Value a0, Value a1) override { return Forward(27, unit, {a0, a1}); }
  // Has to succeed before the move methods and GetSupportedAxes, which answer kErrFail while the
  // unit has no controller.
  int32_t CameraControlOn(Handle unit, Value kind, Value parameter) override;
  int32_t CameraControlOff(Handle unit) override;
  int32_t StartMove(Handle unit, Value pan, Value tilt, Value zoom, Value focus, Value timeout_ms) override;
  int32_t KeepMoving(Handle unit, Value pan, Value tilt, Value zoom, Value focus) override;
  int32_t StopMove(Handle unit, Value pan, Value tilt, Value zoom, Value focus) override;
  int32_t GetSupportedAxes(Handle unit, Value pan, Value tilt, Value zoom, Value focus) override;
  // Has to come before the sampling, key and background methods, which answer kErrFail without an
  // extractor. Calling it twice is harmless: the second call finds the extractor and answers kOk.
  int32_t BackgroundOn(Handle unit) override;
  int32_t SampleKey(Handle unit, Value out) override;
  // x and y carry floats inside Value, from 0 to 1, and are unpacked with ValueFloat; a plain
  // integer conversion would not give the fraction.
  int32_t SampleKeyAt(Handle unit, Value x, Value y, Value out) override;
  int32_t SetKey(Handle unit, Value key) override;
  int32_t SetBackground(Handle unit, Value bitmap) override;
  int32_t BackgroundOff(Handle unit) override;
  int32_t Op40(Handle unit, Value a0) override { return Forward(40, unit, {a0}); }
  int32_t Op41(Handle unit, Value a0) override { return Forward(41, unit, {a0}); }
  int32_t Op42(Handle unit, Value a0) override { return Forward(42, unit, {a0}); }
  int32_t Op43(Handle unit, Value a0) override { return Forward(43, unit, {a0}); }
  int32_t SetEnabled(Handle unit, Value enabled) override;
  int32_t GetFrameCount(Handle unit, Value out) override;
  // The first handle is one from CreateMixer, whereas the two Output variants below expect an
  // IVideoOutput pointer. The handles carry no type, so the choice of method has to match.
  int32_t ConnectMixerToSend2(Handle mixer, Handle send2) override;
  int32_t ConnectOutputToSend2(Handle output, Handle send2) override;
  int32_t ConnectOutputToSend2B(Handle output, Handle send2) override;
  // Takes the input as a pointer inside Value, while AddTeeSend takes a send unit's handle. Remove
  // with the counterpart of the method that added it.
  int32_t AddTeeInput(Handle unit, Value input) override;
  int32_t AddTeeSend(Handle unit, Handle send) override;
  int32_t DisconnectMixer(Handle mixer, Value value) override;
  int32_t DisconnectOutput(Handle output, Value value) override;
  int32_t DisconnectOutputB(Handle output, Value value) override;
  int32_t RemoveTeeInput(Handle unit, Value input) override;
  int32_t RemoveTeeSend(Handle unit, Handle send) override;
  int32_t CreateStillSource(Value picture, Value format, Value rect, Value frame_rate, Handle* out) override;
  int32_t ReleaseStillSource(Handle source) override;
  int32_t Op58(Handle source) override { return Forward(58, source, {}); }
  int32_t Op59(Handle source) override { return Forward(59, source, {}); }
  int32_t CreateLoginSource(Handle* out) override;
  int32_t ReleaseLoginSource(Handle source) override;
  int32_t Op62(Handle source) override { return Forward(62, source, {}); }
  int32_t Op63(Handle source) override { return Forward(63, source, {}); }
  int32_t Op64(Handle source, Value a0, Value a1, Value a2) override { return Forward(64, source, {a0, a1, a2}); }
  int32_t Op65(Handle source, Value a0, Value a1) override { return Forward(65, source, {a0, a1}); }
  int32_t Op66(Handle source, Value a0, Value a1, Value a2, Value a3, Value a4) override { return Forward(66, source, {a0, a1, a2, a3, a4}); }
  int32_t Op67(Handle source, Value a0, Value a1, Value a2, Value a3) override { return Forward(67, source, {a0, a1, a2, a3}); }
  int32_t Op68(Handle source, Value a0, Value a1, Value a2) override { return Forward(68, source, {a0, a1, a2}); }
  int32_t Op69(Handle source, Value a0, Value a1, Value a2) override { return Forward(69, source, {a0, a1, a2}); }
  int32_t CreateMixer(Handle* out) override;
  int32_t DestroyMixer(Handle mixer) override;
  int32_t Op72(Handle mixer) override { return Forward(72, mixer, {}); }
  int32_t Op73(Handle mixer) override { return Forward(73, mixer, {}); }
  // The four edges are floats given as fractions of the canvas; the overlay size is in whole
  // numbers and is passed on unscaled.
  int32_t SetEffect(Handle mixer, Value id, Value overlay, Value overlay_width, Value overlay_height, Value left, Value top, Value right, Value bottom) override;
  int32_t Op75(Handle mixer, Value a0) override { return Forward(75, mixer, {a0}); }
  int32_t GetEffect(Handle mixer, Value id, Value overlay, Value overlay_width, Value overlay_height, Value left, Value top, Value right, Value bottom) override;
  // Gives the size against which effect and port fractions are measured, so call it before
  // SetEffect and SetPortLayout.
  int32_t SetCanvas(Handle mixer, Value picture, Value width, Value height) override;
  int32_t Op78(Handle mixer, Value a0) override { return Forward(78, mixer, {a0}); }
  // The ID is the host's own and names the port in the four port methods below. They answer
  // kErrFail for an ID that was not added.
  int32_t AddPort(Handle mixer, Value id) override;
  int32_t RemovePort(Handle mixer, Value id) override;
  int32_t SetPortLayout(Handle mixer, Value id, Value visible, Value left, Value top, Value right, Value bottom) override;
  int32_t GetPortLayout(Handle mixer, Value id, Value visible, Value left, Value top, Value right, Value bottom) override;
  int32_t ClearPort(Handle mixer, Value id) override;

  // Device changes reach the host's observer operation 0.
  void OnDeviceChange(const wchar_t* interface_name, int removed) override;

  // Runs the forwarder row of operation op (0x80000004 for an op without one).
  int32_t Forward(uint8_t op, Handle object, std::initializer_list<Value> args);
};

// The plain forwarders: devices (5-14), capturers (20-27, 40-43), background extractor
// (37-38), sources (58-69), mixer (72-78).
extern const ForwarderRow kVideoCaptureForwarders[36];

}  // namespace Veneer
