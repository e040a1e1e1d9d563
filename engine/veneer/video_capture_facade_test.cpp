// The capture facade over the capture room's file-backed camera: frames reach the host as I420
// equal to libyuv's conversion of the same bytes; and the facade's own rules (USB identity text,
// key sampling bounds, mixer ports and fractions, camera control, notifications).
#include "engine/veneer/video_capture_facade.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <vector>

#include "engine/capture/capture_test_support.h"
#include "engine/core/engine_test_support.h"
#include "engine/veneer/testing/libyuv_capture_i420.h"
#include "engine/veneer/testing/veneer_test_content.h"
#include "engine/veneer/video_capture_unit.h"
#include "engine/veneer/video_engine.h"
#include "platform/v4l2/file_v4l2_io.h"

namespace Veneer {
namespace {

using Bytes = std::vector<uint8_t>;
using Morvia::capture_test::HaveTool;
using Morvia::capture_test::ReadAll;
using Morvia::capture_test::RunQuiet;
using Morvia::capture_test::TempFolder;

// The ffmpeg command below spells out the same 64x48, so a change here needs one there. Both sides
// are even, which lets 4:2:0 chroma halve exactly: an I420 picture takes 64 * 48 * 3 / 2 = 4608
// bytes.
constexpr uint32_t kW = 64, kH = 48;
// Has to agree with the "-frames:v 3" given to ffmpeg, because the size of one frame is worked out
// as the file size divided by this.
constexpr int kFrames = 3;

// Keeps the bytes of every frame the host is shown and counts every other call; on_frame, when
// set, answers each frame from inside the callback.
class FrameObserver final : public VideoEngineObserver {
 public:
  // One delivered frame, held by value. The format and rect arrive as pointers and are copied out
  // during the callback, so a test can compare them after the relay has returned.
  struct Shown {
    Value unit;
    Bytes bytes;
    Morvia::VideoFormat format;
    Morvia::VideoRect rect;
  };
  int32_t OnDeviceChange(V, V) override { return Count(0); }
  // The hook runs before the lock is taken, so it may call back into the facade without holding
  // the observer's lock. The picture is read after the hook: when the hook destroys the unit, the
  // bytes must still be there until the relay returns, and this copy depends on that.
  int32_t OnCaptureFrame(V unit, V picture, V size, V format, V rect) override {
    if (on_frame) on_frame(unit);
    Shown s{unit, {}, *FromValue<const Morvia::VideoFormat*>(format),
            *FromValue<const Morvia::VideoRect*>(rect)};
    const auto* p = FromValue<const uint8_t*>(picture);
    s.bytes.assign(p, p + size);
    std::lock_guard<std::mutex> l(lock);
    shown.push_back(std::move(s));
    return 0;
  }
  int32_t OnCaptureDeviceState(V, V) override { return Count(2); }
  int32_t SendRtp(V, V, V) override { return Count(3); }
  int32_t SendRtcp(V, V, V, V, V) override { return Count(4); }
  int32_t OnRecvEvent0(V, V, V) override { return Count(5); }
  int32_t OnRecvEvent1(V, V, V) override { return Count(6); }
  int32_t OnRecvEvent2(V, V, V) override { return Count(7); }
  int32_t OnParseEvent0(V, V, V) override { return Count(8); }
  int32_t OnSendEvent0(V, V, V) override { return Count(9); }
  int32_t OnSendEncryptedSize(V, V, V, V, V) override { return Count(10); }
  int32_t OnSendEncrypt(V, V, V, V, V, V) override { return Count(11); }
  int32_t OnRecvDecryptedSize(V, V, V, V, V) override { return Count(12); }
  int32_t OnRecvDecrypt(V, V, V, V, V, V) override { return Count(13); }
  int32_t OnParseDecryptedSize(V, V, V, V, V) override { return Count(14); }
  int32_t OnParseDecrypt(V, V, V, V, V, V) override { return Count(15); }
  int32_t OnSendBitstream(V, V, V, V, V, V, V, V, V) override { return Count(16); }
  int32_t OnRecvBitstream(V, V, V, V, V, V, V, V, V) override { return Count(17); }
  int32_t OnParseBitstream(V, V, V, V, V, V, V, V, V) override { return Count(18); }
  int32_t OnRecvFrame(V, V, V, V, V, V) override { return Count(19); }

