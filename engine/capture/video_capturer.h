#pragma once
// A V4L2 capture device as an engine video source: sets the chosen format and rate, streams
// memory-mapped buffers on a capture thread, copies each into an engine frame (decoding MJPG to
// I420), applies cropping and rotation and delivers through its video output.
//
// Threads: Start, Stop and the settings run on callers' threads; frames arrive on the capture
// thread. The output lock guards delivery, cropping, rotation and the running state; start_lock_
// serialises Start and Stop from other threads. Stop joins the capture thread, so no frame is
// delivered once it returns. From inside a delivery (the capture thread, output lock held) every
// operation may be called: the settings take the output lock again and hold from the next frame;
// Stop ends the capture after this frame without waiting for the thread it runs on (the next
// Start or Stop from elsewhere, or the destructor, joins it); Start answers whether the capture
// still runs; and the last Release lets the capturer go on the capture thread once the delivery
// has returned.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "engine/capture/capture_interfaces.h"
#include "engine/capture/mjpg_decoder.h"
#include "engine/capture/video_cap_cropping.h"
#include "engine/capture/video_cap_device.h"
#include "engine/core/video_graph.h"

namespace Morvia {

class CVideoCapturer;

// Camera control over the node's V4L2 controls, aggregated into the capturer.
class CDSVideoCapExtend final : public CWdNUnknown2, public IVideoCameraPTZF {
 public:
  CDSVideoCapExtend(IWdNUnknown* outer, int fd);
  int32_t QueryInterface(const WdNIID* iid, void** out) override {
    return Outer()->QueryInterface(iid, out);
  }
  int32_t AddRef() override { return Outer()->AddRef(); }
  int32_t Release() override { return Outer()->Release(); }
  int32_t NonDelegatingQueryInterface(const WdNIID* iid, void** out) override;
  int32_t Get(int property, int* value) override;
  int32_t Set(int property, int value) override;
  int32_t GetRange(int property, int* min, int* max, int* step, int* def) override;
  bool HasControls() const { return has_controls_; }
  ~CDSVideoCapExtend() override = default;

 private:
  int fd_;
  bool has_controls_ = false;
};

class CVideoCapturer final : public CWdNUnknown,
                             public IVideoCapturer,
                             public IVideoCrossBar,
                             public IVideoCapCropping,
                             public IVideoCapRotation,
                             public CVideoOutput,
                             private IVideoCapFrameShape {
 public:
  static constexpr uint32_t kFirstFrameWaitMs = 5000;
  static constexpr uint32_t kBufferCount = 4;

  int32_t QueryInterface(const WdNIID* iid, void** out) override;
  MORVIA_FORWARD_UNKNOWN
  int32_t Connect(IVideoInput* input) override { return CVideoOutput::Connect(input); }
  int32_t Disconnect() override { return CVideoOutput::Disconnect(); }
  int32_t GetConnected(IVideoInput** out) override { return CVideoOutput::GetConnected(out); }
  int32_t Start() override;
  int32_t Stop() override;
  int32_t GetCurrentFormat(VideoFormat* out, float* fps) override;
  int32_t GetCaptureDevice(IVideoCapDevice** out) override;

  int32_t GetInputName(int index, char* buf, int* len) override;
  int32_t GetOutputName(int index, char* buf, int* len) override;
  int32_t Route(int input, int output) override;
  int32_t GetRoute(int* input, int* output) override;

  int32_t SetCropping(int mode) override;
  int32_t GetCropping(int* mode) override;
  int32_t SetRotation(int rotation) override;
  int32_t GetRotation(int* rotation) override;

  // Frames dropped as shorter than their format, for diagnostics and tests.
  uint32_t ShortFramesDropped() const { return short_dropped_.load(); }

 private:
  friend int32_t CreateVideoCapturer(IWdNUnknown* device, const VideoCapCapability* wanted,
                                     float fps, IVideoFrameAllocator* allocator,
                                     IVideoCapturer** out);
  CVideoCapturer() = default;
  ~CVideoCapturer() override;
  bool Setup(CV4L2VideoCapDevice* device, const VideoCapCapability* wanted, float fps,
             IVideoFrameAllocator* allocator);
  bool Accepts(uint32_t fourcc, int32_t width, int32_t height) const;
  bool MapBuffers();
  void UnmapBuffers();
  bool OnCaptureThread() const { return capture_thread_.load() == std::this_thread::get_id(); }
  // Stops the capture thread and gives the buffers back; under start_lock_.
  void EndCapture();
  static void ThreadMain(void* self);
  void CaptureLoop();
  // Copies or converts one buffer into a frame; null when it cannot.
  IVideoFrame* MakeFrame(const uint8_t* data, uint32_t used);
  void Shape(IVideoFrame* frame);
  void Teardown();

  // The frame being shaped for delivery, under the output lock.
  void GetOutputSize(uint32_t* width, uint32_t* height) override;
  void GetCaptureArea(VideoRect* area) override;
  void SetCaptureCrop(const VideoRect& crop) override;
  void SetCaptureRotation(uint32_t degrees) override;

  IVideoFrameAllocator* allocator_ = nullptr;  // one reference
  CV4L2VideoCapDevice* device_ = nullptr;      // one reference
  CDSVideoCapExtend* extend_ = nullptr;
  int fd_ = -1;

  // The format in use; fixed after set-up.
  uint32_t fourcc_ = 0;
  int32_t width_ = 0, height_ = 0;
  uint32_t bytes_per_line_ = 0;
  float fps_ = 30.0f;
  bool has_request_ = false;
  VideoCapCapability request_;

  std::vector<int> inputs_;  // the crossbar's inputs when there are several

  struct Mapping {
    void* address = nullptr;
    size_t length = 0;
  };
  std::vector<Mapping> buffers_;  // between Start and Stop; Start and Stop only
  CThread thread_;
  CCritSec start_lock_;  // serialises Start and Stop from other threads than the capture thread
  std::atomic<std::thread::id> capture_thread_{};

  // Guarded by the output lock.
  bool running_ = false;   // buffers mapped and a capture thread started
  bool stop_ = false;      // the capture loop ends at its next turn
  CVideoCapCropping cropping_;
  CVideoCapRotation rotation_;
  IVideoFrame* shaping_ = nullptr;

  // First frame hand-shake between Start and the capture thread.
  CCritSec first_lock_;
  CCondition first_wake_;
  int first_result_ = 0;  // 0 waiting, 1 a frame, -1 failed

  CMjpgDecoder decoder_;  // capture thread only
  std::atomic<uint32_t> short_dropped_{0};
};

int32_t CreateVideoCapturer(IWdNUnknown* device, const VideoCapCapability* wanted, float fps,
                            IVideoFrameAllocator* allocator, IVideoCapturer** out);

}  // namespace Morvia
