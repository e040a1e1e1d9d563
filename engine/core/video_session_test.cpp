// Video sessions with fake channels, a fake RTCP parser and recording report builders: channel
// maps, creation rules, sender-report routing, feedback, and when and what reports are sent.
#include "engine/core/video_session.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "engine/core/engine_utils.h"
#include "engine/core/testing/video_session_fakes.h"

namespace Morvia {
namespace {

using test::FakeRecvChannel2;
using test::FakeSendChannel2;
using test::RecordingTransport;

// The fake parser's input: one callback per record.
struct FakeRtcp {
  uint32_t kind;  // 0 sender report, 1 picture loss, 2 full intra request, 3 generic NACK
  uint32_t ssrc;
  uint32_t ntp_seconds;
  uint32_t ntp_fraction;
  uint32_t rtp_time;
};

// Bytes of any length but one record's are dropped without a callback, and the result is still 0,
// so a test hands over exactly one FakeRtcp per call.
int32_t FakeParse(const uint8_t* data, uint32_t length, ISessionRtcpSink* sink) {
  if (length != sizeof(FakeRtcp)) return 0;
  FakeRtcp r;
  std::memcpy(&r, data, sizeof r);
  // The record takes the fraction before the seconds: seconds 11 and fraction 22 become {22, 11,
  // rtp}, the order the first-generation test expects back.
  RtcpSenderRecord record{r.ntp_fraction, r.ntp_seconds, r.rtp_time};
  switch (r.kind) {
    case 0:
      sink->OnSenderReport(r.ssrc, &record, nullptr, 0);
      break;
    case 1:
      // The stream the feedback is about goes in the second argument; the first is a fixed 1 that
      // matches no stream used here.
      sink->OnPictureLoss(1, r.ssrc);
      break;
    case 2:
      sink->OnFullIntraRequest(r.ssrc, r.ssrc);
      break;
    case 3:
      sink->OnGenericNack(1, r.ssrc, nullptr, 0);
      break;
  }
  return 0;
}

// The fake builders write {kind, ssrc, count} and the blocks as they are.
struct BuiltHeader {
  uint32_t sender;  // 1 sender report, 0 receiver report
  uint32_t ssrc;
  uint32_t count;
  VideoSenderInfo info;
};

// The needed size is stored before anything can fail. A null buffer is a pure size query and
// succeeds, while a buffer that is too small fails with nothing written to it.
bool Build(bool sender, uint32_t ssrc, const VideoSenderInfo* info, const VideoReportBlock* blocks,
           int count, uint8_t* buffer, size_t size, size_t* out) {
  const size_t need = sizeof(BuiltHeader) + sizeof(VideoReportBlock) * size_t(count);
  *out = need;
  if (!buffer) return true;
  if (size < need) return false;
  // The bool becomes 1 or 0 in the sender field. A receiver report has no sender info, so that
  // part is zeroed and the layout stays the same for both kinds.
  BuiltHeader h{sender, ssrc, uint32_t(count), info ? *info : VideoSenderInfo{}};
  std::memcpy(buffer, &h, sizeof h);
  if (count) std::memcpy(buffer + sizeof h, blocks, sizeof(VideoReportBlock) * size_t(count));
  return true;
}
bool FakeSr(uint32_t ssrc, const VideoSenderInfo& info, const VideoReportBlock* blocks, int count,
            uint8_t* buffer, size_t size, size_t* out) {
  return Build(true, ssrc, &info, blocks, count, buffer, size, out);
}
bool FakeRr(uint32_t ssrc, const VideoReportBlock* blocks, int count, uint8_t* buffer, size_t size,
            size_t* out) {
  return Build(false, ssrc, nullptr, blocks, count, buffer, size, out);
}

struct Report {
  BuiltHeader header;
  std::vector<VideoReportBlock> blocks;
};
// Reads back what Build wrote. The block count comes from the header and sizes the second copy, so
// the data must be one whole built report.
Report Decode(const std::vector<uint8_t>& data) {
  Report r;
  std::memcpy(&r.header, data.data(), sizeof r.header);
  r.blocks.resize(r.header.count);
  std::memcpy(r.blocks.data(), data.data() + sizeof r.header,
              sizeof(VideoReportBlock) * r.header.count);
  return r;
}

// Gives each test a new session on fake channels, with the clock at 1000 ms. The fixture holds the
// session and the receive channels; a test releases its own send channels.
class VideoSession2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    VideoChannelFactories f;
    f.create_video_recv2 = test::CreateFakeRecvChannel2;
    f.create_video_send2[kVideoSend2H264] = test::CreateFakeSendChannel2;
    f.create_video_send2[kVideoSend2H263] = test::CreateFakeSendChannel2;
    f.rtcp_parse_compound = FakeParse;
    f.build_sr = FakeSr;
    f.build_rr = FakeRr;
    SetVideoChannelFactories(&f);
    test::g_fake_now = 1000;
    SetEngineClock(&test::FakeEngineNow);
    ASSERT_EQ(CreateVideoSession2(&transport_, &session_), kOk);
  }
  // Channels go before the session, and the engine's own clock and factories are put back last.
  // LastSenderReportFields also calls this between its cases, so it must leave the fixture ready
  // for another SetUp.
  void TearDown() override {
    // The transport lives as long as the fixture, so without this the second case of
    // LastSenderReportFields would count the first one's report as well.
    transport_.rtcp.clear();
    for (auto* c : channels_) c->Release();
    channels_.clear();
    if (session_) session_->Release();
    session_ = nullptr;
    SetEngineClock(nullptr);
    SetVideoChannelFactories(nullptr);
  }
  // The fixture keeps the reference and the caller gets a borrowed pointer, valid until TearDown.
  // The cast holds because SetUp installed the fake factory. A failure is an EXPECT since ASSERT
  // needs a function that returns void.
  FakeRecvChannel2* AddChannel(uint32_t id) {
    IVideoRecvChannel2* c = nullptr;
    VideoRecvChannel2Params p;
    EXPECT_EQ(session_->CreateRecvChannel2(id, &p, nullptr, &c), kOk);
    channels_.push_back(c);
    return static_cast<FakeRecvChannel2*>(c);
  }
  void Rtcp(const FakeRtcp& r) {
    EXPECT_EQ(session_->ProcessRtcp(reinterpret_cast<const uint8_t*>(&r), sizeof r), kOk);
  }
  // The session's channel side, reached through a channel's packet intake.
  void Tick() { channels_.front()->ReceiveRtpPacket(nullptr, 0, 0); }

