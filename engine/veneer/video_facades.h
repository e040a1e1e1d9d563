/*
 * Declares seven abstract interfaces through which a host drives the video engines by operation
 * number. Each method's trailing number is its place in its struct, counted from 0, so inserting,
 * removing or reordering a method moves the ones below it away from their numbers. State lives
 * behind opaque handles: a create call writes one through its Handle* argument, later calls pass
 * it back as first argument, and a matching destroy or release call ends its use. Results return
 * as int32_t codes and other data crosses as Value. Callbacks travel the opposite way, through the
 * tables in video_relay_map.h.
 */
#pragma once
// The video engines' facade interfaces. Operation 0 of each creates a unit (or, for the
// renderer, the renderer itself) and hands its handle out; OpN are forwarders to the handle's
// engine object (their values go unchanged, in order, to the operation the facade's forwarder
// table names). The last operation of each is the engine's destructor.

#include "engine/veneer/veneer_types.h"

namespace Veneer {

// Callbacks for these units are the kVideoSend rows of kVideoRelays: one channel event, two
// encryption filter calls and one bitstream call.
struct VideoSendChannel {
  // The new unit comes back only through out, because the return value is taken up by the result
  // code.
  virtual int32_t Create(Value channel_id, Value parameter, Handle* out) = 0;  // 0
  virtual int32_t Destroy(Handle unit) = 0;  // 1
  virtual int32_t Op2(Handle unit) = 0;  // 2
  virtual int32_t Op3(Handle unit) = 0;  // 3
  virtual int32_t Op4(Handle unit, Value) = 0;  // 4
  // A host dealing with encryption finds two matching relay rows for send units:
  // OnSendEncryptedSize with four values and OnSendEncrypt with five.
  virtual int32_t SetEncryption(Handle unit, Value mode) = 0;  // 5
  virtual int32_t SetBitstreamObserver(Handle unit, Value on) = 0;  // 6
  virtual int32_t Op7(Handle unit, Value, Value) = 0;  // 7
  virtual int32_t Op8(Handle unit, Value, Value) = 0;  // 8
  virtual int32_t Op9(Handle unit, Value, Value) = 0;  // 9
  virtual int32_t Op10(Handle unit) = 0;  // 10
  virtual int32_t Op11(Handle unit, Value, Value) = 0;  // 11
  virtual int32_t Op12(Handle unit, Value, Value) = 0;  // 12
  virtual int32_t Op13(Handle unit, Value) = 0;  // 13
  virtual int32_t Op14(Handle unit, Value, Value) = 0;  // 14
  virtual int32_t Op15(Handle unit, Value) = 0;  // 15
  virtual int32_t Op16(Handle unit, Value, Value) = 0;  // 16
  virtual int32_t Op17(Handle unit, Value, Value, Value, Value, Value) = 0;  // 17
  virtual int32_t Op18(Handle unit, Value, Value) = 0;  // 18
  virtual int32_t Op19(Handle unit, Value, Value, Value) = 0;  // 19
  virtual int32_t Op20(Handle unit, Value) = 0;  // 20
  virtual int32_t Op21(Handle unit, Value, Value) = 0;  // 21
  virtual int32_t Op22(Handle unit, Value, Value, Value, Value, Value) = 0;  // 22
  virtual int32_t Op23(Handle unit, Value, Value) = 0;  // 23
  // The longest argument list of this struct, eight values after the handle. Values are passed on
  // by position and share one type, so two swapped arguments still compile; check the order
  // against the target method.
  virtual int32_t Op24(Handle unit, Value, Value, Value, Value, Value, Value, Value, Value) = 0;  // 24
  virtual int32_t Op25(Handle unit, Value) = 0;  // 25
  virtual int32_t Op26(Handle unit, Value) = 0;  // 26
  virtual int32_t Op27(Handle unit, Value) = 0;  // 27
  virtual int32_t Op28(Handle unit, Value) = 0;  // 28
  virtual int32_t Op29(Handle unit, Value) = 0;  // 29
  virtual int32_t Op30(Handle unit, Value) = 0;  // 30

