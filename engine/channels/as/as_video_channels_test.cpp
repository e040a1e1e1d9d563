/*
 * Drives the two AS-video channels end to end with a small H.264 clip packetized in memory, and
 * compares the pictures with ffmpeg's MD5 list. Packets go in through ReceiveRtpPacket, the
 * channel's own threads do the work, and one recorder collects pictures, sink calls and cursors
 * while VideoRecorder adds the observer's calls. Results arrive on other threads, so a test waits
 * with WaitFor or session_.Drain() before it reads them. Tests of time rules install a virtual
 * clock that stands still until SetVideoNow moves it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "engine/channels/as/as_video_parse_channel.h"
#include "engine/channels/as/as_video_recv_channel.h"
#include "engine/channels/as/testing/as_channel_doubles.h"
#include "engine/channels/ds/ds_nal_packetizer.h"

namespace Morvia {
namespace {

using Packets = std::vector<std::vector<uint8_t>>;
constexpr uint32_t kVideoChannel = 0x1234;

// Atomic because the channel's threads read the time while the test thread moves it.
uint32_t g_video_now = 1000;
uint32_t VideoVirtualNow() { return __atomic_load_n(&g_video_now, __ATOMIC_SEQ_CST); }
void SetVideoNow(uint32_t t) { __atomic_store_n(&g_video_now, t, __ATOMIC_SEQ_CST); }

// The 96x64 clip in the video-style packet format (element 3), one list per frame: SPS 0,
// PPS 1, IDR 2, P 3-7, SPS 8, PPS 9, IDR 10, P 11-15; pictures 3600 apart from 90000.
std::vector<Packets> ClipPackets(const DSSendOptions& options = DSSendOptions{}) {
  const auto clip = test::ReadFile(AS_TESTDATA "/as_small.264");
  return ds_packetize_clip(clip.data(), clip.size(), options, 90000);
}

std::vector<std::string> VideoFfmpegMd5s() {
  return test::FramemMd5Column(AS_TESTDATA "/as_small.framemd5");
}

// The recorder, plus the AS-video observer.
class VideoRecorder final : public IASVideoChannelObserver {
 public:
  explicit VideoRecorder(test::ASRecorder* r) : r_(r) {}
  // Uses the recorder's mutex and condition, so requests and pictures are guarded by one lock and
  // a thread waiting on the recorder also wakes for a request.
  int32_t RequestRecovery(uint8_t layer, uint16_t frame, uint16_t value, uint8_t flag) override {
    std::lock_guard<std::mutex> l(r_->m_);
    requests.push_back({layer, frame, value, flag});
    r_->cv_.notify_all();
    return kOk;
  }
  int32_t OnFrameTime(uint64_t) override { return kOk; }
  int32_t OnDumpName(const char*, uint32_t) override { return kOk; }
  int32_t OnDelayLevel(uint32_t ms) override {
    std::lock_guard<std::mutex> l(r_->m_);
    delays.push_back(ms);
    return kOk;
  }
  struct Request {
    uint8_t layer;
    uint16_t frame, value;
    uint8_t flag;
  };
  std::vector<Request> requests;
  std::vector<uint32_t> delays;

 private:
  // Not a counted reference: the fixture keeps the recorder until the channel, which calls this
  // observer, is gone.
  test::ASRecorder* r_;
};

// The reference taken here belongs to the fixture, and TearDown gives it back.
test::ASRecorder* NewRecorder() {
  auto* r = new test::ASRecorder();
  r->AddRef();
  return r;
}

class ASVideoRecvChannelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateTimeSchedule(&schedule_), kOk); }
  // The channel goes first, because its threads still use the schedule, the recorder, the observer
  // and the clock until its destructor has joined them.
  void TearDown() override {
    channel_.Reset();
    schedule_->Release();
    recorder_->Release();
    SetEngineClock(nullptr);
  }
  // With audio_reference false the channel has to reach its start-up deadline by itself before it
  // plays.
  void Open(bool audio_reference = true) {
    ASSERT_EQ(
        CreateASVideoRecvChannel(kVideoChannel, 0, &observer_, schedule_, &session_, channel_.Receive()),
        kOk);
    ASSERT_EQ(channel_->Connect(recorder_), kOk);
    ASSERT_EQ(channel_->SetFrameSink(recorder_), kOk);
    // An audio reference starts playout at once.
    if (audio_reference) {
      ASSERT_EQ(channel_->SetAudioReference(0, 1000), kOk);
    }
  }
  void Feed(const Packets& packets) {
    for (const auto& p : packets) {
      EXPECT_EQ(channel_->ReceiveRtpPacket(p.data(), uint32_t(p.size()), 0), kOk);
    }
  }
  size_t Pictures() {
    std::lock_guard<std::mutex> l(recorder_->m_);
    return recorder_->pictures.size();
  }

  test::ASTestSession session_;
  ITimeSchedule* schedule_ = nullptr;
  test::ASRecorder* recorder_ = NewRecorder();
  // Must stay below recorder_, whose value its initializer reads.
  VideoRecorder observer_{recorder_};
  ComPtr<IASVideoRecvChannel> channel_;
};

TEST_F(ASVideoRecvChannelTest, ClipDecodesToFfmpegPictures) {
  Open();
  DSSendOptions o;
  o.source_width = 1920;
  o.source_height = 1280;
  o.max_payload = 300;
  for (const Packets& f : ClipPackets(o)) Feed(f);
  // The clip has 16 frames, of which the two SPS and two PPS give no picture, so 12 remain.
  ASSERT_TRUE(recorder_->WaitFor([](test::ASRecorder& r) { return r.pictures.size() >= 12; }));
  EXPECT_EQ(recorder_->Md5s(), VideoFfmpegMd5s());
  // The decode thread calls the sink before it delivers the same picture, so 12 pictures mean 12
  // finished sink calls.
  ASSERT_EQ(recorder_->sunk.size(), 12u);
  EXPECT_EQ(recorder_->sunk[0].info.key, 1);
  EXPECT_EQ(recorder_->sunk[1].info.key, 0);
  EXPECT_EQ(recorder_->sunk[0].info.width, 96u);
  EXPECT_EQ(recorder_->sunk[0].info.display_width, 1920u);  // element 6
  EXPECT_TRUE(observer_.requests.empty());
  ASSERT_FALSE(observer_.delays.empty());
  EXPECT_EQ(observer_.delays[0], 200u);  // the estimator's starting level
}

// Without an audio reference nothing plays during the first 1000 ms after the first packet;
// afterwards the queued frames play out, even with no further packet.
TEST_F(ASVideoRecvChannelTest, PlayoutStartsOneSecondAfterTheFirstPacket) {
  SetVideoNow(5000);
  SetEngineClock(&VideoVirtualNow);
  Open(false);
  for (const Packets& f : ClipPackets()) Feed(f);
  // The worker has to take the packets while the clock still reads 5000, so that the first
  // start-up tick counts from there.
  session_.Drain();
  // 150 ms of real time lets the waiting thread make several of its 50 ms start-up checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  SetVideoNow(6000);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(Pictures(), 0u);
  // The deadline needs more than 1000 ms: at 6000 exactly 1000 have passed and nothing plays, at
  // 6001 it starts.
  SetVideoNow(6001);
  ASSERT_TRUE(recorder_->WaitFor([](test::ASRecorder& r) { return r.pictures.size() >= 12; }));
  EXPECT_EQ(recorder_->Md5s(), VideoFfmpegMd5s());
}

// SkipUntil hides frames before the target timestamp for at most its duration.
TEST_F(ASVideoRecvChannelTest, SkipUntilHidesEarlierFramesForItsDuration) {
  SetVideoNow(1000);
  SetEngineClock(&VideoVirtualNow);
  Open();
  // 90000 + 21600 = 111600, the timestamp of the second IDR (frame 10), so decoding and display
  // resume on a key frame.
  const uint32_t picture6 = 90000 + 6 * 3600;
  ASSERT_EQ(channel_->SkipUntil(picture6, 2000), kOk);
  const auto frames = ClipPackets();
  for (size_t i = 0; i < frames.size(); ++i) Feed(frames[i]);
  // Pictures 0 to 5 are hidden, which leaves 6 of the 12. The clock stands at 1000, so the skip
  // cannot run out meanwhile.
  ASSERT_TRUE(recorder_->WaitFor([](test::ASRecorder& r) { return r.pictures.size() >= 6; }));
  session_.Drain();
  const auto want = VideoFfmpegMd5s();
  EXPECT_EQ(recorder_->Md5s(), std::vector<std::string>(want.begin() + 6, want.end()));
}

TEST_F(ASVideoRecvChannelTest, AnExpiredSkipLetsEverythingThrough) {
  Open();
  // The target lies ahead of the whole clip and would hide every picture, were its 1 ms not over
  // after the sleep.
  ASSERT_EQ(channel_->SkipUntil(0x7FFFFFFFu, 1), kOk);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (const Packets& f : ClipPackets()) Feed(f);
  ASSERT_TRUE(recorder_->WaitFor([](test::ASRecorder& r) { return r.pictures.size() >= 12; }));
  EXPECT_EQ(recorder_->Md5s(), VideoFfmpegMd5s());
}

// A lost picture: the reference frames built on it are refused, with one request per layer
// within 201 ms naming the last admitted frame; pictures resume at the next IDR.
TEST_F(ASVideoRecvChannelTest, LossAsksForRecovery) {
  SetVideoNow(1000);
  SetEngineClock(&VideoVirtualNow);
  Open();
  const auto frames = ClipPackets();
  ASSERT_EQ(frames.size(), 16u);
  for (size_t i = 0; i < frames.size(); ++i) {
    // Frame 4 is the third picture, so P frames 5, 6 and 7 lose their reference.
    if (i != 4) Feed(frames[i]);
  }
  // Frames 2 and 3 and the six pictures from IDR 10 on make 8.
  ASSERT_TRUE(recorder_->WaitFor([](test::ASRecorder& r) { return r.pictures.size() >= 8; }));
  session_.Drain();
  // Frames 5, 6 and 7 are refused while the clock stands at 1000, so the layer's 201 ms gap lets
  // just the first request out.
  ASSERT_EQ(observer_.requests.size(), 1u);
  EXPECT_EQ(observer_.requests[0].frame, 5);
  EXPECT_EQ(observer_.requests[0].value, 3);
  EXPECT_EQ(observer_.requests[0].flag, 1);
  const auto want = VideoFfmpegMd5s();
  std::vector<std::string> expected = {want[0], want[1]};
  expected.insert(expected.end(), want.begin() + 6, want.end());
  EXPECT_EQ(recorder_->Md5s(), expected);
}

TEST_F(ASVideoRecvChannelTest, PacketChecksAndQueries) {
  Open();
  const auto frames = ClipPackets();
  std::vector<uint8_t> other = frames[0][0];
  // Byte 8 begins the SSRC in an RTP header, so the packet now belongs to another channel and is
  // turned away with 1.
  other[8] = 0x99;
  EXPECT_EQ(channel_->ReceiveRtpPacket(other.data(), uint32_t(other.size()), 0), 1);
  EXPECT_EQ(channel_->ReceiveRtpPacket(nullptr, 1, 0), kErrInvalidArg);
  EXPECT_EQ(channel_->Reserved(1, 2, 3), kErrNotImpl);
  uint32_t time = 0, now = 0;
  // Returns 1 because no picture has been delivered yet.
  EXPECT_EQ(channel_->GetLastFrameTime(&time, &now), 1);
  EXPECT_EQ(channel_->SetKeyWatchdog(1), kOk);
  EXPECT_EQ(channel_->PollRecoveryRequest(), kOk);  // nothing tried yet
  session_.Drain();
  EXPECT_TRUE(observer_.requests.empty());
}

class ASVideoParseChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateASVideoParseChannel(&session_, kVideoChannel, &observer_, channel_.Receive()), kOk);
    ASSERT_EQ(channel_->SetOutput(recorder_), kOk);
    ASSERT_EQ(channel_->SetFrameSink(recorder_), kOk);
  }
  // The channel must go before the recorder that it delivers to.
  void TearDown() override {
    channel_.Reset();
    recorder_->Release();
  }
  test::ASTestSession session_;
  test::ASRecorder* recorder_ = NewRecorder();
  VideoRecorder observer_{recorder_};
  ComPtr<IASVideoParseChannel> channel_;
};

TEST_F(ASVideoParseChannelTest, FramesReachTheSinkWithTheirSizes) {
  DSSendOptions o;
  o.source_width = 1920;
  o.source_height = 1280;
  const auto frames = ClipPackets(o);
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i == 12) continue;  // a lost picture: the three after it are refused
    for (const auto& p : frames[i]) {
      EXPECT_EQ(channel_->ReceiveRtpPacket(p.data(), uint32_t(p.size())), kOk);
    }
  }
  session_.Drain();
  // 16 frames less the lost one and the three refused after it. Unlike the receive channel, this
  // one also passes parameter sets to the sink.
  ASSERT_EQ(recorder_->sunk.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    // Frames 0, 1, 8 and 9 are SPS and PPS, for which no picture size is reported. Their display
    // size still comes from the packets.
    const bool picture = i != 0 && i != 1 && i != 8 && i != 9;
    EXPECT_EQ(recorder_->sunk[i].info.width, picture ? 96u : 0u) << i;
    EXPECT_EQ(recorder_->sunk[i].info.display_width, 1920u);
    EXPECT_EQ(recorder_->sunk[i].info.frame_number, i);
  }
  ASSERT_EQ(observer_.requests.size(), 1u);
  EXPECT_EQ(observer_.requests[0].frame, 13);
  EXPECT_EQ(observer_.requests[0].value, 11);
  uint32_t width = 0, frames_parsed = 0;
  EXPECT_EQ(channel_->GetStatistics(&width, nullptr, nullptr, &frames_parsed, nullptr), kOk);
  EXPECT_EQ(width, 96u);
  EXPECT_EQ(frames_parsed, 12u);
  // Calls the observer on this thread and passes by the 201 ms limit, so the second request is
  // there without a drain.
  EXPECT_EQ(channel_->SendPendingRequest(), kOk);
  ASSERT_EQ(observer_.requests.size(), 2u);
  EXPECT_EQ(observer_.requests[1].frame, 11);
}

// A scaled-form cursor position goes out at once with the message's time in ms.
TEST_F(ASVideoParseChannelTest, CursorsGoOutAtOnce) {
  // The last four bytes are the timestamp, and 9000 / 90 gives the 100 ms checked below.
  std::vector<uint8_t> p = {0x30, 0, 0, 1, 0, 0, 0x23, 0x28};  // ts 9000
  const uint8_t message[] = {0, 3, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 5};
  p.insert(p.end(), message, message + sizeof message);
  EXPECT_EQ(channel_->ReceiveCursorPacket(0, p.data(), uint32_t(p.size())), kOk);
  session_.Drain();
  ASSERT_EQ(recorder_->cursors.size(), 1u);
  EXPECT_EQ(recorder_->cursors[0].y, 9);
  EXPECT_EQ(recorder_->cursors[0].time, 100u);
}

}  // namespace
}  // namespace Morvia