  // Returns a copy made under the lock, since the capture thread may be appending while the test
  // thread polls.
  std::vector<Shown> Frames() {
    std::lock_guard<std::mutex> l(lock);
    return shown;
  }
  // Tallies a call by its slot in others, which has room for 0 to 19. Slot 1 belongs to
  // OnCaptureFrame, which keeps whole frames instead of a count.
  int32_t Count(int op) {
    std::lock_guard<std::mutex> l(lock);
    ++others[op];
    return 0;
  }

  std::mutex lock;
  std::vector<Shown> shown;
  int others[20] = {};
  std::function<void(Value unit)> on_frame;
};

// Records the serial port a VISCA control was asked for.
class PortRecordingContent : public test::TestContent {
 public:
  // The port number travels inside the pointer argument, so it is cast back to an integer and not
  // dereferenced. The base class still decides the result.
  int32_t Op17(void* a, void* b) override {
    ports.push_back(unsigned(reinterpret_cast<uintptr_t>(a)));
    return TestContent::Op17(a, b);
  }
  std::vector<unsigned> ports;
};

// Largest difference between two bytes at the same position. Buffers of unequal size give 1048576,
// far above the 255 that two bytes can differ by, so a wrong length fails at every tolerance used
// here. The casts to int let 3 - 5 come out as -2 and count as 2.
int Worst(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return 1 << 20;
  int worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

class CaptureFacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file-backed camera is installed before the engine exists and is taken away only after
    // the engine is destroyed, so the engine never runs here without it.
    bd::SetV4l2Io(&io_);
    ASSERT_EQ(CreateVideoEngineOn(&content_, &observer_, &engine_), kOk);
    capture_ = engine_->GetVideoCapture();
  }
  void TearDown() override {
    // A fatal failure in SetUp skips the test body but still runs TearDown, so the engine may be
    // null here.
    if (engine_) {
      EXPECT_EQ(DestroyVideoEngine(engine_), kOk);
    }
    bd::SetV4l2Io(nullptr);
  }
  // The node name is fixed, so a test that wants a second camera removes the first one before
  // calling this again. A vendor of -1 makes a camera without a USB identity.
  void AddCamera(uint32_t fourcc, const std::string& file, int vendor = 0x1234,
                 bool loop = false) {
    bd::FileV4l2Device d;
    d.node = "/dev/video0";
    d.vendor = vendor;
    d.product = 0x5678;
    bd::FileV4l2Format f;
    f.fourcc = fourcc;
    f.width = kW;
    f.height = kH;
    d.formats = {f};
    d.frame_file = file;
    d.loop = loop;
    io_.AddDevice(d);
  }
  // The caller owns the returned handle and gives it back with ReleaseDevice. A failure is
  // recorded but does not stop the test, hence the null checks at the call sites.
  Handle FirstDevice() {
    Handle device = nullptr;
    EXPECT_EQ(capture_->GetDevice(nullptr, 0, &device), kOk);
    return device;
  }
  // A capture unit on the first camera for the given capture code.
  Handle OpenUnit(Handle device, int32_t code) {
    // Size and rate are fixed and the size equals the single one AddCamera offers, so only the
    // capture code varies between tests.
    Morvia::VideoCapCapability wanted{code, int32_t(kW), int32_t(kH), 30, 30};
    Handle unit = nullptr;
    EXPECT_EQ(capture_->CreateUnit(device, PtrValue(&wanted), FloatValue(30.0f), &unit), kOk);
    return unit;
  }

