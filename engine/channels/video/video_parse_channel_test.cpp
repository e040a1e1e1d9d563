// The video parse channel with the shared-screen sender's packets (payload type 98): sizes,
// statistics, the frame-information sink and recovery requests.
#include "engine/channels/video/video_parse_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/channels/ds/ds_nal_packetizer.h"
#include "engine/channels/ds/testing/ds_oracle.h"
#include "engine/channels/ds/testing/ds_packets.h"
#include "engine/channels/rtp/rtp_packet.h"
#include "engine/channels/video/video_recv_channel.h"
#include "engine/core/testing/video_session_fakes.h"

namespace Morvia {
namespace {

using Packets = std::vector<std::vector<uint8_t>>;
constexpr uint32_t kVideoParseChannel = 0x1234;

// Packetizes the test clip into one packet list per frame. A non-negative element5 rebuilds the
// packets with that value, which the channel reads as the rotation.
std::vector<Packets> ParseVideoPackets(int element5 = -1) {
  const std::vector<uint8_t> clip = test::ReadAll(DS_TESTDATA "/ds_small.264");
  DSSendOptions o;
  o.ssrc = kVideoParseChannel;
  std::vector<Packets> frames = ds_packetize_clip(clip.data(), clip.size(), o, 90000);
  for (Packets& f : frames) {
    for (std::vector<uint8_t>& p : f) {
      // Keeps the marker bit and replaces the seven payload type bits: with type 98, a set marker
      // gives 0xE2.
      p[1] = uint8_t((p[1] & 0x80) | kVideoMediaPayloadType);
      if (element5 < 0) continue;
      size_t n = 0;
      const uint8_t* e3 = rtp_find_element(p.size(), p.data(), 3, &n);
      if (!e3) continue;
      test::DSPacketSpec s;
      s.seq = rtp_get_sequence_number(p.data());
      s.timestamp = rtp_get_timestamp(p.data());
      s.ssrc = kVideoParseChannel;
      s.payload_type = kVideoMediaPayloadType;
      rtp_hdrext_read_id3(e3, &s.info);
      s.element5 = element5;
      const uint8_t* payload = rtp_get_payload(p.size(), p.data());
      // The header is built anew from the values read above, while the payload bytes are carried
      // over as they were.
      p = test::BuildDSPacket(
          s, std::vector<uint8_t>(payload, payload + rtp_payload_length(p.size(), p.data())));
    }
  }
  return frames;
}

// Serves as both observer and sink. The channel calls it from the task worker, so m_ guards the
// vectors against the test thread.
class ParseRecorder final : public IVideoRecvChannelObserver_RealTime, public IVideoFrameInfoSink {
 public:
  int32_t RequestRecovery(const uint8_t* message, uint32_t length) override {
    std::lock_guard<std::mutex> l(m_);
    requests_.emplace_back(message, message + length);
    return kOk;
  }
  int32_t OnFrameTime(uint64_t) override { return kOk; }
  int32_t OnDecoderEvent(const char*, uint32_t) override { return kOk; }
  void OnFrameInfo(const uint8_t*, uint32_t length, uint32_t rotation, uint64_t, uint8_t, uint64_t,
                   const VideoFrameInfoRecord* r) override {
    std::lock_guard<std::mutex> l(m_);
    EXPECT_GT(length, 0u);
    // Stores a copy, because the record is a local variable of the caller.
    infos_.push_back(*r);
    rotations_.push_back(rotation);
  }
  std::mutex m_;
  std::vector<std::vector<uint8_t>> requests_;
  std::vector<VideoFrameInfoRecord> infos_;
  std::vector<uint32_t> rotations_;
};

class VideoParseChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CreateVideoParseChannel(&session_, kVideoParseChannel, &recorder_, &channel_), kOk);
    ASSERT_EQ(channel_->SetFrameInfoSink(&recorder_), kOk);
  }
  void TearDown() override {
    if (channel_) channel_->Release();
    // Dropping the last reference must have taken the channel out of the session's table.
    EXPECT_EQ(session_.ParseChannel(), nullptr);
  }
  void Feed(const std::vector<Packets>& frames, size_t first = 0) {
    for (size_t i = first; i < frames.size(); ++i)
      for (const auto& p : frames[i])
        EXPECT_EQ(channel_->ReceiveRtpPacket(p.data(), uint32_t(p.size())), kOk);
  }
  // Waits until `n` frames were parsed (bounded).
  uint32_t WaitParsed(uint32_t n) {
    uint32_t frames = 0;
    // Gives up after 500 rounds of 10 ms, about 5 s, and returns the count reached so that the
    // caller's check fails instead of hanging. Passing null for the gap leaves that measurement
    // running.
    for (int i = 0; i < 500 && frames < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      channel_->GetStatistics(nullptr, nullptr, nullptr, &frames, nullptr);
    }
    return frames;
  }
  test::FakeVideoSession session_;
  ParseRecorder recorder_;
  IVideoParseChannel* channel_ = nullptr;
};