  RecordingTransport transport_;
  IVideoSession2* session_ = nullptr;
  // Tick goes through the first entry, so a test must add a channel before it ticks.
  std::vector<IVideoRecvChannel2*> channels_;
};

TEST_F(VideoSession2Test, CreationRules) {
  IVideoSession2* none = nullptr;
  // The out pointer is required, but the next line shows that a session can do without a
  // transport.
  EXPECT_EQ(CreateVideoSession2(nullptr, nullptr), kErrInvalidArg);
  ASSERT_EQ(CreateVideoSession2(nullptr, &none), kOk);
  none->Release();

  // Taken before the channel exists, so its reference must lie at or after this. NTP time has
  // whole seconds in the upper 32 bits, which makes 5 << 32 five seconds.
  const uint64_t before = NtpNow();
  FakeRecvChannel2* c = AddChannel(0x42);
  EXPECT_EQ(c->audio_reference_calls, 1);
  EXPECT_GE(c->audio_reference, before);
  EXPECT_LE(c->audio_reference - before, uint64_t(5) << 32);  // "now", give or take a slow run

  IVideoRecvChannel2* again = nullptr;
  // An identifier already in the map is refused, and the out pointer is still null afterwards.
  EXPECT_EQ(session_->CreateRecvChannel2(0x42, nullptr, nullptr, &again), kErrFail);
  EXPECT_EQ(again, nullptr);

  test::g_fake_send_created = 0;
  IVideoSendChannel2* send = nullptr;
  EXPECT_EQ(session_->CreateSendChannel2(7, 0, 2, 0, &send), kErrFail);  // unknown kind
  // The unknown kind must be refused before a channel is built, not after.
  EXPECT_EQ(test::g_fake_send_created, 0);
  ASSERT_EQ(session_->CreateSendChannel2(7, 0, kVideoSend2H263, 0, &send), kOk);
  EXPECT_GE(static_cast<FakeSendChannel2*>(send)->ntp_reference, before);
  IVideoSendChannel2* second = nullptr;
  // One send channel at a time: a different identifier and kind do not help while the first is
  // alive.
  EXPECT_EQ(session_->CreateSendChannel2(8, 0, kVideoSend2H264, 0, &second), kErrFail);
  send->Release();  // unregisters
  ASSERT_EQ(session_->CreateSendChannel2(8, 0, kVideoSend2H264, 0, &second), kOk);
  second->Release();
}