  // The engine is given the addresses of content_ and observer_. They are members of the fixture,
  // so they are still alive when TearDown destroys the engine.
  bd::FileV4l2Io io_;
  PortRecordingContent content_;
  FrameObserver observer_;
  VideoEngine* engine_ = nullptr;
  VideoCapture* capture_ = nullptr;
};

// The camera's own formats go through the capturer; NV12 and bottom-up rows, which this
// capturer never delivers, are handed to the unit's frame callback as a capturer would.
TEST_F(CaptureFacadeTest, DeliveredFramesEqualLibyuvsI420) {
  if (!HaveTool("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
  struct {
    const char* pix_fmt;
    uint32_t fourcc;  // 0: fed to the unit directly
    uint32_t code;
    // Largest allowed difference per byte. The YUV sources have to match exactly, while BGR, which
    // goes through a colour matrix, may be off by one rounding step.
    int tolerance;
  } cases[] = {
      {"yuyv422", V4L2_PIX_FMT_YUYV, kCaptureYuy2, 0},
      {"uyvy422", V4L2_PIX_FMT_UYVY, kCaptureUyvy, 0},
      {"bgr24", V4L2_PIX_FMT_BGR24, kCaptureBgr24, 1},
      {"nv12", 0, kCaptureNv12, 0},
      {"bgr24", 0, kCaptureBgr24BottomUp, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pix_fmt) + " code " + std::to_string(c.code));
    TempFolder dir;
    const std::string raw = dir.path + "/frames.raw";
    ASSERT_TRUE(RunQuiet("ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=30 -frames:v 3 "
                         "-pix_fmt " +
                         std::string(c.pix_fmt) + " -f rawvideo -y " + raw));
    const Bytes file = ReadAll(raw);
    // The frame size comes from the file, so one check serves every pixel format: YUYV gives 18432
    // / 3 = 6144 bytes, NV12 13824 / 3 = 4608 and BGR24 27648 / 3 = 9216.
    ASSERT_EQ(file.size() % kFrames, 0u);
    const size_t frame_size = file.size() / kFrames;
    // The directly fed cases still need a camera, because a unit can only be opened on a device.
    // Its capture is not started, so the frame file it names does not have to exist.
    AddCamera(c.fourcc ? c.fourcc : V4L2_PIX_FMT_YUYV, c.fourcc ? raw : "/nonexistent");
    Handle device = FirstDevice();
    ASSERT_NE(device, nullptr);
    Handle unit = OpenUnit(device, c.fourcc ? int32_t(c.code) : int32_t(kCaptureYuy2));
    ASSERT_NE(unit, nullptr);
    // A new unit starts disabled and would count the frames without showing them.
    ASSERT_EQ(capture_->SetEnabled(unit, 1), kOk);
    // The observer is shared by all cases, so frames left from the previous one would be compared
    // in place of the new ones. No capture is running at this point, which is why the lock is not
    // needed.
    observer_.shown.clear();
    if (c.fourcc) {
      ASSERT_EQ(capture_->Op20(unit), kOk);  // start
      // Frames arrive on the capture thread, so the test polls the locked copy until enough have
      // come.
      ASSERT_TRUE(Morvia::test::WaitFor([&] { return observer_.Frames().size() >= kFrames; }));
      EXPECT_EQ(capture_->Op21(unit), kOk);  // stop
    } else {
      // The handle is the unit's own pointer, the same value that the observer is later expected
      // to receive with each frame.
      auto* u = static_cast<CVeneer_VideoCapture_Unit*>(unit);
      for (int i = 0; i < kFrames; ++i) {
        const Morvia::VideoFormat format{c.code, kW, kH};
        // The rect goes in as all zeros and is expected to come out as 64x48, so an empty rect
        // stands for the whole picture.
        const Morvia::VideoRect rect{};
        ASSERT_EQ(u->RelayFrame(file.data() + i * frame_size, uint32_t(frame_size), &format,
                                &rect),
                  kOk);
      }
    }
    const auto frames = observer_.Frames();
    // The camera may deliver more frames than were waited for, so only a lower bound is checked
    // and the first three are compared in order.
    ASSERT_GE(frames.size(), size_t(kFrames));
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_EQ(frames[i].unit, PtrValue(unit));
      // Whatever code went in, the host is told code 1, because what it receives is always the
      // converted picture.
      EXPECT_EQ(frames[i].format.code, 1u);
      EXPECT_EQ(frames[i].rect.width, kW);
      EXPECT_EQ(frames[i].rect.height, kH);
      // The reference converts the same file bytes under the same input code, so the bottom-up
      // case is turned over in the expected picture too.
      const Bytes want = LibyuvCaptureI420(c.code, file.data() + i * frame_size, kW, kH);
      EXPECT_LE(Worst(frames[i].bytes, want), c.tolerance) << "frame " << i;
    }
    EXPECT_EQ(capture_->DestroyUnit(unit), kOk);
    EXPECT_EQ(capture_->ReleaseDevice(device), kOk);
    // The next case adds a camera at this same node, so it goes once the unit and the device
    // handle are released.
    io_.RemoveDevice("/dev/video0");
  }
}

// Frames are handed straight to the unit, without a running capturer, so the counts are exact.
// Four frames arrive while disabled and one with a refused code while enabled: the count reads 4
// and then 5, since counting comes before either check.
TEST_F(CaptureFacadeTest, DisabledDeliveryCountsFramesAndAnUnknownCodeIsRefused) {
  AddCamera(V4L2_PIX_FMT_YUYV, "/nonexistent");
  Handle device = FirstDevice();
  Handle unit = OpenUnit(device, kCaptureYuy2);
  ASSERT_NE(unit, nullptr);
  auto* u = static_cast<CVeneer_VideoCapture_Unit*>(unit);
  // YUY2 takes two bytes per pixel, so one frame is 64 * 48 * 2 = 6144 bytes.
  const Bytes frame(kW * kH * 2, 0x80);
  const Morvia::VideoFormat yuy2{kCaptureYuy2, kW, kH};
  const Morvia::VideoRect rect{};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(u->RelayFrame(frame.data(), uint32_t(frame.size()), &yuy2, &rect), kOk);
  }
  uint32_t count = 0;
  EXPECT_EQ(capture_->GetFrameCount(unit, PtrValue(&count)), kOk);
  EXPECT_EQ(count, 4u);
  EXPECT_TRUE(observer_.Frames().empty());

