/*
 * Checks the mixer's output against libyuv results and hand-picked sample values. Three tests call
 * Compose on the test's own thread, so they involve no timing; the last one starts the mixer's
 * thread and looks at what reaches a recording sink. Order matters inside the tests: layouts are
 * checked against the canvas set at that moment, so one that passes before SetCanvas can fail
 * after it.
 */
#include "engine/nodes/video_mixer.h"

#include <gtest/gtest.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <cmath>
#include <limits>
#include <thread>

#include "engine/core/engine_test_support.h"
#include "engine/core/morvia.h"
#include "engine/nodes/testing/node_test_support.h"

namespace Morvia {
namespace {

using std::chrono::milliseconds;
using test::RecordingInput;

// Holds a mixer and a 1280 x 720 I420 picture: 921600 luma samples of 77, then 460800 chroma
// samples of 140, so untouched canvas can be told from bars and port pictures. The picture is not
// handed to the mixer here; a test that needs a canvas calls SetCanvas itself.
struct MixerRig {
  MixerRig() {
    alloc = test::MakeAllocator();
    EXPECT_EQ(CreateVideoMixer(alloc.Get(), mixer.Receive()), kOk);
    canvas.assign(1280 * 720 * 3 / 2, 0);
    std::fill_n(canvas.begin(), 1280 * 720, 77);
    std::fill(canvas.begin() + 1280 * 720, canvas.end(), 140);
  }
  CVideoMixer* Node() { return static_cast<CVideoMixer*>(mixer.Get()); }
  // Adopt takes over the reference that Compose returns, so the frame is released on leaving. An
  // empty vector stands for a null frame, that is, nothing composed.
  std::vector<uint8_t> ComposeBytes() {
    ComPtr<IVideoFrame> f = ComPtr<IVideoFrame>::Adopt(Node()->Compose());
    if (!f) return {};
    return test::FrameBytesOf(f.Get());
  }
  ComPtr<IVideoFrameAllocator> alloc;
  ComPtr<IVideoMixer> mixer;
  std::vector<uint8_t> canvas;
};

TEST(VideoMixer, PortIsBoxScaledIntoItsRectangleOnTheCanvas) {
  MixerRig rig;
  ASSERT_EQ(rig.mixer->SetCanvas(rig.canvas.data(), 1280, 720), kOk);
  ComPtr<IVideoMixerInputPort> port;
  ASSERT_EQ(CreateVideoMixerInputPort(rig.mixer.Get(), port.Receive()), kOk);
  // 320,180 to 960,540 is 640 x 360, half the source on each side and the same shape, so no bars
  // appear and the whole rectangle can be compared with the reference.
  MixerPortLayout layout{1, 320, 180, 960, 540};
  ASSERT_EQ(port->SetLayout(&layout), kOk);
  auto picture = test::GradientI420(1280, 720, 9);
  auto frame = test::MakeFrame(rig.alloc.Get(), picture, {kFrameI420, 1280, 720});
  ASSERT_EQ(port->Deliver(frame.Get(), 0, nullptr), kOk);
  auto out = rig.ComposeBytes();
  ASSERT_EQ(out.size(), rig.canvas.size());
  std::vector<uint8_t> ref(640 * 360 * 3 / 2);
  libyuv::I420Scale(picture.data(), 1280, picture.data() + 1280 * 720, 640,
                    picture.data() + 1280 * 720 * 5 / 4, 640, 1280, 720, ref.data(), 640,
                    ref.data() + 640 * 360, 320, ref.data() + 640 * 360 * 5 / 4, 320, 640, 360,
                    libyuv::kFilterBox);
  int mismatched = 0;
  for (int y = 0; y < 360; ++y)
    for (int x = 0; x < 640; ++x) mismatched += out[(180 + y) * 1280 + 320 + x] != ref[y * 640 + x];
  for (int y = 0; y < 180; ++y)
    for (int x = 0; x < 320; ++x) {
      // Chroma is half size both ways, so the corner 320,180 becomes 160,90 in rows of 640 bytes
      // that start after the 1280 * 720 luma bytes.
      mismatched += out[1280 * 720 + (90 + y) * 640 + 160 + x] != ref[640 * 360 + y * 320 + x];
    }
  EXPECT_EQ(mismatched, 0);
  EXPECT_EQ(out[10], 77);                       // canvas elsewhere
  EXPECT_EQ(out[1280 * 719 + 1279], 77);
  EXPECT_EQ(out[1280 * 720 + 5], 140);
}

TEST(VideoMixer, BarsHiddenPortsAndCanvasRules) {
  MixerRig rig;
  ComPtr<IVideoMixerInputPort> port, hidden, off;
  ASSERT_EQ(rig.mixer->CreateInputPort(port.Receive()), kOk);
  ASSERT_EQ(rig.mixer->CreateInputPort(hidden.Receive()), kOk);
  ASSERT_EQ(rig.mixer->CreateInputPort(off.Receive()), kOk);
  EXPECT_TRUE(rig.ComposeBytes().empty());  // no canvas, nothing composed
  MixerPortLayout beyond{1, 1200, 0, 1400, 100};  // accepted before a canvas exists
  ASSERT_EQ(off->SetLayout(&beyond), kOk);
  ASSERT_EQ(rig.mixer->SetCanvas(rig.canvas.data(), 1280, 720), kOk);
  EXPECT_EQ(rig.mixer->SetCanvas(rig.canvas.data(), 1278, 720), kErrInvalidArg);
  EXPECT_EQ(off->SetLayout(&beyond), kErrInvalidArg);
  // In turn: a left edge outside the canvas, a rectangle without width, and a bottom edge two rows
  // below the canvas height of 720.
  const MixerPortLayout bad[] = {{1, -2, 0, 10, 10}, {1, 10, 0, 10, 10}, {1, 0, 0, 10, 722}};
  for (const auto& l : bad) EXPECT_EQ(port->SetLayout(&l), kErrInvalidArg);
  MixerPortLayout square{1, 0, 0, 400, 400};
  ASSERT_EQ(port->SetLayout(&square), kOk);
  auto wide = test::MakeFrame(rig.alloc.Get(), std::vector<uint8_t>(320 * 180 * 3 / 2, 200),
                              {kFrameI420, 320, 180});
  ASSERT_EQ(port->Deliver(wide.Get(), 0, nullptr), kOk);
  MixerPortLayout hide{0, 600, 0, 800, 200};
  ASSERT_EQ(hidden->SetLayout(&hide), kOk);
  auto out = rig.ComposeBytes();
  ASSERT_FALSE(out.empty());
  // At 400 wide a 16:9 picture is about 225 rows high, which leaves some 87 rows of bar above and
  // below it: row 10 falls in the bar, row 200 in the picture.
  EXPECT_EQ(out[10 * 1280 + 200], 0);     // bar above the 16:9 picture in a square
  EXPECT_EQ(out[200 * 1280 + 200], 200);  // the picture
  EXPECT_EQ(out[100 * 1280 + 700], 77);   // hidden port: canvas
  EXPECT_EQ(out[50 * 1280 + 1250], 77);   // the port off the canvas is skipped
  EXPECT_EQ(rig.mixer->SetRate(-1), kErrInvalidArg);
  // NaN needs its own case because every ordered comparison with it is false, so a plain test for
  // negative rates would let it through.
  EXPECT_EQ(rig.mixer->SetRate(std::numeric_limits<float>::quiet_NaN()), kErrInvalidArg);
}

TEST(VideoMixer, EffectIsNearLibyuvBlend) {
  MixerRig rig;
  ASSERT_EQ(rig.mixer->SetCanvas(rig.canvas.data(), 1280, 720), kOk);
  const int ow = 64, oh = 32;
  // Two full-size planes, alpha then luma, and a half plane's worth of chroma: for 64 x 32 that is
  // 2048 + 2048 + 1024 = 5120 bytes.
  std::vector<uint8_t> overlay(size_t(ow) * oh * 5 / 2);
  // Alpha rises from 0 in the first column to 252 in the last, so one row covers nearly the whole
  // blending range.
  for (int i = 0; i < ow * oh; ++i) overlay[i] = uint8_t(i % ow * 4);
  std::fill_n(overlay.begin() + ow * oh, ow * oh, 230);
  std::fill(overlay.begin() + 2 * ow * oh, overlay.end(), 60);
  MixerEffectRecord e{overlay.data(), ow, oh, 100, 50, 164, 82};
  EXPECT_EQ(rig.mixer->SetEffect(1, &e), kOk);
  MixerEffectRecord off = e;
  off.left = 1250;
  off.right = 1314;  // its size fits the canvas but not its place
  EXPECT_EQ(rig.mixer->SetEffect(2, &off), kErrInvalidArg);
  auto out = rig.ComposeBytes();
  std::vector<uint8_t> under(size_t(ow) * oh, 77), ref(size_t(ow) * oh);
  libyuv::BlendPlane(overlay.data() + ow * oh, ow, under.data(), ow, overlay.data(), ow,
                     ref.data(), ow, ow, oh);
  int worst = 0;
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x)
      worst = std::max(worst, std::abs(out[(50 + y) * 1280 + 100 + x] - ref[y * ow + x]));
  // Two levels of difference are allowed for rounding. In column 32 alpha is 128, so 230 over 77
  // should give about 154.
  EXPECT_LE(worst, 2);
}

TEST(VideoMixer, PortOutlivesItsMixer) {
  MixerRig rig;
  ComPtr<IVideoMixerInputPort> port;
  ASSERT_EQ(rig.mixer->CreateInputPort(port.Receive()), kOk);
  // The port keeps only the shared link, not the mixer, so the calls below must still succeed with
  // nothing to notify.
  rig.mixer.Reset();
  auto frame = test::MakeFrame(rig.alloc.Get(), std::vector<uint8_t>(24, 1), {kFrameI420, 4, 4});
  EXPECT_EQ(port->Deliver(frame.Get(), 0, nullptr), kOk);
  MixerPortLayout l{1, 0, 0, 4, 4};
  EXPECT_EQ(port->SetLayout(&l), kOk);
  EXPECT_EQ(port->Clear(), kOk);
}

TEST(VideoMixer, ThreadRepeatsUnchangedOutputAndSurvivesThreeThreads) {
  MixerRig rig;
  auto sink = ComPtr<RecordingInput>::Adopt(RecordingInput::Create());
  ComPtr<IVideoOutput> output;
  QueryAs(rig.mixer.Get(), IID_IVideoOutput, output);
  output->Connect(sink.Get());
  ASSERT_EQ(rig.mixer->SetRate(200), kOk);
  ASSERT_EQ(rig.mixer->Start(), kOk);
  // At 200 frames per second this is about ten periods, enough for a wrong delivery to show up.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(sink->count.load(), 0);  // no canvas
  ASSERT_EQ(rig.mixer->SetCanvas(rig.canvas.data(), 1280, 720), kOk);
  ASSERT_TRUE(test::WaitFor([&] { return sink->count.load() >= 3; }));
  auto d = sink->Deliveries();
  EXPECT_EQ(d[0].record.flags, 0u);
  EXPECT_EQ(d[2].record.flags, uint32_t(kDeliverRepeat));
  EXPECT_EQ(d[2].frame, d[0].frame);

  ComPtr<IVideoMixerInputPort> port;
  ASSERT_EQ(rig.mixer->CreateInputPort(port.Receive()), kOk);
  std::atomic<bool> done{false};
  std::thread layouts([&] {
    for (int i = 0; !done; ++i) {
      // Odd steps are visible, at widths 384 and 512; even steps hide the port, so visibility and
      // size change together while the mixer's thread composes.
      MixerPortLayout l{uint32_t(i & 1), 0, 0, 320 + (i % 4) * 64, 180};
      port->SetLayout(&l);
    }
  });
  std::thread frames([&] {
    auto alloc = test::MakeAllocator();
    while (!done) {
      auto f = test::MakeFrame(alloc.Get(), test::GradientI420(160, 90), {kFrameI420, 160, 90});
      port->Deliver(f.Get(), 0, nullptr);
    }
  });
  // Nothing is asserted in this stretch: it passes by neither crashing nor hanging.
  std::this_thread::sleep_for(milliseconds(300));
  done = true;
  // Both threads use the port by reference, so they are joined before it is reset. The reset comes
  // before Stop so that the port leaves the list while the mixer's thread still runs.
  layouts.join();
  frames.join();
  port.Reset();
  rig.mixer->Stop();
  output->Disconnect();
}

}  // namespace
}  // namespace Morvia