TEST_F(VideoSession2Test, SenderReportsReachTheirChannelOnly) {
  FakeRecvChannel2* a = AddChannel(0xA);
  FakeRecvChannel2* b = AddChannel(0xB);
  // Seconds and fraction both have their top bit set, so a signed conversion on the way to the
  // 64-bit reference would spoil the upper half and fail the comparison.
  Rtcp({0, 0xA, 3000000000u, 0x80000000u, 90000});
  Rtcp({0, 0xC, 1, 2, 3});  // nobody's
  EXPECT_EQ(a->rtp_reference_calls, 1);
  EXPECT_EQ(a->rtp_reference, uint64_t(3000000000u) << 32 | 0x80000000u);
  EXPECT_EQ(a->rtp_time, 90000u);
  EXPECT_EQ(b->rtp_reference_calls, 0);
}

TEST_F(VideoSession2Test, FeedbackAsksTheSendChannelForKeyPictures) {
  AddChannel(0xA);
  Rtcp({1, 0x55, 0, 0, 0});  // no send channel yet: nothing to do
  IVideoSendChannel2* send = nullptr;
  ASSERT_EQ(session_->CreateSendChannel2(0x55, 0, kVideoSend2H264, 0, &send), kOk);
  auto* s = static_cast<FakeSendChannel2*>(send);
  Rtcp({1, 0x55, 0, 0, 0});  // picture loss on our stream
  Rtcp({2, 0x55, 0, 0, 0});  // full intra request on our stream
  Rtcp({1, 0x56, 0, 0, 0});  // on another stream: ignored
  Rtcp({2, 0x56, 0, 0, 0});
  Rtcp({3, 0x56, 0, 0, 0});  // a NACK asks whatever source it names
  // Picture loss and full intra request on 0x55 plus the NACK on 0x56 make three. The picture loss
  // sent before the channel existed was not kept for it.
  EXPECT_EQ(s->key_requests, 3);
  send->Release();
}

TEST_F(VideoSession2Test, ReportTimingAndBlockLimit) {
  // More channels than one report may carry, so the block count below shows the limit and not the
  // number of channels.
  for (uint32_t id = 1; id <= 40; ++id) AddChannel(id);
  Tick();  // due after creation
  ASSERT_EQ(transport_.Rtcp().size(), 1u);
  Report r = Decode(transport_.Rtcp()[0].data);
  EXPECT_EQ(r.header.sender, 0u);
  EXPECT_EQ(r.blocks.size(), size_t(kMaxReportBlocks));
  EXPECT_EQ(transport_.Rtcp()[0].flag0, 1u);
  EXPECT_EQ(transport_.Rtcp()[0].flag1, 0u);

  // The first report went out at 1000 ms. The checks at 6000 and 11000 must stay silent and the
  // one at 11001 must send, so the gap has to be more than 10 s, not equal to it.
  test::g_fake_now += 5000;
  Tick();
  EXPECT_EQ(transport_.Rtcp().size(), 1u);  // 5 s later: not yet
  test::g_fake_now += 5000;
  Tick();
  EXPECT_EQ(transport_.Rtcp().size(), 1u);  // exactly 10 s: not yet
  test::g_fake_now += 1;
  Tick();
  EXPECT_EQ(transport_.Rtcp().size(), 2u);
}

TEST_F(VideoSession2Test, NothingToSayMeansNoReport) {
  FakeRecvChannel2* c = AddChannel(1);
  c->has_block = false;
  Tick();
  EXPECT_TRUE(transport_.Rtcp().empty());
  c->has_block = true;  // still due: the next packet sends
  // The clock has not moved since the empty attempt, so a report that was not sent must not start
  // the 10 s wait.
  Tick();
  EXPECT_EQ(transport_.Rtcp().size(), 1u);
}

