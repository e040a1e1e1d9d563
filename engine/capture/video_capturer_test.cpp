/*
 * Runs the capturer end to end on a file-backed V4L2 layer and checks what reaches a recording
 * input. The fixture installs that layer, a test describes a device and adds it, and FirstDevice
 * turns it into the object a capturer is created from. Where frames are expected, the input is
 * connected before Start, and the hooks run on the capture thread, so what they record is guarded
 * by a mutex or held in atomics. Waits poll that record from the test's thread. Expected bytes
 * come from the source file itself or from libyuv's conversion of it.
 */
#include "engine/capture/video_capturer.h"

#include <gtest/gtest.h>
#include <libyuv/convert.h>
#include <linux/videodev2.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/capture/capture_test_support.h"
#include "engine/capture/video_cap_device.h"
#include "engine/core/engine_iids.h"
#include "engine/core/engine_test_support.h"
#include "engine/core/video_frame.h"
#include "platform/v4l2/file_v4l2_io.h"

namespace Morvia {
namespace {

using capture_test::HaveTool;
using capture_test::ReadAll;
using capture_test::RunQuiet;
using capture_test::TempFolder;

// The size and count repeat what the ffmpeg command lines ask for, so they change together. Both
// dimensions are even, which keeps the I420 chroma planes whole, and 4:3 makes a 16:9 crop visible
// in the height.
constexpr int kW = 64, kH = 48, kFrames = 3;

// Keeps the bytes, format, rectangle and flags of every delivered frame.
class FrameKeeper {
 public:
  // The hook stores a plain pointer to this keeper inside the input, so the keeper has to outlive
  // the last delivery.
  explicit FrameKeeper(test::RecordingInput* input) {
    input->hook = [this](IVideoFrame* f) {
      Kept k;
      uint8_t* p = nullptr;
      uint32_t n = 0;
      f->GetDataPointer(&p);
      f->GetDataLength(&n);
      // The bytes are copied out, so the later comparison does not depend on what happens to the
      // frame's memory after the hook returns.
      k.bytes.assign(p, p + n);
      f->GetFormat(&k.format);
      f->GetRect(&k.rect);
      f->GetFlags(&k.flags);
      // The lock covers just the append; the frame is read and copied before it, so a polling test
      // holds up the capture thread only briefly.
      std::lock_guard<std::mutex> l(m_);
      kept_.push_back(std::move(k));
    };
  }
  struct Kept {
    std::vector<uint8_t> bytes;
    VideoFormat format;
    VideoRect rect;
    uint32_t flags = 0;
  };
  // Returns a copy made under the lock, so a test can poll it while the capture thread is still
  // appending.
  std::vector<Kept> Frames() {
    std::lock_guard<std::mutex> l(m_);
    return kept_;
  }

 private:
  std::mutex m_;
  std::vector<Kept> kept_;
};

class CaptureFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The layer is installed before a test body runs, so the device makers created there find the
    // fixture's devices.
    bd::SetV4l2Io(&io_);
    ASSERT_EQ(CreateVideoFrameAllocator(&allocator_), kOk);
  }
  // Runs after the test body's locals are gone, so capturers held there have let go of the
  // allocator and the V4L2 layer before both are taken away.
  void TearDown() override {
    // googletest calls TearDown even when an assertion in SetUp failed, and then the allocator may
    // still be null.
    if (allocator_) allocator_->Release();
    bd::SetV4l2Io(nullptr);
  }
  // The first device of a fresh maker.
  ComPtr<IVideoCapDevice> FirstDevice() {
    // The device has to be added before this call. The result is empty when the maker or the
    // lookup fails, so callers that need a clear failure assert on it. The maker is let go on
    // return and the device lives on by its own reference.
    ComPtr<IVideoCapDeviceMaker> maker;
    EXPECT_EQ(CreateHybridVideoCapDeviceMaker(maker.Receive()), kOk);
    ComPtr<IVideoCapDevice> d;
    if (maker) maker->GetDevice(0, d.Receive());
    return d;
  }
  // Describes a camera with a single 64x48 format; tests adjust the result before adding it. The
  // node name matters beyond the listing, because FramesDelivered, ControlValue and RemoveDevice
  // look the device up by it. A test that reads no frames can pass an empty or missing file.
  bd::FileV4l2Device Device(uint32_t fourcc, const std::string& file) {
    bd::FileV4l2Device d;
    d.node = "/dev/video0";
    d.card = "File Camera";
    d.by_id = "/dev/v4l/by-id/usb-File_Camera-video-index0";
    d.vendor = 0x1234;
    d.product = 0x5678;
    bd::FileV4l2Format f;
    f.fourcc = fourcc;
    f.width = kW;
    f.height = kH;
    d.formats = {f};
    d.frame_file = file;
    return d;
  }

  bd::FileV4l2Io io_;
  IVideoFrameAllocator* allocator_ = nullptr;
};

// A row ties together three names of one memory layout: ffmpeg's, V4L2's and the code expected on
// the frames. The test compares raw bytes, so a row whose names disagree fails.
struct RawCase {
  const char* pix_fmt;
  uint32_t fourcc;
  int32_t code;
};

class CaptureRaw : public CaptureFixture, public ::testing::WithParamInterface<RawCase> {};