  capture_->SetEnabled(unit, 1);
  // Size and data stay valid, so the refusal can only come from the code.
  const Morvia::VideoFormat twelve{12, kW, kH};
  EXPECT_EQ(u->RelayFrame(frame.data(), uint32_t(frame.size()), &twelve, &rect), kErrInvalidArg);
  EXPECT_TRUE(observer_.Frames().empty());
  EXPECT_EQ(capture_->GetFrameCount(unit, PtrValue(&count)), kOk);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(capture_->DestroyUnit(unit), kOk);
  EXPECT_EQ(capture_->ReleaseDevice(device), kOk);
}

// snprintf answers the length it needed; a short buffer still gets a cut, terminated text and
// keeps its length.
TEST_F(CaptureFacadeTest, UsbIdentityIsCutAndTerminatedInAShortBuffer) {
  AddCamera(V4L2_PIX_FMT_YUYV, "/nonexistent");
  Handle device = FirstDevice();
  ASSERT_NE(device, nullptr);
  char text[32];
  // The length goes in as the buffer size and comes back as the text length without its
  // terminator, here 13 of the 32 offered.
  int length = sizeof text;
  EXPECT_EQ(capture_->GetUsbIdentity(device, PtrValue(text), PtrValue(&length)), kOk);
  EXPECT_STREQ(text, "usb:1234:5678");
  EXPECT_EQ(length, 13);
  // The text has 13 characters and needs 14 bytes with its terminator, so even 13 is too short.
  // The results are "usb:1234:567" for 13, "usb:123" for 8 and an empty text for 1.
  for (int size : {13, 8, 1}) {
    // The filler makes a write past the stated size visible: text[size] has to remain 'x'.
    std::memset(text, 'x', sizeof text);
    length = size;
    EXPECT_EQ(capture_->GetUsbIdentity(device, PtrValue(text), PtrValue(&length)), kOk);
    EXPECT_EQ(length, size);
    EXPECT_EQ(std::string(text), std::string("usb:1234:5678").substr(0, size_t(size - 1)));
    EXPECT_EQ(text[size], 'x') << "nothing written past the buffer";
  }
  EXPECT_EQ(capture_->ReleaseDevice(device), kOk);
  io_.RemoveDevice("/dev/video0");

  AddCamera(V4L2_PIX_FMT_YUYV, "/nonexistent", -1);  // no USB device
  device = FirstDevice();
  length = sizeof text;
  EXPECT_EQ(capture_->GetUsbIdentity(device, PtrValue(text), PtrValue(&length)), kOk);
  // A camera without a USB identity is a success with length 0, while a null device is an invalid
  // argument.
  EXPECT_EQ(length, 0);
  EXPECT_EQ(capture_->GetUsbIdentity(nullptr, PtrValue(text), PtrValue(&length)), kErrInvalidArg);
  EXPECT_EQ(capture_->ReleaseDevice(device), kOk);
}

