#include "engine/capture/ptzf_controller.h"
#include "engine/capture/video_cap_device.h"
#include "engine/capture/video_cap_notifier.h"
#include "engine/capture/video_capturer.h"
#include "engine/capture/visca_control.h"
#include "engine/core/video_frame.h"
#include "engine/veneer/testing/veneer_test_content.h"

// The video side's node, source and device creations, with the values the capture, channel and
// renderer facades hand over: a frame rate as a pointer to a float, a controller parameter as
// the value itself; a null allocator gets a fresh one.

namespace Veneer::test {

using namespace Morvia;

namespace {
template <class T>
T* As(void* p) {
  return static_cast<T*>(p);
}

// Runs make with the given allocator, or with a fresh one (the nodes keep what they need).
template <class Make>
int32_t WithAllocator(void* given, Make make) {
  if (given) return make(As<IVideoFrameAllocator>(given));
  IVideoFrameAllocator* fresh = nullptr;
  int32_t r = CreateVideoFrameAllocator(&fresh);
  if (r < 0) return r;
  r = make(fresh);
  fresh->Release();
  return r;
}
}  // namespace

// (device, wanted capability, frame rate, allocator, out capturer)
int32_t TestContent::Op6(void* a, void* b, void* c, void* d, void* e) {
  const float rate = c ? *As<const float>(c) : 30.0f;
  return WithAllocator(d, [&](IVideoFrameAllocator* allocator) {
    return CreateVideoCapturer(As<IWdNUnknown>(a), As<const VideoCapCapability>(b), rate,
                               allocator, As<IVideoCapturer*>(e));
  });
}

// (out device maker)
int32_t TestContent::Op7(void* a) {
  return CreateHybridVideoCapDeviceMaker(As<IVideoCapDeviceMaker*>(a));
}

// (notification observer, out notifier)
int32_t TestContent::Op9(void* a, void* b) {
  return CreateVideoCapDevicesNotifier(As<IVideoCapDeviceNotificationObserver>(a),
                                       As<IWdNUnknown*>(b));
}

// The receive graph's second node (allocator, out): a coordinator passes what fits unchanged.
int32_t TestContent::Op12(void* a, void* b) {
  return WithAllocator(a, [&](IVideoFrameAllocator* allocator) {
    return CreateVideoCoordinator(allocator, As<IWdNUnknown*>(b));
  });
}

// (picture, format, rectangle, rate pointer, resampler flag, allocator, out still source)
int32_t TestContent::Op13(void* a, void* b, void* c, void* d, void* e, void* f, void* g) {
  const float rate = d ? *As<const float>(d) : 0.0f;
  return WithAllocator(f, [&](IVideoFrameAllocator* allocator) {
    return CreateStillImageSource(As<const uint8_t>(a), As<const VideoFormat>(b),
                                  As<const VideoRect>(c), rate, e != nullptr, allocator,
                                  As<IStillImageSource*>(g));
  });
}

// (allocator, out login source)
int32_t TestContent::Op14(void* a, void* b) {
  return WithAllocator(a, [&](IVideoFrameAllocator* allocator) {
    return CreateQLLoginSource(allocator, As<IQLLoginSource*>(b));
  });
}

// (controlled object, out controller)
int32_t TestContent::Op16(void* a, void* b) {
  return CreatePTZFControllor(As<IWdNUnknown>(a), As<IPTZFControllor*>(b));
}

// (serial port number as the value, out VISCA control)
int32_t TestContent::Op17(void* a, void* b) {
  return CreateVISCAControl(unsigned(reinterpret_cast<uintptr_t>(a)), As<IWdNUnknown*>(b));
}

// (stand sink, out stand): no robotic stand on a test machine.
int32_t TestContent::Op18(void* a, void* b) { return real_->Op18(a, b); }

// (out repeater)
int32_t TestContent::Op20(void* a) { return CreateVideoRepeater(As<IVideoRepeater*>(a)); }

// (allocator, out reshaper)
int32_t TestContent::Op21(void* a, void* b) {
  return WithAllocator(a, [&](IVideoFrameAllocator* allocator) {
    return CreateVideoReshaper(allocator, As<IVideoReshaper*>(b));
  });
}

// (allocator, out effector)
int32_t TestContent::Op22(void* a, void* b) {
  return WithAllocator(a, [&](IVideoFrameAllocator* allocator) {
    return CreateVideoEffector(allocator, As<IVideoEffector*>(b));
  });
}

// (allocator, out mixer)
int32_t TestContent::Op23(void* a, void* b) {
  return WithAllocator(a, [&](IVideoFrameAllocator* allocator) {
    return CreateVideoMixer(allocator, As<IVideoMixer*>(b));
  });
}

// (grabber callback, out grabber)
int32_t TestContent::Op24(void* a, void* b) {
  return CreateVideoDataGrabber(As<IVideoDataGrabberCallback>(a), As<IWdNUnknown*>(b));
}

// (allocator, out background extractor)
int32_t TestContent::Op25(void* a, void* b) {
  return WithAllocator(a, [&](IVideoFrameAllocator* allocator) {
    return CreateVideoBackgroundExtractor(allocator, As<IVideoBackgroundExtractor*>(b));
  });
}

// The receive graph's first node (allocator, out).
int32_t TestContent::Op27(void* a, void* b) {
  return WithAllocator(a, [&](IVideoFrameAllocator* allocator) {
    return CreateVideoCoordinator(allocator, As<IWdNUnknown*>(b));
  });
}

}  // namespace Veneer::test