 protected:
  // Being protected, it keeps a host from writing delete on an interface pointer. Units are ended
  // with Destroy, which leaves the facade object itself alone.
  virtual ~VideoSendChannel() = default;  // 31: the engine's destructor
};

// Besides plain forwarders, this interface carries the wiring of a receive unit to mixers, inputs
// and sends. Its relay rows are those marked kVideoRecv.
struct VideoRecvChannel {
  virtual int32_t Create(Value channel_id, Value parameter, Handle* out) = 0;  // 0
  virtual int32_t Destroy(Handle unit) = 0;  // 1
  virtual int32_t Op2(Handle unit, Value) = 0;  // 2
  virtual int32_t SetBitstreamObserver(Handle unit, Value on) = 0;  // 3
  virtual int32_t Op4(Handle unit, Value, Value, Value) = 0;  // 4
  virtual int32_t Op5(Handle unit, Value, Value) = 0;  // 5
  virtual int32_t Op6(Handle unit, Value, Value) = 0;  // 6
  virtual int32_t Op7(Handle unit, Value, Value) = 0;  // 7
  virtual int32_t Op8(Handle unit, Value, Value, Value) = 0;  // 8
  virtual int32_t Op9(Handle unit, Value, Value) = 0;  // 9
  virtual int32_t Op10(Handle unit, Value, Value, Value, Value, Value, Value) = 0;  // 10
  virtual int32_t Op11(Handle unit, Value) = 0;  // 11
  virtual int32_t Op12(Handle unit, Value) = 0;  // 12
  virtual int32_t Op13(Handle unit, Value) = 0;  // 13
  virtual int32_t Op14(Handle unit) = 0;  // 14
  virtual int32_t Op15(Handle unit, Value, Value) = 0;  // 15
  // Operations 16 to 19 attach a target and 20 to 23 detach it in the same order, so each removal
  // sits four numbers after its addition: AddMixerPort is 16, RemoveMixerPort 20. The port is
  // named by mixer handle and port_id together, since an id alone does not say which mixer it
  // belongs to.
  virtual int32_t AddMixerPort(Handle unit, Handle mixer, Value port_id) = 0;  // 16
  virtual int32_t AddSend2(Handle unit, Handle send2) = 0;  // 17
  // An input is passed as a Value, while mixers and sends are passed as Handles, so the two kinds
  // of target are not interchangeable here.
  virtual int32_t AddInput(Handle unit, Value input) = 0;  // 18
  virtual int32_t AddSend(Handle unit, Handle send) = 0;  // 19
  // Takes the same mixer and port_id pair as AddMixerPort; the host has to keep both for as long
  // as the port is attached.
  virtual int32_t RemoveMixerPort(Handle unit, Handle mixer, Value port_id) = 0;  // 20
  virtual int32_t RemoveSend2(Handle unit, Handle send2) = 0;  // 21
  virtual int32_t RemoveInput(Handle unit, Value input) = 0;  // 22
  virtual int32_t RemoveSend(Handle unit, Handle send) = 0;  // 23
  virtual int32_t SetHold(Handle unit, Value hold) = 0;  // 24
  // The kDataCallback relay row for receive units starts from seven values and gives the host
  // five, so OnRecvFrame's arguments do not match the source's one for one.
  virtual int32_t SetDataCallback(Handle unit, Value on) = 0;  // 25

 protected:
  virtual ~VideoRecvChannel() = default;  // 26: the engine's destructor
};

// Close to VideoRecvChannel but not a prefix of it, so operation numbers must not be carried over
// between the two. Operation 4 takes two values here and three there, operation 10 takes five
// against six, and operation 12 takes none against one.
struct VideoParseChannel {
  // Takes only a channel id, without the second parameter that the send and receive channels'
  // Create needs.
  virtual int32_t Create(Value channel_id, Handle* out) = 0;  // 0
  virtual int32_t Destroy(Handle unit) = 0;  // 1
  virtual int32_t Op2(Handle unit, Value) = 0;  // 2
  virtual int32_t SetBitstreamObserver(Handle unit, Value on) = 0;  // 3
  virtual int32_t Op4(Handle unit, Value, Value) = 0;  // 4
  virtual int32_t Op5(Handle unit, Value, Value) = 0;  // 5
  virtual int32_t Op6(Handle unit, Value, Value) = 0;  // 6
  virtual int32_t Op7(Handle unit, Value, Value) = 0;  // 7
  virtual int32_t Op8(Handle unit, Value, Value, Value) = 0;  // 8
  virtual int32_t Op9(Handle unit, Value, Value) = 0;  // 9
  virtual int32_t Op10(Handle unit, Value, Value, Value, Value, Value) = 0;  // 10
  virtual int32_t Op11(Handle unit, Value) = 0;  // 11
  virtual int32_t Op12(Handle unit) = 0;  // 12