TEST_F(CaptureFacadeTest, UnitRulesKeySamplingCameraControlAndNotifications) {
  AddCamera(V4L2_PIX_FMT_YUYV, "/nonexistent");
  Handle device = FirstDevice();
  Handle unit = OpenUnit(device, kCaptureYuy2);
  ASSERT_NE(unit, nullptr);
  Morvia::KeyColour key;
  // Without an extractor.
  EXPECT_EQ(capture_->SampleKey(unit, PtrValue(&key)), kErrFail);
  ASSERT_EQ(capture_->BackgroundOn(unit), kOk);
  // Positions are fractions of the picture from 0 to 1. NaN is tried separately because every
  // ordered comparison with it is false, so a plain test for "below 0 or above 1" would let it
  // through.
  EXPECT_EQ(capture_->SampleKeyAt(unit, FloatValue(1.5f), FloatValue(0.5f), PtrValue(&key)),
            kErrInvalidArg);
  EXPECT_EQ(capture_->SampleKeyAt(unit, FloatValue(0.5f), FloatValue(NAN), PtrValue(&key)),
            kErrInvalidArg);
  // Both ends of the range are allowed. Only the argument check is tested here: no frame has
  // reached the extractor, so the sampling itself may still fail.
  EXPECT_NE(capture_->SampleKeyAt(unit, FloatValue(0.0f), FloatValue(1.0f), PtrValue(&key)),
            kErrInvalidArg);
  EXPECT_EQ(capture_->BackgroundOff(unit), kOk);
  // Turning the background off removes the extractor again, so key calls fail as they did at the
  // start.
  EXPECT_EQ(capture_->SetKey(unit, PtrValue(&key)), kErrFail);

  // Kind 1 with no parameter asks for port 1; a refused controller leaves control off.
  EXPECT_EQ(capture_->CameraControlOn(unit, 1, 0), kErrFail);
  int32_t port = 7;
  EXPECT_EQ(capture_->CameraControlOn(unit, 1, PtrValue(&port)), kErrFail);
  // The recorded ports show that both calls reached the content object with the right number
  // although both were refused.
  EXPECT_EQ(content_.ports, (std::vector<unsigned>{1, 7}));
  // The flags start as true so that the check below proves the failing call cleared them.
  bool axes[4] = {true, true, true, true};
  EXPECT_EQ(capture_->GetSupportedAxes(unit, PtrValue(&axes[0]), PtrValue(&axes[1]),
                                       PtrValue(&axes[2]), PtrValue(&axes[3])),
            kErrFail);
  EXPECT_FALSE(axes[0] || axes[1] || axes[2] || axes[3]);
  EXPECT_EQ(capture_->StartMove(unit, 1, 0, 0, 0, 100), kErrFail);

  const int32_t first = capture_->StartDeviceNotifications();
  // Whether notifications can start depends on the machine, so the answer 1 to a second start is
  // checked only if the first one worked. Stopping has to succeed in either case.
  if (first == kOk) {
    EXPECT_EQ(capture_->StartDeviceNotifications(), 1);
  }
  EXPECT_EQ(capture_->StopDeviceNotifications(), kOk);

  EXPECT_EQ(capture_->DestroyUnit(unit), kOk);
  EXPECT_EQ(capture_->ReleaseDevice(device), kOk);
}