// Formats that frames can carry must pass through byte for byte. One of the three frames is
// delivered short, which also shows that a damaged frame is dropped and counted without ending the
// capture.
TEST_P(CaptureRaw, DeliveredFramesEqualTheFile) {
  if (!HaveTool("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
  const RawCase& c = GetParam();
  TempFolder dir;
  const std::string raw = dir.path + "/frames.raw";
  ASSERT_TRUE(RunQuiet("ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=30 -frames:v 3 -pix_fmt " +
                  std::string(c.pix_fmt) + " -f rawvideo -y " + raw));
  const auto file = ReadAll(raw);
  // Guards the division below: a remainder means ffmpeg did not write three whole frames. For
  // yuyv422 a frame is 64 * 48 * 2 = 6144 bytes and the file 18432.
  ASSERT_EQ(file.size() % kFrames, 0u);
  const size_t frame_size = file.size() / kFrames;
  auto dev = Device(c.fourcc, raw);
  dev.short_frames = {1};  // the second frame arrives cut in half
  io_.AddDevice(dev);

  ComPtr<IVideoCapDevice> device = FirstDevice();
  ASSERT_TRUE(device);
  VideoCapCapability wanted{c.code, kW, kH, 30, 30};
  ComPtr<IVideoCapturer> capturer;
  ASSERT_EQ(CreateVideoCapturer(device.Get(), &wanted, 30.0f, allocator_, capturer.Receive()), kOk);
  auto* input = test::RecordingInput::Create(false);
  FrameKeeper keeper(input);
  ASSERT_EQ(capturer->Connect(input), kOk);
  ASSERT_EQ(capturer->Start(), kOk);
  // The node's count includes the short frame, so it reaches three while the input gets two. The
  // second wait is still needed, since a buffer leaves the node before its frame arrives at the
  // input.
  ASSERT_TRUE(test::WaitFor([&] { return io_.FramesDelivered("/dev/video0") == kFrames; }));
  ASSERT_TRUE(test::WaitFor([&] { return keeper.Frames().size() == 2; }));
  EXPECT_EQ(capturer->Stop(), kOk);
  // The count of dropped frames is read through the concrete class.
  EXPECT_EQ(static_cast<CVideoCapturer*>(capturer.Get())->ShortFramesDropped(), 1u);
  const auto frames = keeper.Frames();
  ASSERT_EQ(frames.size(), 2u);
  // Maps kept frames to file frames, skipping the short one at index 1. For YUYV the second kept
  // frame must equal bytes 12288 up to 18432.
  const int file_index[] = {0, 2};
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].format.code, uint32_t(c.code));
    EXPECT_EQ(frames[i].format.width, uint32_t(kW));
    EXPECT_EQ(frames[i].format.height, uint32_t(kH));
    std::vector<uint8_t> want(file.begin() + long(file_index[i] * frame_size),
                              file.begin() + long((file_index[i] + 1) * frame_size));
    EXPECT_EQ(frames[i].bytes, want) << i;
  }
  // The format and rate can still be read after Stop.
  VideoFormat format;
  float fps = 0;
  EXPECT_EQ(capturer->GetCurrentFormat(&format, &fps), kOk);
  EXPECT_EQ(format.code, uint32_t(c.code));
  EXPECT_NEAR(fps, 30.0f, 0.01f);
  capturer->Disconnect();
  input->Release();
}

// ffmpeg writes raw rows from the top down, which is why bgr24 is paired with the top-down RGB
// code.
INSTANTIATE_TEST_SUITE_P(Formats, CaptureRaw,
                         ::testing::Values(RawCase{"yuyv422", V4L2_PIX_FMT_YUYV, kCapYUY2},
                                           RawCase{"uyvy422", V4L2_PIX_FMT_UYVY, kCapUYVY},
                                           RawCase{"yuv420p", V4L2_PIX_FMT_YUV420, kCapI420},
                                           RawCase{"bgr24", V4L2_PIX_FMT_BGR24,
                                                   kCapRgb24TopDown}));

// libyuv's own I420 of one frame of a format the capturer converts (V4L2 names packed RGB by its
// bytes in memory, libyuv by the little-endian word).
std::vector<uint8_t> LibyuvI420(uint32_t fourcc, const uint8_t* in, int w, int h) {
  // Input and output are tightly packed, with no padding after a row. At 64x48 the output is 4608
  // bytes: Y at 0, U at 3072 and V at 3840, the chroma planes being 768 bytes each. Width and
  // height have to be even for this arithmetic to hold.
  std::vector<uint8_t> out(size_t(w) * h * 3 / 2);
  uint8_t* y = out.data();
  uint8_t* u = y + w * h;
  uint8_t* v = u + w * h / 4;
  const int cw = w / 2;
  switch (fourcc) {
    case V4L2_PIX_FMT_NV12:
      // The chroma plane starts right after Y and its stride is the full width, because a row
      // holds w / 2 pairs of two bytes. NV21 below differs only in the order within a pair.
      libyuv::NV12ToI420(in, w, in + w * h, w, y, w, u, cw, v, cw, w, h);
      break;
    case V4L2_PIX_FMT_NV21:
      libyuv::NV21ToI420(in, w, in + w * h, w, y, w, u, cw, v, cw, w, h);
      break;
    case V4L2_PIX_FMT_YUV422P:
      // 4:2:2 chroma is halved across but not down, so each input plane is 32 * 48 = 1536 bytes: U
      // begins at 3072 and V at 4608.
      libyuv::I422ToI420(in, w, in + w * h, cw, in + w * h + cw * h, cw, y, w, u, cw, v, cw, w, h);
      break;
    case V4L2_PIX_FMT_GREY:
      libyuv::I400ToI420(in, w, y, w, u, cw, v, cw, w, h);
      break;
    case V4L2_PIX_FMT_RGB24:
      // libyuv calls R, G, B byte order RAW; its own RGB24 is B, G, R and would swap red and blue
      // here.
      libyuv::RAWToI420(in, 3 * w, y, w, u, cw, v, cw, w, h);
      break;
    case V4L2_PIX_FMT_RGB565:
      libyuv::RGB565ToI420(in, 2 * w, y, w, u, cw, v, cw, w, h);
      break;
    case V4L2_PIX_FMT_RGB555:
      libyuv::ARGB1555ToI420(in, 2 * w, y, w, u, cw, v, cw, w, h);
      break;
    case V4L2_PIX_FMT_XBGR32:
      // A little-endian ARGB word lies in memory as B, G, R, A, the byte order of V4L2's XBGR32.
      // The three cases below pair up by the same reasoning, for example R, G, B, X with ABGR.
      libyuv::ARGBToI420(in, 4 * w, y, w, u, cw, v, cw, w, h);
      break;
    case V4L2_PIX_FMT_RGBX32:
      libyuv::ABGRToI420(in, 4 * w, y, w, u, cw, v, cw, w, h);
      break;
    case V4L2_PIX_FMT_XRGB32:
      libyuv::BGRAToI420(in, 4 * w, y, w, u, cw, v, cw, w, h);
      break;
    case V4L2_PIX_FMT_BGRX32:
      libyuv::RGBAToI420(in, 4 * w, y, w, u, cw, v, cw, w, h);
      break;
    default:
      // An empty result cannot equal a captured frame, so a format added to the table without a
      // conversion here fails its comparison.
      out.clear();
  }
  return out;
}