 protected:
  virtual ~VideoParseChannel() = default;  // 13: the engine's destructor
};

// The handle is the renderer object's own interface pointer, and its life is governed by reference
// counting. Operations 2 to 32 run through kVideoRendererForwarders; 0, 1, 33 and 34 have bodies
// of their own.
struct VideoRenderer {
  virtual int32_t Create(Value window, Handle* out) = 0;  // 0
  virtual int32_t Release(Handle renderer) = 0;  // 1
  // Operations 2 to 14 reach IVideoRenderer directly, in table order from SetLayer to GetMirror.
  virtual int32_t Op2(Handle renderer, Value, Value) = 0;  // 2
  virtual int32_t Op3(Handle renderer, Value) = 0;  // 3
  virtual int32_t Op4(Handle renderer, Value, Value) = 0;  // 4
  virtual int32_t Op5(Handle renderer) = 0;  // 5
  virtual int32_t Op6(Handle renderer) = 0;  // 6
  virtual int32_t Op7(Handle renderer) = 0;  // 7
  virtual int32_t Op8(Handle renderer) = 0;  // 8
  virtual int32_t Op9(Handle renderer, Value) = 0;  // 9
  virtual int32_t Op10(Handle renderer, Value) = 0;  // 10
  virtual int32_t Op11(Handle renderer, Value) = 0;  // 11
  virtual int32_t Op12(Handle renderer, Value) = 0;  // 12
  virtual int32_t Op13(Handle renderer, Value, Value) = 0;  // 13
  virtual int32_t Op14(Handle renderer, Value, Value) = 0;  // 14
  // Goes to IVideoSnapshot, which is queried from the renderer first, so it can fail for lack of
  // the interface as well as in the call itself.
  virtual int32_t Op15(Handle renderer, Value) = 0;  // 15
  // Operations 16 to 21 go to IVideoRendererWin, also by query, from Recreate to GetDeliveryMode.
  virtual int32_t Op16(Handle renderer) = 0;  // 16
  virtual int32_t Op17(Handle renderer) = 0;  // 17
  virtual int32_t Op18(Handle renderer, Value) = 0;  // 18
  virtual int32_t Op19(Handle renderer, Value) = 0;  // 19
  virtual int32_t Op20(Handle renderer, Value) = 0;  // 20
  virtual int32_t Op21(Handle renderer, Value) = 0;  // 21
  // Operations 22 to 32 belong to three extensions that this engine's renderers do not answer.
  // They stay declared because dropping them would shift GetExtensionRenderer and
  // ReleaseWithExtension off 33 and 34.
  virtual int32_t Op22(Handle renderer) = 0;  // 22
  virtual int32_t Op23(Handle renderer) = 0;  // 23
  virtual int32_t Op24(Handle renderer) = 0;  // 24
  virtual int32_t Op25(Handle renderer) = 0;  // 25
  virtual int32_t Op26(Handle renderer) = 0;  // 26
  virtual int32_t Op27(Handle renderer) = 0;  // 27
  virtual int32_t Op28(Handle renderer, Value, Value) = 0;  // 28
  virtual int32_t Op29(Handle renderer, Value, Value, Value, Value) = 0;  // 29
  virtual int32_t Op30(Handle renderer) = 0;  // 30
  virtual int32_t Op31(Handle renderer, Value, Value, Value, Value, Value) = 0;  // 31
  virtual int32_t Op32(Handle renderer) = 0;  // 32
  // Here out is a Value holding an address, not a Handle*; the implementation turns it into a
  // void** before writing an interface pointer there.
  virtual int32_t GetExtensionRenderer(Handle renderer, Value out) = 0;  // 33
  virtual int32_t ReleaseWithExtension(Handle renderer, Value object) = 0;  // 34