TEST_F(VideoParseChannelTest, SizesStatisticsAndFrameInfo) {
  const auto frames = ParseVideoPackets();
  Feed(frames);
  // Every frame parses: the pictures with their size, the parameter sets with none.
  EXPECT_EQ(WaitParsed(uint32_t(frames.size())), frames.size());
  uint32_t w = 0, h = 0;
  uint64_t bytes = 0;
  channel_->GetStatistics(&w, &h, &bytes, nullptr, nullptr);
  EXPECT_EQ(w, 96u);
  EXPECT_EQ(h, 64u);
  EXPECT_GT(bytes, 0u);
  // The channel counts a frame and calls the sink under one hold of its lock, so once
  // GetStatistics has shown the full count, the matching records are already here.
  std::lock_guard<std::mutex> l(recorder_.m_);
  ASSERT_EQ(recorder_.infos_.size(), frames.size());
  size_t pictures = 0;
  for (const VideoFrameInfoRecord& r : recorder_.infos_)
    pictures += r.width == 96 && r.height == 64;
  // Frames holding only parameter sets report no size, so just the 12 pictures match.
  EXPECT_EQ(pictures, 12u);
  EXPECT_TRUE(recorder_.requests_.empty());
}

// With element5 at 1 the 96x64 clip must show as 64x96 in the statistics and as 90 degrees at the
// sink.
TEST_F(VideoParseChannelTest, RotationSwapsTheStatistics) {
  const auto frames = ParseVideoPackets(1);
  Feed(frames);
  EXPECT_EQ(WaitParsed(uint32_t(frames.size())), frames.size());
  uint32_t w = 0, h = 0;
  channel_->GetStatistics(&w, &h, nullptr, nullptr, nullptr);
  EXPECT_EQ(w, 64u);
  EXPECT_EQ(h, 96u);
  std::lock_guard<std::mutex> l(recorder_.m_);
  EXPECT_EQ(recorder_.rotations_.back(), 90u);
}

// A foreign packet is taken (0) and dropped on the worker; the first frame whose reference is
// missing asks for recovery once within 200 ms.
TEST_F(VideoParseChannelTest, ForeignPacketsAndRecovery) {
  const auto frames = ParseVideoPackets();
  std::vector<uint8_t> foreign = frames[0][0];
  // Byte 11 is the last byte of the RTP header's SSRC, so 0x1234 becomes 0x1235 and the packet
  // belongs to another stream.
  foreign[11] ^= 1;
  EXPECT_EQ(channel_->ReceiveRtpPacket(foreign.data(), uint32_t(foreign.size())), kOk);
  EXPECT_EQ(channel_->ReceiveRtpPacket(nullptr, 5), kErrInvalidArg);
  size_t first_p = 0;
  for (size_t i = 0; i < frames.size() && !first_p; ++i) {
    const uint8_t* p = rtp_get_payload(frames[i][0].size(), frames[i][0].data());
    // The low five bits of the first payload byte are the H.264 NAL unit type; 1 is a slice of a
    // non-IDR picture, which here depends on frames that are never fed.
    if ((p[0] & 0x1F) == 1) first_p = i;
  }
  ASSERT_GT(first_p, 0u);
  Feed(frames, first_p);
  EXPECT_GE(WaitParsed(1), 1u);  // from the second IDR on
  // Requests go out after the channel's lock is released, so a parsed count alone does not show
  // that they have arrived; the pause gives them time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint64_t bytes = 0;
  channel_->GetStatistics(nullptr, nullptr, &bytes, nullptr, nullptr);
  std::lock_guard<std::mutex> l(recorder_.m_);
  // Several frames may fail before the next IDR, but the gap between requests lets only the first
  // one ask.
  ASSERT_EQ(recorder_.requests_.size(), 1u);
  EXPECT_EQ(recorder_.requests_[0].size(), 6u);
}

// The video session makes parse channels through the installed factory.
TEST(VideoParseChannelFactoryTest, SessionCreatesTheParseChannel) {
  InstallVideoChannelFactories();
  IVideoSession* session = nullptr;
  ASSERT_EQ(CreateVideoSession(nullptr, &session), kOk);
  IWdNUnknown* parse = nullptr;
  ASSERT_EQ(session->CreateParseChannel(9, nullptr, &parse), kOk);
  ASSERT_NE(parse, nullptr);
  void* channel = nullptr;
  EXPECT_EQ(parse->QueryInterface(&IID_IVideoParseChannel, &channel), kOk);
  if (channel) static_cast<IVideoParseChannel*>(channel)->Release();
  IWdNUnknown* again = nullptr;
  // The id is still taken by the first channel, so a second one with the same id is refused.
  EXPECT_EQ(session->CreateParseChannel(9, nullptr, &again), kErrFail);
  // The channel goes before the session, because it removes its own entry through a session
  // pointer that holds no reference.
  parse->Release();
  session->Release();
  // The factories are global, so they are cleared to keep them from reaching other tests.
  SetVideoChannelFactories(nullptr);
}

}  // namespace
}  // namespace Morvia
