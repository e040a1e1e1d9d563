/*
 * Drives the parse channel with recorded frames and hand-built packets through a session double
 * whose Drain runs the queued work. One recorder serves as observer, frame sink and cursor output,
 * so requests, frames and cursors are read from a single object. Results are checked after Drain
 * because the Receive calls just queue packets.
 */
#include "engine/channels/as/as_parse_channel.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/channels/as/testing/as_channel_doubles.h"
#include "engine/channels/as/testing/as_stream.h"

namespace Morvia {
namespace {

using test::ASRecorder;
constexpr uint32_t kParseChannel = 0x1234;

class ASParseChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = new ASRecorder();
    recorder_->AddRef();
    ASSERT_EQ(CreateASParseChannel(&session_, kParseChannel, recorder_, channel_.Receive()), kOk);
    ASSERT_EQ(channel_->SetOutput(recorder_), kOk);
    ASSERT_EQ(channel_->SetFrameSink(recorder_), kOk);
  }
  void TearDown() override {
    // The channel goes first because it still points at recorder_ as observer and frame sink.
    channel_.Reset();
    recorder_->Release();
  }
  void Feed(const test::ASTestFrame& f) {
    for (const auto& p : test::ASPacketsOfFrame(f, &seq_, 300)) {
      EXPECT_EQ(channel_->ReceiveRtpPacket(p.data(), uint32_t(p.size())), kOk);
    }
  }

  test::ASTestSession session_;
  ASRecorder* recorder_ = nullptr;
  ComPtr<IASParseChannel> channel_;
  uint16_t seq_ = 1;
};

// Every frame reaches the sink with its coded bytes and size (pictures 96x64, parameter sets
// without a picture); a lost picture stops the frames built on it and asks for recovery.
TEST_F(ASParseChannelTest, FramesReachTheSinkWithTheirSizes) {
  const auto frames = test::ASFramesOfClip(test::ReadFile(AS_TESTDATA "/as_small.264"));
  ASSERT_EQ(frames.size(), 16u);
  for (size_t i = 0; i < frames.size(); ++i) {
    // The lost frame does not pass through Feed, so it takes no sequence numbers and the loss
    // shows in the frame numbers.
    if (i != 12) Feed(frames[i]);  // frame 12 (picture 8) is lost
  }
  session_.Drain();
  // Frames 13-15 build on the lost one.
  ASSERT_EQ(recorder_->sunk.size(), 12u);
  for (size_t i = 0; i < 12; ++i) {
    const test::ASTestFrame& f = frames[i];
    const ASFrameSinkInfo& s = recorder_->sunk[i].info;
    EXPECT_EQ(recorder_->sunk[i].length, f.nal.size()) << i;
    EXPECT_EQ(s.frame_number, f.info.frame_number);
    EXPECT_EQ(s.width, f.picture ? 96u : 0u) << i;
    EXPECT_EQ(s.height, f.picture ? 64u : 0u) << i;
    EXPECT_EQ(s.key, f.info.ref_mode == 2 ? 1 : 0);
  }
  // Three refused frames yield one request, and its byte 2 carries 13, the first of them.
  ASSERT_EQ(recorder_->requests.size(), 1u);
  EXPECT_EQ(recorder_->requests[0][2], 13);
  uint32_t width = 0, height = 0, frames_parsed = 0;
  uint64_t bytes = 0;
  EXPECT_EQ(channel_->GetStatistics(&width, &height, &bytes, &frames_parsed, nullptr), kOk);
  EXPECT_EQ(width, 96u);
  EXPECT_EQ(height, 64u);
  EXPECT_EQ(frames_parsed, 12u);
  uint32_t time = 0, now = 0;
  EXPECT_EQ(channel_->GetLastFrameTime(&time, &now), kOk);
  EXPECT_EQ(channel_->SendPendingRequest(), kOk);
  ASSERT_EQ(recorder_->requests.size(), 2u);
  EXPECT_EQ(recorder_->requests[1][2], 11);  // the last frame that reached the codec
}

TEST_F(ASParseChannelTest, ChecksAndCursors) {
  RtpAsFrameInfo info;
  info.frame_start = info.frame_end = true;
  std::vector<uint8_t> other = test::BuildASPacket(1, 0, info, {0x67, 1});
  // RTP keeps the SSRC in bytes 8 to 11; 0x99 in the top byte cannot match 0x1234, whose top byte
  // is 0.
  other[8] = 0x99;  // another SSRC: accepted here, dropped by the task
  EXPECT_EQ(channel_->ReceiveRtpPacket(other.data(), uint32_t(other.size())), kOk);
  EXPECT_EQ(channel_->ReceiveRtpPacket(nullptr, 3), kErrInvalidArg);
  // The length is refused before the bytes are read, so the vector may be shorter than the 2049
  // claimed.
  EXPECT_EQ(channel_->ReceiveRtpPacket(other.data(), 2049), kErrInvalidArg);
  EXPECT_EQ(channel_->Reserved(0, 0, 0), kErrNotImpl);
  uint32_t time = 0, now = 0;
  EXPECT_EQ(channel_->GetLastFrameTime(&time, &now), 1);
  // A short-form position is delivered at once with the message's own timestamp.
  std::vector<uint8_t> p = {0x30, 0, 0, 1, 0, 0, 0, 100};
  // The last four header bytes above give 100, the time expected below; the 7 here is the expected
  // x.
  const uint8_t message[] = {0, 1, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 5};
  p.insert(p.end(), message, message + sizeof message);
  EXPECT_EQ(channel_->ReceiveCursorPacket(1, p.data(), uint32_t(p.size())), kErrInvalidArg);
  EXPECT_EQ(channel_->ReceiveCursorPacket(0, p.data(), uint32_t(p.size())), kOk);
  session_.Drain();
  ASSERT_EQ(recorder_->cursors.size(), 1u);
  EXPECT_EQ(recorder_->cursors[0].x, 7);
  EXPECT_EQ(recorder_->cursors[0].time, 100u);
  EXPECT_TRUE(recorder_->sunk.empty());
  // Starting at 1 shows that the 0 below was written: neither the foreign packet nor the cursor
  // packet counts as received bytes.
  uint64_t bytes = 1;
  EXPECT_EQ(channel_->GetStatistics(nullptr, nullptr, &bytes, nullptr, nullptr), kOk);
  EXPECT_EQ(bytes, 0u);
  // Null disconnects the output.
  EXPECT_EQ(channel_->SetOutput(nullptr), kOk);
  // The packet is still accepted; with no input connected, the recorder's count stays at 1.
  EXPECT_EQ(channel_->ReceiveCursorPacket(0, p.data(), uint32_t(p.size())), kOk);
  session_.Drain();
  EXPECT_EQ(recorder_->cursors.size(), 1u);
}

}  // namespace
}  // namespace Morvia