TEST_F(VideoSession2Test, SenderReportWhenTheSendChannelHasSent) {
  AddChannel(1);
  IVideoSendChannel2* send = nullptr;
  ASSERT_EQ(session_->CreateSendChannel2(0x77, 0, kVideoSend2H264, 0, &send), kOk);
  auto* s = static_cast<FakeSendChannel2*>(send);
  // This flag selects the sender report. The receive channel's block still travels with it, hence
  // the one block expected below.
  s->has_sent = true;
  // Each byte differs, so swapped or cut halves of the NTP time would show.
  s->info.ntp = 0x0123456789ABCDEFull;
  s->info.packet_count = 9;
  Tick();
  ASSERT_EQ(transport_.Rtcp().size(), 1u);
  Report r = Decode(transport_.Rtcp()[0].data);
  EXPECT_EQ(r.header.sender, 1u);
  EXPECT_EQ(r.header.ssrc, 0x77u);
  EXPECT_EQ(r.header.info.ntp, 0x0123456789ABCDEFull);
  EXPECT_EQ(transport_.Rtcp()[0].channel, 0x77u);
  EXPECT_EQ(r.blocks.size(), 1u);
  send->Release();
}

// LSR is the middle of the last sender report's NTP time, DLSR the wait since it arrived in
// 1/65536 s: right after 100 s (past the 65.5 s where 32-bit arithmetic wraps) and across the
// wrap of the engine tick.
TEST_F(VideoSession2Test, LastSenderReportFields) {
  // The wait converts as wait_ms * 65536 / 1000, rounded down. 100000 ms gives 6553600, though the
  // product before the division, 6553600000, is over 32 bits. In the last case the clock goes from
  // 0xFFFFF000 to 0x1000, and the 8192 ms between them must still give 536870.
  struct Case {
    uint32_t arrival;
    uint32_t wait_ms;
    uint32_t dlsr;
  } cases[] = {
      {1000, 0, 0},
      {1000, 1000, 65536},
      {1000, 100000, 6553600},
      {0xFFFFF000u, 0x2000, uint32_t((uint64_t(0x2000) << 16) / 1000)},
  };
  for (const Case& c : cases) {
    // Each case needs a new session: in the old one identifiers 9 and 10 are taken and the report
    // interval is already running.
    TearDown();
    SetUp();
    test::g_fake_now = c.arrival;
    FakeRecvChannel2* ch = AddChannel(9);
    FakeRecvChannel2* quiet = AddChannel(10);  // no sender report: zero fields
    (void)ch;
    (void)quiet;
    Rtcp({0, 9, 0x12345678u, 0x9ABCDEF0u, 0});
    test::g_fake_now = c.arrival + c.wait_ms;
    Tick();
    ASSERT_EQ(transport_.Rtcp().size(), 1u);
    Report r = Decode(transport_.Rtcp()[0].data);
    ASSERT_EQ(r.blocks.size(), 2u);
    EXPECT_EQ(r.blocks[0].ssrc, 9u);
    // The low 16 bits of the seconds, 0x5678, followed by the high 16 bits of the fraction,
    // 0x9ABC.
    EXPECT_EQ(r.blocks[0].last_sr, 0x56789ABCu);
    EXPECT_EQ(r.blocks[0].delay_since_last_sr, c.dlsr) << c.wait_ms;
    // 65537 does not fit in 16 bits; a value cut to a plain sequence number would arrive as 1.
    EXPECT_EQ(r.blocks[0].highest_sequence, 65537u);
    EXPECT_EQ(r.blocks[1].last_sr, 0u);
    EXPECT_EQ(r.blocks[1].delay_since_last_sr, 0u);
  }
}

// ---- first generation ----

class FakeVideoChannel final : public IVideoSessionChannel {
 public:
  void UpdatePlayout(uint32_t low, uint32_t high, uint32_t rtp) override {
    calls++;
    last = {low, high, rtp};
  }
  int calls = 0;
  std::array<uint32_t, 3> last{};
};

// Shared with the factory functions below. Nothing resets their call counts, so another test that
// used them would start from what this one left.
FakeVideoChannel g_recv_channel, g_parse_channel;
// Borrowed from the last FakeVideoRecv call without a reference, so it may be used only until the
// test releases the session.
IVideoSessionObj* g_session_obj = nullptr;