// Formats that frames do not carry are captured as I420, equal to libyuv's conversion of the
// same bytes. A request of code 0 on a camera that lists YUYV and NV12 takes NV12 (formats the
// engine does not name come first) and captures it.
TEST_F(CaptureFixture, EveryListedFormatIsCapturedAsI420) {
  if (!HaveTool("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
  // The 32-bit rows match by bytes in memory: ffmpeg's bgr0 and V4L2's XBGR32 are both B, G, R and
  // then a filler byte. A code of -1 makes the test pass a null request.
  const struct {
    const char* pix_fmt;
    uint32_t fourcc;
    int32_t code;  // requested
    bool with_yuyv;
  } cases[] = {
      {"nv12", V4L2_PIX_FMT_NV12, kCapAny, true},
      {"nv21", V4L2_PIX_FMT_NV21, kCapAny, false},
      {"yuv422p", V4L2_PIX_FMT_YUV422P, kCapAny, false},
      {"gray", V4L2_PIX_FMT_GREY, kCapAny, false},
      {"rgb24", V4L2_PIX_FMT_RGB24, kCapAny, false},
      {"rgb565le", V4L2_PIX_FMT_RGB565, kCapAny, false},
      {"rgb555le", V4L2_PIX_FMT_RGB555, kCapAny, false},
      {"bgr0", V4L2_PIX_FMT_XBGR32, kCapAny, false},
      {"rgb0", V4L2_PIX_FMT_RGBX32, kCapAny, false},
      {"0rgb", V4L2_PIX_FMT_XRGB32, kCapAny, false},
      {"0bgr", V4L2_PIX_FMT_BGRX32, -1, false},  // no request: the device's own format
  };
  // One FFmpeg run writes every format's frames.
  TempFolder dir;
  std::string outputs;
  // ffmpeg applies output options only to the file that follows them, so the frame count, pixel
  // format and container are repeated for each output.
  for (const auto& c : cases) {
    outputs += std::string(" -frames:v 3 -pix_fmt ") + c.pix_fmt + " -f rawvideo -y " + dir.path +
               "/" + c.pix_fmt + ".raw";
  }
  ASSERT_TRUE(RunQuiet("ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=30" + outputs));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pix_fmt);
    const std::string raw = dir.path + "/" + c.pix_fmt + ".raw";
    const auto file = ReadAll(raw);
    ASSERT_EQ(file.size() % kFrames, 0u);
    const size_t frame_size = file.size() / kFrames;
    auto dev = Device(c.fourcc, raw);
    // The node then enumerates YUYV, NV12 and H264 in that order. NV12 is deliberately not first,
    // so picking it shows that the choice goes by rank and not by position.
    if (c.with_yuyv) {
      bd::FileV4l2Format yuyv = dev.formats[0], h264 = dev.formats[0];
      yuyv.fourcc = V4L2_PIX_FMT_YUYV;
      h264.fourcc = V4L2_PIX_FMT_H264;  // nothing here decodes it: not listed
      dev.formats.insert(dev.formats.begin(), yuyv);
      dev.formats.push_back(h264);
    }
    io_.AddDevice(dev);
    ComPtr<IVideoCapDevice> device = FirstDevice();
    ASSERT_TRUE(device);
    VideoCapCapability listed;
    // With YUYV in front, NV12 is at index 1 and index 2 must fail, which proves that H264 was
    // left out. A device with a single format has it at index 0 and fails at 1.
    ASSERT_EQ(device->GetCapability(c.with_yuyv ? 1 : 0, &listed), kOk);
    EXPECT_EQ(listed.format, kCapAny);
    EXPECT_EQ(device->GetCapability(c.with_yuyv ? 2 : 1, &listed), kErrFail);
    VideoCapCapability wanted{c.code, kW, kH, 30, 30};
    ComPtr<IVideoCapturer> capturer;
    ASSERT_EQ(CreateVideoCapturer(device.Get(), c.code < 0 ? nullptr : &wanted, 30.0f,
                                  allocator_, capturer.Receive()),
              kOk);
    VideoFormat format;
    // The output format is settled when the capturer is created: it reads I420 before Start. A
    // null rate pointer is accepted.
    ASSERT_EQ(capturer->GetCurrentFormat(&format, nullptr), kOk);
    EXPECT_EQ(format.code, uint32_t(kCapI420));
    auto* input = test::RecordingInput::Create(false);
    FrameKeeper keeper(input);
    ASSERT_EQ(capturer->Connect(input), kOk);
    ASSERT_EQ(capturer->Start(), kOk);
    // No frame is short in this test, so all three have to arrive.
    ASSERT_TRUE(test::WaitFor([&] { return keeper.Frames().size() == size_t(kFrames); }));
    EXPECT_EQ(capturer->Stop(), kOk);
    const auto frames = keeper.Frames();
    for (int i = 0; i < kFrames; ++i) {
      EXPECT_EQ(frames[i].format.code, uint32_t(kCapI420));
      // Input frames are stepped by their own size, while the expected result is 4608 bytes for
      // each format. A grey frame is 3072 bytes, so frame 2 starts at 6144.
      EXPECT_EQ(frames[i].bytes, LibyuvI420(c.fourcc, file.data() + i * frame_size, kW, kH))
          << "frame " << i;
    }
    capturer->Disconnect();
    input->Release();
    // The next case reuses the same node name and expects its device at index 0, so this one has
    // to go first.
    io_.RemoveDevice("/dev/video0");
  }
}

