#pragma once
// The units of the capture facade: a capture unit (capturer -> data grabber -> tee, with its
// optional camera controller and background extractor) that relays every delivered frame to the
// host as planar 4:2:0, and the mixer holder with its input ports.
//
// Threads: the host serialises its calls on a unit; the frame relay runs on the capturer's
// thread. lock_ guards enabled_, frames_ and the relay's conversion state; the relay holds it
// across the host's callback, so the host may call the unit back from there (lock_ is taken
// again on the same thread), even to destroy it: the unit then closes at once and is freed when
// the relay returns.

#include <cstdint>
#include <map>

#include "engine/capture/capture_interfaces.h"
#include "engine/core/engine_threads.h"
#include "engine/core/node_interfaces.h"
#include "engine/core/video_process.h"
#include "engine/veneer/capture_frame_relay.h"
#include "engine/veneer/shared_data.h"

namespace Veneer {

// A robotic stand's state callback (one value); relayed to the host negated.
struct IKUBIDeviceSink_RealTime {
  virtual int32_t OnDeviceState(uint32_t value) = 0;

 protected:
  ~IKUBIDeviceSink_RealTime() = default;
};

class CVeneer_VideoCapture_Unit final : public IKUBIDeviceSink_RealTime,
                                        public Morvia::IVideoDataGrabberCallback,
                                        public Morvia::CVideoProcess,
                                        public CVeneer_UnitBase<CVeneer_VideoSharedData> {
 public:
  explicit CVeneer_VideoCapture_Unit(CVeneer_VideoSharedData* shared)
      : CVeneer_UnitBase(shared) {}
  ~CVeneer_VideoCapture_Unit() override { Close(); }

  // The frame relay: counts the frame; relays it only while enabled and observed.
  void OnFrame(const uint8_t* data, uint32_t length, const Morvia::VideoFormat* format,
               const Morvia::VideoRect* rect, const uint32_t* flags, uint32_t time,
               const Morvia::DeliveryRecord* extra) override;
  // The relay itself, with its result (OnFrame has none to give).
  int32_t RelayFrame(const uint8_t* data, uint32_t length, const Morvia::VideoFormat* format,
                     const Morvia::VideoRect* rect);
  int32_t OnDeviceState(uint32_t value) override;

  void SetEnabled(uint8_t enabled);
  uint32_t FrameCount();
  // The facade's destroy operation.
  static void Destroy(CVeneer_VideoCapture_Unit* unit);

  // Releases every engine object (also the half-made ones of a failed creation).
  void Close();
  // Builds the camera controller of kind_ / parameter_; 0 or 0x80000001.
  int32_t BuildController();
  void ReleaseController();

  Morvia::IVideoCapDevice* device = nullptr;
  Morvia::IVideoCapturer* capturer = nullptr;
  Morvia::IVideoTeeOutput* tee = nullptr;
  Morvia::IWdNUnknown* grabber = nullptr;
  Morvia::IPTZFControllor* controller = nullptr;
  int32_t controller_active = 0;
  int32_t controller_kind = 0;
  int32_t controller_parameter = 0;
  Morvia::IVideoBackgroundExtractor* extractor = nullptr;

 private:
  Morvia::CCritSec lock_;
  CaptureFrameRelay relay_;
  uint32_t frames_ = 0;
  uint8_t enabled_ = 0;
  bool doomed_ = false;  // destroyed from inside a relay still running
};

// The mixer and its ports; W and H are the canvas size once set (0 before).
class CVeneer_MixerHolder final : public CVeneer_UnitBase<CVeneer_VideoSharedData> {
 public:
  explicit CVeneer_MixerHolder(CVeneer_VideoSharedData* shared) : CVeneer_UnitBase(shared) {}
  ~CVeneer_MixerHolder();

  Morvia::IVideoMixer* mixer = nullptr;
  Morvia::IVideoOutput* output = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  std::map<uint32_t, Morvia::IVideoMixerInputPort*> ports;  // one reference each
};

}  // namespace Veneer
