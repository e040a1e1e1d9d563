// Draws a raw I420 file into a window through the video renderer, on the GL or the software
// back end. Without a display (or with --headless) the window is the in-memory twin.
//
//   render_raw FILE WIDTH HEIGHT [--software] [--fps N] [--loop] [--seconds S]
//              [--scale stretch|fit|fill] [--rotate 0|90|180|270] [--headless]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/video_frame.h"
#include "engine/render/video_renderer.h"
#include "engine/render/video_renderer_impl.h"
#include "platform/ui/window.h"

namespace {

// Plays a file of raw I420 pictures at a steady rate by handing them to a video renderer bound to
// a window. main reads one picture at a time, copies it into a newly allocated frame, delivers it
// and then pumps the window until the next picture is due. Window events come back through Events,
// which forwards painting, resizing and recreation to the renderer and records a close request
// that ends the loop. The window is created before the renderer, so Events must cope with having
// no renderer yet.
struct Events : bd_ui::WindowEvents {
  Morvia::CVideoRenderer* renderer = nullptr;
  bool closed = false;
  int paints = 0;
  void OnPaint() override {
    ++paints;
    if (renderer) renderer->DrawPending();
  }
  void OnSize(int32_t, int32_t) override {
    if (renderer) renderer->OnSize();
  }
  void OnRecreate() override {
    if (renderer) renderer->Recreate();
  }
  void OnClose() override { closed = true; }
};

int Usage() {
  std::fprintf(stderr,
               "usage: render_raw FILE WIDTH HEIGHT [--software] [--fps N] [--loop] "
               "[--seconds S] [--scale stretch|fit|fill] [--rotate 0|90|180|270] [--headless]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace Morvia;
  if (argc < 4) return Usage();
  const std::string path = argv[1];
  const long w = std::strtol(argv[2], nullptr, 10), h = std::strtol(argv[3], nullptr, 10);
  // I420 halves the chroma planes in both directions, so odd sizes are refused. The upper limit
  // keeps a frame at 100663296 bytes or less, which fits the uint32_t lengths used below.
  if (w <= 0 || h <= 0 || w > 8192 || h > 8192 || (w & 1) || (h & 1)) {
    std::fprintf(stderr, "render_raw: width and height must be even, 2 to 8192\n");
    return 2;
  }
  bool software = false, loop = false, headless = false;
  double fps = 30, seconds = 3600;
  int32_t scale = kScaleFit;
  uint32_t rotation = 0;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i past the value, so that it is not parsed as an option itself.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--software") {
      software = true;
    } else if (a == "--loop") {
      loop = true;
    } else if (a == "--headless") {
      headless = true;
    } else if (a == "--fps") {
      fps = std::atof(next());
    } else if (a == "--seconds") {
      seconds = std::atof(next());
    } else if (a == "--scale") {
      std::string m = next();
      // Any word other than stretch or fill selects fit.
      scale = m == "stretch" ? kScaleStretch : m == "fill" ? kScaleFill : kScaleFit;
    } else if (a == "--rotate") {
      rotation = uint32_t(std::strtoul(next(), nullptr, 10));
    } else {
      return Usage();
    }
  }
  // Also keeps the division 1.0 / fps below valid.
  if (fps <= 0 || fps > 1000) fps = 30;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "render_raw: cannot open %s\n", path.c_str());
    return 1;
  }
  // Full-size luma plus two quarter-size chroma planes: 640x480 takes 460800 bytes.
  const size_t frame_bytes = size_t(w) * size_t(h) * 3 / 2;

  Events events;
  bd_ui::WindowOptions options;
  // Each side is limited on its own, so a 1920x1080 file opens in a 1280x720 window.
  options.width = int32_t(std::min(w, 1280L));
  options.height = int32_t(std::min(h, 720L));
  options.title = "render_raw " + path;
  options.headless = headless;
  auto window = bd_ui::Window::Create(options, &events);
  if (!window) {
    std::fprintf(stderr, "render_raw: no window\n");
    return 1;
  }
  ComPtr<IWdNUnknown> unknown;
  if (CreateVideoRenderer(window.get(), unknown.Receive()) != kOk) {
    std::fprintf(stderr, "render_raw: no renderer\n");
    return 1;
  }
  // An unchecked cast to the concrete class, whose methods Events calls. The pointer holds no
  // reference of its own; unknown keeps the object alive.
  auto* renderer = static_cast<CVideoRenderer*>(static_cast<IVideoRenderer*>(unknown.Get()));
  events.renderer = renderer;
  uint32_t black = 0xFF000000u;
  renderer->SetBackgroundColor(&black);
  renderer->SetScaleMode(scale);
  renderer->SetRenderMethod(software ? kMethodSoftware : kMethodGL);
  ComPtr<IVideoFrameAllocator> allocator;
  if (CreateVideoFrameAllocator(allocator.Receive()) != kOk) return 1;

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto period = std::chrono::duration<double>(1.0 / fps);
  auto due = start;
  uint32_t delivered = 0;
  std::vector<uint8_t> buffer(frame_bytes);
  while (!events.closed && Clock::now() - start < std::chrono::duration<double>(seconds)) {
    // A read that ends early counts as the end of the file, so an incomplete last picture is not
    // shown.
    if (!file.read(reinterpret_cast<char*>(buffer.data()), std::streamsize(frame_bytes))) {
      // Without the delivered test, --loop on a file shorter than one picture would rewind over
      // and over without showing anything.
      if (!loop || delivered == 0) break;
      // The short read left the stream in a failed state, and seekg does nothing until that is
      // cleared.
      file.clear();
      file.seekg(0);
      continue;
    }
    ComPtr<IVideoFrame> frame;
    if (allocator->AllocFrame(uint32_t(frame_bytes), frame.Receive()) != kOk) break;
    uint8_t* data = nullptr;
    frame->GetDataPointer(&data);
    std::memcpy(data, buffer.data(), frame_bytes);
    VideoFormat format{kFrameI420, uint32_t(w), uint32_t(h)};
    frame->SetFormat(&format);
    frame->SetDataLength(uint32_t(frame_bytes));
    frame->SetFlags(rotation);
    renderer->Deliver(frame.Get(), 0, nullptr);
    ++delivered;
    // Counted from the previous due time, not from now, so small delays do not slow the overall
    // rate.
    due += std::chrono::duration_cast<Clock::duration>(period);
    // Pumps at least once per picture, so events are handled even when playback is running late.
    do {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
      // Waits are cut into slices of at most 50 ms: at 1 fps the loop still looks at the closed
      // flag many times before the next picture.
      window->Pump(int32_t(std::max<int64_t>(0, std::min<int64_t>(left.count(), 50))));
    } while (Clock::now() < due && !events.closed);
  }
  // Let the last frame be painted.
  for (int i = 0; i < 10; ++i) window->Pump(5);
  int32_t method = -1;
  // Asks for the method actually in use instead of repeating what the command line requested.
  renderer->GetRenderMethod(&method);
  std::printf("frames %u paints %d method %s\n", delivered, events.paints,
              method == kMethodGL ? "gl" : "software");
  unknown.Reset();
  // A run that showed no picture, for example on a file that is too short, reports failure.
  return delivered > 0 ? 0 : 1;
}