// A compressed camera format must come out decoded. The JPEG is made with 2x1 sampling, that is
// 4:2:2 chroma, so reaching I420 also takes halving the chroma vertically.
TEST_F(CaptureFixture, MjpgFramesLeaveAsI420) {
  if (!HaveTool("ffmpeg") || !HaveTool("cjpeg")) GTEST_SKIP() << "needs ffmpeg and cjpeg";
  TempFolder dir;
  const std::string ppm = dir.path + "/f.ppm", jpg = dir.path + "/f.jpg";
  ASSERT_TRUE(RunQuiet("ffmpeg -v error -f lavfi -i testsrc2=size=64x48 -frames:v 1 -y " + ppm));
  ASSERT_TRUE(RunQuiet("cjpeg -sample 2x1 -outfile " + jpg + " " + ppm));
  auto dev = Device(V4L2_PIX_FMT_MJPEG, jpg);
  // The size of a JPEG does not follow from width and height, so the device is told the length of
  // its one frame.
  dev.frame_lengths = {uint32_t(ReadAll(jpg).size())};
  io_.AddDevice(dev);
  ComPtr<IVideoCapDevice> device = FirstDevice();
  ASSERT_TRUE(device);
  VideoCapCapability wanted{kCapMJPG, kW, kH, 30, 30};
  ComPtr<IVideoCapturer> capturer;
  ASSERT_EQ(CreateVideoCapturer(device.Get(), &wanted, 30.0f, allocator_, capturer.Receive()), kOk);
  auto* input = test::RecordingInput::Create(false);
  FrameKeeper keeper(input);
  capturer->Connect(input);
  ASSERT_EQ(capturer->Start(), kOk);
  ASSERT_TRUE(test::WaitFor([&] { return keeper.Frames().size() == 1; }));
  capturer->Stop();
  const auto frames = keeper.Frames();
  EXPECT_EQ(frames[0].format.code, uint32_t(kCapI420));
  // Only the size is compared, 64 * 48 * 3 / 2 = 4608 bytes, since JPEG is lossy and exact pixels
  // depend on the decoder.
  EXPECT_EQ(frames[0].bytes.size(), size_t(kW * kH * 3 / 2));
  capturer->Disconnect();
  input->Release();
}

// Checks the geometry attached to a frame and not its pixels, so a uniform picture is enough and
// no outside tool is needed.
TEST_F(CaptureFixture, CroppingAndRotationReachTheFrames) {
  TempFolder dir;
  const std::string raw = dir.path + "/grey.raw";
  {
    // Four YUYV frames at two bytes a pixel, 24576 bytes in all; the device loops over them.
    std::vector<char> grey(size_t(kW) * kH * 2 * 4, char(0x80));
    // The temporary stream is closed at the end of this statement, so the data is in the file
    // before the device uses it.
    std::ofstream(raw, std::ios::binary).write(grey.data(), std::streamsize(grey.size()));
  }
  auto dev = Device(V4L2_PIX_FMT_YUYV, raw);
  dev.loop = true;
  io_.AddDevice(dev);
  ComPtr<IVideoCapDevice> device = FirstDevice();
  ComPtr<IVideoCapturer> capturer;
  ASSERT_EQ(CreateVideoCapturer(device.Get(), nullptr, 30.0f, allocator_, capturer.Receive()), kOk);
  ComPtr<IVideoCapCropping> crop;
  ComPtr<IVideoCapRotation> rotation;
  ASSERT_EQ(QueryAs(capturer.Get(), IID_IVideoCapCropping, crop), kOk);
  ASSERT_EQ(QueryAs(capturer.Get(), IID_IVideoCapRotation, rotation), kOk);
  // Both settings are made before Start, so the very first frame has to carry them.
  crop->SetCropping(2);
  rotation->SetRotation(1);
  auto* input = test::RecordingInput::Create(false);
  FrameKeeper keeper(input);
  capturer->Connect(input);
  ASSERT_EQ(capturer->Start(), kOk);
  ASSERT_TRUE(test::WaitFor([&] { return !keeper.Frames().empty(); }));
  capturer->Stop();
  const auto f = keeper.Frames().front();
  // Rotation mode 1 arrives as 90 degrees in the flags. The rectangle below keeps its unrotated
  // width and height, so turning the picture is left to the receiver.
  EXPECT_EQ(f.flags, 90u);
  EXPECT_EQ(f.rect.width, 64u);  // 16:9 in 64x48: two 32x18 units
  EXPECT_EQ(f.rect.height, 36u);
  // The crop is centred: (48 - 36) / 2 = 6 rows are cut from the top.
  EXPECT_EQ(f.rect.top, 6u);
  capturer->Disconnect();
  input->Release();
}

