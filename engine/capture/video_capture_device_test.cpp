// On a machine with a camera or a v4l2loopback node (for example one fed by
// `ffmpeg -re -f lavfi -i testsrc2 -pix_fmt yuyv422 -f v4l2 /dev/videoN`): the nodes are listed,
// their capabilities are those v4l2-ctl reports, and frames arrive. Skipped without one.

#include <gtest/gtest.h>

#include <cstdio>

#include "engine/capture/capture_test_support.h"
#include "engine/capture/video_capturer.h"
#include "engine/core/engine_test_support.h"
#include "engine/core/video_frame.h"

namespace Morvia {
namespace {

std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

TEST(CaptureOnDevice, ListsCapabilitiesAndCaptures) {
  ComPtr<IVideoCapDeviceMaker> maker;
  ASSERT_EQ(CreateHybridVideoCapDeviceMaker(maker.Receive()), kOk);
  int count = 0;
  maker->GetDeviceCount(&count);
  if (count == 0) GTEST_SKIP() << "no capture device on this machine";
  for (int i = 0; i < count; ++i) {
    ComPtr<IVideoCapDevice> device;
    ASSERT_EQ(maker->GetDevice(uint32_t(i), device.Receive()), kOk);
    auto* d = static_cast<CV4L2VideoCapDevice*>(device.Get());
    EXPECT_FALSE(d->name().empty());
    EXPECT_GT(d->CapabilityCount(), 0) << d->node();
    if (!capture_test::HaveTool("v4l2-ctl")) continue;
    const std::string listed = CommandOutput("v4l2-ctl -d " + d->node() + " --list-formats-ext");
    VideoCapCapability c;
    for (uint32_t k = 0; device->GetCapability(k, &c) == kOk; ++k) {
      if (c.format == kCapAny) continue;
      const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
      EXPECT_NE(listed.find(size), std::string::npos) << d->node() << " " << size;
    }
  }
  ComPtr<IVideoCapDevice> first;
  ASSERT_EQ(maker->GetDevice(0, first.Receive()), kOk);
  IVideoFrameAllocator* allocator = nullptr;
  ASSERT_EQ(CreateVideoFrameAllocator(&allocator), kOk);
  ComPtr<IVideoCapturer> capturer;
  ASSERT_EQ(CreateVideoCapturer(first.Get(), nullptr, 30.0f, allocator, capturer.Receive()), kOk);
  auto* input = test::RecordingInput::Create(false);
  capturer->Connect(input);
  ASSERT_EQ(capturer->Start(), kOk);
  EXPECT_TRUE(test::WaitFor([&] { return input->count.load() >= 3; }));
  capturer->Stop();
  capturer->Disconnect();
  VideoFormat f;
  EXPECT_EQ(capturer->GetCurrentFormat(&f, nullptr), kOk);
  EXPECT_GT(f.width, 0u);
  input->Release();
  capturer.Reset();
  allocator->Release();
}

}  // namespace
}  // namespace Morvia
