#include "engine/channels/as/as_recv_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "engine/channels/as/as_channel_factories.h"
#include "engine/channels/as/as_parse_channel.h"
#include "engine/channels/as/as_video_parse_channel.h"
#include "engine/channels/as/as_video_recv_channel.h"
#include "engine/channels/as/testing/as_channel_doubles.h"
#include "engine/channels/as/testing/as_stream.h"
#include "engine/channels/rtp/rtcp_packet.h"
#include "engine/channels/rtp/rtp_packet.h"

namespace Morvia {
namespace {

using Packets = std::vector<std::vector<uint8_t>>;
using test::ASRecorder;
constexpr uint32_t kChannel = 0x1234;

uint32_t g_now = 1000;
uint32_t VirtualNow() { return __atomic_load_n(&g_now, __ATOMIC_SEQ_CST); }
void SetNow(uint32_t t) { __atomic_store_n(&g_now, t, __ATOMIC_SEQ_CST); }

// A 96x64 x264 clip of 12 pictures (IDR at 0 and 6), sent as SPS PPS IDR P P P P P SPS PPS IDR
// P P P P P; one packet list per frame.
std::vector<test::ASTestFrame> ClipFrames() {
  return test::ASFramesOfClip(test::ReadFile(AS_TESTDATA "/as_small.264"));
}

std::vector<std::string> FfmpegMd5s() {
  return test::FramemMd5Column(AS_TESTDATA "/as_small.framemd5");
}

class ASRecvChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = new ASRecorder();
    recorder_->AddRef();
    ASSERT_EQ(CreateTimeSchedule(&schedule_), kOk);
  }
  void TearDown() override {
    channel_.Reset();
    schedule_->Release();
    recorder_->Release();
    SetEngineClock(nullptr);
  }
  void Open() {
    ASSERT_EQ(CreateASRecvChannel(kChannel, 0, false, recorder_, schedule_, &session_,
                                  channel_.Receive()),
              kOk);
    ASSERT_EQ(channel_->Connect(recorder_), kOk);
    ASSERT_EQ(channel_->SetFrameSink(recorder_), kOk);
  }
  void Feed(const test::ASTestFrame& f, size_t max_payload = 300) {
    for (const auto& p : test::ASPacketsOfFrame(f, &seq_, max_payload)) {
      EXPECT_EQ(channel_->ReceiveRtpPacket(p.data(), uint32_t(p.size()), 0), kOk);
    }
  }

  test::ASTestSession session_;
  ITimeSchedule* schedule_ = nullptr;
  ASRecorder* recorder_ = nullptr;
  ComPtr<IASRecvChannel> channel_;
  uint16_t seq_ = 65500;  // the sequence numbers wrap within the clip
};

