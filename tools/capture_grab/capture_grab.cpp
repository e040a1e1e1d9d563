// Captures frames from a capture device and appends each frame's bytes to a file (I420 for MJPG
// cameras, else the camera's own layout), then prints the format.
//
//   capture_grab OUT [--device N] [--format CODE] [--size WIDTHxHEIGHT] [--fps F] [--frames N]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "engine/capture/video_capturer.h"
#include "engine/core/engine_iids.h"
#include "engine/core/video_frame.h"

namespace {

// The sink that main connects to the capturer: Deliver appends the bytes of a frame to the file
// and counts it until wanted is reached. The count is atomic because main polls it while frames
// arrive; wanted is a plain int and has to be set before Connect.
class FileInput final : public Morvia::CWdNUnknown, public Morvia::IVideoInput {
 public:
  explicit FileInput(const std::string& path) : out_(path, std::ios::binary) {}
  int32_t QueryInterface(const Morvia::WdNIID* iid, void** out) override {
    // The cast selects the IVideoInput base, as the class has two bases and the caller needs a
    // pointer to that one. Other ids, and null arguments, go to the base class.
    if (iid && out && *iid == Morvia::IID_IVideoInput) {
      return Morvia::WdNGetInterface(static_cast<Morvia::IVideoInput*>(this), out);
    }
    return CWdNUnknown::QueryInterface(iid, out);
  }
  MORVIA_FORWARD_UNKNOWN
  int32_t Deliver(Morvia::IVideoFrame* frame, uint32_t, const Morvia::DeliveryRecord*) override {
    // Frames can still come in between the last wanted one and Stop, since main looks at the count
    // every 10 ms. They are accepted and dropped, so the file never holds more than wanted frames.
    if (written >= wanted) return Morvia::kOk;
    uint8_t* p = nullptr;
    uint32_t n = 0;
    frame->GetDataPointer(&p);
    frame->GetDataLength(&n);
    out_.write(reinterpret_cast<const char*>(p), n);
    ++written;
    return Morvia::kOk;
  }
  bool ok() const { return bool(out_); }
  std::atomic<int> written{0};
  int wanted = 10;

 private:
  std::ofstream out_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: capture_grab OUT [--device N] [--format CODE] [--size WxH] [--fps F] "
               "[--frames N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string out = argv[1];
  int device_index = 0, frames = 10;
  float fps = 30.0f;
  bool has_request = false;
  Morvia::VideoCapCapability request;
  for (int i = 2; i < argc; ++i) {
    // Steps i onto the option's value, or returns null at the end of the arguments. It is called
    // after the name has matched, so other options consume nothing; a trailing "--fps" gets null,
    // matches no later branch and ends in Usage.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (!std::strcmp(argv[i], "--device") && (v = next())) {
      device_index = std::atoi(v);
    } else if (!std::strcmp(argv[i], "--format") && (v = next())) {
      // Format or size makes a request; a frame rate alone does not, as fps is passed to the
      // capturer separately.
      has_request = true;
      request.format = std::atoi(v);
    } else if (!std::strcmp(argv[i], "--size") && (v = next())) {
      has_request = true;
      // Both numbers must parse: "640x480" gives 2 conversions, "640" gives 1 and ends in Usage.
      if (std::sscanf(v, "%dx%d", &request.width, &request.height) != 2) return Usage();
    } else if (!std::strcmp(argv[i], "--fps") && (v = next())) {
      fps = float(std::atof(v));
    } else if (!std::strcmp(argv[i], "--frames") && (v = next())) {
      frames = std::atoi(v);
    } else {
      return Usage();
    }
  }
  Morvia::ComPtr<Morvia::IVideoCapDeviceMaker> maker;
  Morvia::ComPtr<Morvia::IVideoCapDevice> device;
  if (Morvia::CreateHybridVideoCapDeviceMaker(maker.Receive()) != Morvia::kOk ||
      maker->GetDevice(uint32_t(device_index), device.Receive()) != Morvia::kOk) {
    std::fprintf(stderr, "capture_grab: no device %d\n", device_index);
    return 1;
  }
  // A raw pointer, so the exits after this point release it by hand.
  Morvia::IVideoFrameAllocator* allocator = nullptr;
  Morvia::CreateVideoFrameAllocator(&allocator);
  Morvia::ComPtr<Morvia::IVideoCapturer> capturer;
  if (Morvia::CreateVideoCapturer(device.Get(), has_request ? &request : nullptr, fps, allocator,
                                  capturer.Receive()) != Morvia::kOk) {
    std::fprintf(stderr, "capture_grab: the device refuses the request\n");
    allocator->Release();
    return 1;
  }
  auto* input = new FileInput(out);
  // This is main's own reference, which keeps the sink alive after Disconnect so that its count
  // can still be printed; the Release at the end pairs with it.
  input->AddRef();
  input->wanted = frames;
  int rc = 0;
  if (!input->ok()) {
    std::fprintf(stderr, "capture_grab: cannot write %s\n", out.c_str());
    rc = 1;
  } else {
    capturer->Connect(input);
    if (capturer->Start() != Morvia::kOk) {
      std::fprintf(stderr, "capture_grab: the device sends no frames\n");
      rc = 1;
    } else {
      // Ends when enough frames are written or after 3000 sleeps of 10 ms, about 30 s. The line
      // printed below gives the number actually written, which may be smaller than asked for.
      for (int waited = 0; input->written < frames && waited < 30000; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      capturer->Stop();
    }
    // Also reached when Start failed, so the sink is detached and the format printed in that case
    // too.
    capturer->Disconnect();
    Morvia::VideoFormat f;
    float rate = 0;
    capturer->GetCurrentFormat(&f, &rate);
    std::printf("%d frames, format %u %ux%u at %.2f fps\n", input->written.load(), f.code,
                f.width, f.height, double(rate));
  }
  // The capturer goes first, because it was given both the sink and the allocator.
  capturer.Reset();
  input->Release();
  allocator->Release();
  return rc;
}