 protected:
  virtual ~VideoRenderer() = default;  // 35: the engine's destructor
};

// Covers several families of handle: device makers, devices, capture units, still and login
// sources, mixers and outputs. They all share the type Handle, so the compiler does not notice a
// device passed where a unit is expected; the parameter name tells which one an operation wants.
struct VideoCapture {
  // Operation 0 yields a device maker here, not a capture unit. The path to a unit is
  // CreateDeviceMaker, GetDevice, then CreateUnit, each step taking the handle from the one
  // before.
  virtual int32_t CreateDeviceMaker(Handle* out) = 0;  // 0
  virtual int32_t ReleaseDeviceMaker(Handle maker) = 0;  // 1
  virtual int32_t GetDeviceCount(Handle maker, Value count) = 0;  // 2
  // The device is a separate handle with its own ReleaseDevice, apart from the maker's
  // ReleaseDeviceMaker.
  virtual int32_t GetDevice(Handle maker, Value index, Handle* out) = 0;  // 3
  virtual int32_t ReleaseDevice(Handle device) = 0;  // 4
  virtual int32_t Op5(Handle device, Value, Value) = 0;  // 5
  virtual int32_t Op6(Handle device, Value, Value) = 0;  // 6
  virtual int32_t GetUsbIdentity(Handle device, Value buffer, Value length) = 0;  // 7
  virtual int32_t Op8(Handle device) = 0;  // 8
  virtual int32_t Op9(Handle device, Value, Value, Value) = 0;  // 9
  virtual int32_t Op10(Handle device, Value) = 0;  // 10
  virtual int32_t Op11(Handle device, Value, Value) = 0;  // 11
  virtual int32_t Op12(Handle device, Value) = 0;  // 12
  virtual int32_t Op13(Handle device, Value, Value) = 0;  // 13
  virtual int32_t Op14(Handle device, Value) = 0;  // 14
  // Takes no handle, as notifications concern the engine as a whole: the matching relay row,
  // OnDeviceChange, is of kind kEngine.
  virtual int32_t StartDeviceNotifications() = 0;  // 15
  virtual int32_t StopDeviceNotifications() = 0;  // 16
  virtual int32_t CreateUnit(Handle device, Value capability, Value frame_rate, Handle* out) = 0;  // 17
  virtual int32_t DestroyUnit(Handle unit) = 0;  // 18
  // Takes the same capability and frame_rate as CreateUnit but an existing unit, so the handle the
  // host holds is kept.
  virtual int32_t Recapture(Handle unit, Value capability, Value frame_rate) = 0;  // 19
  virtual int32_t Op20(Handle unit) = 0;  // 20
  virtual int32_t Op21(Handle unit) = 0;  // 21
  virtual int32_t Op22(Handle unit, Value, Value) = 0;  // 22
  virtual int32_t GetCaptureDevice(Handle unit, Value out) = 0;  // 23
  virtual int32_t Op24(Handle unit, Value, Value, Value) = 0;  // 24
  virtual int32_t Op25(Handle unit, Value, Value, Value) = 0;  // 25
  virtual int32_t Op26(Handle unit, Value, Value) = 0;  // 26
  virtual int32_t Op27(Handle unit, Value, Value) = 0;  // 27
  virtual int32_t CameraControlOn(Handle unit, Value kind, Value parameter) = 0;  // 28
  virtual int32_t CameraControlOff(Handle unit) = 0;  // 29
  // Operations 30 to 33 list the axes in one order: pan, tilt, zoom, focus. Only StartMove adds a
  // timeout, in milliseconds; KeepMoving takes none.
  virtual int32_t StartMove(Handle unit, Value pan, Value tilt, Value zoom, Value focus, Value timeout_ms) = 0;  // 30
  virtual int32_t KeepMoving(Handle unit, Value pan, Value tilt, Value zoom, Value focus) = 0;  // 31
  virtual int32_t StopMove(Handle unit, Value pan, Value tilt, Value zoom, Value focus) = 0;  // 32
  virtual int32_t GetSupportedAxes(Handle unit, Value pan, Value tilt, Value zoom, Value focus) = 0;  // 33
  virtual int32_t BackgroundOn(Handle unit) = 0;  // 34
  virtual int32_t SampleKey(Handle unit, Value out) = 0;  // 35
  // Same as SampleKey with a position put before out, so out is the second argument there and the
  // fourth here.
  virtual int32_t SampleKeyAt(Handle unit, Value x, Value y, Value out) = 0;  // 36
  virtual int32_t SetKey(Handle unit, Value key) = 0;  // 37
  virtual int32_t SetBackground(Handle unit, Value bitmap) = 0;  // 38
  virtual int32_t BackgroundOff(Handle unit) = 0;  // 39
  virtual int32_t Op40(Handle unit, Value) = 0;  // 40
  virtual int32_t Op41(Handle unit, Value) = 0;  // 41
  virtual int32_t Op42(Handle unit, Value) = 0;  // 42
  virtual int32_t Op43(Handle unit, Value) = 0;  // 43
  virtual int32_t SetEnabled(Handle unit, Value enabled) = 0;  // 44
  virtual int32_t GetFrameCount(Handle unit, Value out) = 0;  // 45
  // Operations 46 to 50 make connections and 51 to 55 undo them in the same order, five numbers
  // apart. The three disconnects take a Value in place of the send2 handle, whereas the tee
  // removals repeat the arguments of their additions.
  virtual int32_t ConnectMixerToSend2(Handle mixer, Handle send2) = 0;  // 46
  virtual int32_t ConnectOutputToSend2(Handle output, Handle send2) = 0;  // 47
  virtual int32_t ConnectOutputToSend2B(Handle output, Handle send2) = 0;  // 48
  virtual int32_t AddTeeInput(Handle unit, Value input) = 0;  // 49
  virtual int32_t AddTeeSend(Handle unit, Handle send) = 0;  // 50
  virtual int32_t DisconnectMixer(Handle mixer, Value value) = 0;  // 51
  virtual int32_t DisconnectOutput(Handle output, Value value) = 0;  // 52
  virtual int32_t DisconnectOutputB(Handle output, Value value) = 0;  // 53
  virtual int32_t RemoveTeeInput(Handle unit, Value input) = 0;  // 54
  virtual int32_t RemoveTeeSend(Handle unit, Handle send) = 0;  // 55
  // The rectangle travels as one Value, unlike the mixer operations, which spread theirs over
  // four.
  virtual int32_t CreateStillSource(Value picture, Value format, Value rect, Value frame_rate, Handle* out) = 0;  // 56
  virtual int32_t ReleaseStillSource(Handle source) = 0;  // 57
  virtual int32_t Op58(Handle source) = 0;  // 58
  virtual int32_t Op59(Handle source) = 0;  // 59
  virtual int32_t CreateLoginSource(Handle* out) = 0;  // 60
  virtual int32_t ReleaseLoginSource(Handle source) = 0;  // 61
  virtual int32_t Op62(Handle source) = 0;  // 62
  virtual int32_t Op63(Handle source) = 0;  // 63
  virtual int32_t Op64(Handle source, Value, Value, Value) = 0;  // 64
  virtual int32_t Op65(Handle source, Value, Value) = 0;  // 65
  virtual int32_t Op66(Handle source, Value, Value, Value, Value, Value) = 0;  // 66
  virtual int32_t Op67(Handle source, Value, Value, Value, Value) = 0;  // 67
  virtual int32_t Op68(Handle source, Value, Value, Value) = 0;  // 68
  virtual int32_t Op69(Handle source, Value, Value, Value) = 0;  // 69
  virtual int32_t CreateMixer(Handle* out) = 0;  // 70
  virtual int32_t DestroyMixer(Handle mixer) = 0;  // 71
  virtual int32_t Op72(Handle mixer) = 0;  // 72
  virtual int32_t Op73(Handle mixer) = 0;  // 73
  // The four values after the overlay's size are edges, left, top, right, bottom, not an origin
  // with a width and height. GetEffect lists its arguments in the same order.
  virtual int32_t SetEffect(Handle mixer, Value id, Value overlay, Value overlay_width, Value overlay_height, Value left, Value top, Value right, Value bottom) = 0;  // 74
  virtual int32_t Op75(Handle mixer, Value) = 0;  // 75
  virtual int32_t GetEffect(Handle mixer, Value id, Value overlay, Value overlay_width, Value overlay_height, Value left, Value top, Value right, Value bottom) = 0;  // 76
  virtual int32_t SetCanvas(Handle mixer, Value picture, Value width, Value height) = 0;  // 77
  virtual int32_t Op78(Handle mixer, Value) = 0;  // 78
  // The id is supplied by the caller, unlike a handle, and is what later port operations use to
  // find the port on this mixer.
  virtual int32_t AddPort(Handle mixer, Value id) = 0;  // 79
  virtual int32_t RemovePort(Handle mixer, Value id) = 0;  // 80
  virtual int32_t SetPortLayout(Handle mixer, Value id, Value visible, Value left, Value top, Value right, Value bottom) = 0;  // 81
  virtual int32_t GetPortLayout(Handle mixer, Value id, Value visible, Value left, Value top, Value right, Value bottom) = 0;  // 82
  virtual int32_t ClearPort(Handle mixer, Value id) = 0;  // 83