// Start and Stop from one thread while frames flow and a second thread changes the settings:
// no frame arrives once Stop has returned (run under TSan for the races).
TEST_F(CaptureFixture, StopDuringFramesJoinsTheCaptureThread) {
  TempFolder dir;
  const std::string raw = dir.path + "/grey.raw";
  {
    std::vector<char> grey(size_t(kW) * kH * 2 * 2, char(0x40));
    std::ofstream(raw, std::ios::binary).write(grey.data(), std::streamsize(grey.size()));
  }
  auto dev = Device(V4L2_PIX_FMT_YUYV, raw);
  dev.loop = true;
  io_.AddDevice(dev);
  ComPtr<IVideoCapDevice> device = FirstDevice();
  ComPtr<IVideoCapturer> capturer;
  ASSERT_EQ(CreateVideoCapturer(device.Get(), nullptr, 30.0f, allocator_, capturer.Receive()), kOk);
  ComPtr<IVideoCapCropping> crop;
  ASSERT_EQ(QueryAs(capturer.Get(), IID_IVideoCapCropping, crop), kOk);
  auto* input = test::RecordingInput::Create(false);
  capturer->Connect(input);
  // Written by the test's thread and polled by the settings thread, hence atomic.
  std::atomic<bool> done{false};
  std::thread settings([&] {
    // Cycles through cropping modes 0, 1 and 2 without pause, so that changes fall into Start,
    // delivery and Stop alike.
    for (int i = 0; !done; ++i) crop->SetCropping(i % 3);
  });
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(capturer->Start(), kOk);
    const int before = input->count.load();
    // Waits for at least four further frames, so Stop hits a running stream. If the count was 1
    // after Start, the wait ends at 5.
    ASSERT_TRUE(test::WaitFor([&] { return input->count.load() > before + 3; }));
    ASSERT_EQ(capturer->Stop(), kOk);
    // The count is read once Stop has returned and must stay put; the short sleep gives a stray
    // frame time to show up.
    const int after = input->count.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(input->count.load(), after);
  }
  // The flag has to be set before the join, or the settings thread would loop on and the join
  // would not return.
  done = true;
  settings.join();
  capturer->Disconnect();
  input->Release();
}

TEST_F(CaptureFixture, FailedIoctlsFailTheSetUp) {
  io_.AddDevice(Device(V4L2_PIX_FMT_YUYV, "/nonexistent"));
  ComPtr<IVideoCapDevice> device = FirstDevice();
  ASSERT_TRUE(device);
  VideoCapCapability wanted{kCapYUY2, kW, kH, 30, 30};
  ComPtr<IVideoCapturer> capturer;
  // Setting the format and the rate both happen while the capturer is created, so a failure of
  // either surfaces there.
  for (unsigned long request : {VIDIOC_S_FMT, VIDIOC_S_PARM}) {
    io_.FailRequest(request);
    EXPECT_EQ(CreateVideoCapturer(device.Get(), &wanted, 30.0f, allocator_, capturer.Receive()),
              kErrFail);
  }
  // Replaces the request that fails, so creation succeeds again. Streaming is switched on only by
  // Start, and that is where this failure shows.
  io_.FailRequest(VIDIOC_STREAMON);
  ASSERT_EQ(CreateVideoCapturer(device.Get(), &wanted, 30.0f, allocator_, capturer.Receive()), kOk);
  EXPECT_EQ(capturer->Start(), kErrFail);
  // Clears the injected failure, so the errors below come from the requests themselves.
  io_.FailRequest(0);
  // A request for a size that is not listed, a bad format code and a rate of zero.
  VideoCapCapability big{kCapYUY2, 1280, 720, 30, 30};
  EXPECT_EQ(CreateVideoCapturer(device.Get(), &big, 30.0f, allocator_, capturer.Receive()), kErrFail);
  VideoCapCapability odd{9, kW, kH, 30, 30};
  EXPECT_EQ(CreateVideoCapturer(device.Get(), &odd, 30.0f, allocator_, capturer.Receive()), kErrFail);
  EXPECT_EQ(CreateVideoCapturer(device.Get(), &wanted, 0.0f, allocator_, capturer.Receive()), kErrFail);
}

