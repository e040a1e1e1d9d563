/*
 * Carries captured frames to the host and looks after the lifetime of one capture unit. Each frame
 * is counted, converted and shown to the observer under the unit's lock, which the same thread may
 * take again from inside the callback. Destroying a unit there only closes and marks it, and the
 * outermost relay deletes it. Close serves the destructor and that early path, so it has to bear
 * being run twice. The camera controller is built on request from one of three sources.
 */
#include "engine/veneer/video_capture_unit.h"

#include "engine/veneer/unit_refs.h"
#include "engine/veneer/video_relay_map.h"

namespace Veneer {

void CVeneer_VideoCapture_Unit::OnFrame(const uint8_t* data, uint32_t length,
                                        const Morvia::VideoFormat* format,
                                        const Morvia::VideoRect* rect, const uint32_t*, uint32_t,
                                        const Morvia::DeliveryRecord*) {
  RelayFrame(data, length, format, rect);
}

int32_t CVeneer_VideoCapture_Unit::RelayFrame(const uint8_t* data, uint32_t length,
                                              const Morvia::VideoFormat* format,
                                              const Morvia::VideoRect* rect) {
  int32_t r = kOk;
  Morvia::CAutoLock hold(lock_);
  // Counted before any check, so frames that are not shown or are refused by the conversion count
  // as well.
  ++frames_;
  VideoEngineObserver* observer = shared_->observer;
  if (!enabled_ || !observer) return kOk;
  CapturedPicture picture;
  r = relay_.Prepare(*this, data, length, format, rect, &picture);
  if (r != kOk) return r;
  r = Relay<kVideoRelays, 1, UnitKind::kVideoCapture, Source::kCaptureFrame, 0>(
      observer, PtrValue(this), picture.data, picture.size, &picture.format, &picture.rect);
  // Destroyed by the host inside the callback: the outermost relay frees the unit.
  if (doomed_) {
    // The lock is a member, so it is left before the unit is deleted. If this thread still holds
    // it, an outer relay is using the unit and will do the deleting. After that only the local
    // result is touched.
    hold.Leave();
    if (!lock_.HeldByCurrentThread()) delete this;
  }
  return r;
}

void CVeneer_VideoCapture_Unit::Destroy(CVeneer_VideoCapture_Unit* unit) {
  if (unit->lock_.HeldByCurrentThread()) {
    // Inside the unit's own relay: nothing more reaches the unit once it is closed, and the
    // relay still running frees it when it returns.
    unit->Close();
    unit->doomed_ = true;
    return;
  }
  delete unit;
}

int32_t CVeneer_VideoCapture_Unit::OnDeviceState(uint32_t value) {
  // Any non-zero value reaches the host as 0, and 0 as 1.
  return Relay<kVideoRelays, 2, UnitKind::kVideoCapture, Source::kDeviceSink, 0>(
      shared_->observer, PtrValue(this), uint32_t(!value));
}

void CVeneer_VideoCapture_Unit::SetEnabled(uint8_t enabled) {
  Morvia::CAutoLock hold(lock_);
  enabled_ = enabled;
}

uint32_t CVeneer_VideoCapture_Unit::FrameCount() {
  Morvia::CAutoLock hold(lock_);
  return frames_;
}

void CVeneer_VideoCapture_Unit::ReleaseController() {
  DropRef(controller);
  controller_active = 0;
}

void CVeneer_VideoCapture_Unit::Close() {
  ReleaseController();
  controller_kind = 0;
  controller_parameter = 0;
  // The capturer is disconnected before the tee and the grabber behind it are let go.
  if (capturer) {
    capturer->Disconnect();
    DropRef(capturer);
  }
  DropRef(device);
  DropRef(tee);
  DropRef(grabber);
  DropRef(extractor);
  Uninit();
}

int32_t CVeneer_VideoCapture_Unit::BuildController() {
  Morvia::GContent* content = shared_->content;
  Morvia::IWdNUnknown* object = nullptr;
  int32_t r = kErrFail;
  switch (controller_kind) {
    case 0:
      if (capturer) {
        object = capturer;
        // This extra reference balances the DropRef that follows Op16 for every kind.
        object->AddRef();
        r = kOk;
      }
      break;
    case 1:
      r = content->Op17(reinterpret_cast<void*>(uintptr_t(uint32_t(controller_parameter))),
                        &object);
      break;
    case 2:
      r = content->Op18(static_cast<IKUBIDeviceSink_RealTime*>(this), &object);
      break;
    default:
      break;
  }
  // An unknown kind arrives here with the initial kErrFail.
  if (r < 0) {
    DropRef(object);
    return kErrFail;
  }
  Morvia::IPTZFControllor* made = nullptr;
  r = content->Op16(object, &made);
  DropRef(object);
  if (r < 0 || !made) {
    DropRef(made);
    return kErrFail;
  }
  Morvia::IKUBIPTZFControllor* stand = nullptr;
  if (made->QueryInterface(&Morvia::IID_IKUBIPTZFControllor, reinterpret_cast<void**>(&stand)) >=
          0 &&
      stand) {
    // The stand interface is optional, and a controller without it is still kept. Tilt is inverted
    // only if the device's record can be read and starts with 1.
    int32_t record[4] = {};
    if (device && device->Reserved(record) >= 0 && record[0] == 1) stand->SetTiltInverted(1);
    stand->Release();
  }
  controller = made;
  controller_active = 1;
  return kOk;
}

CVeneer_MixerHolder::~CVeneer_MixerHolder() {
  // The map owns one reference per port, given back before the output and the mixer.
  for (auto& [id, port] : ports) port->Release();
  ports.clear();
  if (output) output->Release();
  if (mixer) mixer->Release();
}

}  // namespace Veneer