 protected:
  virtual ~VideoCapture() = default;  // 84: the engine's destructor
};

// Numbering is independent of VideoSendChannel: SetEffect is operation 8 here, while 8 there is a
// two-value forwarder.
struct VideoSendChannel2 {
  virtual int32_t Create(Value p0, Value p1, Value p2, Value p3, Handle* out) = 0;  // 0
  virtual int32_t Destroy(Handle unit) = 0;  // 1
  virtual int32_t Op2(Handle unit, Value) = 0;  // 2
  virtual int32_t Op3(Handle unit, Value) = 0;  // 3
  virtual int32_t Op4(Handle unit) = 0;  // 4
  virtual int32_t SetProfile(Handle unit, Value profile, Value option) = 0;  // 5
  virtual int32_t Op6(Handle unit, Value) = 0;  // 6
  virtual int32_t Op7(Handle unit, Value) = 0;  // 7
  virtual int32_t SetEffect(Handle unit, Value id, Value overlay, Value overlay_width, Value overlay_height, Value left, Value top, Value right, Value bottom) = 0;  // 8
  virtual int32_t Op9(Handle unit, Value) = 0;  // 9
  virtual int32_t SendStillPicture(Handle unit, Value picture, Value width, Value height, Value value) = 0;  // 10

 protected:
  virtual ~VideoSendChannel2() = default;  // 11: the engine's destructor
};

// Its callbacks are the kVideoRecv2 rows of kVideo2Relays, a separate table for a separate
// observer type.
struct VideoRecvChannel2 {
  virtual int32_t Create(Value channel_id, Value p0, Value p1, Value p2, Value p3, Handle* out) = 0;  // 0
  virtual int32_t Destroy(Handle unit) = 0;  // 1
  virtual int32_t Op2(Handle unit, Value) = 0;  // 2
  virtual int32_t Op3(Handle unit, Value, Value, Value) = 0;  // 3
  virtual int32_t Op4(Handle unit, Value, Value) = 0;  // 4
  // The data callback row for these units cuts seven source values to four, one fewer than for
  // VideoRecvChannel.
  virtual int32_t SetDataCallback(Handle unit, Value on) = 0;  // 5
  virtual int32_t AddSend(Handle unit, Handle send) = 0;  // 6
  virtual int32_t RemoveSend(Handle unit, Handle send) = 0;  // 7

 protected:
  virtual ~VideoRecvChannel2() = default;  // 8: the engine's destructor
};

}  // namespace Veneer
