/*
 * Opens cameras, builds capture chains and drives the mixer on behalf of a host that holds only
 * untyped handles. Operations with a table row go through Forward, which finds the row, picks the
 * object behind the handle and runs the row on it; the others are written out by hand. A capture
 * unit is a chain of capturer, optional background extractor, grabber and tee, which CreateUnit
 * builds and Recapture, BackgroundOn and BackgroundOff relink. The mixer holder remembers the
 * canvas size that turns the host's fractions into pixels and back, so SetCanvas has to succeed
 * before effects and port layouts are placed against that canvas.
 */
#include "engine/veneer/video_capture_facade.h"

#include <cmath>
#include <cstdio>

#include "engine/core/engine_iids.h"
#include "engine/core/video_graph.h"
#include "engine/veneer/video_capture_unit.h"
#include "engine/veneer/video_channel_units.h"
#include "engine/veneer/video_facade_common.h"
#include "engine/veneer/video_relay_map.h"

namespace Veneer {

using namespace Morvia;

// The first number of a row is the operation that FindRow looks up, and the third is the argument
// count, which must equal the number of values passed to Forward: row 66 has 5, and Op66 passes a0
// to a4. Queried rows also name an interface ID, because their methods belong to another interface
// than the pointer Forward supplies. A new row also needs a range in Forward that selects the
// right object.
const ForwarderRow kVideoCaptureForwarders[36] = {
    Direct<5, 3, 2, &IVideoCapDevice::GetFriendlyName>("IVideoCapDevice"),
    Direct<6, 5, 2, &IVideoCapDevice::GetDevicePath>("IVideoCapDevice"),
    Direct<8, 7, 0, &IVideoCapDevice::HasPropertyPage>("IVideoCapDevice"),
    Direct<9, 8, 3, &IVideoCapDevice::ShowPropertyPage>("IVideoCapDevice"),
    Direct<10, 9, 1, &IVideoCapDevice::GetHDClass>("IVideoCapDevice"),
    Direct<11, 4, 2, &IVideoCapDevice::GetCapability>("IVideoCapDevice"),
    Queried<12, 3, 1, &IVideoCapDeviceWin::GetCaptureApi>(&IID_IVideoCapDeviceWin,
                                                          "IVideoCapDeviceWin"),
    Queried<13, 4, 2, &IVideoCapDeviceWin::GetCounterpart>(&IID_IVideoCapDeviceWin,
                                                           "IVideoCapDeviceWin"),
    Direct<14, 6, 1, &IVideoCapDevice::IsSameDevicePath>("IVideoCapDevice"),
    Direct<20, 6, 0, &IVideoCapturer::Start>("IVideoCapturer"),
    Direct<21, 7, 0, &IVideoCapturer::Stop>("IVideoCapturer"),
    Direct<22, 8, 2, &IVideoCapturer::GetCurrentFormat>("IVideoCapturer"),
    Queried<24, 3, 3, &IVideoCrossBar::GetInputName>(&IID_IVideoCrossBar, "IVideoCrossBar"),
    Queried<25, 4, 3, &IVideoCrossBar::GetOutputName>(&IID_IVideoCrossBar, "IVideoCrossBar"),
    Queried<26, 5, 2, &IVideoCrossBar::Route>(&IID_IVideoCrossBar, "IVideoCrossBar"),
    Queried<27, 6, 2, &IVideoCrossBar::GetRoute>(&IID_IVideoCrossBar, "IVideoCrossBar"),
    Direct<37, 4, 1, &IVideoBackgroundExtractor::SetKey>("IVideoBackgroundExtractor"),
    Direct<38, 5, 1, &IVideoBackgroundExtractor::SetBackground>("IVideoBackgroundExtractor"),
    Queried<40, 3, 1, &IVideoCapCropping::SetCropping>(&IID_IVideoCapCropping,
                                                       "IVideoCapCropping"),
    Queried<41, 4, 1, &IVideoCapCropping::GetCropping>(&IID_IVideoCapCropping,
                                                       "IVideoCapCropping"),
    Queried<42, 3, 1, &IVideoCapRotation::SetRotation>(&IID_IVideoCapRotation,
                                                       "IVideoCapRotation"),
    Queried<43, 4, 1, &IVideoCapRotation::GetRotation>(&IID_IVideoCapRotation,
                                                       "IVideoCapRotation"),
    Direct<58, 6, 0, &IStillImageSource::Start>("IStillImageSource"),
    Direct<59, 7, 0, &IStillImageSource::Stop>("IStillImageSource"),
    Direct<62, 6, 0, &IQLLoginSource::Start>("IQLLoginSource"),
    Direct<63, 7, 0, &IQLLoginSource::Stop>("IQLLoginSource"),
    Direct<64, 8, 3, &IQLLoginSource::ShowMeetingId>("IQLLoginSource"),
    Direct<65, 9, 2, &IQLLoginSource::ShowMeetingIdError>("IQLLoginSource"),
    Direct<66, 10, 5, &IQLLoginSource::ShowPassword>("IQLLoginSource"),
    Direct<67, 11, 4, &IQLLoginSource::ShowPasswordError>("IQLLoginSource"),
    Direct<68, 12, 3, &IQLLoginSource::ShowHostKey>("IQLLoginSource"),
    Direct<69, 13, 3, &IQLLoginSource::ShowHostKeyError>("IQLLoginSource"),
    Direct<72, 3, 0, &IVideoMixer::Start>("IVideoMixer"),
    Direct<73, 4, 0, &IVideoMixer::Stop>("IVideoMixer"),
    Direct<75, 6, 1, &IVideoMixer::RemoveEffect>("IVideoMixer"),
    Direct<78, 9, 1, &IVideoMixer::SetRate>("IVideoMixer"),
};

namespace {

using Unit = CVeneer_VideoCapture_Unit;

// A handle carries no type, so these casts check nothing at run time. The caller has to pass the
// kind of handle that the operation expects.
Unit* AsUnit(Handle h) { return static_cast<Unit*>(h); }
CVeneer_MixerHolder* AsHolder(Handle h) { return static_cast<CVeneer_MixerHolder*>(h); }

// Reads the handle directly as IWdNUnknown, without going through the concrete interface. That
// fits handles that are interface pointers; units and mixer holders are ended by DestroyUnit and
// DestroyMixer instead.
int32_t ReleaseObject(Handle object) {
  if (!object) return kErrInvalidArg;
  static_cast<IWdNUnknown*>(object)->Release();
  return kOk;
}

// A fraction of a canvas side as a pixel position inside it; false for a value that is no
// number or infinite.
bool CanvasPosition(float fraction, uint32_t side, double rounding, int32_t* out) {
  if (!std::isfinite(fraction)) return false;
  // Computed in double, with rounding added before the cast cuts off the decimals. A third of a
  // 1280 side is 426.67, which gives 426 with rounding 0 and 427 with rounding 0.5.
  double v = double(fraction) * side + rounding;
  // Clamping before the integer cast keeps large finite fractions from overflowing it. On a side
  // of 640, -0.25 gives 0 and 1.5 gives 640; side itself is a permitted result, and a side of 0
  // turns every finite fraction into 0.
  if (v < 0) v = 0;
  if (v > side) v = side;
  *out = int32_t(v);
  return true;
}

// The reverse of CanvasPosition, except for what the cut to whole pixels lost: 0.333 of 100 is
// stored as 33 and reads back as 0.33. A side of 0 answers 0 and avoids the division.
float CanvasFraction(int32_t position, uint32_t side) { return side ? float(position) / side : 0; }

}  // namespace

int32_t CVeneer_VideoCapture::Forward(uint8_t op, Handle object, std::initializer_list<Value> args) {
  // The row is looked up before the handle is tested, so an operation without a row gets
  // kErrNotImpl even with a null handle.
  const ForwarderRow* row = FindRow(kVideoCaptureForwarders, op);
  if (!row) return kErrNotImpl;
  if (!object) return kErrInvalidArg;
  // From here on the operation number alone decides what the handle is cast to. The ranges are
  // tested in ascending order and rely on the table having no rows in the gaps between the groups.
  if (op <= 14) {
    auto* device = static_cast<IVideoCapDevice*>(object);
    return RunForwarder(*row, device, device, args);
  }
  // Must come before the test for 43 and below, which would otherwise send 37 and 38 to the
  // capturer. The extractor exists only between BackgroundOn and BackgroundOff, hence kErrFail
  // without one.
  if (op == 37 || op == 38) {
    IVideoBackgroundExtractor* extractor = AsUnit(object)->extractor;
    if (!extractor) return kErrFail;
    return RunForwarder(*row, extractor, extractor, args);
  }
  // Takes 20 to 27 and 40 to 43. The crossbar, cropping and rotation rows start from the capturer
  // too, and name the interface they need by its ID.
  if (op <= 43) {
    IVideoCapturer* capturer = AsUnit(object)->capturer;
    return RunForwarder(*row, capturer, capturer, args);
  }
  if (op <= 59) {
    auto* source = static_cast<IStillImageSource*>(object);
    return RunForwarder(*row, source, source, args);
  }
  if (op <= 69) {
    auto* source = static_cast<IQLLoginSource*>(object);
    return RunForwarder(*row, source, source, args);
  }
  // What remains is 72 to 78. The handle is the holder, not the mixer itself, so the interface is
  // taken out of it first.
  IVideoMixer* mixer = AsHolder(object)->mixer;
  return RunForwarder(*row, mixer, mixer, args);
}

// ---- devices and notifications ----

int32_t CVeneer_VideoCapture::CreateDeviceMaker(Handle* out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  IVideoCapDeviceMaker* maker = nullptr;
  const int32_t r = content->Op7(&maker);
  // On failure the host's handle stays null. On success r itself is returned, so a positive result
  // code reaches the host unchanged.
  if (r < 0) return r;
  *out = maker;
  return r;
}

int32_t CVeneer_VideoCapture::ReleaseDeviceMaker(Handle maker) { return ReleaseObject(maker); }
int32_t CVeneer_VideoCapture::ReleaseDevice(Handle device) { return ReleaseObject(device); }
int32_t CVeneer_VideoCapture::ReleaseStillSource(Handle source) { return ReleaseObject(source); }
int32_t CVeneer_VideoCapture::ReleaseLoginSource(Handle source) { return ReleaseObject(source); }

// A null maker is allowed: a temporary one is made for this call alone.
int32_t CVeneer_VideoCapture::GetDeviceCount(Handle maker, Value count) {
  auto* given = static_cast<IVideoCapDeviceMaker*>(maker);
  IVideoCapDeviceMaker* made = nullptr;
  if (!given) {
    const int32_t r = content->Op7(&made);
    if (r < 0) return r;
    if (!made) return kErrFail;
  }
  const int32_t r = (given ? given : made)->GetDeviceCount(FromValue<int*>(count));
  // Drops only the temporary maker. It is null when the host passed its own, whose reference stays
  // with the host.
  DropRef(made);
  return r;
}

int32_t CVeneer_VideoCapture::GetDevice(Handle maker, Value index, Handle* out) {
  if (out) *out = nullptr;
  auto* given = static_cast<IVideoCapDeviceMaker*>(maker);
  IVideoCapDeviceMaker* made = nullptr;
  if (!given) {
    const int32_t r = content->Op7(&made);
    if (r < 0) return r;
    if (!made) return kErrFail;
  }
  IVideoCapDevice* device = nullptr;
  // Without an out pointer the maker is given null as well, so no device reference arrives here
  // that nobody would release. Otherwise the reference passes to the host, which ends it with
  // ReleaseDevice.
  const int32_t r = (given ? given : made)->GetDevice(uint32_t(index), out ? &device : nullptr);
  if (out) *out = device;
  DropRef(made);
  return r;
}

int32_t CVeneer_VideoCapture::GetUsbIdentity(Handle device, Value buffer, Value length) {
  if (!device) return kErrInvalidArg;
  char* text = FromValue<char*>(buffer);
  int* size = FromValue<int*>(length);
  int vendor = 0, product = 0;
  // A device that yields no IDs is not an error: the host gets kOk and a length of 0. Any nonzero
  // result counts as none, positive ones included.
  if (static_cast<IVideoCapDevice*>(device)->GetUsbIds(&vendor, &product) != 0) {
    if (size) *size = 0;
    return kOk;
  }
  // The length is read as the buffer size on entry and written as the text length on return. With
  // no usable buffer nothing is written, and the answer is still kOk.
  if (!text || !size || *size <= 0) return kOk;
  // snprintf answers the length it needed: a longer text is cut, terminated in the last byte,
  // and the length is left as it was.
  const int n = std::snprintf(text, size_t(*size), "usb:%04X:%04X", unsigned(vendor) & 0xFFFFu,
                              unsigned(product) & 0xFFFFu);
  // The masks keep four hex digits per ID, so n is 13: IDs 0x12 and 0xABC give "usb:0012:0ABC",
  // which needs a buffer of 14. With a size of 10 the host gets "usb:0012:" and the size stays 10.
  if (n < 0 || n >= *size) {
    text[*size - 1] = 0;
    return kOk;
  }
  *size = n;
  return kOk;
}

int32_t CVeneer_VideoCapture::StartDeviceNotifications() {
  // A second start registers nothing and answers 1, which a host can tell from the kOk of a fresh
  // start.
  if (device_notifier) return 1;
  IWdNUnknown* notifier = nullptr;
  // The cast selects the observer base of this object. The class has several bases, so that
  // address may differ from this.
  const int32_t r =
      content->Op9(static_cast<IVideoCapDeviceNotificationObserver*>(this), &notifier);
  if (r < 0) {
    DropRef(notifier);
    return r;
  }
  device_notifier = notifier;
  return kOk;
}

int32_t CVeneer_VideoCapture::StopDeviceNotifications() {
  // Dropping the notifier's reference is all that stopping consists of; there is no separate call
  // to unregister. Stopping while nothing is registered also answers kOk.
  DropRef(device_notifier);
  return kOk;
}

void CVeneer_VideoCapture::OnDeviceChange(const wchar_t* interface_name, int removed) {
  RelayPlain<kVideoRelays, 0, Source::kDeviceNotification, 0>(observer, interface_name,
                                                              int32_t(removed));
}

// ---- capture units ----

namespace {

// Shared by CreateUnit and Recapture. It opens a capturer on the device the unit already holds, so
// u->device has to be set before the call.
int32_t MakeCapturer(Unit* u, Value capability, Value frame_rate) {
  float rate = ValueFloat(frame_rate);
  IVideoCapturer* capturer = nullptr;
  const int32_t r = Made(
      u->shared()->content->Op6(u->device, FromValue<void*>(capability), &rate, nullptr, &capturer),
      capturer);
  // The unit takes the capturer only on success. Linking it into the chain is left to the caller,
  // since the next node differs between a new unit and a recaptured one.
  if (r >= 0) u->capturer = capturer;
  return r;
}

int32_t OpenUnit(Unit* u, IVideoCapDevice* device, Value capability, Value frame_rate) {
  GContent* content = u->shared()->content;
  // The unit takes a reference of its own, before any step that can fail, so the host may release
  // its device handle while the unit lives and Recapture can still use the device.
  u->device = device;
  device->AddRef();
  int32_t r = MakeCapturer(u, capability, frame_rate);
  if (r < 0) return r;
  if ((r = MakeGrabber(content, u, &u->grabber)) < 0) return r;
  if ((r = MakeTee(content, &u->tee)) < 0) return r;
  // The nodes are linked only once all three exist, giving capturer to grabber to tee. The tee
  // comes last, and consumers are attached to it by AddTeeInput and AddTeeSend.
  ConnectVideoNodes(u->capturer, u->grabber);
  ConnectVideoNodes(u->grabber, u->tee);
  return kOk;
}

// Runs move on the unit's camera controller; kErrFail while it has none.
template <class Move>
int32_t OnController(Handle unit, Move move) {
  if (!unit) return kErrInvalidArg;
  IPTZFControllor* c = AsUnit(unit)->controller;
  if (!c) return kErrFail;
  // The move lambdas pass back no result, so kOk means that the controller was called, not that
  // the camera moved.
  move(c);
  return kOk;
}

}  // namespace

int32_t CVeneer_VideoCapture::CreateUnit(Handle device, Value capability, Value frame_rate,
                                         Handle* out) {
  // Cleared before the device test, so that even the early return leaves no stale handle with the
  // host.
  if (out) *out = nullptr;
  if (!device) return kErrInvalidArg;
  return CreateOpenedUnit<Unit>(this, out, [&](Unit* u) {  // a failed unit closes as it is freed
    return OpenUnit(u, static_cast<IVideoCapDevice*>(device), capability, frame_rate);
  });
}

int32_t CVeneer_VideoCapture::DestroyUnit(Handle unit) {
  if (!unit) return kErrInvalidArg;
  Unit::Destroy(AsUnit(unit));
  return kOk;
}

// Replaces the capturer under a living unit. Grabber, tee and the consumers on the tee stay as
// they are, so the host need not connect them again.
int32_t CVeneer_VideoCapture::Recapture(Handle unit, Value capability, Value frame_rate) {
  if (!unit) return kErrInvalidArg;
  Unit* u = AsUnit(unit);
  // Read before the teardown below. A controller of kind 0 goes down with the old capturer and is
  // built again on the new one; other kinds are left in place.
  const bool rebuild = u->controller_active && u->controller_kind == 0;
  if (u->capturer) {
    // The order matters: the old capturer is cut from the chain first, then the controller is
    // dropped, and the capturer's own reference goes last.
    u->capturer->Disconnect();
    if (rebuild) DropRef(u->controller);
    DropRef(u->capturer);
  }
  const int32_t r = MakeCapturer(u, capability, frame_rate);
  // A failure here returns before relinking, so the rest of the chain stays without a source until
  // a later Recapture succeeds.
  if (r < 0) return r;
  // The capturer feeds whichever node comes first. With the background on that is the extractor,
  // whose own link to the grabber was not touched; linking to the grabber here would bypass it.
  if (u->extractor) {
    ConnectVideoNodes(u->capturer, u->extractor);
  } else {
    ConnectVideoNodes(u->capturer, u->grabber);
  }
  if (rebuild) u->BuildController();
  return kOk;
}

int32_t CVeneer_VideoCapture::GetCaptureDevice(Handle unit, Value out) {
  auto** device = FromValue<IVideoCapDevice**>(out);
  if (device) *device = nullptr;
  // A unit without a capturer is answered as an invalid argument, not as kErrFail. The host's
  // pointer has been cleared by then in both cases.
  if (!unit || !AsUnit(unit)->capturer) return kErrInvalidArg;
  return AsUnit(unit)->capturer->GetCaptureDevice(device);
}

// ---- camera control ----

int32_t CVeneer_VideoCapture::CameraControlOn(Handle unit, Value kind, Value parameter) {
  if (!unit) return kErrInvalidArg;
  Unit* u = AsUnit(unit);
  // A unit has one controller at a time, so changing the kind requires CameraControlOff first.
  if (u->controller) return kErrFail;
  u->controller_kind = int32_t(kind);
  if (u->controller_kind == 1) {
    // Only kind 1 reads the parameter, as a pointer to a 32-bit number; null stands for 1. Kind
    // and parameter are kept in the unit because Recapture may run BuildController again without
    // the host supplying them.
    const int32_t* given = FromValue<const int32_t*>(parameter);
    u->controller_parameter = given ? *given : 1;
  }
  return u->BuildController();
}

int32_t CVeneer_VideoCapture::CameraControlOff(Handle unit) {
  if (!unit) return kErrInvalidArg;
  AsUnit(unit)->ReleaseController();
  return kOk;
}

int32_t CVeneer_VideoCapture::StartMove(Handle unit, Value pan, Value tilt, Value zoom,
                                        Value focus, Value timeout_ms) {
  // The four axis values are narrowed to signed bytes and should lie within -128 to 127: 200 would
  // arrive as -56. KeepMoving and StopMove narrow in the same way but take no timeout.
  return OnController(unit, [&](IPTZFControllor* c) {
    c->StartMove(int8_t(pan), int8_t(tilt), int8_t(zoom), int8_t(focus), int(timeout_ms));
  });
}

int32_t CVeneer_VideoCapture::KeepMoving(Handle unit, Value pan, Value tilt, Value zoom,
                                         Value focus) {
  return OnController(unit, [&](IPTZFControllor* c) {
    c->KeepMoving(int8_t(pan), int8_t(tilt), int8_t(zoom), int8_t(focus));
  });
}

int32_t CVeneer_VideoCapture::StopMove(Handle unit, Value pan, Value tilt, Value zoom,
                                       Value focus) {
  return OnController(unit, [&](IPTZFControllor* c) {
    c->StopMove(int8_t(pan), int8_t(tilt), int8_t(zoom), int8_t(focus));
  });
}

int32_t CVeneer_VideoCapture::GetSupportedAxes(Handle unit, Value pan, Value tilt, Value zoom,
                                               Value focus) {
  if (!unit) return kErrInvalidArg;
  bool* outs[4] = {FromValue<bool*>(pan), FromValue<bool*>(tilt), FromValue<bool*>(zoom),
                   FromValue<bool*>(focus)};
  // Cleared before the controller is looked up, so kErrFail goes with four false answers. Null
  // pointers are skipped here and handed to the controller as they are.
  for (bool* o : outs) {
    if (o) *o = false;
  }
  IPTZFControllor* c = AsUnit(unit)->controller;
  if (!c) return kErrFail;
  // The controller is handed the out values in reverse order.
  c->GetSupportedAxes(outs[3], outs[2], outs[1], outs[0]);
  return kOk;
}

// ---- background extractor ----

int32_t CVeneer_VideoCapture::BackgroundOn(Handle unit) {
  if (!unit) return kErrInvalidArg;
  Unit* u = AsUnit(unit);
  if (u->extractor) return kOk;
  IVideoBackgroundExtractor* extractor = nullptr;
  // The extractor is made before the chain is touched, so a failure leaves the unit delivering as
  // before.
  if (const int32_t r = Made(content->Op25(nullptr, &extractor), extractor); r < 0) return r;
  u->extractor = extractor;
  // Puts the extractor right behind the capturer: capturer, extractor, grabber, tee. Recapture
  // relies on this position.
  InsertVideoNode(u->capturer, extractor);
  return kOk;
}

int32_t CVeneer_VideoCapture::SampleKey(Handle unit, Value out) {
  if (!unit) return kErrInvalidArg;
  IVideoBackgroundExtractor* e = AsUnit(unit)->extractor;
  if (!e) return kErrFail;
  // Passes -1 for both coordinates, outside the 0 to 1 that SampleKeyAt admits, so a call without
  // a position cannot be confused with one that names a point.
  return e->SampleKeyColour(-1.0f, -1.0f, FromValue<KeyColour*>(out));
}

int32_t CVeneer_VideoCapture::SampleKeyAt(Handle unit, Value x, Value y, Value out) {
  if (!unit) return kErrInvalidArg;
  const float fx = ValueFloat(x), fy = ValueFloat(y);
  // Written as negated range tests so that NaN, which fails every comparison, is refused too; 0
  // and 1 are both admitted. A bad position is reported even while the unit has no extractor.
  if (!(fx >= 0 && fx <= 1) || !(fy >= 0 && fy <= 1)) return kErrInvalidArg;
  IVideoBackgroundExtractor* e = AsUnit(unit)->extractor;
  if (!e) return kErrFail;
  return e->SampleKeyColour(fx, fy, FromValue<KeyColour*>(out));
}

int32_t CVeneer_VideoCapture::SetKey(Handle unit, Value key) { return Forward(37, unit, {key}); }

int32_t CVeneer_VideoCapture::SetBackground(Handle unit, Value bitmap) {
  return Forward(38, unit, {bitmap});
}

int32_t CVeneer_VideoCapture::BackgroundOff(Handle unit) {
  if (!unit) return kErrInvalidArg;
  Unit* u = AsUnit(unit);
  if (!u->extractor) return kOk;
  // The node has to leave the chain while the unit still holds its reference; only then is that
  // reference dropped.
  RemoveVideoNode(u->capturer, u->extractor);
  DropRef(u->extractor);
  return kOk;
}

// ---- delivery ----

int32_t CVeneer_VideoCapture::SetEnabled(Handle unit, Value enabled) {
  if (!unit) return kErrInvalidArg;
  // Only the low byte counts: 1 stays 1, but 256 arrives as 0.
  AsUnit(unit)->SetEnabled(uint8_t(enabled));
  return kOk;
}

int32_t CVeneer_VideoCapture::GetFrameCount(Handle unit, Value out) {
  if (!unit) return kErrInvalidArg;
  const uint32_t n = AsUnit(unit)->FrameCount();
  if (uint32_t* o = FromValue<uint32_t*>(out)) *o = n;
  return kOk;
}

// ---- connections ----

int32_t CVeneer_VideoCapture::ConnectMixerToSend2(Handle mixer, Handle send2) {
  if (!mixer || !send2) return kErrInvalidArg;
  auto* s = static_cast<CVeneer_SecondSendPipeline*>(send2);
  // Profile 0 is applied to the pipeline before its input is fetched and connected;
  // ConnectOutputToSend2 keeps the same order.
  s->ApplyProfile(0);
  return AsHolder(mixer)->output->Connect(s->PipelineInput());
}

int32_t CVeneer_VideoCapture::ConnectOutputToSend2(Handle output, Handle send2) {
  if (!output || !send2) return kErrInvalidArg;
  auto* s = static_cast<CVeneer_SecondSendPipeline*>(send2);
  s->ApplyProfile(0);
  // Here the handle is an IVideoOutput pointer. A mixer handle is a holder and has to go through
  // ConnectMixerToSend2.
  return static_cast<IVideoOutput*>(output)->Connect(s->PipelineInput());
}

int32_t CVeneer_VideoCapture::ConnectOutputToSend2B(Handle output, Handle send2) {
  return ConnectOutputToSend2(output, send2);
}

int32_t CVeneer_VideoCapture::AddTeeInput(Handle unit, Value input) {
  if (!unit) return kErrInvalidArg;
  return AsUnit(unit)->tee->AddOutput(FromValue<IVideoInput*>(input));
}

int32_t CVeneer_VideoCapture::AddTeeSend(Handle unit, Handle send) {
  if (!unit || !send) return kErrInvalidArg;
  // The tee knows only inputs, so the send unit is replaced by its input. RemoveTeeSend hands over
  // the same field, which is how the tee can find the entry again.
  return AsUnit(unit)->tee->AddOutput(static_cast<CVeneer_VideoSendChannel_Unit*>(send)->input);
}

int32_t CVeneer_VideoCapture::DisconnectMixer(Handle mixer, Value value) {
  // The value is only tested for zero. Disconnect takes no target, so it does not choose what the
  // output is cut from.
  if (!mixer || !value) return kErrInvalidArg;
  return AsHolder(mixer)->output->Disconnect();
}

int32_t CVeneer_VideoCapture::DisconnectOutput(Handle output, Value value) {
  if (!output || !value) return kErrInvalidArg;
  return static_cast<IVideoOutput*>(output)->Disconnect();
}

int32_t CVeneer_VideoCapture::DisconnectOutputB(Handle output, Value value) {
  return DisconnectOutput(output, value);
}

int32_t CVeneer_VideoCapture::RemoveTeeInput(Handle unit, Value input) {
  if (!unit) return kErrInvalidArg;
  return AsUnit(unit)->tee->RemoveOutput(FromValue<IVideoInput*>(input));
}

int32_t CVeneer_VideoCapture::RemoveTeeSend(Handle unit, Handle send) {
  if (!unit || !send) return kErrInvalidArg;
  return AsUnit(unit)->tee->RemoveOutput(
      static_cast<CVeneer_VideoSendChannel_Unit*>(send)->input);
}

// ---- sources ----

int32_t CVeneer_VideoCapture::CreateStillSource(Value picture, Value format, Value rect,
                                                Value frame_rate, Handle* out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  float rate = ValueFloat(frame_rate);
  IStillImageSource* source = nullptr;
  const int32_t r = content->Op13(FromValue<void*>(picture), FromValue<void*>(format),
                                  FromValue<void*>(rect), &rate, nullptr, nullptr, &source);
  if (r < 0) {
    // A source that came back along with an error is released here, since the host gets a null
    // handle and could not do it. CreateLoginSource does the same.
    DropRef(source);
    return r;
  }
  *out = source;
  return r;
}

int32_t CVeneer_VideoCapture::CreateLoginSource(Handle* out) {
  if (!out) return kErrInvalidArg;
  *out = nullptr;
  IQLLoginSource* source = nullptr;
  const int32_t r = content->Op14(nullptr, &source);
  if (r < 0) {
    DropRef(source);
    return r;
  }
  *out = source;
  return r;
}

// ---- mixer ----

int32_t CVeneer_VideoCapture::CreateMixer(Handle* out) {
  return CreateOpenedUnit<CVeneer_MixerHolder>(this, out, [&](CVeneer_MixerHolder* h) {
    int32_t r = content->Op23(nullptr, &h->mixer);
    // A success without a mixer is turned into kErrFail, which also keeps the query below from
    // running on null.
    if (r >= 0 && !h->mixer) r = kErrFail;
    // The holder keeps the mixer's output interface beside the mixer, so that connecting and
    // disconnecting need no query of their own.
    if (r >= 0) r = Query(h->mixer, IID_IVideoOutput, &h->output);
    return r;
  });
}

int32_t CVeneer_VideoCapture::DestroyMixer(Handle mixer) {
  if (!mixer) return kErrInvalidArg;
  delete AsHolder(mixer);
  return kOk;
}

int32_t CVeneer_VideoCapture::SetEffect(Handle mixer, Value id, Value overlay,
                                        Value overlay_width, Value overlay_height, Value left,
                                        Value top, Value right, Value bottom) {
  if (!mixer) return kErrInvalidArg;
  CVeneer_MixerHolder* h = AsHolder(mixer);
  MixerEffectRecord record;
  record.overlay = FromValue<const uint8_t*>(overlay);
  record.width = uint32_t(overlay_width);
  record.height = uint32_t(overlay_height);
  // Edges arrive as fractions of the canvas and are cut down to whole pixels: 0.25 on a width of
  // 1280 becomes 320. One infinite or NaN edge refuses the call before the mixer sees anything.
  if (!CanvasPosition(ValueFloat(left), h->width, 0, &record.left) ||
      !CanvasPosition(ValueFloat(top), h->height, 0, &record.top) ||
      !CanvasPosition(ValueFloat(right), h->width, 0, &record.right) ||
      !CanvasPosition(ValueFloat(bottom), h->height, 0, &record.bottom)) {
    return kErrInvalidArg;
  }
  return h->mixer->SetEffect(uint32_t(id), &record);
}

int32_t CVeneer_VideoCapture::GetEffect(Handle mixer, Value id, Value overlay,
                                        Value overlay_width, Value overlay_height, Value left,
                                        Value top, Value right, Value bottom) {
  if (!mixer) return kErrInvalidArg;
  CVeneer_MixerHolder* h = AsHolder(mixer);
  MixerEffectRecord record;
  const int32_t r = h->mixer->GetEffect(uint32_t(id), &record);
  if (r < 0) return r;
  // Each out pointer is optional, and none is written if the mixer fails. The overlay comes back
  // as the pointer in the record, not as a copy of the picture.
  if (auto* o = FromValue<const uint8_t**>(overlay)) *o = record.overlay;
  if (auto* o = FromValue<uint32_t*>(overlay_width)) *o = record.width;
  if (auto* o = FromValue<uint32_t*>(overlay_height)) *o = record.height;
  // Pixels are divided by the present canvas size, so the answer depends on the last SetCanvas:
  // pixel 320 reads as 0.25 on a width of 1280 and as 0.5 on 640.
  if (auto* o = FromValue<float*>(left)) *o = CanvasFraction(record.left, h->width);
  if (auto* o = FromValue<float*>(top)) *o = CanvasFraction(record.top, h->height);
  if (auto* o = FromValue<float*>(right)) *o = CanvasFraction(record.right, h->width);
  if (auto* o = FromValue<float*>(bottom)) *o = CanvasFraction(record.bottom, h->height);
  return r;
}

int32_t CVeneer_VideoCapture::SetCanvas(Handle mixer, Value picture, Value width, Value height) {
  if (!mixer) return kErrInvalidArg;
  CVeneer_MixerHolder* h = AsHolder(mixer);
  const int32_t r =
      h->mixer->SetCanvas(FromValue<const uint8_t*>(picture), uint32_t(width), uint32_t(height));
  // The size is recorded only when the mixer accepted the canvas. Recording a refused size would
  // make later fractions miss the canvas actually in use.
  if (r >= 0) {
    h->width = uint32_t(width);
    h->height = uint32_t(height);
  }
  return r;
}

int32_t CVeneer_VideoCapture::AddPort(Handle mixer, Value id) {
  if (!mixer) return kErrInvalidArg;
  CVeneer_MixerHolder* h = AsHolder(mixer);
  // The host chooses the ID. One that is taken is refused before a port is made, so the map entry
  // and its reference are never overwritten.
  if (h->ports.count(uint32_t(id))) return kErrFail;
  IVideoMixerInputPort* port = nullptr;
  const int32_t r = h->mixer->CreateInputPort(&port);
  if (const int32_t made = Made(r, port); made < 0) return made;
  h->ports[uint32_t(id)] = port;
  return r;
}

int32_t CVeneer_VideoCapture::RemovePort(Handle mixer, Value id) {
  if (!mixer) return kErrInvalidArg;
  CVeneer_MixerHolder* h = AsHolder(mixer);
  auto it = h->ports.find(uint32_t(id));
  if (it == h->ports.end()) return kErrFail;
  // The map entry holds the port's reference, so it is released before erase discards the pointer.
  // Afterwards the ID is free for AddPort again.
  it->second->Release();
  h->ports.erase(it);
  return kOk;
}

int32_t CVeneer_VideoCapture::SetPortLayout(Handle mixer, Value id, Value visible, Value left,
                                            Value top, Value right, Value bottom) {
  if (!mixer) return kErrInvalidArg;
  CVeneer_MixerHolder* h = AsHolder(mixer);
  auto it = h->ports.find(uint32_t(id));
  if (it == h->ports.end()) return kErrFail;
  MixerPortLayout layout;
  layout.visible = uint8_t(visible);
  // Rounds to the nearest pixel, unlike SetEffect, which cuts. Two ports that share an edge
  // fraction get the same pixel there, so they meet without a gap.
  if (!CanvasPosition(ValueFloat(left), h->width, 0.5, &layout.left) ||
      !CanvasPosition(ValueFloat(top), h->height, 0.5, &layout.top) ||
      !CanvasPosition(ValueFloat(right), h->width, 0.5, &layout.right) ||
      !CanvasPosition(ValueFloat(bottom), h->height, 0.5, &layout.bottom)) {
    return kErrInvalidArg;
  }
  return it->second->SetLayout(&layout);
}

int32_t CVeneer_VideoCapture::GetPortLayout(Handle mixer, Value id, Value visible, Value left,
                                            Value top, Value right, Value bottom) {
  if (!mixer) return kErrInvalidArg;
  CVeneer_MixerHolder* h = AsHolder(mixer);
  auto it = h->ports.find(uint32_t(id));
  if (it == h->ports.end()) return kErrFail;
  MixerPortLayout layout;
  const int32_t r = it->second->GetLayout(&layout);
  if (r < 0) return r;
  // Writes a single byte, so a wider variable on the host's side keeps its other bytes.
  if (auto* o = FromValue<uint8_t*>(visible)) *o = uint8_t(layout.visible);
  if (auto* o = FromValue<float*>(left)) *o = CanvasFraction(layout.left, h->width);
  if (auto* o = FromValue<float*>(top)) *o = CanvasFraction(layout.top, h->height);
  if (auto* o = FromValue<float*>(right)) *o = CanvasFraction(layout.right, h->width);
  if (auto* o = FromValue<float*>(bottom)) *o = CanvasFraction(layout.bottom, h->height);
  return r;
}

int32_t CVeneer_VideoCapture::ClearPort(Handle mixer, Value id) {
  if (!mixer) return kErrInvalidArg;
  CVeneer_MixerHolder* h = AsHolder(mixer);
  auto it = h->ports.find(uint32_t(id));
  if (it == h->ports.end()) return kErrFail;
  // The port stays in the map with its ID and reference; only RemovePort gives those up.
  return it->second->Clear();
}

}  // namespace Veneer