// Six nodes are added and four are expected back. The metadata node lacks the video capture
// capability, and the one with [VFW] in its name is left out although its capabilities equal those
// of the listed cameras.
TEST_F(CaptureFixture, DevicesAreListedWithTheirIdentityInRankOrder) {
  // A negative vendor describes a device that is not on USB: it gets no product number and no
  // by-id path.
  auto add = [&](const char* node, const char* card, int vendor, const char* driver,
                 uint32_t caps) {
    bd::FileV4l2Device d = Device(V4L2_PIX_FMT_YUYV, "");
    d.node = node;
    d.card = card;
    d.vendor = vendor;
    d.product = vendor < 0 ? -1 : 1;
    d.driver = driver;
    d.by_id = vendor < 0 ? "" : std::string("/dev/v4l/by-id/usb-") + card;
    d.caps = caps;
    io_.AddDevice(d);
  };
  const uint32_t cap = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  // A loopback node listed first still ranks after every camera.
  add("/dev/video0", "Dummy video device (0x0000)", -1, "v4l2 loopback", cap);
  add("/dev/video1", "Plain A", 0x1111, "uvcvideo", cap);
  add("/dev/video2", "Metadata", 0x1111, "uvcvideo", V4L2_CAP_META_CAPTURE);
  add("/dev/video3", "Plain B", 0x2222, "uvcvideo", cap);
  add("/dev/video4", "Logi", 0x046D, "uvcvideo", cap);
  add("/dev/video5", "Old [VFW]", 0x3333, "uvcvideo", cap);
  ComPtr<IVideoCapDeviceMaker> maker;
  ASSERT_EQ(CreateHybridVideoCapDeviceMaker(maker.Receive()), kOk);
  int count = 0;
  maker->GetDeviceCount(&count);
  // Logi is added fifth but comes first, the two plain cameras keep their node order, and the
  // loopback node moves from first to last.
  const char* names[] = {"Logi", "Plain A", "Plain B", "Dummy video device (0x0000)"};
  ASSERT_EQ(count, 4);
  for (int i = 0; i < count; ++i) {
    ComPtr<IVideoCapDevice> d;
    ASSERT_EQ(maker->GetDevice(uint32_t(i), d.Receive()), kOk);
    char buf[128];
    // The length goes in as the buffer's size, so it is set again before each call.
    int len = sizeof buf;
    ASSERT_EQ(d->GetFriendlyName(buf, &len), kOk);
    EXPECT_STREQ(buf, names[i]);
  }
  ComPtr<IVideoCapDevice> logi, loop;
  maker->GetDevice(0, logi.Receive());
  maker->GetDevice(3, loop.Receive());
  char path[256];
  int len = sizeof path;
  ASSERT_EQ(logi->GetDevicePath(path, &len), kOk);
  // The by-id path is reported here, although the device's node is /dev/video4.
  EXPECT_STREQ(path, "/dev/v4l/by-id/usb-Logi");
  int vendor = 0, product = 0;
  EXPECT_EQ(logi->GetUsbIds(&vendor, &product), kOk);
  EXPECT_EQ(vendor, 0x046D);
  // Without a vendor and product the call fails instead of returning the negative numbers.
  EXPECT_EQ(loop->GetUsbIds(&vendor, &product), kErrFail);
  EXPECT_EQ(static_cast<CV4L2VideoCapDevice*>(loop.Get())->kind(), kDeviceKindSoftware);
  EXPECT_EQ(static_cast<CV4L2VideoCapDevice*>(logi.Get())->kind(), kDeviceKindHardware);
  // The result works like a comparison, 0 for the same path and 1 for a different one, and letter
  // case is ignored.
  EXPECT_EQ(logi->IsSameDevicePath(L"/DEV/V4L/BY-ID/USB-LOGI"), 0);
  EXPECT_EQ(logi->IsSameDevicePath(L"/dev/video9"), 1);
  EXPECT_EQ(logi->HasPropertyPage(), 1);
  ComPtr<IVideoCapDeviceMaker> mf;
  // This maker fails even though cameras are present.
  EXPECT_EQ(CreateMFVideoCapDeviceMaker(mf.Receive()), kErrFail);
  // Capabilities as the node enumerates them.
  VideoCapCapability cap0;
  ASSERT_EQ(logi->GetCapability(0, &cap0), kOk);
  EXPECT_EQ(cap0.format, kCapYUY2);
  EXPECT_EQ(cap0.width, kW);
  EXPECT_NEAR(cap0.max_fps, 30.0f, 0.01f);
  EXPECT_EQ(logi->GetCapability(1, &cap0), kErrFail);
}

// A driver that gives a range and a step instead of single sizes must still yield a finite list:
// the smallest size, the largest, then known sizes within the range.
TEST_F(CaptureFixture, StepwiseSizesListTheStandardSizes) {
  bd::FileV4l2Device d = Device(V4L2_PIX_FMT_YUYV, "");
  bd::FileV4l2Format f;
  f.fourcc = V4L2_PIX_FMT_YUYV;
  f.stepwise = true;
  f.width = 320;
  f.height = 240;
  f.max_width = 1920;
  f.max_height = 1080;
  f.step_width = f.step_height = 16;
  // Intervals are seconds per frame, so the minimum of 1/30 is the highest rate and 1/15 the
  // lowest.
  f.min_interval = {1, 30};
  f.max_interval = {1, 15};
  d.formats = {f};
  io_.AddDevice(d);
  ComPtr<IVideoCapDevice> device = FirstDevice();
  std::vector<std::pair<int, int>> sizes;
  VideoCapCapability c;
  // No count is asked for; the list ends at the first index that fails.
  for (uint32_t i = 0; device->GetCapability(i, &c) == kOk; ++i) sizes.emplace_back(c.width, c.height);
  // The sizes after the first two lie on the grid: 368 is 240 plus eight steps of 16. The maximum
  // is listed as given, although 1080 - 240 = 840 is not a multiple of 16.
  const std::vector<std::pair<int, int>> want = {{320, 240}, {1920, 1080}, {640, 480}, {352, 288},
                                                 {704, 576}, {640, 368},   {1280, 720}};
  EXPECT_EQ(sizes, want);
}