TEST_F(CaptureFacadeTest, MixerPortsAndFractionsStayOnTheCanvas) {
  Handle mixer = nullptr;
  ASSERT_EQ(capture_->CreateMixer(&mixer), kOk);
  // A planar 4:2:0 canvas of 320 * 240 * 3 / 2 = 115200 bytes. It is handed over by pointer and
  // stays alive in this scope until the mixer is destroyed.
  const Bytes canvas(320 * 240 * 3 / 2, 16);
  ASSERT_EQ(capture_->SetCanvas(mixer, PtrValue(canvas.data()), 320, 240), kOk);

  EXPECT_EQ(capture_->AddPort(mixer, 5), kOk);
  // A port id can be added once. A duplicate or unknown id gives kErrFail, whereas a fraction that
  // is not a number gives kErrInvalidArg.
  EXPECT_EQ(capture_->AddPort(mixer, 5), kErrFail);
  EXPECT_EQ(capture_->SetPortLayout(mixer, 6, 1, FloatValue(0), FloatValue(0), FloatValue(1),
                                    FloatValue(1)),
            kErrFail);
  EXPECT_EQ(capture_->SetPortLayout(mixer, 5, 1, FloatValue(0.25f), FloatValue(0),
                                    FloatValue(NAN), FloatValue(1)),
            kErrInvalidArg);
  // Finite fractions outside the canvas are pulled to its edge instead of being refused: -3
  // becomes 0 and 1e30 becomes 1, while 0.25 and 0.5 pass unchanged.
  ASSERT_EQ(capture_->SetPortLayout(mixer, 5, 1, FloatValue(0.25f), FloatValue(-3.0f),
                                    FloatValue(1e30f), FloatValue(0.5f)),
            kOk);
  uint8_t visible = 0;
  float f[4] = {};
  ASSERT_EQ(capture_->GetPortLayout(mixer, 5, PtrValue(&visible), PtrValue(&f[0]),
                                    PtrValue(&f[1]), PtrValue(&f[2]), PtrValue(&f[3])),
            kOk);
  EXPECT_EQ(visible, 1);
  EXPECT_FLOAT_EQ(f[0], 0.25f);
  EXPECT_FLOAT_EQ(f[1], 0.0f);  // clamped to the canvas
  EXPECT_FLOAT_EQ(f[2], 1.0f);
  EXPECT_FLOAT_EQ(f[3], 0.5f);
  EXPECT_EQ(capture_->ClearPort(mixer, 5), kOk);
  EXPECT_EQ(capture_->RemovePort(mixer, 5), kOk);
  EXPECT_EQ(capture_->RemovePort(mixer, 5), kErrFail);

  // Four bytes per pixel, so 16 * 16 * 4 = 1024 bytes.
  const Bytes overlay(16 * 16 * 4, 0xFF);
  const float inf = std::numeric_limits<float>::infinity();
  // Infinity is refused, while the finite but huge 4e9 below is accepted and clamped to 1.
  EXPECT_EQ(capture_->SetEffect(mixer, 1, PtrValue(overlay.data()), 16, 16, FloatValue(0),
                                FloatValue(0), FloatValue(inf), FloatValue(0.5f)),
            kErrInvalidArg);
  ASSERT_EQ(capture_->SetEffect(mixer, 1, PtrValue(overlay.data()), 16, 16, FloatValue(0.5f),
                                FloatValue(0.25f), FloatValue(4e9f), FloatValue(0.75f)),
            kOk);
  uint32_t w = 0, h = 0;
  const uint8_t* back = nullptr;
  ASSERT_EQ(capture_->GetEffect(mixer, 1, PtrValue(&back), PtrValue(&w), PtrValue(&h),
                                PtrValue(&f[0]), PtrValue(&f[1]), PtrValue(&f[2]),
                                PtrValue(&f[3])),
            kOk);
  // The host gets its own pointer back, so the overlay buffer has to outlive its use by the mixer.
  EXPECT_EQ(back, overlay.data());
  EXPECT_EQ(w, 16u);
  EXPECT_FLOAT_EQ(f[0], 0.5f);
  EXPECT_FLOAT_EQ(f[1], 0.25f);
  EXPECT_FLOAT_EQ(f[2], 1.0f);  // clamped to the canvas
  EXPECT_FLOAT_EQ(f[3], 0.75f);
  EXPECT_EQ(capture_->DestroyMixer(mixer), kOk);
}

// The host may answer a frame with calls on the same unit, on the capture thread: enabling and
// counting take the unit's lock that the relay holds; the capturer's settings, Stop and the
// unit's destruction come back through the capturer's delivery. Each returns.
enum class HostCall { kEnableAndCount, kRotation, kStop, kDestroy };
// One call made from inside the frame callback, with the label passed to RunBounded.
struct HostCase {
  HostCall call;
  const char* name;
};
class CaptureHostCallsInside : public CaptureFacadeTest,
                               public ::testing::WithParamInterface<HostCase> {};