// Fails unless the session supplies a schedule, an allocator, a buffer pool and a task worker, so
// a successful creation also proves that those are in place. The channel enters the session's map
// from here.
int32_t FakeVideoRecv(uint32_t identifier, uint32_t, void*, ITimeSchedule* schedule,
                      IVideoFrameAllocator* allocator, IVideoSessionObj* session, IWdNUnknown**) {
  if (!schedule || !allocator || !session->GetBufferPool() || !*session->GetTaskWorkerSlot())
    return kErrFail;
  g_session_obj = session;
  session->SetRecvChannelEntry(identifier, &g_recv_channel);
  return 1;  // non-negative answers become 0
}
int32_t FakeVideoParse(IVideoSessionObj* session, uint32_t identifier, void*, IWdNUnknown**) {
  session->SetParseChannelEntry(identifier, &g_parse_channel);
  return kOk;
}
// Nothing is sent through the owner in this test, so the receive channel's pointer is enough to
// mark the place as taken.
int32_t FakeVideoSend(uint32_t, uint32_t, uint32_t, IVideoSessionObj* session, IWdNUnknown**) {
  session->SetSendOwner(&g_recv_channel);
  return kOk;
}

TEST(VideoSessionTest, MapsCreationAndSenderReports) {
  VideoChannelFactories f;
  f.create_video_recv = FakeVideoRecv;
  f.create_video_parse = FakeVideoParse;
  f.create_video_send = FakeVideoSend;
  f.rtcp_parse_compound = FakeParse;
  SetVideoChannelFactories(&f);
  RecordingTransport transport;
  IVideoSession* s = nullptr;
  ASSERT_EQ(CreateVideoSession(&transport, &s), kOk);

  EXPECT_EQ(s->CreateRecvChannel(5, 0, nullptr, nullptr, nullptr), kOk);
  EXPECT_EQ(s->CreateRecvChannel(5, 0, nullptr, nullptr, nullptr), kErrFail);
  EXPECT_EQ(s->CreateParseChannel(5, nullptr, nullptr), kErrFail);  // taken in the other map
  EXPECT_EQ(s->CreateParseChannel(6, nullptr, nullptr), kOk);
  EXPECT_EQ(s->CreateRecvChannel(6, 0, nullptr, nullptr, nullptr), kErrFail);
  EXPECT_EQ(s->CreateSendChannel(0, 0, 0, nullptr), kOk);
  EXPECT_EQ(s->CreateSendChannel(0, 0, 0, nullptr), kErrFail);  // one send owner at a time
  g_session_obj->ClearSendOwner();
  EXPECT_EQ(s->CreateSendChannel(0, 0, 0, nullptr), kOk);

  // Setting the entry directly gets round the check that refused 5 a few lines up, which is how
  // one identifier comes to be in both maps.
  g_session_obj->SetParseChannelEntry(5, &g_parse_channel);  // both maps hold 5 now
  FakeRtcp sr{0, 5, 11, 22, 33};
  EXPECT_EQ(s->ProcessRtcp(reinterpret_cast<const uint8_t*>(&sr), sizeof sr), kOk);
  EXPECT_EQ(g_recv_channel.calls, 1);
  EXPECT_EQ(g_parse_channel.calls, 1);
  EXPECT_EQ(g_recv_channel.last, (std::array<uint32_t, 3>{22, 11, 33}));
  // Identifier 6 is in the parse map alone, so that count goes to 2 while the receive channel
  // stays at 1.
  FakeRtcp other{0, 6, 1, 2, 3};
  EXPECT_EQ(s->ProcessRtcp(reinterpret_cast<const uint8_t*>(&other), sizeof other), kOk);
  EXPECT_EQ(g_recv_channel.calls, 1);
  EXPECT_EQ(g_parse_channel.calls, 2);

  g_session_obj->SendRtcp(3, reinterpret_cast<const uint8_t*>("ab"), 2);
  ASSERT_EQ(transport.rtcp.size(), 1u);
  EXPECT_EQ(transport.rtcp[0].channel, 3u);
  EXPECT_EQ(transport.rtcp[0].flag0, 1u);
  // The entries are taken out as channels would do it themselves: 5 from both maps and 6 from the
  // parse map, before the session goes.
  g_session_obj->RemoveRecvChannelEntry(5);
  g_session_obj->RemoveParseChannelEntry(5);
  g_session_obj->RemoveParseChannelEntry(6);
  s->Release();
  SetVideoChannelFactories(nullptr);
}

}  // namespace
}  // namespace Morvia