TEST_F(CaptureFixture, CameraControlAndInputsThroughTheCapturer) {
  auto dev = Device(V4L2_PIX_FMT_YUYV, "");
  dev.inputs = {"Composite", "S-Video"};
  // Autofocus starts at 1, so the 0 read back later can only come from setting the focus. There is
  // no zoom control, and pan has a speed control only.
  dev.controls = {{V4L2_CID_FOCUS_ABSOLUTE, 0, 250, 5, 0, 0}, {V4L2_CID_FOCUS_AUTO, 0, 1, 1, 1, 1},
                  {V4L2_CID_PAN_SPEED, -1, 1, 1, 0, 0}};
  io_.AddDevice(dev);
  ComPtr<IVideoCapDevice> device = FirstDevice();
  ComPtr<IVideoCapturer> capturer;
  ASSERT_EQ(CreateVideoCapturer(device.Get(), nullptr, 30.0f, allocator_, capturer.Receive()), kOk);
  ComPtr<IVideoCameraPTZF> ptzf;
  ASSERT_EQ(QueryAs(capturer.Get(), IID_IVideoCameraPTZF, ptzf), kOk);
  int min = -1, max = -1, step = -1;
  EXPECT_EQ(ptzf->GetRange(kPtzfFocus, &min, &max, &step, nullptr), kOk);
  EXPECT_EQ(max, 250);
  // A known property the camera has no control for gives kErrFail, whereas the unknown number 9
  // below gives kErrInvalidArg.
  EXPECT_EQ(ptzf->GetRange(kPtzfZoom, &min, &max, &step, nullptr), kErrFail);
  EXPECT_EQ(ptzf->Set(kPtzfFocus, 100), kOk);
  int32_t v = -1;
  ASSERT_TRUE(io_.ControlValue("/dev/video0", V4L2_CID_FOCUS_AUTO, &v));
  EXPECT_EQ(v, 0);  // manual focus first
  ASSERT_TRUE(io_.ControlValue("/dev/video0", V4L2_CID_FOCUS_ABSOLUTE, &v));
  EXPECT_EQ(v, 100);
  // The relative pan has to be served by the speed control, the only pan control on this device.
  EXPECT_EQ(ptzf->Set(kPtzfPanRelative, -1), kOk);
  EXPECT_EQ(ptzf->Set(9, 0), kErrInvalidArg);

  ComPtr<IVideoCrossBar> crossbar;
  ASSERT_EQ(QueryAs(capturer.Get(), IID_IVideoCrossBar, crossbar), kOk);
  char name[64];
  int len = sizeof name;
  ASSERT_EQ(crossbar->GetInputName(1, name, &len), kOk);
  EXPECT_STREQ(name, "S-Video");
  EXPECT_EQ(crossbar->Route(1, 0), kOk);
  int in = -1, out = -1;
  EXPECT_EQ(crossbar->GetRoute(&in, &out), kOk);
  EXPECT_EQ(in, 1);
  // The two inputs are numbered 0 and 1, so 2 is the first number out of range.
  EXPECT_EQ(crossbar->Route(2, 0), kErrFail);
}

// Optional interfaces depend on the device: without controls or a choice of inputs the query
// itself is refused, so a caller learns it before making a call.
TEST_F(CaptureFixture, NoControlsNoCameraInterfaceAndOneInputNoCrossbar) {
  io_.AddDevice(Device(V4L2_PIX_FMT_YUYV, ""));
  ComPtr<IVideoCapDevice> device = FirstDevice();
  ComPtr<IVideoCapturer> capturer;
  ASSERT_EQ(CreateVideoCapturer(device.Get(), nullptr, 30.0f, allocator_, capturer.Receive()), kOk);
  ComPtr<IVideoCameraPTZF> ptzf;
  EXPECT_EQ(QueryAs(capturer.Get(), IID_IVideoCameraPTZF, ptzf), kErrNoInterface);
  ComPtr<IVideoCrossBar> crossbar;
  EXPECT_EQ(QueryAs(capturer.Get(), IID_IVideoCrossBar, crossbar), kErrNoInterface);
}

}  // namespace
}  // namespace Morvia

namespace Morvia {
namespace {

// A camera that streams but never fills a buffer: Start gives up after the first-frame wait
// instead of holding the caller, and leaves the capturer stopped.
TEST_F(CaptureFixture, SilentDeviceFailsStart) {
  // The frame file does not exist, so the device opens and streams but has nothing to fill a
  // buffer with.
  io_.AddDevice(Device(V4L2_PIX_FMT_YUYV, "/nonexistent/frames"));
  ComPtr<IVideoCapDevice> device = FirstDevice();
  ComPtr<IVideoCapturer> capturer;
  ASSERT_EQ(CreateVideoCapturer(device.Get(), nullptr, 30.0f, allocator_, capturer.Receive()), kOk);
  EXPECT_EQ(capturer->Start(), kErrFail);
  // Stop on a capturer that is already stopped succeeds.
  EXPECT_EQ(capturer->Stop(), kOk);
  EXPECT_EQ(io_.FramesDelivered("/dev/video0"), 0u);
}

}  // namespace
}  // namespace Morvia