// The hook makes its call on the capture thread during the second frame, while the test thread
// waits and then checks what the call left behind. A lock or a join that waited for the relay to
// finish would hang here.
TEST_P(CaptureHostCallsInside, Return) {
  Morvia::capture_test::TempFolder dir;
  const std::string raw = dir.path + "/grey.raw";
  {
    // Two YUY2 frames, 64 * 48 * 2 * 2 = 12288 bytes. The camera loops over them, since the
    // rotation case needs at least four frames and the counting case more than two.
    std::vector<char> grey(size_t(kW) * kH * 2 * 2, char(0x60));
    std::ofstream(raw, std::ios::binary).write(grey.data(), std::streamsize(grey.size()));
  }
  using enum HostCall;
  const HostCase& c = GetParam();
  {
    AddCamera(V4L2_PIX_FMT_YUYV, raw, 0x1234, true);
    Handle device = FirstDevice();
    Handle unit = OpenUnit(device, kCaptureYuy2);
    ASSERT_NE(unit, nullptr);
    ASSERT_EQ(capture_->SetEnabled(unit, 1), kOk);
    // Written on the capture thread and read on the test thread, hence atomic.
    std::atomic<int> seen{0};
    std::atomic<bool> destroyed{false};
    std::atomic<uint32_t> counted{0};
    observer_.on_frame = [&](Value shown) {
      EXPECT_EQ(shown, PtrValue(unit));
      // Acts once, on the second frame. Later frames still raise seen, which the rotation case
      // uses to show that delivery went on.
      if (++seen != 2) return;
      switch (c.call) {
        case kEnableAndCount: {
          uint32_t n = 0;
          // The frame being shown is already counted, because the relay counts before it calls the
          // host, so 2 is expected here.
          EXPECT_EQ(capture_->GetFrameCount(unit, PtrValue(&n)), kOk);
          counted = n;
          EXPECT_EQ(capture_->SetEnabled(unit, 0), kOk);
          break;
        }
        case kRotation:
          EXPECT_EQ(capture_->Op42(unit, 3), kOk);
          break;
        case kStop:
          EXPECT_EQ(capture_->Op21(unit), kOk);
          break;
        case kDestroy:
          EXPECT_EQ(capture_->DestroyUnit(unit), kOk);
          // Tells the test thread that the handle is dead, so the clean-up below leaves it alone.
          destroyed = true;
          break;
      }
    };
    Morvia::test::RunBounded(c.name, [&] {
      ASSERT_EQ(capture_->Op20(unit), kOk);  // start
      ASSERT_TRUE(Morvia::test::WaitFor([&] { return seen.load() >= 2; }));
      // Gives the callback time to finish its call and further frames time to arrive: at the 30
      // frames per second asked for, 60 ms spans almost two.
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      switch (c.call) {
        case kEnableAndCount: {
          EXPECT_EQ(counted.load(), 2u);
          uint32_t n = 0;
          EXPECT_EQ(capture_->GetFrameCount(unit, PtrValue(&n)), kOk);
          EXPECT_GT(n, 2u) << "frames are still counted while disabled";
          EXPECT_EQ(seen.load(), 2) << "but no longer shown";
          break;
        }
        case kRotation: {
          // Frames have to keep coming after the setting was changed from inside a delivery, so
          // the test waits for two more.
          ASSERT_TRUE(Morvia::test::WaitFor([&] { return seen.load() >= 4; }));
          int rotation = 0;
          EXPECT_EQ(capture_->Op43(unit, PtrValue(&rotation)), kOk);
          EXPECT_EQ(rotation, 3);
          break;
        }
        case kStop:
        case kDestroy:
          EXPECT_EQ(seen.load(), 2) << "no frame after the call";
          break;
      }
      // Stopping again after the kStop case is expected to succeed, so this path serves every case
      // whose unit still exists.
      if (!destroyed) {
        EXPECT_EQ(capture_->Op21(unit), kOk);
        EXPECT_EQ(capture_->DestroyUnit(unit), kOk);
      }
    });
    // The hook refers to local variables of this block, so it is cleared before they go out of
    // scope.
    observer_.on_frame = nullptr;
    EXPECT_EQ(capture_->ReleaseDevice(device), kOk);
    io_.RemoveDevice("/dev/video0");
  }
}

// The cases are named by number, 0 to 3, because a GoogleTest parameter name may hold only
// letters, digits and underscores, and the labels contain spaces.
INSTANTIATE_TEST_SUITE_P(Ops, CaptureHostCallsInside,
                         ::testing::Values(HostCase{HostCall::kEnableAndCount, "ops 44 and 45"},
                                           HostCase{HostCall::kRotation, "op 42"},
                                           HostCase{HostCall::kStop, "op 21"},
                                           HostCase{HostCall::kDestroy, "op 18"}),
                         [](const auto& info) { return std::to_string(int(info.param.call)); });

}  // namespace
}  // namespace Veneer