// The clip through packets (IDR pictures as FU-A fragments), reassembly, decoder and playout:
// every picture equals FFmpeg's, and the frame sink sees each one's coded bytes.
TEST_F(ASRecvChannelTest, ClipDecodesToFfmpegPictures) {
  Open();
  const auto want = FfmpegMd5s();
  ASSERT_EQ(want.size(), 12u);
  for (const auto& f : ClipFrames()) Feed(f);
  ASSERT_TRUE(recorder_->WaitFor([&](ASRecorder& r) { return r.pictures.size() >= 12; }));
  EXPECT_EQ(recorder_->Md5s(), want);
  EXPECT_EQ(recorder_->pictures.front().identity, 1u);
  EXPECT_EQ(recorder_->pictures.back().identity, 12u);
  EXPECT_EQ(recorder_->pictures[0].format.code, kFrameI420);
  EXPECT_EQ(recorder_->pictures[0].rect.width, 96u);
  ASSERT_EQ(recorder_->sunk.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(recorder_->sunk[i].info.key, i % 6 == 0 ? 1 : 0) << i;
    EXPECT_EQ(recorder_->sunk[i].info.width, 96u);
    EXPECT_EQ(recorder_->sunk[i].info.display_height, 64u);
  }
  EXPECT_TRUE(recorder_->requests.empty());

  uint32_t width = 0, height = 0, frames = 0, time = 0, now = 0;
  uint64_t bytes = 0;
  // The statistics follow the last delivery.
  for (int i = 0; i < 400 && frames < 12; ++i) {
    EXPECT_EQ(channel_->GetStatistics(&width, &height, &bytes, &frames, nullptr, nullptr), kOk);
    if (frames < 12) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(width, 96u);
  EXPECT_EQ(height, 64u);
  EXPECT_EQ(frames, 12u);
  EXPECT_GT(bytes, 6000u);
  EXPECT_EQ(channel_->GetLastFrameTime(&time, &now), kOk);
  int32_t statistic = 0;
  EXPECT_EQ(channel_->GetDecoderStatistic(&statistic), kOk);

  // The last frame tried goes to the observer on demand: layer, frame number, reference flag.
  EXPECT_EQ(channel_->SendPendingRequest(), kOk);
  ASSERT_EQ(recorder_->requests.size(), 1u);
  const uint16_t last = ClipFrames().back().info.frame_number;
  const std::vector<uint8_t> pending = {0, uint8_t(last >> 8), uint8_t(last), 1, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(recorder_->requests[0], pending);
}

// Lost pictures: the frames built on them fail and ask for recovery at most once per 1001 ms;
// pictures resume, exact, at the next IDR picture.
TEST_F(ASRecvChannelTest, LossAsksForRecoveryOncePerSecond) {
  SetNow(1000);
  SetEngineClock(&VirtualNow);
  Open();
  const auto frames = ClipFrames();
  ASSERT_EQ(frames.size(), 16u);
  // Frames: SPS 0, PPS 1, IDR 2, P 3-7, SPS 8, PPS 9, IDR 10, P 11-15. Frame 4 is lost.
  for (size_t i = 0; i < 12; ++i) {
    if (i != 4) Feed(frames[i]);
  }
  const auto want = FfmpegMd5s();
  ASSERT_TRUE(recorder_->WaitFor([](ASRecorder& r) { return r.pictures.size() >= 4; }));
  SetNow(2100);
  for (size_t i = 12; i < frames.size(); ++i) {
    if (i != 13) Feed(frames[i]);
  }
  ASSERT_TRUE(recorder_->WaitFor([](ASRecorder& r) { return r.requests.size() >= 2; }));
  session_.Drain();
  EXPECT_EQ(recorder_->Md5s(),
            (std::vector<std::string>{want[0], want[1], want[6], want[7], want[8]}));
  ASSERT_EQ(recorder_->requests.size(), 2u);
  // Frame 5 (layer 0, a reference) asks first; frames 6 and 7 fall within the second. The state
  // names frame 3 as the last decoded and IDR frame 2 as the last key frame.
  const std::vector<uint8_t> first = {0, 0, 5, 1, 0, 3, 1, 0, 2, 1};
  EXPECT_EQ(recorder_->requests[0], first);
  EXPECT_EQ(recorder_->request_times[0], 1000u);
  EXPECT_EQ(recorder_->requests[1][2], 14);
  EXPECT_EQ(recorder_->request_times[1], 2100u);
}

TEST_F(ASRecvChannelTest, PacketChecksAndQueries) {
  Open();
  RtpAsFrameInfo info;
  info.frame_start = info.frame_end = true;
  const std::vector<uint8_t> good = test::BuildASPacket(1, 0, info, {0x41, 1});
  std::vector<uint8_t> other = good;
  other[8] = 0x99;  // another SSRC
  RtpHeaderRecord h;
  h.ssrc = kChannel;
  h.marker_type = 99 << 1;
  std::vector<uint8_t> no_ext(32);
  size_t n = 0;
  const uint8_t nal = 0x41;
  ASSERT_TRUE(rtp_build_packet(no_ext.data(), h, no_ext.size(), nullptr, &nal, 1, &n));
  no_ext.resize(n);
  std::vector<uint8_t> huge(2049, 0);
  std::memcpy(huge.data(), good.data(), good.size());

  IASRecvChannel* c = channel_.Get();
  EXPECT_EQ(c->ReceiveRtpPacket(nullptr, 10, 0), kErrInvalidArg);
  EXPECT_EQ(c->ReceiveRtpPacket(good.data(), 0, 0), kErrInvalidArg);
  EXPECT_EQ(c->ReceiveRtpPacket(huge.data(), 2049, 0), kErrInvalidArg);
  EXPECT_EQ(c->ReceiveRtpPacket(good.data(), uint32_t(good.size()), 0), kOk);
  EXPECT_EQ(c->ReceiveRtpPacket(other.data(), uint32_t(other.size()), 0), 1);
  EXPECT_EQ(c->ReceiveRtpPacket(no_ext.data(), uint32_t(no_ext.size()), 0), 1);
  EXPECT_EQ(c->Reserved(1, 2, 3), kErrNotImpl);
  uint32_t time = 77, now = 0;
  EXPECT_EQ(c->GetLastFrameTime(&time, &now), 1);
  EXPECT_EQ(time, 77u);
  EXPECT_NE(now, 0u);
  EXPECT_EQ(c->SetFecParam(2, 128), kErrInvalidArg);
  EXPECT_EQ(c->SetFecParam(2, 111), kOk);
  int32_t mode = 0;
  uint8_t pt = 0;
  EXPECT_EQ(c->GetFecParam(&mode, &pt), kOk);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(pt, 111);
  const uint8_t cursor[] = {0x30, 0, 0, 1, 0, 0, 0, 1, 0};
  EXPECT_EQ(c->ReceiveCursorPacket(1, cursor, sizeof cursor, 0), kErrInvalidArg);
  EXPECT_EQ(c->ReceiveCursorPacket(0, nullptr, 4, 0), kErrInvalidArg);
  session_.Drain();
}

// A short-form cursor position reaches the input with the default shape.
TEST_F(ASRecvChannelTest, CursorPacketsReachTheInput) {
  Open();
  std::vector<uint8_t> p = {0x30, 0, 0, 1, 0, 0, 0, 100};  // first and last packet, ts 100
  const uint8_t message[] = {0, 1, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 5};  // raw, position 7,9
  p.insert(p.end(), message, message + sizeof message);
  EXPECT_EQ(channel_->ReceiveCursorPacket(0, p.data(), uint32_t(p.size()), 0), kOk);
  ASSERT_TRUE(recorder_->WaitFor([](ASRecorder& r) { return !r.cursors.empty(); }));
  EXPECT_EQ(recorder_->cursors[0].x, 7);
  EXPECT_EQ(recorder_->cursors[0].y, 9);
}

// A sender report through the session's channel entry maps frames to the sender's clock.
TEST_F(ASRecvChannelTest, SenderReportsMapFrameTimes) {
  Open();
  ISessionChannel* entry = session_.Channel();
  ASSERT_NE(entry, nullptr);
  entry->OnSenderReport(0x80000000u, 4000000000u, 90000);  // RTP 90000 is NTP 4000000000.5
  for (const auto& f : ClipFrames()) Feed(f);
  ASSERT_TRUE(recorder_->WaitFor([](ASRecorder& r) { return r.pictures.size() >= 12; }));
  ASSERT_EQ(recorder_->frame_times.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_NEAR(double(recorder_->frame_times[i]), 4000000000.0 * 1000 + 500 + 40.0 * i, 1.0);
  }
  channel_.Reset();
  EXPECT_EQ(session_.Channel(), nullptr);
}

// Through the engine's AS session: the installed factories make both receive channels, and the
// session's RTCP sender reports reach the AS one.
TEST(ASChannelFactoriesTest, SessionsCreateTheReceiveChannels) {
  InstallASChannelFactories();
  ComPtr<IASSession> session;
  ASSERT_EQ(CreateASSession(nullptr, session.Receive()), kOk);
  auto* recorder = new ASRecorder();
  recorder->AddRef();
  {
    ComPtr<IWdNUnknown> unknown;
    ASSERT_EQ(session->CreateRecvChannel(kChannel, 0, 0, 0, unknown.Receive()), kOk);
    ComPtr<IASRecvChannel> channel;
    ASSERT_EQ(QueryAs(unknown.Get(), IID_IASRecvChannel, channel), kOk);
    ComPtr<IWdNUnknown> video;
    EXPECT_NE(session->CreateASVideoRecv(kChannel, 0, 0, video.Receive()), kOk);  // id in use
    ASSERT_EQ(session->CreateASVideoRecv(kChannel + 1, 0, 0, video.Receive()), kOk);
    ComPtr<IASVideoRecvChannel> video_channel;
    EXPECT_EQ(QueryAs(video.Get(), IID_IASVideoRecvChannel, video_channel), kOk);

    ASSERT_EQ(channel->Connect(recorder), kOk);
    ASSERT_EQ(channel->SetFrameSink(recorder), kOk);
    RtcpSenderInfo info;
    info.ntp = uint64_t(4000000000u) << 32 | 0x80000000u;
    info.rtp_timestamp = 90000;
    uint8_t sr[64];
    size_t n = 0;
    ASSERT_TRUE(rtcp_build_sr(kChannel, info, nullptr, 0, sr, sizeof sr, &n));
    EXPECT_EQ(session->ProcessRtcp(sr, uint32_t(n)), kOk);
    uint16_t seq = 1;
    for (const auto& f : ClipFrames()) {
      for (const auto& p : test::ASPacketsOfFrame(f, &seq)) {
        EXPECT_EQ(channel->ReceiveRtpPacket(p.data(), uint32_t(p.size()), 0), kOk);
      }
    }
    ASSERT_TRUE(recorder->WaitFor([](ASRecorder& r) { return r.pictures.size() >= 12; }));
    EXPECT_EQ(recorder->Md5s(), FfmpegMd5s());
    ASSERT_FALSE(recorder->sunk.empty());
    EXPECT_EQ(recorder->sunk[0].mapped, 1);  // RTP 90000 is NTP 4000000000.5
    EXPECT_NEAR(double(recorder->sunk[0].frame_time), 4000000000.0 * 1000 + 500, 1.0);
    channel->Disconnect();
  }
  session.Reset();
  recorder->Release();
  SetShareChannelFactories(nullptr);
}

// The parse channels too come from the installed factories, one per identifier.
TEST(ASChannelFactoriesTest, SessionsCreateTheParseChannels) {
  InstallASChannelFactories();
  ComPtr<IASSession> session;
  ASSERT_EQ(CreateASSession(nullptr, session.Receive()), kOk);
  {
    ComPtr<IWdNUnknown> parse;
    ASSERT_EQ(session->CreateParseChannel(kChannel, nullptr, parse.Receive()), kOk);
    ComPtr<IASParseChannel> channel;
    EXPECT_EQ(QueryAs(parse.Get(), IID_IASParseChannel, channel), kOk);
    ComPtr<IWdNUnknown> again;
    EXPECT_EQ(session->CreateASVideoParse(kChannel, nullptr, again.Receive()), kErrFail);
    ComPtr<IWdNUnknown> video;
    ASSERT_EQ(session->CreateASVideoParse(kChannel + 1, nullptr, video.Receive()), kOk);
    ComPtr<IASVideoParseChannel> video_channel;
    EXPECT_EQ(QueryAs(video.Get(), IID_IASVideoParseChannel, video_channel), kOk);
  }
  session.Reset();
  SetShareChannelFactories(nullptr);
}

TEST(ASRequestSpacingTest, OneRequestPerIndexPerSecond) {
  ASRequestSpacing s;
  struct Step {
    uint8_t index;
    uint32_t now;
    bool allowed;
  } steps[] = {{0, 5000, true},  {0, 6000, false},       {1, 6000, true},   {0, 6001, true},
               {5, 9000, false}, {4, 0xFFFFFF00u, true}, {4, 0x2E8, false}, {4, 0x2E9, true}};
  for (const Step& step : steps) {
    EXPECT_EQ(s.Allow(step.index, step.now), step.allowed) << int(step.index) << " " << step.now;
  }
}

}  // namespace
}  // namespace Morvia