namespace Morvia {
namespace {

// Calls back into the capturer from inside a frame's delivery, on the capture thread: each
// returns, and what it asked for holds from then on. Stop comes inside the first frame, while
// Start still waits for that frame on the test's thread.
enum class InsideCall {
  kSettings,
  kDisconnect,
  kStopInFirstFrame,
  kStartWhileRunning,
  // The reference dropped inside the hook is the last one, so the capturer comes to its end on its
  // own capture thread.
  kLastRelease
};
// The name labels the bounded Start call; the test's own suffix is made from the enum value.
struct InsideCase {
  InsideCall call;
  const char* name;
};
class CaptureCallsInside : public CaptureFixture,
                           public ::testing::WithParamInterface<InsideCase> {};

TEST_P(CaptureCallsInside, ReturnAndHoldFromThenOn) {
  TempFolder dir;
  const std::string raw = dir.path + "/grey.raw";
  {
    std::vector<char> grey(size_t(kW) * kH * 2 * 2, char(0x50));
    std::ofstream(raw, std::ios::binary).write(grey.data(), std::streamsize(grey.size()));
  }
  auto dev = Device(V4L2_PIX_FMT_YUYV, raw);
  dev.loop = true;
  io_.AddDevice(dev);
  ComPtr<IVideoCapDevice> device = FirstDevice();
  ASSERT_TRUE(device);
  using enum InsideCall;
  const InsideCase& c = GetParam();
  {
    // Taken with the device and allocator alive but before the capturer and input exist, so
    // returning to this number shows that neither was leaked.
    const int base = GetWdNObjectCount();
    // A raw pointer, because one case hands this reference to the capture thread and a smart
    // pointer would release it a second time.
    IVideoCapturer* capturer = nullptr;
    ASSERT_EQ(CreateVideoCapturer(device.Get(), nullptr, 30.0f, allocator_, &capturer), kOk);
    auto* input = test::RecordingInput::Create(false);
    std::atomic<int> frames{0}, in_call{0};
    std::atomic<uint32_t> last_flags{0}, last_height{0};
    // Carries the capturer's last reference from the test's thread to the hook. The exchange in
    // the hook empties it, so the reference is released once however many frames follow.
    std::atomic<IVideoCapturer*> given{nullptr};
    input->hook = [&](IVideoFrame* f) {
      const int n = ++frames;
      uint32_t flags = 0;
      VideoRect rect;
      f->GetFlags(&flags);
      f->GetRect(&rect);
      last_flags = flags;
      last_height = rect.height;
      // The call is made in the first frame only, except for the last Release: there the pointer
      // is handed over after Start has returned, so each frame has to look for it.
      if (n != 1 && c.call != kLastRelease) return;
      ++in_call;
      switch (c.call) {
        // These setters and getters would hang if the capturer delivered frames while holding a
        // lock that they need.
        case kSettings: {
          ComPtr<IVideoCapRotation> rotation;
          ComPtr<IVideoCapCropping> crop;
          QueryAs(capturer, IID_IVideoCapRotation, rotation);
          QueryAs(capturer, IID_IVideoCapCropping, crop);
          EXPECT_EQ(rotation->SetRotation(2), kOk);
          EXPECT_EQ(crop->SetCropping(2), kOk);
          int mode = 0;
          EXPECT_EQ(crop->GetCropping(&mode), kOk);
          EXPECT_EQ(mode, 2);
          ComPtr<IVideoInput> connected;
          EXPECT_EQ(capturer->GetConnected(connected.Receive()), kOk);
          VideoFormat format;
          EXPECT_EQ(capturer->GetCurrentFormat(&format, nullptr), kOk);
          break;
        }
        case kDisconnect:
          // Drops the last reference to the very input whose hook is running, so the input has to
          // survive until this delivery has returned.
          EXPECT_EQ(capturer->Disconnect(), kOk);
          break;
        case kStopInFirstFrame:
          // A thread cannot join itself, so Stop must end the capture without waiting for this
          // thread. Start, still waiting on the test's thread, is expected to return kOk all the
          // same.
          EXPECT_EQ(capturer->Stop(), kOk);
          break;
        case kStartWhileRunning:
          EXPECT_EQ(capturer->Start(), kOk);
          break;
        case kLastRelease:
          if (IVideoCapturer* mine = given.exchange(nullptr)) mine->Release();
          break;
      }
    };
    ASSERT_EQ(capturer->Connect(input), kOk);
    if (c.call == kDisconnect) {
      input->Release();  // the capturer holds the only reference from here on
      input = nullptr;
    }
    test::RunBounded(c.name, [&] { EXPECT_EQ(capturer->Start(), kOk); });
    switch (c.call) {
      case kSettings:
        // The first frame was read before the hook changed anything, so later frames have to
        // arrive before the recorded values are checked.
        ASSERT_TRUE(test::WaitFor([&] { return frames.load() >= 3; }));
        EXPECT_EQ(last_flags.load(), 180u);
        EXPECT_EQ(last_height.load(), 36u);  // 16:9 inside 64x48
        break;
      case kDisconnect:
      case kStopInFirstFrame: {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(frames.load(), 1) << "no frame after the call";
        if (c.call == kStopInFirstFrame) {
          // The capturer starts again after a Stop from its own thread.
          test::RunBounded("restart", [&] { EXPECT_EQ(capturer->Start(), kOk); });
          // The frame count goes on from 1, so the hook does not stop the capturer again and two
          // more frames satisfy the wait.
          EXPECT_TRUE(test::WaitFor([&] { return frames.load() >= 3; }));
        }
        break;
      }
      case kStartWhileRunning:
        EXPECT_TRUE(test::WaitFor([&] { return frames.load() >= 3; }));
        break;
      case kLastRelease:
        given = capturer;  // the next frame lets the capturer go on its own thread
        // The test no longer owns the capturer after the handover, and the null makes the Stop and
        // Release below skip it.
        capturer = nullptr;
        break;
    }
    if (capturer) {
      test::RunBounded("Stop", [&] { EXPECT_EQ(capturer->Stop(), kOk); });
      capturer->Release();
    }
    if (input) {
      // In the other cases the pointer was null from the start and this passes at once. For the
      // last Release it waits until the hook has taken the reference.
      EXPECT_TRUE(test::WaitFor([&] { return given.load() == nullptr; }));
      input->Release();
    }
    // The hook empties the pointer before it calls Release, so the capturer may still be going
    // away at this moment and the count needs time to settle.
    EXPECT_EQ(test::SettledObjectCount(base), base);
    EXPECT_GE(in_call.load(), 1);
  }
}

// googletest allows only letters, digits and underscores in a test's suffix, so the number of the
// call is used instead of the name with its spaces.
INSTANTIATE_TEST_SUITE_P(
    Calls, CaptureCallsInside,
    ::testing::Values(InsideCase{InsideCall::kSettings, "settings and reads"},
                      InsideCase{InsideCall::kDisconnect, "Disconnect of the input's only holder"},
                      InsideCase{InsideCall::kStopInFirstFrame, "Stop inside the first frame"},
                      InsideCase{InsideCall::kStartWhileRunning, "Start while running"},
                      InsideCase{InsideCall::kLastRelease, "the last Release"}),
    [](const auto& info) { return std::to_string(int(info.param.call)); });

}  // namespace
}  // namespace Morvia
