// An x264 clip made in the run travels as an AS stream (and in the video-style format) through
// the AS channels, with a lost picture and packets out of order: the pictures shown equal
// FFmpeg's framemd5 of the clip, and the parse channel's sizes equal ffprobe's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/channels/as/as_parse_channel.h"
#include "engine/channels/as/as_recv_channel.h"
#include "engine/channels/as/as_video_recv_channel.h"
#include "engine/channels/as/testing/as_channel_doubles.h"
#include "engine/channels/as/testing/as_stream.h"
#include "engine/channels/ds/ds_nal_packetizer.h"
#include "engine/channels/ds/testing/ds_oracle.h"

namespace Morvia {
namespace {

constexpr uint32_t kChannel = 0x1234;
constexpr int kWidth = 176, kHeight = 144, kPictures = 30, kKeyInterval = 10;

// Returns what the command printed to standard output, or an empty string if it could not be
// started. The exit status is not looked at.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct Clip {
  std::vector<uint8_t> bytes;
  std::vector<std::string> md5s;  // FFmpeg's, one per picture
  std::string probed_size;        // ffprobe's "width,height"
};

// Built on the first call and shared by the tests, so the encoder and the FFmpeg tools run once
// per process. If no clip could be made the result is empty, and the assertion at the top of each
// test stops it there.
const Clip& TheClip() {
  static Clip clip = [] {
    Clip c;
    const std::string dir = test::MakeTempDir("as_oracle");
    const std::string path = test::MakeX264Clip(dir, kWidth, kHeight, kPictures, kKeyInterval);
    if (path.empty()) return c;
    c.bytes = test::ReadAll(path);
    const std::string md5 = dir + "/clip.framemd5";
    test::RunShell("ffmpeg -nostdin -hide_banner -loglevel error -threads 1 -i " + path +
                   " -f framemd5 " + md5);
    c.md5s = test::FramemMd5Column(md5);
    c.probed_size = Capture(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "stream=width,height -of csv=p=0 " +
        path);
    while (!c.probed_size.empty() && c.probed_size.back() == '\n') c.probed_size.pop_back();
    // The bytes, checksums and size are all in memory by now, so the directory can go.
    test::RunShell("rm -rf " + dir);
    return c;
  }();
  return clip;
}

// Pictures arrive at the clip's rate, as from a sender: a backlog of many frames would let the
// channels' pacing skip deliveries on a loaded machine.
void SenderPace() { std::this_thread::sleep_for(std::chrono::milliseconds(40)); }

// Accepts every callback and does nothing, for the test that looks only at the pictures.
class NullObserver final : public IASVideoChannelObserver {
 public:
  int32_t RequestRecovery(uint8_t, uint16_t, uint16_t, uint8_t) override { return kOk; }
  int32_t OnFrameTime(uint64_t) override { return kOk; }
  int32_t OnDumpName(const char*, uint32_t) override { return kOk; }
  int32_t OnDelayLevel(uint32_t) override { return kOk; }
};

// Packets of each frame in reverse order; picture `lost` never arrives. The pictures expected:
// every one except the lost picture and those after it up to the next key picture.
std::vector<int> Shown(int lost) {
  std::vector<int> shown;
  for (int i = 0; i < kPictures; ++i) {
    // For lost = 13 the next key picture is (13 / 10 + 1) * 10 = 20, so 13 to 19 are left out and
    // 23 pictures remain.
    if (i >= lost && i < (lost / kKeyInterval + 1) * kKeyInterval) continue;
    shown.push_back(i);
  }
  return shown;
}

// Drops picture 13 and reverses the packets of each frame, then compares checksums. Pictures 14 to
// 19 depend on the lost one, so they must not be shown, and playback has to resume at key picture
// 20.
TEST(ASOracleTest, ReceiveChannelShowsFfmpegPicturesDespiteLoss) {
  const Clip& clip = TheClip();
  ASSERT_EQ(clip.md5s.size(), size_t(kPictures));
  test::ASTestSession session;
  ITimeSchedule* schedule = nullptr;
  ASSERT_EQ(CreateTimeSchedule(&schedule), kOk);
  auto* recorder = new test::ASRecorder();
  // The test's own reference keeps the recorder readable after the channel is gone; it is given
  // back at the end.
  recorder->AddRef();
  const int lost = 13;
  const std::vector<int> shown = Shown(lost);
  {
    ComPtr<IASRecvChannel> channel;
    ASSERT_EQ(
        CreateASRecvChannel(kChannel, 0, false, recorder, schedule, &session, channel.Receive()),
        kOk);
    ASSERT_EQ(channel->Connect(recorder), kOk);
    uint16_t seq = 1;
    int picture = 0;
    for (const auto& f : test::ASFramesOfClip(clip.bytes)) {
      // Packets are built even for the picture about to be dropped, so seq moves on past them and
      // the receiver sees a gap in the sequence numbers, as with a real loss.
      auto packets = test::ASPacketsOfFrame(f, &seq, 400);
      // Frames that are not pictures are neither counted nor dropped, so `picture` matches the
      // index into the clip's checksums.
      const bool drop = f.picture && picture == lost;
      if (f.picture) ++picture;
      if (drop) continue;
      std::reverse(packets.begin(), packets.end());
      for (const auto& p : packets) {
        ASSERT_EQ(channel->ReceiveRtpPacket(p.data(), uint32_t(p.size()), 0), kOk);
      }
      if (f.picture) SenderPace();
    }
    // The wait checks only how many pictures arrived; whether they are the right ones, in the
    // right order, is decided by the checksums below.
    ASSERT_TRUE(
        recorder->WaitFor([&](test::ASRecorder& r) { return r.pictures.size() >= shown.size(); }));
    session.Drain();
  }
  std::vector<std::string> want;
  for (int i : shown) want.push_back(clip.md5s[size_t(i)]);
  EXPECT_EQ(recorder->Md5s(), want);
  // The loss must also have led to at least one recovery request.
  EXPECT_FALSE(recorder->requests.empty());
  recorder->Release();
  schedule->Release();
}

// Sends the clip without loss or reordering and checks the size reported with each picture against
// ffprobe's. Checksums play no part here, so there is no pacing between pictures.
TEST(ASOracleTest, ParseChannelReportsFfprobeSizes) {
  const Clip& clip = TheClip();
  ASSERT_FALSE(clip.probed_size.empty());
  test::ASTestSession session;
  auto* recorder = new test::ASRecorder();
  recorder->AddRef();
  {
    ComPtr<IASParseChannel> channel;
    ASSERT_EQ(CreateASParseChannel(&session, kChannel, recorder, channel.Receive()), kOk);
    ASSERT_EQ(channel->SetFrameSink(recorder), kOk);
    uint16_t seq = 60000;
    for (const auto& f : test::ASFramesOfClip(clip.bytes)) {
      for (const auto& p : test::ASPacketsOfFrame(f, &seq, 500)) {
        ASSERT_EQ(channel->ReceiveRtpPacket(p.data(), uint32_t(p.size())), kOk);
      }
    }
    session.Drain();
  }
  int pictures = 0;
  for (const auto& s : recorder->sunk) {
    if (s.info.width == 0) continue;  // parameter sets
    ++pictures;
    // Joined with a comma to match ffprobe's csv output, such as "176,144".
    EXPECT_EQ(std::to_string(s.info.width) + "," + std::to_string(s.info.height), clip.probed_size);
  }
  // Guards against an empty pass: if nothing reached the sink, the loop above would have checked
  // nothing. At least 29 of the 30 pictures must have come through.
  EXPECT_GE(pictures, kPictures - 1);
  recorder->Release();
}

TEST(ASOracleTest, VideoStyleStreamShowsFfmpegPictures) {
  const Clip& clip = TheClip();
  ASSERT_EQ(clip.md5s.size(), size_t(kPictures));
  test::ASTestSession session;
  ITimeSchedule* schedule = nullptr;
  ASSERT_EQ(CreateTimeSchedule(&schedule), kOk);
  auto* recorder = new test::ASRecorder();
  recorder->AddRef();
  // Declared outside the channel's scope so that it outlives the channel that calls it.
  NullObserver observer;
  {
    ComPtr<IASVideoRecvChannel> channel;
    ASSERT_EQ(
        CreateASVideoRecvChannel(kChannel, 1, &observer, schedule, &session, channel.Receive()),
        kOk);
    ASSERT_EQ(channel->Connect(recorder), kOk);
    ASSERT_EQ(channel->SetAudioReference(0, 1000), kOk);
    DSSendOptions o;
    o.max_payload = 400;
    // Each element is the packet list of one frame, so the pause comes after a whole frame and not
    // between its packets.
    for (const auto& f : ds_packetize_clip(clip.bytes.data(), clip.bytes.size(), o, 90000)) {
      for (const auto& p : f) {
        ASSERT_EQ(channel->ReceiveRtpPacket(p.data(), uint32_t(p.size()), 0), kOk);
      }
      SenderPace();
    }
    ASSERT_TRUE(recorder->WaitFor(
        [](test::ASRecorder& r) { return r.pictures.size() >= size_t(kPictures); }));
  }
  // Nothing was lost or reordered on this path, so the full checksum list must match, picture for
  // picture.
  EXPECT_EQ(recorder->Md5s(), clip.md5s);
  recorder->Release();
  schedule->Release();
}

}  // namespace
}  // namespace Morvia
